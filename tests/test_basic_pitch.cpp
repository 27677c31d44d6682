/*
 * Tests the note-transcription path: framing a padded mono signal into overlapping windows,
 * unwrapping the per-window activations into one frame sequence, mapping frames to seconds, and
 * decoding note and onset activations into note events. Fixture activations, read as raw float32
 * arrays, are decoded and compared against a reference CSV of events. This is done once for the
 * reference outputs and once for this program's ONNX Runtime outputs. Small synthetic scenes then
 * pin down single decoding rules: thresholds, minimum length, gap bridging, event order, neighbour
 * suppression and inferred onsets. Tests that read the shared fixture data begin with
 * MORVELIN_NEEDS_SHARED().
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/notes_model/basic_pitch.h"
#include "tests/test_support.h"

namespace morvelin::basic_pitch {
namespace {

using test::fixture_path;
using test::read_f32;

// Seconds per model frame: the transform hop over the sample rate. frame_time is checked against
// multiples of it.
constexpr double FRAME_S = static_cast<double>(FFT_HOP) / SAMPLE_RATE;

// Builds frames-by-bins activations from a raw float file. The frame count is an integer quotient,
// so a trailing partial frame would stay in data but not be counted in frames.
Activations load_activations(const std::string& name, std::size_t bins) {
  Activations a;
  a.data = read_f32(fixture_path("basic_pitch/" + name));
  a.bins = bins;
  a.frames = a.data.size() / bins;
  return a;
}

// One row of the reference CSV: start and end in seconds, MIDI pitch and amplitude.
struct RefEvent {
  double start, end;
  int pitch;
  double amplitude;
};

// Each remaining row must hold four comma-separated fields in this order, or std::stod / std::stoi
// throws. Blank lines are skipped.
std::vector<RefEvent> load_reference_events() {
  std::ifstream in(fixture_path("basic_pitch/ref_note_events.csv"));
  std::string line;
  std::getline(in, line);  // header
  std::vector<RefEvent> events;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::stringstream row(line);
    std::string cell;
    RefEvent e{};
    std::getline(row, cell, ',');
    e.start = std::stod(cell);
    std::getline(row, cell, ',');
    e.end = std::stod(cell);
    std::getline(row, cell, ',');
    e.pitch = std::stoi(cell);
    std::getline(row, cell, ',');
    e.amplitude = std::stod(cell);
    events.push_back(e);
  }
  return events;
}

// --- framing ----------------------------------------------------------------

TEST(BasicPitchFraming, WindowCountCoversEveryStartInsideTheSignal) {
  // A window starts at every multiple of the hop below the length. So length 0 gives none, lengths
  // 1 through WINDOW_HOP give one, and WINDOW_HOP + 1 gives two.
  struct Case { std::size_t length, windows; };
  const Case cases[] = {{0, 0}, {1, 1}, {WINDOW_HOP, 1}, {WINDOW_HOP + 1, 2},
                        // the fixture recording: 200607 samples + 3840 padding
                        {200607 + LEFT_PADDING, 6}};
  // The length is streamed into the failure message so a failing case can be told apart.
  for (const Case& c : cases) EXPECT_EQ(window_count(c.length, WINDOW_HOP), c.windows) << c.length;
}

TEST(BasicPitchFraming, WindowsStartAtMultiplesOfTheHopAndTheLastIsZeroFilled) {
  std::vector<float> mono(50000);
  // Samples are numbered from 1, so a 0 inside a window can only come from padding or zero fill.
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<float>(i + 1);
  const std::vector<float> padded = pad_front(mono, LEFT_PADDING);
  ASSERT_EQ(padded.size(), mono.size() + LEFT_PADDING);
  // The last padding sample is zero, and the first signal sample sits right after the padding.
  EXPECT_EQ(padded[LEFT_PADDING - 1], 0.0f);
  EXPECT_EQ(padded[LEFT_PADDING], 1.0f);

  // 50000 samples plus padding fit in two windows, so window 1 is the last one and must run past
  // the signal's end.
  ASSERT_EQ(window_count(padded.size(), WINDOW_HOP), 2u);
  // Prefilled with -1, so any position that fill_window leaves unwritten would fail the checks.
  std::vector<float> window(WINDOW_SAMPLES, -1.0f);
  fill_window(padded, WINDOW_HOP, 0, window.data());
  // Window 0 starts at padded[0], a padding zero, and copies straight through to its last sample.
  EXPECT_EQ(window[0], 0.0f);
  EXPECT_EQ(window[WINDOW_SAMPLES - 1], padded[WINDOW_SAMPLES - 1]);

  fill_window(padded, WINDOW_HOP, 1, window.data());
  EXPECT_EQ(window[0], padded[WINDOW_HOP]);
  // The real samples left from the start of window 1 to the end of the padded signal. Every
  // position from there to the window's end must be zero.
  const std::size_t real = padded.size() - WINDOW_HOP;
  EXPECT_EQ(window[real - 1], padded.back());
  EXPECT_EQ(window[real], 0.0f);
  EXPECT_EQ(window[WINDOW_SAMPLES - 1], 0.0f);
}

// --- unwrapping -------------------------------------------------------------

TEST(BasicPitchUnwrap, DropsHalfTheOverlapAtBothEndsAndCutsToTheSignal) {
  // Values encode their origin as window * 1000 + frame * 2 + bin. For example, window 1, frame
  // 15, bin 0 holds 1030, so each output value shows which window and frame survived.
  const std::size_t windows = 3;
  Activations joined(windows * FRAMES_PER_WINDOW, 2);
  for (std::size_t w = 0; w < windows; ++w)
    for (std::size_t f = 0; f < FRAMES_PER_WINDOW; ++f)
      for (std::size_t b = 0; b < 2; ++b)
        joined.at(w * FRAMES_PER_WINDOW + f, b) = static_cast<float>(w * 1000 + f * 2 + b);

  // Frames 15 through 156 of each window are kept, 142 per window. Ten hops would give 1420
  // frames, but three windows hold only 426. A length of 1 gives 0.
  struct Case { std::size_t length, frames; };
  // floor(length / hop * 142), never more than the windows hold.
  const Case cases[] = {{2 * WINDOW_HOP, 284}, {2 * WINDOW_HOP + WINDOW_HOP / 2, 355}, {1, 0}, {10 * WINDOW_HOP, 426}};
  for (const Case& c : cases) {
    const Activations out = unwrap_output(joined, FRAMES_PER_WINDOW, c.length, OVERLAP_FRAMES, WINDOW_HOP);
    ASSERT_EQ(out.frames, c.frames) << c.length;
    ASSERT_EQ(out.bins, 2u);
    // The index checks below reach frame 283, so they run only when at least two windows' worth of
    // frames were kept.
    if (out.frames < 284) continue;
    EXPECT_EQ(out.at(0, 0), 30.0f);           // window 0, frame 15
    EXPECT_EQ(out.at(0, 1), 31.0f);
    EXPECT_EQ(out.at(141, 0), 2 * 156.0f);    // window 0, frame 156 (last kept)
    EXPECT_EQ(out.at(142, 0), 1030.0f);       // window 1, frame 15
    EXPECT_EQ(out.at(283, 1), 1000 + 2 * 156.0f + 1);
  }
}

// A joined buffer whose frame count is not a whole multiple of the per-window frames is refused,
// not truncated.
TEST(BasicPitchUnwrap, RejectsAPartialWindow) {
  Activations joined(FRAMES_PER_WINDOW + 1, 1);
  EXPECT_THROW(unwrap_output(joined, FRAMES_PER_WINDOW, 100, OVERLAP_FRAMES, WINDOW_HOP), std::invalid_argument);
}

// --- frame times ------------------------------------------------------------

TEST(BasicPitchTimes, FramesShiftBackOncePerWholeWindowOf172) {
  // The shift formula is checked against its exact double, so the test's arithmetic and
  // frame_time's agree before they are compared.
  const double shift = FRAME_S * (172 - 43844.0 / 256) + 0.0018;
  EXPECT_DOUBLE_EQ(shift, 0.010326077097505668);
  EXPECT_EQ(frame_time(0), 0.0);
  // Frames below 172 are plain multiples of FRAME_S. From 172 on, one shift is subtracted per
  // whole window.
  EXPECT_DOUBLE_EQ(frame_time(171), 171 * FRAME_S);
  EXPECT_DOUBLE_EQ(frame_time(172), 172 * FRAME_S - shift);
  // 753 / 172 is 4 whole windows, so four shifts are subtracted from 753 * FRAME_S.
  EXPECT_EQ(frame_time(753), 8.701008616780046);  // to the bit, as the reference events
}

// --- decoding against the reference ----------------------------------------

// The reference events were decoded from the reference outputs; our own ONNX
// Runtime run differs from them by float noise only and must decode the same.
// The first frame at or after a time, across the shift at a window edge,
// and the strongest onset within two frames of it at one pitch.
TEST(BasicPitchTimes, OnsetStrengthLooksTwoFramesAroundANotesFirstFrame) {
  // The result is the first frame whose time is at or after t, capped at the frame count given. A
  // time one nanosecond past frame 172 moves to 173, and a time past every frame gives the cap.
  EXPECT_EQ(frame_at_or_after(0.0, 500), 0u);
  EXPECT_EQ(frame_at_or_after(frame_time(171), 500), 171u);
  EXPECT_EQ(frame_at_or_after(frame_time(172), 500), 172u);
  EXPECT_EQ(frame_at_or_after(frame_time(172) + 1e-9, 500), 173u);
  EXPECT_EQ(frame_at_or_after(100.0, 500), 500u);

  // Pitch maps to bin as pitch - MIDI_OFFSET. MIDI 60 gets a strong peak at frame 200 and a weaker
  // one at 195; MIDI 61 gets its own peak.
  Activations onset(400, NOTE_BINS);
  onset.at(200, 60 - MIDI_OFFSET) = 0.9f;
  onset.at(195, 60 - MIDI_OFFSET) = 0.6f;
  onset.at(200, 61 - MIDI_OFFSET) = 0.3f;
  const struct {
    const char* name;
    int pitch;
    double t;
    double strength;
  } cases[] = {
      {"on the peak", 60, frame_time(200), 0.9},
      {"two frames before it", 60, frame_time(198), 0.9},
      {"two frames after it", 60, frame_time(202), 0.9},
      {"three frames after it", 60, frame_time(203), 0.0},
      {"just before a frame's time: from that frame", 60, frame_time(198) - 1e-9, 0.9},
      {"the weaker peak alone", 60, frame_time(194), 0.6},
      {"its own bin only", 61, frame_time(200), 0.3},
      {"below the lowest bin", 20, frame_time(200), 0.0},
      {"above the highest bin", 109, frame_time(200), 0.0},
      {"past the end", 60, 100.0, 0.0},
  };
  // The search spans the first frame at or after t, plus or minus two. From frame 198 it covers
  // 196..200 and finds 0.9. From 203 it covers 201..205 and finds nothing. From 194 it covers
  // 192..196 and sees only 0.6.
  for (const auto& c : cases) EXPECT_NEAR(onset_strength(onset, c.pitch, c.t), c.strength, 1e-7) << c.name;
  // A default Activations has no frames, and the strength is then 0.
  EXPECT_EQ(onset_strength(Activations(), 60, 0.0), 0.0);
}

// Both fixture sets must decode to the 28 reference events: times within 1e-9 s, amplitudes within
// 2e-5.
TEST(BasicPitchDecode, ReferenceOutputsGiveTheReferenceEvents) {
  MORVELIN_NEEDS_SHARED();
  const std::vector<RefEvent> expected = load_reference_events();
  ASSERT_EQ(expected.size(), 28u);
  DecodeOptions options;
  options.min_note_frames = 11;  // the package's default of 127.7 ms

  for (const std::string prefix : {"ref_", "ort_"}) {
    SCOPED_TRACE(prefix);
    const Activations note = load_activations(prefix + "note.f32", NOTE_BINS);
    const Activations onset = load_activations(prefix + "onset.f32", NOTE_BINS);
    // 787 unwrapped frames. The onset fixture must share the note fixture's shape, since
    // decode_notes throws on mismatched bins.
    ASSERT_EQ(note.frames, 787u);
    const std::vector<NoteEvent> events = decode_notes(note, onset, options);
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(events[i].pitch, expected[i].pitch);
      EXPECT_NEAR(events[i].start_s, expected[i].start, 1e-9);
      EXPECT_NEAR(events[i].end_s, expected[i].end, 1e-9);
      EXPECT_NEAR(events[i].amplitude, expected[i].amplitude, 2e-5);
    }
  }
}

// Turning off melodia_trick drops the last two events (28 to 26). Lowering min_note_frames from 11
// to 5 lets shorter notes through, giving more than 28.
TEST(BasicPitchDecode, MelodiaTrickAndMinimumLengthChangeTheReferenceResult) {
  MORVELIN_NEEDS_SHARED();
  const Activations note = load_activations("ref_note.f32", NOTE_BINS);
  const Activations onset = load_activations("ref_onset.f32", NOTE_BINS);
  DecodeOptions with;
  with.min_note_frames = 11;
  // Copying 'with' keeps min_note_frames at 11, so each comparison differs in one option only.
  DecodeOptions without = with;
  without.melodia_trick = false;
  // The last two reference events are the melodia trick's.
  EXPECT_EQ(decode_notes(note, onset, without).size(), 26u);
  DecodeOptions shorter = with;
  shorter.min_note_frames = 5;
  EXPECT_GT(decode_notes(note, onset, shorter).size(), 28u);
}

// --- decoding rules on small activations -------------------------------------

constexpr std::size_t FRAMES = 100;
// Other pitches follow from this bin: BIN + 2 is 62, BIN + 5 is 65, BIN + 7 is 67 and BIN + 12 is
// 72.
constexpr std::size_t BIN = 39;  // MIDI 60

// Zeroed activations. block writes note energy over frames [from, to), and peak sets a single
// onset value.
struct Scene {
  Activations note{FRAMES, NOTE_BINS};
  Activations onset{FRAMES, NOTE_BINS};
  void block(std::size_t bin, std::size_t from, std::size_t to, float level) {
    for (std::size_t f = from; f < to; ++f) note.at(f, bin) = level;
  }
  void peak(std::size_t frame, std::size_t bin, float level = 0.9f) { onset.at(frame, bin) = level; }
};

// Onset inference is off, so only explicit onset peaks start onset notes. melodia_trick keeps its
// default (on) unless a test turns it off.
DecodeOptions plain(int min_frames = 5) {
  DecodeOptions o;
  o.min_note_frames = min_frames;
  o.infer_onsets = false;
  return o;
}

// A peak at frame 10 starts a note that runs through both blocks to frame 30. Its amplitude is the
// mean of ten frames at 0.6 and ten at 0.8, which is 0.7.
TEST(BasicPitchDecode, OnsetNoteRunsUntilTheEnergyDropsAndAmplitudeIsTheMean) {
  Scene s;
  s.block(BIN, 10, 20, 0.6f);
  s.block(BIN, 20, 30, 0.8f);
  s.peak(10, BIN);
  const auto events = decode_notes(s.note, s.onset, plain());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].pitch, 60);
  EXPECT_EQ(events[0].start_frame, 10u);
  EXPECT_EQ(events[0].end_frame, 30u);
  EXPECT_DOUBLE_EQ(events[0].start_s, frame_time(10));
  EXPECT_DOUBLE_EQ(events[0].end_s, frame_time(30));
  EXPECT_NEAR(events[0].amplitude, 0.7, 1e-7);
}

TEST(BasicPitchDecode, NoteMustBeLongerThanTheMinimum) {
  // An onset note of 20 frames; the melodia trick would find it 19 frames long.
  struct Case { int min_frames; std::size_t notes; };
  // A length must exceed min_note_frames strictly. The 20-frame note passes at 19 and is dropped
  // at 20, where the melodia trick's 19 frames fail too.
  const Case cases[] = {{18, 1}, {19, 1}, {20, 0}};
  for (const Case& c : cases) {
    Scene s;
    s.block(BIN, 10, 30, 0.8f);
    s.peak(10, BIN);
    DecodeOptions o = plain(c.min_frames);
    EXPECT_EQ(decode_notes(s.note, s.onset, o).size(), c.notes) << c.min_frames;
  }
}

TEST(BasicPitchDecode, GapsShorterThanTheEnergyToleranceAreBridged) {
  struct Case { std::size_t gap; std::size_t first_end; };
  // 10 frames below threshold keep the note on; 11 end it at the gap.
  const Case cases[] = {{10, 50}, {11, 20}};
  for (const Case& c : cases) {
    Scene s;
    s.block(BIN, 10, 20, 0.8f);
    s.block(BIN, 20 + c.gap, 50, 0.8f);
    s.peak(10, BIN);
    DecodeOptions o = plain();
    o.melodia_trick = false;
    const auto events = decode_notes(s.note, s.onset, o);
    ASSERT_EQ(events.size(), 1u) << c.gap;
    EXPECT_EQ(events[0].end_frame, c.first_end) << c.gap;
  }
}

// Onset notes come by start frame, latest first, with the higher pitch first at equal start.
// Melodia-trick notes follow.
TEST(BasicPitchDecode, OnsetNotesComeLatestFirstThenMelodiaNotes) {
  Scene s;
  s.block(BIN, 10, 30, 0.8f);
  s.peak(10, BIN);
  s.block(BIN + 12, 10, 30, 0.8f);
  s.peak(10, BIN + 12);
  s.block(BIN, 50, 70, 0.8f);
  s.peak(50, BIN);
  s.block(BIN + 5, 60, 85, 0.5f);  // no onset: only the melodia trick finds it
  const auto events = decode_notes(s.note, s.onset, plain());
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].start_frame, 50u);
  EXPECT_EQ(events[1].pitch, 72);  // same frame: the higher bin first
  EXPECT_EQ(events[2].pitch, 60);
  EXPECT_EQ(events[3].pitch, 65);
  // The melodia trick ends on the last frame above the threshold.
  EXPECT_EQ(events[3].start_frame, 60u);
  // The block covers frames 60 to 84, so the melodia note ends at 84, where an onset note would
  // end at 85.
  EXPECT_EQ(events[3].end_frame, 84u);
}

// There are no onset peaks, so both notes come from the melodia trick. The 0.7 block at MIDI 67
// comes first, though the 0.5 block at 60 is earlier.
TEST(BasicPitchDecode, MelodiaTrickTakesTheStrongestEnergyFirst) {
  Scene s;
  s.block(BIN, 10, 30, 0.5f);
  s.block(BIN + 7, 40, 60, 0.7f);
  const auto events = decode_notes(s.note, s.onset, plain());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].pitch, 67);
  EXPECT_EQ(events[1].pitch, 60);
}

// The onset note at BIN also consumes the energy one bin up, so that block yields nothing. The
// block two bins up survives as a melodia note at MIDI 62.
TEST(BasicPitchDecode, ANoteUsesUpTheEnergyOfItsNeighbourBinsOnly) {
  Scene s;
  s.block(BIN, 10, 30, 0.8f);
  s.peak(10, BIN);
  s.block(BIN + 1, 10, 30, 0.5f);  // a semitone up: used up by the note
  s.block(BIN + 2, 10, 30, 0.5f);  // a whole tone up: a note of its own
  const auto events = decode_notes(s.note, s.onset, plain());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].pitch, 60);
  EXPECT_EQ(events[1].pitch, 62);
}

TEST(BasicPitchDecode, OnsetPeaksAreStrictLocalMaximaAwayFromTheEdges) {
  struct Case { std::size_t frame; bool plateau; std::size_t notes; };
  // A peak at frame 0, at the last frame, or followed by an equal value (a plateau) starts
  // nothing. A lone peak at frame 10 gives one note.
  const Case cases[] = {{0, false, 0}, {10, false, 1}, {10, true, 0}, {FRAMES - 1, false, 0}};
  for (const Case& c : cases) {
    Scene s;
    // std::min keeps the block inside FRAMES for the case at the last frame.
    s.block(BIN, c.frame, std::min(FRAMES, c.frame + 30), 0.8f);
    s.peak(c.frame, BIN);
    if (c.plateau) s.peak(c.frame + 1, BIN);
    DecodeOptions o = plain();
    o.melodia_trick = false;
    EXPECT_EQ(decode_notes(s.note, s.onset, o).size(), c.notes) << c.frame << " " << c.plateau;
  }
}

TEST(BasicPitchDecode, OnsetBelowTheThresholdStartsNothing) {
  Scene s;
  s.block(BIN, 10, 30, 0.8f);
  s.peak(10, BIN, 0.49f);
  DecodeOptions o = plain();
  o.melodia_trick = false;
  EXPECT_TRUE(decode_notes(s.note, s.onset, o).empty());
  // Lowering the threshold to 0.49 admits the same peak.
  o.onset_threshold = 0.49;
  EXPECT_EQ(decode_notes(s.note, s.onset, o).size(), 1u);
}

TEST(BasicPitchDecode, RisesOfTheNoteActivationAreInferredOnsets) {
  Scene s;
  s.block(BIN, 10, 30, 0.8f);
  s.peak(50, BIN + 20, 0.6f);  // sets the scale: the strongest rise becomes 0.6
  // The result is flat, indexed frame * NOTE_BINS + bin. The 0.8 step at frame 10 is the largest
  // rise and is scaled to the strongest onset, 0.6.
  const std::vector<double> onsets = inferred_onsets(s.note, s.onset);
  EXPECT_NEAR(onsets[10 * NOTE_BINS + BIN], 0.6, 1e-7);
  EXPECT_DOUBLE_EQ(onsets[11 * NOTE_BINS + BIN], 0.0);  // one-frame rise is 0
  EXPECT_NEAR(onsets[50 * NOTE_BINS + BIN + 20], 0.6, 1e-7);

  DecodeOptions o = plain();
  o.infer_onsets = true;
  o.melodia_trick = false;
  // With inference on, the inferred 0.6 at frame 10 starts the note without any explicit peak
  // there.
  const auto events = decode_notes(s.note, s.onset, o);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].start_frame, 10u);
}

// Zero frames or all-zero activations give no events. Onset activations whose bin count differs
// from the note activations throw invalid_argument.
TEST(BasicPitchDecode, FlatOrEmptyActivationsGiveNoNotes) {
  Activations empty(0, NOTE_BINS);
  EXPECT_TRUE(decode_notes(empty, empty).empty());
  Scene quiet;  // all zero: nothing rises, nothing above the threshold
  EXPECT_TRUE(decode_notes(quiet.note, quiet.onset).empty());
  Activations other(FRAMES, NOTE_BINS - 1);
  EXPECT_THROW(decode_notes(quiet.note, other), std::invalid_argument);
}

}  // namespace
}  // namespace morvelin::basic_pitch
