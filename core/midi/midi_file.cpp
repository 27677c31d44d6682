/*
 * Builds a Standard MIDI File in memory and writes its bytes out: a header chunk, a conductor
 * track with the tempo, a 4/4 time signature and an optional first-beat marker, then one track per
 * entry with its upper-case name, a program change and note-on/note-off pairs. Every event is
 * collected with an absolute tick and an order key, and track_chunk sorts them and turns them into
 * delta times. Seconds become ticks through the tempo value actually stored in the file. The path
 * overload commits its OutputFile itself, while the OutputFile overload only fills the temporary
 * and leaves the commit to the caller.
 */
#include "core/midi/midi_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <utility>

#include "core/audio/audio_io.h"
#include "core/base/numeric.h"

namespace morvelin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Big-endian; only the low 16 bits of `v` are written.
void put_u16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

void put_u32(Bytes& out, std::uint32_t v) {
  put_u16(out, v >> 16);
  put_u16(out, v & 0xFFFF);
}

// Variable-length quantity: 7 bits per byte, most significant first.
void put_vlq(Bytes& out, std::uint32_t v) {
  std::uint8_t groups[5];
  int count = 0;
  do {
    groups[count++] = static_cast<std::uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(groups[i] | (i > 0 ? 0x80 : 0)));
}

struct Event {
  std::uint32_t tick;
  // Note-offs sort before note-ons at one tick, so a note that ends exactly where the same pitch
  // starts again does not cut off the new note.
  int order;  // at one tick: name and program (-1), note-offs (0), note-ons (1)
  Bytes message;
};

// Events sorted by time as absolute ticks become one track chunk with delta
// times and an end-of-track marker.
Bytes track_chunk(std::vector<Event> events) {
  // The sort is stable, so events with equal tick and order keep their insertion order; for
  // example, the tempo stays ahead of the time signature at tick 0.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    if (a.tick != b.tick) return a.tick < b.tick;
    return a.order < b.order;
  });
  Bytes body;
  std::uint32_t now = 0;
  for (const Event& e : events) {
    // Never negative, because the events are sorted by tick.
    put_vlq(body, e.tick - now);
    now = e.tick;
    body.insert(body.end(), e.message.begin(), e.message.end());
  }
  // The end-of-track meta event comes at a zero delta after the last event.
  put_vlq(body, 0);
  body.insert(body.end(), {0xFF, 0x2F, 0x00});
  Bytes chunk = {'M', 'T', 'r', 'k'};
  put_u32(chunk, static_cast<std::uint32_t>(body.size()));
  chunk.insert(chunk.end(), body.begin(), body.end());
  return chunk;
}

