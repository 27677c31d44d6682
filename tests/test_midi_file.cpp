/*
 * Checks the MIDI writer by writing files with write_midi and reading them back with read_smf, a
 * small Standard MIDI File reader that checks structure strictly. read_smf runs in two passes: it
 * collects raw events with absolute ticks per track, then builds the tempo, time signature and
 * marker lists and pairs note-ons with note-offs into timed notes. The tests compare what was read
 * with what was written: names, programs, velocities, times within half a tick, and the tempo and
 * first-beat marker. Other tests cover overwriting, bad paths, bad tempos, a write that fails
 * under a file size limit in a child process, and a cross-check with the mido Python library.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>

#include "core/midi/midi_file.h"
#include "tests/test_support.h"

namespace morvelin {
namespace {

// A Standard MIDI File reader written for this test alone, independent of
// the writer: it follows the file format (chunks, variable-length deltas,
// running status, meta and sysex events) rather than our writer's habits.
struct ReadNote {
  int channel, pitch, velocity;
  // end stays -1 until the matching note-off sets it; read_smf throws for a note left sounding, so
  // every returned note has an end.
  double start, end;  // seconds
  std::uint32_t tick;  // of the note-on
};
struct ReadTrack {
  std::string name;
  // -1 means the track had no program change; otherwise it holds the last one read.
  int program = -1;
  std::vector<ReadNote> notes;
};
struct ReadFile {
  int format = -1;
  // Ticks per quarter note from the header; read_smf rejects SMPTE timing (top bit set), so this
  // is always a metrical count.
  int division = 0;
  std::vector<std::uint32_t> tempos;  // microseconds per quarter, in file order
  std::vector<std::uint32_t> tempo_ticks;  // tick of each tempo
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> time_signatures;  // tick, data
  std::vector<std::pair<std::uint32_t, std::string>> markers;  // tick, text
  // Only tracks with a track name or any channel event are kept, so a track holding just tempo,
  // time signature or marker metas is dropped.
  std::vector<ReadTrack> tracks;      // tracks that hold anything but tempo/meta
};

// Cursor over an in-memory byte buffer; every read goes through byte(), which throws "truncated"
// past the end.
class Reader {
 public:
  explicit Reader(std::vector<std::uint8_t> bytes) : b_(std::move(bytes)) {}
  // Big-endian unsigned value of n bytes; for example, bytes 0x01 0xE0 with n = 2 give 480.
  std::uint32_t be(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | byte();
    return v;
  }
  std::uint8_t byte() {
    if (pos_ >= b_.size()) throw std::runtime_error("truncated");
    return b_[pos_++];
  }
  // Each byte adds its low 7 bits and a set high bit means more follow; for example, 0x81 0x40
  // gives (1 << 7) | 0x40 = 192. A fifth byte is never read.
  std::uint32_t vlq() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const std::uint8_t c = byte();
      v = (v << 7) | (c & 0x7F);
      if (!(c & 0x80)) return v;
    }
    throw std::runtime_error("variable-length quantity longer than 4 bytes");
  }
  std::string text(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(byte());
    return s;
  }
  std::size_t pos() const { return pos_; }
  std::size_t size() const { return b_.size(); }

 private:
  std::vector<std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// Throws std::runtime_error on any structural deviation (missing chunk ids, bad track length,
// missing end-of-track, trailing bytes, unmatched notes), so a malformed file fails the test
// rather than reading partly.
ReadFile read_smf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Reader r(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
  ReadFile file;
  if (r.text(4) != "MThd") throw std::runtime_error("no MThd");
  const std::uint32_t header_length = r.be(4);
  file.format = static_cast<int>(r.be(2));
  const std::uint32_t track_count = r.be(2);
  file.division = static_cast<int>(r.be(2));
  // Header lengths above the standard 6 bytes have their extra bytes skipped.
  for (std::uint32_t i = 6; i < header_length; ++i) r.byte();
  if (file.division & 0x8000) throw std::runtime_error("SMPTE timing not expected");

  // First pass: raw events per track with absolute ticks.
  struct Raw {
    std::uint32_t tick;
    std::vector<std::uint8_t> data;
  };
  std::vector<std::vector<Raw>> tracks;
  for (std::uint32_t t = 0; t < track_count; ++t) {
    if (r.text(4) != "MTrk") throw std::runtime_error("no MTrk");
    // The chunk's end offset is its length plus the position just after the length field; the
    // event loop must land exactly on it.
    const std::size_t end = r.be(4) + r.pos();
    std::vector<Raw> events;
    std::uint32_t tick = 0;
    // Running status carries across events within a track and starts at zero for each track.
    std::uint8_t status = 0;
    bool ended = false;
    while (r.pos() < end) {
      tick += r.vlq();
      std::uint8_t first = r.byte();
      Raw e{tick, {}};
      // Meta events are stored as FF, type and payload with the length dropped, so a tempo is 5
      // bytes and a time signature 6.
      if (first == 0xFF) {
        const std::uint8_t type = r.byte();
        const std::uint32_t length = r.vlq();
        e.data.push_back(0xFF);
        e.data.push_back(type);
        for (std::uint32_t i = 0; i < length; ++i) e.data.push_back(r.byte());
        if (type == 0x2F) ended = true;
      } else if (first == 0xF0 || first == 0xF7) {
        const std::uint32_t length = r.vlq();
        for (std::uint32_t i = 0; i < length; ++i) r.byte();
        continue;
      } else {
        std::uint8_t data1;
        // A status byte sets the running status; a data byte in its place reuses the previous
        // status as its first data byte.
        if (first & 0x80) {
          status = first;
          data1 = r.byte();
        } else {
          if (!status) throw std::runtime_error("running status without status");
          data1 = first;
        }
        e.data.push_back(status);
        e.data.push_back(data1);
        const int kind = status & 0xF0;
        // Program change (0xC0) and channel pressure (0xD0) carry one data byte; every other
        // channel message carries two.
        if (kind != 0xC0 && kind != 0xD0) e.data.push_back(r.byte());
      }
      events.push_back(e);
    }
    // Catches a chunk length that splits an event, and a track without an end-of-track meta.
    if (r.pos() != end || !ended) throw std::runtime_error("bad track end");
    tracks.push_back(events);
  }
  if (r.pos() != r.size()) throw std::runtime_error("trailing bytes");

  // Tempo map (one tempo expected, but read it like any tempo map).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tempo_map;  // tick, us per quarter
  // Tempos are collected across all tracks in track order; seconds() stops at the first tempo past
  // the tick, so its results hold when that order is ascending in tick.
  for (const auto& events : tracks)
    for (const Raw& e : events)
      if (e.data.size() == 5 && e.data[0] == 0xFF && e.data[1] == 0x51) {
        // 24-bit big-endian microseconds per quarter note; 500000 is 120 BPM.
        const std::uint32_t us = (e.data[2] << 16) | (e.data[3] << 8) | e.data[4];
        tempo_map.emplace_back(e.tick, us);
        file.tempos.push_back(us);
        file.tempo_ticks.push_back(e.tick);
      } else if (e.data.size() == 6 && e.data[0] == 0xFF && e.data[1] == 0x58) {
        file.time_signatures.emplace_back(e.tick, std::vector<std::uint8_t>(e.data.begin() + 2, e.data.end()));
      } else if (e.data.size() >= 2 && e.data[0] == 0xFF && e.data[1] == 0x06) {
        file.markers.emplace_back(e.tick, std::string(e.data.begin() + 2, e.data.end()));
      }
  // Sums each tempo segment up to the tick, starting at 500000 us per quarter before any tempo
  // event; with division 480 and 500000 from tick 0, tick 960 gives 960 * 500000 / 1e6 / 480 = 1.0
  // s.
  const auto seconds = [&](std::uint32_t tick) {
    double s = 0, us = 500000;
    std::uint32_t at = 0;
    for (const auto& [t, v] : tempo_map) {
      if (t > tick) break;
      s += (t - at) * us / 1e6 / file.division;
      at = t;
      us = v;
    }
    return s + (tick - at) * us / 1e6 / file.division;
  };

  for (const auto& events : tracks) {
    ReadTrack track;
    bool any = false;
    // A queue of open note indices per (channel, pitch); a note-off closes the oldest one, so
    // overlapping notes of one pitch end first in, first out.
    std::map<std::pair<int, int>, std::vector<std::size_t>> sounding;  // (channel, pitch) -> open notes
    for (const Raw& e : events) {
      // Of the metas in a track only the name is kept; tempo, marker and end-of-track metas alone
      // do not make a track count.
      if (e.data[0] == 0xFF) {
        if (e.data[1] == 0x03) {
          track.name.assign(e.data.begin() + 2, e.data.end());
          any = true;
        }
        continue;
      }
      any = true;
      const int kind = e.data[0] & 0xF0, channel = e.data[0] & 0x0F;
      if (kind == 0xC0) track.program = e.data[1];
      // A note-on with velocity 0 is treated as a note-off.
      const bool on = kind == 0x90 && e.data[2] > 0;
      const bool off = kind == 0x80 || (kind == 0x90 && e.data[2] == 0);
      if (on) {
        sounding[{channel, e.data[1]}].push_back(track.notes.size());
        track.notes.push_back({channel, e.data[1], e.data[2], seconds(e.tick), -1, e.tick});
      } else if (off) {
        auto& open = sounding[{channel, e.data[1]}];
        if (open.empty()) throw std::runtime_error("note-off without note-on");
        track.notes[open.front()].end = seconds(e.tick);
        open.erase(open.begin());
      }
    }
    for (const auto& [key, open] : sounding)
      if (!open.empty()) throw std::runtime_error("note left sounding");
    if (any) file.tracks.push_back(track);
  }
  return file;
}

TEST(MidiFile, TracksNamesProgramsNotesAndTempoReadBack) {
  test::TempDir dir;
  const std::string path = dir.file("song_bass.mid");
  // 60e6 / (60 * 200 / 101) = 505000 us per quarter exactly, so the tempo survives the file's
  // integer field without rounding.
  const double tempo = 60.0 * 200.0 / 101.0;  // just under 119 BPM, as the tempo estimate gives
  // The bass notes test the limits: velocity 0 and 200 must clip, and the third note ends (0.9)
  // before it starts (1.0). The empty tracks must still appear.
  const MidiTracks tracks = {
      {"bass", {Note(0.0, 0.5, 40, 100), Note(0.5, 1.25, 40, 0), Note(1.0, 0.9, 43, 200)}},
      {"drums", {}},
      {"vocals", {Note(0.123, 2.0, 64, 64), Note(0.123, 1.0, 67, 64)}},
      {"other", {}}, {"guitar", {}}, {"piano", {Note(3.0, 3.5, 108, 1)}}, {"kazoo", {}},
  };
  write_midi(tracks, path, tempo);
  const ReadFile file = read_smf(path);

  ASSERT_EQ(file.tempos.size(), 1u);
  EXPECT_EQ(file.tempos[0], 505000u);  // 60e6 / tempo, exact here
  EXPECT_NEAR(60e6 / file.tempos[0], tempo, 1e-9);
  // Empty tracks come back too, because their name counts as content in read_smf.
  ASSERT_EQ(file.tracks.size(), tracks.size());
  const char* names[] = {"BASS", "DRUMS", "VOCALS", "OTHER", "GUITAR", "PIANO", "KAZOO"};
  const int programs[] = {33, 0, 53, 48, 27, 0, 0};
  // Seconds per tick at this tempo; half a tick is the most that rounding a time to whole ticks
  // can move it.
  const double tick = 505000e-6 / file.division;
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    EXPECT_EQ(file.tracks[t].name, names[t]);
    EXPECT_EQ(file.tracks[t].program, programs[t]) << names[t];
    const Notes& written = tracks[t].second;
    ASSERT_EQ(file.tracks[t].notes.size(), written.size()) << names[t];
    // Notes come back in the order they were given; times within half a tick.
    for (std::size_t i = 0; i < written.size(); ++i) {
      const ReadNote& n = file.tracks[t].notes[i];
      EXPECT_EQ(n.pitch, written[i].pitch());
      // All notes of a track share the channel of its first note.
      EXPECT_EQ(n.channel, file.tracks[t].notes[0].channel);
      EXPECT_NEAR(n.start, written[i].start(), tick / 2 + 1e-12);
      // An end at or before the start is expected as start plus 1 ms.
      const double end = std::max(written[i].end(), written[i].start() + 0.001);
      EXPECT_NEAR(n.end, end, tick / 2 + 1e-12);
    }
  }
  // Velocities clipped to 1..127.
  EXPECT_EQ(file.tracks[0].notes[0].velocity, 100);
  EXPECT_EQ(file.tracks[0].notes[1].velocity, 1);
  EXPECT_EQ(file.tracks[0].notes[2].velocity, 127);
  // An end before the start becomes 1 ms.
  EXPECT_NEAR(file.tracks[0].notes[2].end - file.tracks[0].notes[2].start, 0.001, tick);
}

TEST(MidiFile, DefaultTempoAndBackToBackNotesOfOnePitch) {
  test::TempDir dir;
  const std::string path = dir.file("x.mid");
  write_midi({{"piano", {Note(0.0, 0.5, 60, 90), Note(0.5, 1.0, 60, 80)}}}, path);
  const ReadFile file = read_smf(path);
  ASSERT_EQ(file.tempos, std::vector<std::uint32_t>{500000u});  // 120 BPM
  ASSERT_EQ(file.tracks.size(), 1u);
  // The first note-off comes before the second note-on at the shared tick.
  ASSERT_EQ(file.tracks[0].notes.size(), 2u);
  // Exact comparisons hold because 0.5 s at the default 500000 us per quarter is a whole number of
  // ticks.
  EXPECT_DOUBLE_EQ(file.tracks[0].notes[0].end, 0.5);
  EXPECT_EQ(file.tracks[0].notes[0].velocity, 90);
  EXPECT_DOUBLE_EQ(file.tracks[0].notes[1].start, 0.5);
  EXPECT_DOUBLE_EQ(file.tracks[0].notes[1].end, 1.0);
}

TEST(MidiFile, OverwritesAndReportsUnwritablePaths) {
  test::TempDir dir;
  const std::string path = dir.file("twice.mid");
  write_midi({{"bass", {Note(0, 1, 40, 90), Note(1, 2, 41, 90), Note(2, 3, 42, 90)}}}, path);
  // The second write replaces the first file completely: one track and one note, not the earlier
  // bass.
  write_midi({{"guitar", {Note(0, 1, 50, 90)}}}, path);
  const ReadFile file = read_smf(path);
  ASSERT_EQ(file.tracks.size(), 1u);
  EXPECT_EQ(file.tracks[0].name, "GUITAR");
  EXPECT_EQ(file.tracks[0].notes.size(), 1u);

  try {
    // A missing parent folder raises std::runtime_error carrying the system's error text.
    write_midi({{"bass", {}}}, dir.file("missing/folder/x.mid"));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }
}

// The song's beats fall on 0.26 + k x 0.5 s (120 BPM): the file holds one
// tempo, the song's, from tick 0 (a reader that takes the initial tempo, or
// a DAW that places the clip at its project tempo, gets every note at its
// time against the audio), and a marker at the first beat to line the grid
// up with. Notes on the song's sixteenths keep their times.
TEST(MidiFile, OneTempoFromTheStartAndAMarkerAtTheFirstBeat) {
  test::TempDir dir;
  const std::string path = dir.file("song.mid");
  // At 120 BPM a sixteenth is 0.125 s.
  const double bpm = 120.0, first_beat = 0.26, sixteenth = 60.0 / bpm / 4.0;
  Notes notes = {Note(0.1, 0.2, 60, 90)};  // a pickup before the first beat
  // k = 0, 3, ..., 39 gives 14 notes, each one sixteenth long, on the sixteenth grid from the
  // first beat.
  for (int k = 0; k < 40; k += 3) notes.push_back(Note(first_beat + k * sixteenth, first_beat + (k + 1) * sixteenth, 62, 90));
  struct Case {
    std::optional<double> first_beat;
    std::optional<double> marker;  // seconds
  };
  // Cases: beat at 0.26 gives a marker at 0.26; no first beat gives no marker; 0.0 gives a marker
  // at tick 0; -0.1 gives a marker at 0.4, one beat (0.5 s) later, the first beat not before zero.
  const Case cases[] = {{first_beat, first_beat}, {std::nullopt, std::nullopt}, {0.0, 0.0}, {-0.1, 0.4}};
  for (const Case& c : cases) {
    write_midi({{"piano", notes}}, path, bpm, c.first_beat);
    const ReadFile file = read_smf(path);
    // Whatever the first beat, the file holds a single tempo at tick 0.
    ASSERT_EQ(file.tempo_ticks, std::vector<std::uint32_t>{0u});
    EXPECT_EQ(file.tempos, std::vector<std::uint32_t>{500000u});
    ASSERT_EQ(file.time_signatures.size(), 1u);
    EXPECT_EQ(file.time_signatures[0].first, 0u);
    EXPECT_EQ(file.time_signatures[0].second[0], 4);  // 4/4
    if (c.marker) {
      ASSERT_EQ(file.markers.size(), 1u);
      // The marker tick is its time in quarters (0.5 s each) times division, rounded; 0.26 s is
      // 0.52 quarters.
      EXPECT_EQ(file.markers[0].first, static_cast<std::uint32_t>(std::lround(*c.marker / 0.5 * file.division)));
      EXPECT_EQ(file.markers[0].second, FIRST_BEAT_MARKER);
    } else {
      EXPECT_TRUE(file.markers.empty());
    }
    ASSERT_EQ(file.tracks.size(), 1u);
    ASSERT_EQ(file.tracks[0].notes.size(), notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i) {
      EXPECT_NEAR(file.tracks[0].notes[i].start, notes[i].start(), 0.5e-3) << i;
      EXPECT_NEAR(file.tracks[0].notes[i].end, notes[i].end(), 0.5e-3) << i;
    }
  }
  // A NaN first beat is rejected with std::invalid_argument.
  EXPECT_THROW(write_midi({{"piano", notes}}, path, bpm, std::nan("")), std::invalid_argument);
}

// A write that fails half-way (here: the file size limit, as a full disk
// would) leaves the earlier file as it was and no temporary file behind.
TEST(MidiFile, FailedWriteKeepsTheEarlierFile) {
  test::TempDir dir;
  const std::string path = dir.file("keep.mid");
  write_midi({{"bass", {Note(0, 1, 40, 90)}}}, path);
  std::ifstream before_in(path, std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(before_in)), {});
  Notes many;
  // 5000 notes, each needing a note-on and a note-off, make a file far larger than the 4096-byte
  // limit.
  for (int i = 0; i < 5000; ++i) many.push_back(Note(i * 0.1, i * 0.1 + 0.05, 40 + i % 40, 90));
  // In a child process: files of at most 4096 bytes; writing past that fails.
  const auto write_with_a_small_limit = [&] {
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the
    // process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit;
    limit.rlim_cur = limit.rlim_max = 4096;
    // The limit applies only inside the death-test child that EXPECT_EXIT runs, so the parent can
    // still read and list files.
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
      write_midi({{"bass", many}}, path);
    } catch (const std::runtime_error&) {
      // Exit code 3 tells a caught runtime_error apart from a write that succeeded (0) or a crash.
      std::exit(3);
    }
    std::exit(0);
  };
  EXPECT_EXIT(write_with_a_small_limit(), ::testing::ExitedWithCode(3), "");
  std::ifstream after_in(path, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after_in)), {}), before);
  std::size_t files = 0;
  // The only entry left must be keep.mid, so no temporary file remains.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    EXPECT_EQ(entry.path().filename(), "keep.mid");
  }
  EXPECT_EQ(files, 1u);
}

// A second, outside opinion: Debian's python3-mido reads the file as well.
// Skipped where python3-mido is not installed.
TEST(MidiFile, MidoReadsTheFile) {
  const char* python = "/usr/bin/python3";
  // Skips when the interpreter or the mido module is missing.
  if (!std::filesystem::exists(python) || std::system("/usr/bin/python3 -c 'import mido' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-mido is not installed";
  }
  test::TempDir dir;
  const std::string path = dir.file("mido.mid");
  write_midi({{"bass", {Note(0.0, 0.5, 40, 100), Note(1.0, 2.0, 43, 70)}}, {"vocals", {Note(0.25, 0.75, 64, 90)}}},
             path, 60.0 * 200.0 / 101.0);
  // The script prints JSON: every tempo as BPM, each track's name, program changes and note-ons
  // with velocity above 0, and the note-on times in seconds from iterating the merged file.
  const std::string script =
      "import json, sys, mido\n"
      "f = mido.MidiFile(sys.argv[1])\n"
      "out = {'tempo': [], 'tracks': []}\n"
      "for tr in f.tracks:\n"
      "    t = {'name': tr.name, 'programs': [], 'on': []}\n"
      "    for m in tr:\n"
      "        if m.type == 'set_tempo': out['tempo'].append(mido.tempo2bpm(m.tempo))\n"
      "        if m.type == 'program_change': t['programs'].append(m.program)\n"
      "        if m.type == 'note_on' and m.velocity > 0: t['on'].append([m.note, m.velocity])\n"
      "    out['tracks'].append(t)\n"
      "t = 0.0\n"
      "starts = []\n"
      "for m in f:\n"
      "    t += m.time\n"
      "    if m.type == 'note_on' and m.velocity > 0: starts.append(t)\n"
      "out['starts'] = starts\n"
      "print(json.dumps(out))\n";
  const std::string script_path = dir.file("read.py");
  // The temporary stream is flushed and closed at the end of this statement, before the script
  // runs.
  std::ofstream(script_path) << script;
  const std::string command = std::string(python) + " " + script_path + " " + path;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  // A non-zero status from pclose means the script failed; its output is shown.
  ASSERT_EQ(pclose(pipe), 0) << output;
  const auto json = nlohmann::json::parse(output);
  ASSERT_EQ(json["tempo"].size(), 1u);
  EXPECT_NEAR(json["tempo"][0].get<double>(), 60.0 * 200.0 / 101.0, 1e-9);
  // Tracks after the tempo track: names, programs and notes.
  ASSERT_EQ(json["tracks"].size(), 3u);
  EXPECT_EQ(json["tracks"][1]["name"], "BASS");
  EXPECT_EQ(json["tracks"][1]["programs"], nlohmann::json::array({33}));
  EXPECT_EQ(json["tracks"][1]["on"], nlohmann::json::parse("[[40, 100], [43, 70]]"));
  EXPECT_EQ(json["tracks"][2]["name"], "VOCALS");
  EXPECT_EQ(json["tracks"][2]["programs"], nlohmann::json::array({53}));
  // 0.505 s per quarter divided by the ticks per quarter, halved.
  const double half_tick = 0.505 / MIDI_TICKS_PER_QUARTER / 2;
  // Merged playback orders the starts across tracks: bass 0.0, vocals 0.25, bass 1.0.
  const double starts[] = {0.0, 0.25, 1.0};
  ASSERT_EQ(json["starts"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(json["starts"][i].get<double>(), starts[i], half_tick + 1e-9);
}

TEST(MidiFile, RejectsATempoThatIsNotPositive) {
  test::TempDir dir;
  // Zero, negative and NaN tempos must all throw.
  for (double tempo : {0.0, -120.0, std::nan("")}) {
    EXPECT_THROW(write_midi({{"bass", {}}}, dir.file("t.mid"), tempo), std::invalid_argument) << tempo;
  }
  // A rejected tempo leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file("t.mid")));
}

TEST(MidiFile, ProgramTable) {
  // The lookup is by lower-case stem: "BASS" gives 0, the same as drums and piano.
  const std::pair<const char*, int> cases[] = {{"bass", 33}, {"guitar", 27}, {"piano", 0}, {"vocals", 53},
                                               {"other", 48}, {"drums", 0}, {"BASS", 0}};
  for (const auto& [stem, program] : cases) EXPECT_EQ(gm_program(stem), program) << stem;
}

}  // namespace
}  // namespace morvelin
