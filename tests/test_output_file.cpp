// How output files reach their names: through symbolic links with the
// replaced file's permissions, all of a set or none (the previous files
// coming back), names checked before a long job, and the leftovers of killed
// runs removed while a running writer's files stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/audio/audio_io.h"
#include "core/audio/output_file.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace morvelin {
namespace {

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Every writer of the program: bytes through replace_file (MIDI files, the
// records beside them), audio in one piece (save_audio: the window's export,
// convert) and audio streamed block by block (the command line's stems).
struct Writer {
  const char* name;
  std::function<void(const std::string& path)> write;
};

FrameMajor short_tone() {
  FrameMajor audio(500, 2);
  for (std::size_t f = 0; f < audio.frames; ++f) audio.at(f, 0) = audio.at(f, 1) = 0.1f * std::sin(0.05f * f);
  return audio;
}

const std::vector<Writer>& writers() {
  static const std::vector<Writer> all = {
      {"replace_file", [](const std::string& path) {
         replace_file(path, [&](const fs::path& temporary) { write_bytes(temporary, path, "new content"); });
       }},
      {"save_audio", [](const std::string& path) { save_audio(path, short_tone(), 44100, ExportFormat::WAV_24); }},
      {"AudioFileWriter", [](const std::string& path) {
         const FrameMajor audio = short_tone();
         AudioFileWriter writer(path, 44100, 2, ExportFormat::FLAC_24);
         for (std::size_t first = 0; first < audio.frames; first += 100)
           writer.write(audio.data.data() + first * 2, std::min<std::size_t>(100, audio.frames - first));
         writer.commit();
       }},
  };
  return all;
}

TEST(OutputFile, EveryWriterWritesThroughLinksAndKeepsPermissions) {
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.name);
    test::TempDir dir;
    fs::create_directory(dir.file("real"));
    const std::string target = dir.file("real/song_bass.out");
    put(target, "old");
    fs::permissions(target, fs::perms(0600));
    fs::create_symlink("real/song_bass.out", dir.file("link.out"));
    writer.write(dir.file("link.out"));
    EXPECT_TRUE(fs::is_symlink(dir.file("link.out")));
    EXPECT_NE(test::read_file(target), "old");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, fs::perms(0600));
    EXPECT_EQ(entries(dir.file("real")), std::vector<std::string>{"song_bass.out"});
    // A plain file keeps its mode too.
    put(dir.file("plain.out"), "old");
    fs::permissions(dir.file("plain.out"), fs::perms(0640));
    writer.write(dir.file("plain.out"));
    EXPECT_EQ(fs::status(dir.file("plain.out")).permissions() & fs::perms::mask, fs::perms(0640));
  }
}

// Four files, two of them replacing earlier ones; a folder at one of the
// names makes its rename fail. Whichever fails, the files before it are
// taken back: the earlier contents return, the new names vanish.
TEST(OutputFile, SetIsCommittedWholeOrTakenBack) {
  for (std::size_t failing = 0; failing < 4; ++failing) {
    SCOPED_TRACE(failing);
    test::TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) paths.push_back(dir.file("song_" + std::to_string(i) + ".mid"));
    const auto had_previous = [](std::size_t i) { return i % 2 == 0; };
    for (std::size_t i = 0; i < 4; ++i) {
      if (i == failing) {
        fs::create_directory(paths[i]);
        put(paths[i] + "/inside", "x");
      } else if (had_previous(i)) {
        put(paths[i], "previous " + std::to_string(i));
      }
    }
    std::vector<std::unique_ptr<OutputFile>> files;
    std::vector<OutputFile*> set;
    for (std::size_t i = 0; i < 4; ++i) {
      files.push_back(std::make_unique<OutputFile>(paths[i]));
      write_bytes(files.back()->temporary(), paths[i], "new " + std::to_string(i));
      set.push_back(files.back().get());
    }
    try {
      commit_together(set);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(paths[failing]), std::string::npos) << e.what();
    }
    files.clear();
    for (std::size_t i = 0; i < 4; ++i) {
      if (i == failing) continue;
      if (had_previous(i))
        EXPECT_EQ(test::read_file(paths[i]), "previous " + std::to_string(i)) << i;
      else
        EXPECT_FALSE(fs::exists(paths[i])) << i;
    }
    // Neither temporaries nor kept copies are left.
    for (const std::string& name : entries(dir.path())) EXPECT_NE(name[0], '.') << name;
  }
  // Without an obstacle every file takes its name, the previous ones go.
  test::TempDir dir;
  put(dir.file("a.mid"), "previous");
  OutputFile a(dir.file("a.mid")), b(dir.file("b.mid"));
  write_bytes(a.temporary(), a.path(), "new a");
  write_bytes(b.temporary(), b.path(), "new b");
  commit_together({&a, &b});
  EXPECT_TRUE(a.committed() && b.committed());
  EXPECT_EQ(test::read_file(dir.file("a.mid")), "new a");
  EXPECT_EQ(test::read_file(dir.file("b.mid")), "new b");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"a.mid", "b.mid"}));
}

TEST(OutputFile, NamesAreCheckedBeforeAnyWork) {
  test::TempDir dir;
  const std::string longest = dir.file(std::string(251, 'x') + ".wav");
  EXPECT_NO_THROW(check_output_name(longest));
  try {
    check_output_name(dir.file(std::string(252, 'x') + ".wav"));
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("File name too long"), std::string::npos) << e.what();
  }
  // In a folder still to be created, the nearest existing folder decides.
  EXPECT_THROW(check_output_name(dir.file("new/" + std::string(256, 'y'))), std::runtime_error);
  fs::create_directory(dir.file("taken.wav"));
  EXPECT_THROW(check_output_name(dir.file("taken.wav")), std::runtime_error);
  EXPECT_TRUE(entries(dir.path()) == std::vector<std::string>{"taken.wav"});
}

// What a killed run left goes; the file of a writer still at work stays even
// when old, and so does a fresh one (its writer may not hold its lock yet)
// and every other file.
TEST(OutputFile, StaleTemporariesAreRemovedLiveOnesKept) {
  test::TempDir dir;
  const auto age = [](const std::string& path) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(2));
  };
  const std::string killed = dir.file(".morvelin-0badf00d.part");
  const std::string fresh = dir.file(".morvelin-12345678.part");
  const std::string legacy = dir.file(".song_piano.f32-1234");
  const std::string other_hidden = dir.file(".morvelin-0badf00d.old");
  for (const std::string& p : {killed, fresh, legacy, other_hidden}) put(p, "data");
  for (const std::string& p : {killed, legacy, other_hidden}) age(p);
  TemporaryFile live(dir.path(), "live");
  put(live.path().string(), "being written");
  age(live.path().string());
  put(dir.file("song_piano.wav"), "a stem");
  age(dir.file("song_piano.wav"));

  const auto legacy_name = [](const std::string& name) { return name == ".song_piano.f32-1234"; };
  EXPECT_EQ(remove_stale_temporaries(dir.path(), legacy_name), 2u);
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_FALSE(fs::exists(legacy));
  for (const std::string& p : {fresh, other_hidden, live.path().string(), dir.file("song_piano.wav")})
    EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(is_temporary_name(".morvelin-abcdef01.part"));
  for (const char* name : {".morvelin-abcdef0.part", ".morvelin-abcdefg1.part", "morvelin-abcdef01.part",
                           ".morvelin-abcdef01.old"})
    EXPECT_FALSE(is_temporary_name(name)) << name;
}

}  // namespace
}  // namespace morvelin
