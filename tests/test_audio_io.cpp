/*
 * Tests reading, writing, sample-rate conversion and the command-line tool built on the audio I/O
 * layer. Inputs are made outside that layer (libsndfile directly, raw bytes, or a WAV header built
 * by hand), so load_audio is checked against writers other than its own. Output from save_audio
 * and AudioFileWriter is read back both by libsndfile and by load_audio, and by ffprobe when it is
 * installed. The save tests check that a replaced file stays whole: after success or failure the
 * folder holds only the final names, a failed write leaves the earlier file unchanged, and links
 * and permissions survive. Command-line tests run the built binary and check its JSON on stdout,
 * its messages on stderr and its exit status.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/audio/audio_io.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace morvelin {
namespace {

// Writes interleaved 16-bit PCM with libsndfile directly, so reading is
// tested against a writer that is not our own.
void write_pcm16(const std::string& path, int channels, int rate, const std::vector<short>& interleaved) {
  // SF_INFO is zeroed first because libsndfile reads channels, samplerate and format from it when
  // opening for writing.
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // Frames are whole interleaved groups: 10 samples at 2 channels give 5 frames, and an empty
  // vector gives 0 frames, so only a header is written.
  const sf_count_t frames = static_cast<sf_count_t>(interleaved.size()) / channels;
  // A failing ASSERT here returns from this helper only; the calling test continues but is already
  // marked failed.
  ASSERT_EQ(sf_writef_short(f, interleaved.data(), frames), frames);
  sf_close(f);
}

void write_bytes(const std::string& path, const std::string& bytes) {
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the caller reads it.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> entries(const std::string& dir) {
  // directory_iterator yields names in no fixed order, so callers that compare more than one name
  // sort the list first.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// Left is a 440 Hz sine and right a 660 Hz cosine at the given amplitude, so the two channels
// differ and a swap or a mix-up shows. The right channel starts at full amplitude because cos(0)
// is 1.
FrameMajor stereo_tone(std::size_t frames, int rate, float amplitude = 0.5f) {
  FrameMajor audio(frames, 2);
  for (std::size_t f = 0; f < frames; ++f) {
    audio.at(f, 0) = amplitude * static_cast<float>(std::sin(2 * M_PI * 440.0 * f / rate));
    audio.at(f, 1) = amplitude * static_cast<float>(std::cos(2 * M_PI * 660.0 * f / rate));
  }
  return audio;
}

// ---------------------------------------------------------------- reading

TEST(LoadAudio, KeepsOrWidensChannelsAndScalesIntegers) {
  test::TempDir dir;
  struct Case {
    int channels;
    std::size_t expected_channels;
  };
  // Mono is widened to 2 channels, while stereo and 6-channel files keep their count.
  for (const Case c : {Case{1, 2}, Case{2, 2}, Case{6, 6}}) {
    SCOPED_TRACE(c.channels);
    const std::size_t frames = 5;
    std::vector<short> pcm(frames * c.channels);
    // Every sample gets its own value (1000, 2000, …) so a misplaced sample shows. The first
    // sample is set to -32768 to check that integers are divided by 32768, which maps it to
    // exactly -1.0.
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<short>(1000 * (i + 1));
    pcm[0] = -32768;
    const std::string path = dir.file("in" + std::to_string(c.channels) + ".wav");
    write_pcm16(path, c.channels, 22050, pcm);

    const LoadedAudio loaded = load_audio(path);
    ASSERT_TRUE(loaded.audio);
    EXPECT_EQ(loaded.sample_rate, 22050);
    ASSERT_EQ(loaded.audio->channels, c.expected_channels);
    ASSERT_EQ(loaded.audio->frames, frames);
    for (std::size_t f = 0; f < frames; ++f)
      for (std::size_t ch = 0; ch < c.expected_channels; ++ch) {
        const std::size_t src_ch = c.channels == 1 ? 0 : ch;  // mono: both channels the same
        // Dividing by a power of two is exact in float, so exact equality holds: for example, 1000
        // becomes 1000/32768 ≈ 0.0305.
        EXPECT_EQ(loaded.audio->at(f, ch), pcm[f * c.channels + src_ch] / 32768.0f) << f << "," << ch;
      }
  }
}

TEST(LoadAudio, HeaderWithoutFramesGivesAnEmptyArray) {
  test::TempDir dir;
  for (int channels : {1, 3}) {
    const std::string path = dir.file("empty" + std::to_string(channels) + ".wav");
    // An empty sample vector writes a header that declares zero frames.
    write_pcm16(path, channels, 48000, {});
    const LoadedAudio loaded = load_audio(path);
    EXPECT_EQ(loaded.audio->frames, 0u);
    // Mono is still widened to 2 channels when there are no frames, and 3 channels stay 3.
    EXPECT_EQ(loaded.audio->channels, channels == 1 ? 2u : 3u);
    EXPECT_TRUE(loaded.audio->data.empty());
    EXPECT_EQ(loaded.sample_rate, 48000);
  }
}

// NaN and infinities in a float file become 0 at loading and are counted in
// the file's own samples (before mono is widened).
TEST(LoadAudio, NonFiniteSamplesBecomeZeroAndAreCounted) {
  test::TempDir dir;
  struct Case {
    int channels;
    std::vector<float> samples;  // interleaved, as stored
    std::size_t replaced;
  };
  const float nan = std::nanf(""), inf = INFINITY;
  // The second case holds four non-finite values (two NaN, -inf and +inf). The mono case counts
  // its single NaN once, although the value appears on both channels after widening.
  const Case cases[] = {
      {2, {0.5f, -0.25f, 0.125f, 1.5f}, 0},
      {2, {nan, 0.5f, -inf, 0.25f, inf, nan}, 4},
      {1, {0.5f, nan, -0.5f}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replaced);
    const std::string path = dir.file("float" + std::to_string(c.replaced) + ".wav");
    SF_INFO info{};
    info.channels = c.channels;
    info.samplerate = 44100;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    const sf_count_t frames = static_cast<sf_count_t>(c.samples.size()) / c.channels;
    ASSERT_EQ(sf_writef_float(f, c.samples.data(), frames), frames);
    sf_close(f);

    const LoadedAudio loaded = load_audio(path);
    EXPECT_EQ(loaded.replaced_nonfinite, c.replaced);
    ASSERT_EQ(loaded.audio->frames, static_cast<std::size_t>(frames));
    for (std::size_t fr = 0; fr < loaded.audio->frames; ++fr)
      for (std::size_t ch = 0; ch < loaded.audio->channels; ++ch) {
        // For mono, both loaded channels come from the single stored channel 0.
        const float stored = c.samples[fr * c.channels + (c.channels == 1 ? 0 : ch)];
        EXPECT_EQ(loaded.audio->at(fr, ch), std::isfinite(stored) ? stored : 0.0f) << fr << "," << ch;
      }
  }
}

TEST(LoadAudio, UndecodableFilesNameTheirExtension) {
  test::TempDir dir;
  struct Case {
    const char* name;
    const char* ext;
  };
  // The extension is the text after the last dot, reported in lower case. A leading dot alone
  // (".m4a") or a trailing dot ("song.", "a.b.") counts as no extension. ".hidden.aac" and
  // full-width characters before ".aac" still give "aac".
  const Case cases[] = {
      {"song.M4A", "m4a"},           {"take.2.Wma", "wma"},      {"noext", "(no extension)"},
      {".m4a", "(no extension)"},    {"song.", "(no extension)"}, {"a.b.", "(no extension)"},
      {".hidden.aac", "aac"},        {"曲.ＡＢＣ.aac", "aac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    // These bytes are not valid audio, so the decoder fails and load_audio must turn that into an
    // AudioFormatError.
    write_bytes(path, "this is not audio at all, just some bytes of text");
    try {
      load_audio(path);
      ADD_FAILURE() << "no failure";
    } catch (const AudioFormatError& e) {
      // The message must match exactly, with the lower-cased extension placed inside it.
      EXPECT_EQ(std::string(e.what()), std::string("この形式は非対応です (拡張子: ") + c.ext +
                                           ")。WAV / FLAC / MP3 / AIFF / OGG をお使いください。");
      EXPECT_FALSE(e.cause().empty());  // the decoder's own reason stays attached
    }
  }
}

TEST(LoadAudio, MissingPathIsNotFoundNeverAFormatError) {
  test::TempDir dir;
  // "gone.m4a" carries an extension that cannot be decoded, yet a missing file must be reported as
  // not found, never as a format error. A relative path must be reported the same way.
  for (const std::string& path : {dir.file("gone.m4a"), dir.file("gone"), std::string("relative/missing.wav")}) {
    try {
      load_audio(path);
      ADD_FAILURE() << "no failure for " << path;
    } catch (const AudioFormatError&) {
      ADD_FAILURE() << "format error for a missing file " << path;
    } catch (const FileNotFoundError& e) {
      EXPECT_EQ(std::string(e.what()), "Audio file not found: " + path);
    }
  }
}

// A folder or a file that cannot be opened is no format problem: the
// message says so with the system's reason.
TEST(LoadAudio, FolderAndUnreadableFileGiveTheSystemsReason) {
  test::TempDir dir;
  fs::create_directory(dir.file("album"));
  struct Case {
    std::string path;
    std::errc code;
  };
  // Opening a folder must fail with EISDIR (is_a_directory).
  std::vector<Case> cases = {{dir.file("album"), std::errc::is_a_directory}};
  const std::string locked = dir.file("locked.wav");
  write_pcm16(locked, 2, 44100, std::vector<short>(20, 1));
  // With every permission bit removed, opening the file fails with EACCES, unless the process runs
  // as root.
  fs::permissions(locked, fs::perms::none);
  if (geteuid() != 0) cases.push_back({locked, std::errc::permission_denied});  // root reads anything
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      load_audio(c.path);
      ADD_FAILURE() << "loaded";
    } catch (const std::system_error& e) {
      // The error_code is compared with the errc value through its generic error condition, so the
      // test does not depend on the system's exact numbers.
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(std::string(e.what()),
                "Audio file not readable: " + c.path + ": " + std::make_error_code(c.code).message());
    }
  }
}

TEST(LoadAudio, TruncatedWaveKeepsWhatIsThere) {
  test::TempDir dir;
  const std::string path = dir.file("cut.wav");
  std::vector<short> pcm(2 * 1000, 1234);
  write_pcm16(path, 2, 44100, pcm);
  // Stereo 16-bit frames are 4 bytes each. Cutting 2·2·300 + 2 = 1202 bytes removes 300 whole
  // frames and half of one more, so 1000 − 300.5 leaves 699 complete frames.
  fs::resize_file(path, fs::file_size(path) - 2 * 2 * 300 - 2);  // 300.5 frames gone
  const LoadedAudio loaded = load_audio(path);
  // The half frame left over is dropped, not padded.
  EXPECT_EQ(loaded.audio->frames, 699u);
  EXPECT_EQ(loaded.audio->data.size(), 699u * 2);
}

// ---------------------------------------------------------------- writing

TEST(SaveAudio, EveryFormatReadsBackWithItsFramesRateAndChannels) {
  test::TempDir dir;
  struct Case {
    ExportFormat format;
    const char* name;
    const char* ext;
    double tolerance;  // largest sample error after the round trip
  };
  // 1/(1<<23) is one step of 24-bit PCM. Float WAV must come back bit-exact, and MP3 may differ by
  // up to 0.02.
  const Case cases[] = {
      {ExportFormat::WAV_24, "WAV_24", "wav", 1.0 / (1 << 23)},
      {ExportFormat::WAV_32F, "WAV_32F", "wav", 0.0},
      {ExportFormat::FLAC_24, "FLAC_24", "flac", 1.0 / (1 << 23)},
      {ExportFormat::MP3, "MP3", "mp3", 0.02},
  };
  // 24007 frames at 48 kHz. The frame count must come back exactly in every format, MP3 included.
  const FrameMajor audio = stereo_tone(24007, 48000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(export_format_name(c.format), c.name);
    EXPECT_STREQ(export_format_extension(c.format), c.ext);
    const std::string path = dir.file(std::string("out_") + c.name + "." + c.ext);
    save_audio(path, audio, 48000, c.format);

    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    // TYPEMASK selects the container and SUBMASK the sample encoding, so each format is checked on
    // both.
    const int major = info.format & SF_FORMAT_TYPEMASK, minor = info.format & SF_FORMAT_SUBMASK;
    switch (c.format) {
      case ExportFormat::WAV_24: EXPECT_EQ(major | minor, SF_FORMAT_WAV | SF_FORMAT_PCM_24); break;
      case ExportFormat::WAV_32F: EXPECT_EQ(major | minor, SF_FORMAT_WAV | SF_FORMAT_FLOAT); break;
      case ExportFormat::FLAC_24: EXPECT_EQ(major | minor, SF_FORMAT_FLAC | SF_FORMAT_PCM_24); break;
      case ExportFormat::MP3: EXPECT_EQ(major | minor, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III); break;
    }

    const LoadedAudio back = load_audio(path);
    EXPECT_EQ(back.sample_rate, 48000);
    ASSERT_EQ(back.audio->channels, 2u);
    ASSERT_EQ(back.audio->frames, audio.frames);
    // MP3 is lossy and its encoder's edges are soft: compare the middle only.
    const std::size_t skip = c.format == ExportFormat::MP3 ? 2000 : 0;
    double worst = 0.0;
    // Data is interleaved stereo, so skipping 2000 frames at each end means skipping 4000 samples.
    for (std::size_t i = skip * 2; i < audio.data.size() - skip * 2; ++i)
      worst = std::max(worst, std::fabs(double(back.audio->data[i]) - audio.data[i]));
    EXPECT_LE(worst, c.tolerance);
  }
}

TEST(SaveAudio, IntegerFormatsAndMp3ClipWhileFloatKeepsOverload) {
  test::TempDir dir;
  FrameMajor audio(6, 1);
  // Values above 1, below -1, in range, far out of range, at exactly -1, and a NaN.
  audio.data = {1.5f, -2.0f, 0.5f, 40.0f, -1.0f, std::nanf("")};
  const float full = 8388607.0f / 8388608.0f;  // largest positive 24-bit value
  struct Case {
    ExportFormat format;
    std::vector<float> expected;
  };
  // In 24-bit output, 1.5 and 40 clip to the largest positive value, -2 clips to -1, 0.5 and -1
  // pass through, and NaN becomes 0.
  const Case cases[] = {
      {ExportFormat::WAV_24, {full, -1.0f, 0.5f, full, -1.0f, 0.0f}},
      {ExportFormat::FLAC_24, {full, -1.0f, 0.5f, full, -1.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(export_format_name(c.format));
    const std::string path = dir.file(std::string("clip_") + export_format_name(c.format));
    save_audio(path, audio, 44100, c.format);
    const LoadedAudio back = load_audio(path);
    ASSERT_EQ(back.audio->frames, 6u);
    for (std::size_t f = 0; f < 6; ++f) EXPECT_NEAR(back.audio->at(f, 0), c.expected[f], 1e-6) << f;
  }

  const std::string float_path = dir.file("float.wav");
  save_audio(float_path, audio, 44100, ExportFormat::WAV_32F);
  const LoadedAudio back = load_audio(float_path);
  // Float WAV keeps values above 1 unchanged.
  EXPECT_EQ(back.audio->at(0, 0), 1.5f);
  EXPECT_EQ(back.audio->at(3, 0), 40.0f);

  // A loud MP3 stays loud with the right sign instead of wrapping around.
  const FrameMajor loud = stereo_tone(44100, 44100, 3.0f);
  // The tone has amplitude 3, three times full scale.
  const std::string mp3 = dir.file("loud.mp3");
  save_audio(mp3, loud, 44100, ExportFormat::MP3);
  const LoadedAudio decoded = load_audio(mp3);
  double peak = 0.0, agreement = 0.0;
  // Frames 4000 to 40000 leave out the soft edges of the encoder.
  for (std::size_t f = 4000; f < 40000; ++f) {
    peak = std::max(peak, double(std::fabs(decoded.audio->at(f, 0))));
    // The sum of products is positive only if the decoded wave mostly has the same sign as the
    // source, which rules out an inverted result.
    agreement += decoded.audio->at(f, 0) * loud.at(f, 0);
  }
  // A peak between 0.8 and 1.2 shows the output was clipped near full scale rather than kept at 3
  // or collapsed.
  EXPECT_LE(peak, 1.2);
  EXPECT_GT(peak, 0.8);
  EXPECT_GT(agreement, 0.0);
}

TEST(SaveAudio, ReplacesAnExistingFileAndLeavesNoTemporaryBehind) {
  test::TempDir dir;
  const std::string path = dir.file("stem.wav");
  save_audio(path, stereo_tone(1000, 44100), 44100, ExportFormat::WAV_24);
  // The second save changes both the length and the format. Afterwards the folder must hold only
  // "stem.wav", and the file must have the second save's 300 frames.
  save_audio(path, stereo_tone(300, 44100), 44100, ExportFormat::WAV_32F);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"stem.wav"});
  const LoadedAudio back = load_audio(path);
  EXPECT_EQ(back.audio->frames, 300u);
}

// Names up to the system's limit stay writable: the temporary name must not
// grow with the final one. 76 Japanese characters are 228 bytes.
TEST(SaveAudio, LongestNamesAreWritable) {
  test::TempDir dir;
  std::string title;
  for (int i = 0; i < 76; ++i) title += "曲";
  // Each of the 76 characters is 3 UTF-8 bytes, making 228 bytes. The first name adds
  // "_vocals.flac" for 240 bytes. The second adds 255 − 228 − 4 = 23 'x' and ".wav" for exactly
  // 255 bytes.
  for (const std::string& name : {title + "_vocals.flac", title + std::string(255 - 228 - 4, 'x') + ".wav"}) {
    SCOPED_TRACE(name.size());
    ASSERT_LE(name.size(), 255u);
    // The 255-byte name is the .wav one, so it gets WAV_24, and the other gets FLAC_24.
    save_audio(dir.file(name), stereo_tone(100, 44100), 44100,
               name.size() == 255 ? ExportFormat::WAV_24 : ExportFormat::FLAC_24);
    EXPECT_EQ(load_audio(dir.file(name)).audio->frames, 100u);
  }
  // Exactly two files means no temporary file was left behind.
  EXPECT_EQ(entries(dir.path()).size(), 2u);
}

// Writing over a symbolic link (absolute, relative, a link to a link) writes
// the file it names; the links stay links.
TEST(SaveAudio, SymbolicLinksAreWrittenThrough) {
  test::TempDir dir;
  fs::create_directory(dir.file("real"));
  const std::string target = dir.file("real/stem.wav");
  save_audio(target, stereo_tone(100, 44100), 44100, ExportFormat::WAV_24);
  // Three kinds of link point at the same file: one absolute, one relative to the folder, and one
  // that points at another link.
  fs::create_symlink(target, dir.file("absolute.wav"));
  fs::create_symlink("real/stem.wav", dir.file("relative.wav"));
  fs::create_symlink("absolute.wav", dir.file("chain.wav"));
  std::size_t frames = 200;
  for (const char* link : {"absolute.wav", "relative.wav", "chain.wav"}) {
    SCOPED_TRACE(link);
    // Each write has a different length (200, 201, 202 frames), so the target shows which write
    // landed in it.
    save_audio(dir.file(link), stereo_tone(frames, 44100), 44100, ExportFormat::WAV_24);
    EXPECT_TRUE(fs::is_symlink(dir.file(link)));
    EXPECT_EQ(load_audio(target).audio->frames, frames);
    ++frames;
  }
  // The real folder holds only the target, so no temporary file was left next to it.
  EXPECT_EQ(entries(dir.file("real")), std::vector<std::string>{"stem.wav"});
  // A dangling link gets its target created.
  fs::create_symlink("real/new.wav", dir.file("dangling.wav"));
  // The dangling link names "real/new.wav", which does not exist yet. Saving through the link must
  // create that file and keep the link as a link.
  save_audio(dir.file("dangling.wav"), stereo_tone(10, 44100), 44100, ExportFormat::WAV_24);
  EXPECT_TRUE(fs::is_symlink(dir.file("dangling.wav")));
  EXPECT_EQ(load_audio(dir.file("real/new.wav")).audio->frames, 10u);
}

// The replaced file keeps its permissions (a new file gets the usual ones).
TEST(SaveAudio, ReplacedFileKeepsItsPermissions) {
  test::TempDir dir;
  const std::string path = dir.file("stem.wav");
  save_audio(path, stereo_tone(100, 44100), 44100, ExportFormat::WAV_24);
  // Each mode is set on the existing file before it is overwritten with a different format.
  for (const fs::perms mode : {fs::perms(0600), fs::perms(0640), fs::perms(0755)}) {
    fs::permissions(path, mode);
    save_audio(path, stereo_tone(50, 44100), 44100, ExportFormat::WAV_32F);
    // perms::mask drops the bits that are not permissions before comparing.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, mode);
  }
}

TEST(SaveAudio, FailureLeavesNeitherAPartialNorATemporaryFile) {
  test::TempDir dir;
  // MP3 cannot carry 96 kHz: libsndfile refuses while opening.
  const std::string mp3 = dir.file("song_drums.mp3");
  try {
    // Saving a 96 kHz MP3 must throw a runtime_error whose message names the file.
    save_audio(mp3, stereo_tone(1000, 96000), 96000, ExportFormat::MP3);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("song_drums.mp3"), std::string::npos) << e.what();
  }
  // The failed open must leave the folder empty.
  EXPECT_TRUE(entries(dir.path()).empty());

  // A folder in the way of the final name: the data is written in full under
  // a temporary name, then cannot take its place. Nothing may be left.
  fs::create_directory(dir.file("song_bass.wav"));
  // The folder at the final name must stay a folder, and the temporary file written beside it must
  // be removed.
  EXPECT_THROW(save_audio(dir.file("song_bass.wav"), stereo_tone(1000, 44100), 44100, ExportFormat::WAV_24),
               std::runtime_error);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"song_bass.wav"});
  EXPECT_TRUE(fs::is_directory(dir.file("song_bass.wav")));

  // A folder that does not exist.
  EXPECT_THROW(save_audio(dir.file("nowhere/x.wav"), stereo_tone(10, 44100), 44100, ExportFormat::WAV_24),
               std::runtime_error);
}

// A write that breaks off half way (here: a file size limit, as a full disk
// would) must neither leave a truncated file nor damage the previous one.
TEST(SaveAudio, WriteBrokenOffHalfWayKeepsThePreviousFile) {
  test::TempDir dir;
  const std::string path = dir.file("song_vocals.wav");
  // The earlier file is 1000 frames of float WAV, and its size is kept for comparison.
  save_audio(path, stereo_tone(1000, 44100), 44100, ExportFormat::WAV_32F);
  const auto old_size = fs::file_size(path);

  // The current limit is saved so it can be restored. SIGXFSZ is ignored so that writing past the
  // limit fails with EFBIG instead of killing the test process.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  // The limit is 64 KiB.
  limited.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  bool failed = false;
  try {
    // 44100 stereo float frames are 352,800 bytes of samples, far beyond 65,536, so the write
    // fails part way through.
    save_audio(path, stereo_tone(44100, 44100), 44100, ExportFormat::WAV_32F);  // ~350 kB
  } catch (const std::runtime_error& e) {
    failed = true;
    EXPECT_NE(std::string(e.what()).find("song_vocals.wav"), std::string::npos) << e.what();
  }
  // The limit and the handler are restored before any check runs, so the later code and tests run
  // without the limit.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_TRUE(failed);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"song_vocals.wav"});
  // Same size and same 1000 frames means the earlier file was not touched.
  EXPECT_EQ(fs::file_size(path), old_size);
  EXPECT_EQ(load_audio(path).audio->frames, 1000u);
}

// Sets the file size limit (a full disk stands behind it for writes, minus
// the disk) until destroyed; a write past it fails with EFBIG.
class FileSizeLimit {
 public:
  // This is the same setup as the previous test, wrapped in an object so the limit ends with its
  // scope even when an exception passes through. The return values of getrlimit and setrlimit are
  // not checked.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Restores the saved limit and the saved SIGXFSZ handler.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, handler_);
  }

 private:
  // Holds the limit as it was before the constructor ran.
  rlimit saved_{};
  // Holds the SIGXFSZ handler that std::signal replaced.
  void (*handler_)(int) = nullptr;
};

// The disk fills while the encoder flushes its last frames and finishes its
// header (the limit lies just below the complete file's size). libsndfile's
// FLAC and MP3 encoders report no failure then: the file must not get its
// name all the same, in one piece or streamed, and an earlier file stays.
TEST(SaveAudio, DiskFullInTheLastFlushFailsInEveryFormat) {
  // 3 × 44100 = 132,300 stereo frames.
  const FrameMajor audio = stereo_tone(3 * 44100, 44100);
  for (const ExportFormat format : {ExportFormat::WAV_24, ExportFormat::WAV_32F, ExportFormat::FLAC_24, ExportFormat::MP3}) {
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(std::string(export_format_name(format)) + (streamed ? " streamed" : " whole"));
      test::TempDir dir;
      const std::string ext = export_format_extension(format);
      // Saving once with no limit gives the complete file size for this format.
      save_audio(dir.file("whole." + ext), audio, 44100, format);
      const auto whole = fs::file_size(dir.file("whole." + ext));
      const std::string path = dir.file("song_bass." + ext);
      // The earlier file whose bytes must survive is written with only 1000 frames, so it fits
      // under the limit.
      save_audio(path, stereo_tone(1000, 44100), 44100, format);
      const std::string previous = test::read_file(path);
      // Two targets are tried: the existing file, which must stay as it was, and a new name, which
      // must never appear.
      for (const std::string& target : {path, dir.file("song_piano." + ext)}) {
        // A limit 16 bytes below the complete size lets almost everything be written, so only the
        // last flush and header write fail. The limit is lifted again when each target's iteration
        // ends.
        FileSizeLimit limit(whole - 16);
        try {
          if (streamed) {
            AudioFileWriter writer(target, 44100, 2, format);
            // Streams chunks of 4096 frames, so 32 full chunks are followed by one of 132300 −
            // 131072 = 1228 frames.
            for (std::size_t first = 0; first < audio.frames; first += 4096)
              writer.write(audio.data.data() + first * 2, std::min<std::size_t>(4096, audio.frames - first));
            // commit is where the file would take its final name, so the failure must be reported
            // by this call or earlier.
            writer.commit();
          } else {
            save_audio(target, audio, 44100, format);
          }
          ADD_FAILURE() << "no failure for " << target;
        } catch (const std::runtime_error& e) {
          EXPECT_NE(std::string(e.what()).find(fs::path(target).filename().string()), std::string::npos) << e.what();
        }
      }
      // The earlier file is compared byte for byte.
      EXPECT_TRUE(test::read_file(path) == previous) << "the earlier file changed";
      std::vector<std::string> names = entries(dir.path());
      std::sort(names.begin(), names.end());
      // The names are sorted because directory order is not fixed. Only the two earlier files may
      // remain: no temporary file and no "song_piano".
      EXPECT_EQ(names, (std::vector<std::string>{"song_bass." + ext, "whole." + ext}));
    }
  }
}

TEST(SaveAudio, UnknownFormatOptionIsAnInvalidArgument) {
  test::TempDir dir;
  try {
    // 42 is cast to an enum value that no case handles.
    save_audio(dir.file("x.wav"), stereo_tone(10, 44100), 44100, static_cast<ExportFormat>(42));
    ADD_FAILURE() << "no failure";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Unknown format option: 42");
  }
  // The rejected option must create no file.
  EXPECT_TRUE(entries(dir.path()).empty());
}

// An independent decoder must accept what we write (skipped without ffprobe).
TEST(SaveAudio, FfprobeAcceptsMp3AndFlac) {
  // std::system returns nonzero when the shell cannot run ffprobe.
  if (std::system("ffprobe -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "ffprobe not installed";
  test::TempDir dir;
  const FrameMajor audio = stereo_tone(44100, 44100);
  struct Case {
    ExportFormat format;
    const char* file;
    const char* codec;
  };
  for (const Case c : {Case{ExportFormat::MP3, "a.mp3", "mp3"}, Case{ExportFormat::FLAC_24, "a.flac", "flac"}}) {
    const std::string path = dir.file(c.file);
    save_audio(path, audio, 44100, c.format);
    // The path is put in single quotes for the shell that popen runs.
    const std::string command = "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels "
                                "-show_entries format=duration -of json '" + path + "'";
    // pclose is used as the deleter, so the pipe is closed on every way out, including a failed
    // ASSERT.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    // The whole of ffprobe's JSON output is read, until fread returns 0.
    std::string text;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof(buffer), pipe.get())) text.append(buffer, n);
    const auto json = nlohmann::json::parse(text);
    ASSERT_EQ(json["streams"].size(), 1u) << text;
    const auto& stream = json["streams"][0];
    EXPECT_EQ(stream["codec_name"], c.codec);
    // The sample rate is compared as a text value and the channel count as a number.
    EXPECT_EQ(stream["sample_rate"], "44100");
    EXPECT_EQ(stream["channels"], 2);
    // 44100 frames at 44100 Hz last 1.0 s, and the stated duration may differ by up to 0.06 s.
    EXPECT_NEAR(std::stod(json["format"]["duration"].get<std::string>()), 1.0, 0.06);
  }
}

// ------------------------------------------------------- rate conversions

TEST(RateConversion, WorkingRateInputIsTheSameArray) {
  // The input is already at the working rate.
  auto audio = std::make_shared<const FrameMajor>(stereo_tone(100, 44100));
  const SharedFrames out = resample_to_44100(audio, 44100);
  // Same pointer: the shared array is handed back, not converted.
  EXPECT_EQ(out.get(), audio.get());
}

TEST(RateConversion, ThereAndBackRestoresTheExactLength) {
  MORVELIN_NEEDS_SHARED();
  // The fixture is planar: all left samples, then all right samples.
  const std::vector<float> planar = test::read_f32(test::fixture_path("resample/input_48000.f32"));
  const std::vector<float> expected = test::read_f32(test::fixture_path("resample/resample_48000_to_44100.f32"));
  const std::size_t n = planar.size() / 2;
  ASSERT_EQ(n, 144007u);
  ChannelMajor cm(2, n);
  cm.data = planar;
  auto audio = std::make_shared<const FrameMajor>(to_frame_major(cm));

  const SharedFrames at_44100 = resample_to_44100(audio, 48000);
  // 144007 × 44100 / 48000 ≈ 132306.4, and the result has 132307 frames.
  ASSERT_EQ(at_44100->frames, 132307u);
  ASSERT_EQ(at_44100->channels, 2u);
  const ChannelMajor planar_out = to_channel_major(*at_44100);
  EXPECT_LE(test::max_abs_diff(planar_out.data.data(), expected.data(), expected.size()), 1e-5);

  // 132307 × 48000 / 44100 ≈ 144007.6, and the length is forced to the original 144007.
  const FrameMajor back = resample_to_original(*at_44100, 48000, 144007);
  EXPECT_EQ(back.frames, 144007u);
  EXPECT_EQ(back.channels, 2u);
  // One surplus frame was cut from the end: the start still lines up with the
  // source (away from the filtered edges, within the filter's pass band).
  double worst = 0.0;
  // Frames 2000 to 3000 on the left channel lie away from both filtered edges.
  for (std::size_t f = 2000; f < 3000; ++f)
    worst = std::max(worst, std::fabs(double(back.at(f, 0)) - audio->at(f, 0)));
  EXPECT_LT(worst, 0.05);
}

TEST(RateConversion, ForcedLengthCutsOrPadsAtTheEndOnly) {
  FrameMajor audio(4, 6);
  // The values run from 1 to 24 across 4 frames of 6 channels.
  for (std::size_t i = 0; i < audio.data.size(); ++i) audio.data[i] = static_cast<float>(i + 1);

  // At 44100 Hz there is no conversion. Forcing 7 frames keeps all 24 values and appends 3 × 6 =
  // 18 zeros.
  const FrameMajor longer = resample_to_original(audio, 44100, 7);
  ASSERT_EQ(longer.frames, 7u);
  ASSERT_EQ(longer.channels, 6u);
  for (std::size_t i = 0; i < audio.data.size(); ++i) EXPECT_EQ(longer.data[i], audio.data[i]);
  for (std::size_t i = audio.data.size(); i < longer.data.size(); ++i) EXPECT_EQ(longer.data[i], 0.0f);

  // Forcing 2 frames keeps the first 2 × 6 = 12 values.
  const FrameMajor shorter = resample_to_original(audio, 44100, 2);
  ASSERT_EQ(shorter.frames, 2u);
  EXPECT_EQ(shorter.data, std::vector<float>(audio.data.begin(), audio.data.begin() + 12));

  // Converting from 22050 Hz must still give exactly the requested 3 frames with all 6 channels.
  const FrameMajor converted = resample_to_original(audio, 22050, 3);
  EXPECT_EQ(converted.frames, 3u);
  EXPECT_EQ(converted.channels, 6u);
}

TEST(RateConversion, MonoHelperMatchesTheReference) {
  MORVELIN_NEEDS_SHARED();
  const std::vector<float> planar = test::read_f32(test::fixture_path("resample/input_44100.f32"));
  const std::vector<float> expected = test::read_f32(test::fixture_path("resample/resample_44100_to_16000.f32"));
  const std::size_t n = planar.size() / 2, m = expected.size() / 2;
  // The right channel starts at offset n of the planar fixture.
  const std::vector<float> right = resample_mono(planar.data() + n, n, 44100, 16000);
  ASSERT_EQ(right.size(), m);
  // In the expected output, the right channel likewise starts at offset m.
  EXPECT_LE(test::max_abs_diff(right.data(), expected.data() + m, m), 1e-5);
}


// ------------------------------------------------------------ command line

using test::cli_path;
using test::CliResult;
using test::run_cli;

TEST(Cli, InfoAndConvert) {
  if (!fs::exists(cli_path())) GTEST_SKIP() << "morvelin-cli not built";
  test::TempDir dir;
  const std::string mono = dir.file("mono.wav");
  // 4800 mono frames at 48 kHz make 0.1 s.
  write_pcm16(mono, 1, 48000, std::vector<short>(4800, 100));

  // The path is put in single quotes for the shell command line.
  const CliResult info = run_cli("info '" + mono + "'", dir);
  ASSERT_EQ(info.status, 0) << info.err;
  const auto json = nlohmann::ordered_json::parse(info.out);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  // ordered_json keeps the key order of the output, so the order itself is checked.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "frames", "sample_rate", "channels", "seconds"}));
  EXPECT_EQ(json["path"], mono);
  EXPECT_EQ(json["frames"], 4800);
  EXPECT_EQ(json["sample_rate"], 48000);
  // Channels are reported after widening, so mono shows as 2.
  EXPECT_EQ(json["channels"], 2);
  EXPECT_DOUBLE_EQ(json["seconds"].get<double>(), 0.1);

  const CliResult converted = run_cli("convert '" + mono + "' '" + dir.file("o.flac") + "' --rate 44100", dir);
  ASSERT_EQ(converted.status, 0) << converted.err;
  const LoadedAudio back = load_audio(dir.file("o.flac"));
  EXPECT_EQ(back.sample_rate, 44100);
  // 4800 × 44100 / 48000 = 4410 frames.
  EXPECT_EQ(back.audio->frames, 4410u);

  // Bad input: the loading message exactly, on stderr, and a failing status.
  const std::string junk = dir.file("clip.M4A");
  // The extension is upper case, while the message must show it in lower case.
  write_bytes(junk, "not audio");
  const CliResult bad = run_cli("info '" + junk + "'", dir);
  EXPECT_NE(bad.status, 0);
  EXPECT_EQ(bad.out, "");
  // stderr must hold only the loading message plus a newline.
  EXPECT_EQ(bad.err, "この形式は非対応です (拡張子: m4a)。WAV / FLAC / MP3 / AIFF / OGG をお使いください。\n");
  const CliResult missing = run_cli("convert '" + dir.file("none.wav") + "' '" + dir.file("x.wav") + "'", dir);
  EXPECT_NE(missing.status, 0);
  EXPECT_EQ(missing.err, "Audio file not found: " + dir.file("none.wav") + "\n");
  // A failed convert creates no output file.
  EXPECT_FALSE(fs::exists(dir.file("x.wav")));
}

// A 16-bit mono WAV whose data is `frames` zero samples, written as a sparse
// file (the header, then a hole): long in frames, small on disk.
void write_sparse_wav(const std::string& path, std::uint32_t frames, int rate) {
  // The header is the RIFF tag, the chunk size, "WAVE", a 16-byte fmt chunk and the data chunk
  // header: 44 bytes in all.
  std::string header = "RIFF";
  auto put = [&header](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) header += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  // Each 16-bit mono frame takes 2 bytes. An hour at 44100 Hz is 317,520,000 bytes, which still
  // fits in 32 bits.
  const std::uint32_t data_bytes = frames * 2;
  // The RIFF size counts everything after these first 8 bytes: 36 header bytes plus the data.
  put(36 + data_bytes, 4);
  header += "WAVEfmt ";
  // The fmt chunk holds its size 16, format 1 (integer PCM), 1 channel and the rate.
  put(16, 4), put(1, 2), put(1, 2), put(static_cast<std::uint32_t>(rate), 4);
  // These are the byte rate (rate × 2), the block alignment 2 and 16 bits per sample.
  put(static_cast<std::uint32_t>(rate) * 2, 4), put(2, 2), put(16, 2);
  header += "data";
  put(data_bytes, 4);
  write_bytes(path, header);
  // Growing the file past the header leaves a hole that reads as zeros, so no sample data has to
  // be written.
  fs::resize_file(path, header.size() + data_bytes);
}

// `info` reads the header only: its peak memory does not grow with the file.
// An hour of audio decodes to 1.27 GB of stereo floats; info stays far below.
TEST(Cli, InfoReadsOnlyTheHeader) {
  if (!fs::exists(cli_path())) GTEST_SKIP() << "morvelin-cli not built";
  test::TempDir dir;
  const std::string hour = dir.file("hour.wav");
  // 3600 × 44100 = 158,760,000 frames. Decoded as stereo floats they would take 8 bytes each,
  // about 1.27 GB.
  write_sparse_wav(hour, 3600u * 44100u, 44100);
  const std::string out = dir.file("info.out");
  // A child process is forked and waited on with wait4, so the peak memory measured is the tool's
  // alone.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child leaves with _exit so it never runs the test runner's own code or exit handlers.
    if (!std::freopen(out.c_str(), "w", stdout)) _exit(127);
    execl(cli_path().c_str(), "morvelin-cli", "info", hour.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ASSERT_EQ(wait4(child, &status, 0, &usage), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(out);
  const auto json = nlohmann::ordered_json::parse(in);
  EXPECT_EQ(json["frames"], 3600u * 44100u);
  EXPECT_EQ(json["channels"], 2);
  EXPECT_DOUBLE_EQ(json["seconds"].get<double>(), 3600.0);
  // ru_maxrss is in kB on Linux, so the limit is 614,400 kB, well under the decoded size.
  EXPECT_LT(usage.ru_maxrss, 600 * 1024) << "peak resident " << usage.ru_maxrss << " kB";  // kB on Linux
}

// Commands that read audio say on stderr how many NaN/Inf samples became 0.
TEST(Cli, NonFiniteSamplesAreReportedOnStderr) {
  if (!fs::exists(cli_path())) GTEST_SKIP() << "morvelin-cli not built";
  test::TempDir dir;
  const std::string path = dir.file("nan.wav");
  SF_INFO info{};
  info.channels = 2;
  info.samplerate = 44100;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  // 200 floats make 100 stereo frames. Index 3 is frame 1 on the right channel, and index 150 is
  // frame 75 on the left.
  std::vector<float> samples(200, 0.1f);
  samples[3] = std::nanf("");
  samples[150] = -INFINITY;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(sf_writef_float(f, samples.data(), 100), 100);
  sf_close(f);
  const CliResult converted = run_cli("convert '" + path + "' '" + dir.file("o.wav") + "' --format wav32f", dir);
  ASSERT_EQ(converted.status, 0) << converted.err;
  // The two non-finite values give a count of 2 in the stderr line.
  EXPECT_EQ(converted.err, path + ": 2 non-finite samples (NaN/Inf) replaced with 0\n");
  const LoadedAudio back = load_audio(dir.file("o.wav"));
  // The converted file has no non-finite values left to replace.
  EXPECT_EQ(back.replaced_nonfinite, 0u);
  EXPECT_EQ(back.audio->data[3], 0.0f);
}

}  // namespace
}  // namespace morvelin
