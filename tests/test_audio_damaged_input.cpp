// Reading damaged input: files that decode only in part keep what decodes and
// say how much that was; samples no sound can have are made finite; files of
// a readable type that decode not at all give the reader's reason. The
// damaged files are made here from good ones (a byte flipped, garbage over a
// stretch of frames), so no broken binaries are kept in the repository.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <sndfile.h>

#include "core/audio/audio_io.h"
#include "tests/test_support.h"

namespace morvelin {
namespace {

constexpr int RATE = 44100;
constexpr std::size_t FRAMES = 6 * RATE;  // several FLAC blocks and MP3 frames

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A stereo tone with some movement in it, so every coded block carries data.
FrameMajor tone() {
  FrameMajor audio(FRAMES, 2);
  for (std::size_t i = 0; i < FRAMES; ++i) {
    audio.at(i, 0) = 0.3f * static_cast<float>(std::sin(0.05 * i) + 0.3 * std::sin(0.31 * i));
    audio.at(i, 1) = 0.3f * static_cast<float>(std::cos(0.07 * i));
  }
  return audio;
}

void write_float_wav(const std::string& path, int channels, const std::vector<float>& interleaved) {
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = RATE;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  const sf_count_t frames = static_cast<sf_count_t>(interleaved.size()) / channels;
  ASSERT_EQ(sf_writef_float(f, interleaved.data(), frames), frames);
  sf_close(f);
}

// Damage done to a good file's bytes.
using Damage = void (*)(std::string& bytes);
void flip_middle_byte(std::string& bytes) { bytes[bytes.size() / 2] ^= 0x40; }
void garbage_over_a_quarter(std::string& bytes) {
  std::uint32_t state = 12345;
  for (std::size_t i = bytes.size() / 4; i < bytes.size() / 4 + 2000; ++i) {
    state = state * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(state >> 24);
  }
}

// A FLAC with one flipped byte stops decoding in the damaged block; an MP3
// with garbage over some frames skips them. Both keep what decoded and say
// so; the intact files say nothing.
TEST(DamagedInput, PartlyDecodedFilesKeepWhatDecodedAndSaySo) {
  test::TempDir dir;
  struct Case {
    const char* name;
    ExportFormat format;
    Damage damage;
  };
  const Case cases[] = {
      {"flipped.flac", ExportFormat::FLAC_24, flip_middle_byte},
      {"garbage.mp3", ExportFormat::MP3, garbage_over_a_quarter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string good = dir.file(std::string("good_") + c.name);
    save_audio(good, tone(), RATE, c.format);
    const LoadedAudio intact = load_audio(good);
    EXPECT_FALSE(intact.decoded_incompletely);
    EXPECT_TRUE(intact.warnings.empty()) << intact.warnings.front();
    EXPECT_EQ(intact.audio->frames, FRAMES);

    std::string bytes = test::read_file(good);
    c.damage(bytes);
    const std::string path = dir.file(c.name);
    write_bytes(path, bytes);
    const LoadedAudio loaded = load_audio(path);
    EXPECT_TRUE(loaded.decoded_incompletely);
    EXPECT_EQ(loaded.header_frames, FRAMES);
    EXPECT_GT(loaded.audio->frames, 0u);
    EXPECT_LT(loaded.audio->frames, FRAMES);
    EXPECT_FALSE(loaded.decoder_error.empty());
    ASSERT_EQ(loaded.warnings.size(), 1u);
    const std::string how_much = "read " + std::to_string(loaded.audio->frames) + " of the " +
                                 std::to_string(FRAMES) + " frames the header states";
    EXPECT_EQ(loaded.warnings[0].rfind("the decoder reported an error (" + loaded.decoder_error + "); " + how_much, 0),
              0u)
        << loaded.warnings[0];
    EXPECT_NE(loaded.warnings[0].find(" of 6.00 s)"), std::string::npos) << loaded.warnings[0];
  }
}

// A file whose decoding stops short of its header's count without any error
// from the decoder (here a FLAC whose last frames were cut off) says so too.
TEST(DamagedInput, CutFlacSaysDecodingEndedEarly) {
  test::TempDir dir;
  const std::string path = dir.file("cut.flac");
  save_audio(path, tone(), RATE, ExportFormat::FLAC_24);
  std::string bytes = test::read_file(path);
  bytes.resize(bytes.size() * 2 / 3);
  write_bytes(path, bytes);
  const LoadedAudio loaded = load_audio(path);
  ASSERT_TRUE(loaded.decoded_incompletely);
  EXPECT_LT(loaded.audio->frames, FRAMES);
  ASSERT_EQ(loaded.warnings.size(), 1u);
  const std::string expected_start = loaded.decoder_error.empty()
                                         ? std::string("decoding ended early: read ")
                                         : "the decoder reported an error (" + loaded.decoder_error + "); read ";
  EXPECT_EQ(loaded.warnings[0].rfind(expected_start + std::to_string(loaded.audio->frames) + " of the " +
                                         std::to_string(FRAMES) + " frames the header states",
                                     0),
            0u)
      << loaded.warnings[0];
}

// Finite samples beyond MAX_SAMPLE_MAGNITUDE (3e38 in a float WAV) are
// clipped to it and counted like NaN and infinities, which become 0; values
// within it stay as they are, loud ones included.
TEST(DamagedInput, OutOfRangeSamplesAreClippedAndCounted) {
  test::TempDir dir;
  const float nan = std::nanf(""), inf = INFINITY, limit = MAX_SAMPLE_MAGNITUDE;
  const std::vector<float> stored = {3e38f, -3e38f, nan, 0.5f, limit, -limit, 2.0f * limit, inf, 1000.0f, -0.25f};
  const std::vector<float> expected = {limit, -limit, 0.0f, 0.5f, limit, -limit, limit, 0.0f, 1000.0f, -0.25f};
  write_float_wav(dir.file("loud.wav"), 2, stored);
  const LoadedAudio loaded = load_audio(dir.file("loud.wav"));
  EXPECT_EQ(loaded.audio->data, expected);
  EXPECT_EQ(loaded.replaced_nonfinite, 2u);
  EXPECT_EQ(loaded.clipped_out_of_range, 3u);
  EXPECT_FALSE(loaded.decoded_incompletely);
  EXPECT_EQ(loaded.warnings, (std::vector<std::string>{"2 non-finite samples (NaN/Inf) replaced with 0",
                                                       "3 out-of-range samples (beyond +-1048576) clipped"}));
}

// A file named like a type the program reads that does not decode at all is
// no foreign format: the message says it could not be read and why, and the
// decoder's text stays attached.
TEST(DamagedInput, UnreadableFilesOfReadableTypesGiveTheReadersReason) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    const char* ext;
    const char* reason;  // nullptr: the decoder's own text
  };
  const Case cases[] = {
      {"empty.wav", "", "wav", "ファイルが空です (0 バイト)"},
      {"junk.WAV", "this is not audio at all, just some bytes of text", "wav", nullptr},
      {"junk.flac", "fLaC but nothing a decoder could use after it", "flac", nullptr},
      {"曲.ＡＢＣ.ogg", "OggS, and then garbage", "ogg", nullptr},
      {"empty.aiff", "", "aiff", "ファイルが空です (0 バイト)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    write_bytes(path, c.bytes);
    for (const bool header_only : {false, true}) {
      try {
        header_only ? static_cast<void>(read_audio_info(path)) : static_cast<void>(load_audio(path));
        ADD_FAILURE() << "no failure";
      } catch (const AudioFormatError& e) {
        ASSERT_FALSE(e.cause().empty());
        EXPECT_EQ(std::string(e.what()),
                  std::string(READ_FAILURE_PREFIX) + c.ext + "): " + (c.reason ? c.reason : e.cause()));
      }
    }
  }
}

}  // namespace
}  // namespace morvelin