Bytes meta(std::uint8_t type, const Bytes& data) {
  Bytes m = {0xFF, type};
  put_vlq(m, static_cast<std::uint32_t>(data.size()));
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

// Channel of the i-th entry: 0, 1, ... skipping 9, the General MIDI drum channel.
std::uint8_t channel_of(std::size_t index) {
  // Example: index 9 maps to channel 10, index 14 to channel 15, and index 15 wraps back to
  // channel 0. This gives 15 usable channels in a cycle.
  std::size_t c = index % 15;
  return static_cast<std::uint8_t>(c >= 9 ? c + 1 : c);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

int gm_program(const std::string& stem) {
  static const std::map<std::string, int> programs = {
      {"bass", 33}, {"guitar", 27}, {"piano", 0}, {"vocals", 53}, {"other", 48},
  };
  const auto it = programs.find(stem);
  return it == programs.end() ? 0 : it->second;
}

const char* const FIRST_BEAT_MARKER = "First beat";

void write_midi(const MidiTracks& tracks, const std::string& path, double tempo, std::optional<double> first_beat) {
  // Commits only after write_midi returns, so a throw leaves any earlier file at `path` untouched.
  OutputFile file(path);
  write_midi(tracks, file, tempo, first_beat);
  file.commit();
}

void write_midi(const MidiTracks& tracks, const OutputFile& file, double tempo, std::optional<double> first_beat) {
  if (!(tempo > 0.0) || !std::isfinite(tempo)) {
    throw std::invalid_argument("MIDI tempo must be a positive number of beats per minute");
  }
  if (first_beat && !std::isfinite(*first_beat)) throw std::invalid_argument("MIDI first beat must be a finite time");
  // The tempo field holds whole microseconds per quarter note; times are
  // converted with the values actually written so a reader recovers them.
  const auto tempo_field = [](double seconds_per_quarter) {
    // Example: 120 BPM gives 0.5 s per quarter, stored as 500000. The clamp keeps the value within
    // the 24-bit field and at least 1.
    return static_cast<std::uint32_t>(std::clamp(round_half_even(seconds_per_quarter * 1e6), 1.0,
                                                 static_cast<double>(0xFFFFFF)));
  };
  const std::uint32_t us_per_quarter = tempo_field(60.0 / tempo);
  // Example: 960 * 1e6 / 500000 = 1920 ticks per second at 120 BPM.
  const double ticks_per_second = MIDI_TICKS_PER_QUARTER * 1e6 / static_cast<double>(us_per_quarter);
  // Delta times are at most 4 bytes (0x0FFFFFFF); one tick is left for the
  // note-off of a note that starts at the very end.
  const auto to_ticks = [&](double seconds) {
    // Negative times map to tick 0.
    const double ticks = round_half_even(std::max(0.0, seconds) * ticks_per_second);
    return static_cast<std::uint32_t>(std::min(ticks, static_cast<double>(0x0FFFFFFE)));
  };
  const auto tempo_meta = [](std::uint32_t us) {
    return meta(0x51, {static_cast<std::uint8_t>(us >> 16), static_cast<std::uint8_t>((us >> 8) & 0xFF),
                       static_cast<std::uint8_t>(us & 0xFF)});
  };

  Bytes bytes = {'M', 'T', 'h', 'd'};
  put_u32(bytes, 6);
  put_u16(bytes, 1);  // format 1: a tempo track, then one track per part
  put_u16(bytes, static_cast<std::uint32_t>(tracks.size() + 1));
  put_u16(bytes, MIDI_TICKS_PER_QUARTER);

  std::vector<Event> conductor;
  conductor.push_back({0, 0, tempo_meta(us_per_quarter)});
  conductor.push_back({0, 0, meta(0x58, {4, 2, 24, 8})});  // 4/4
  if (first_beat) {
    const double beat = 60.0 / tempo;
    // Example: at 120 BPM (a 0.5 s beat), a first beat of -0.2 s gives floor(-0.4) = -1, so the
    // marker lands at -0.2 + 0.5 = 0.3 s.
    const double at = *first_beat >= 0.0 ? *first_beat : *first_beat - std::floor(*first_beat / beat) * beat;
    const std::string text = FIRST_BEAT_MARKER;
    conductor.push_back({to_ticks(at), 1, meta(0x06, Bytes(text.begin(), text.end()))});
  }
  const Bytes conductor_chunk = track_chunk(conductor);
  bytes.insert(bytes.end(), conductor_chunk.begin(), conductor_chunk.end());

  for (std::size_t t = 0; t < tracks.size(); ++t) {
    const std::string& stem = tracks[t].first;
    const std::uint8_t channel = channel_of(t);
    std::vector<Event> events;
    const std::string name = upper(stem);
    events.push_back({0, -1, meta(0x03, Bytes(name.begin(), name.end()))});
    // Order -1 puts the program change ahead of any note at tick 0.
    events.push_back({0, -1, {static_cast<std::uint8_t>(0xC0 | channel), static_cast<std::uint8_t>(gm_program(stem))}});
    for (const Note& n : tracks[t].second) {
      const auto pitch = static_cast<std::uint8_t>(std::clamp(n.pitch(), 0, 127));
      const auto velocity = static_cast<std::uint8_t>(std::clamp(n.velocity(), 1, 127));
      const std::uint32_t on = to_ticks(n.start());
      // At least 1 ms, and at least one tick so the note survives the rounding.
      const std::uint32_t off = std::min<std::uint32_t>(std::max(to_ticks(std::max(n.end(), n.start() + 0.001)), on + 1), 0x0FFFFFFF);
      events.push_back({on, 1, {static_cast<std::uint8_t>(0x90 | channel), pitch, velocity}});
      events.push_back({off, 0, {static_cast<std::uint8_t>(0x80 | channel), pitch, 0}});
    }
    const Bytes chunk = track_chunk(std::move(events));
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
  }

  // Only the temporary file is written here; error messages name the final path.
  std::ofstream out(file.temporary(), std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error(std::string(std::strerror(errno)) + ": " + file.path());
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checked again after close, so a failure while flushing buffered data is also reported.
  if (!out) throw std::runtime_error(std::string(std::strerror(errno)) + ": " + file.path());
}

}  // namespace morvelin
