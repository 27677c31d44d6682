#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "core/dsp/fft.h"
#include "core/transcription/transcribe_signal.h"
#include "core/transcription/transcribe_verify.h"

namespace morvelin {
namespace {

constexpr double RATE = 44100.0;
constexpr double PI = 3.14159265358979323846;

std::vector<std::string> describe(const Notes& notes) {
  std::vector<std::string> out;
  for (const Note& n : notes) out.push_back(to_string(n));
  return out;
}

struct Tone {
  int pitch;
  double start, end, amplitude;
};

// One channel of harmonic tones (three partials each) over a little noise.
ChannelMajor tones(double seconds, const std::vector<Tone>& list, double noise = 1e-3, unsigned seed = 1) {
  const auto frames = static_cast<std::size_t>(seconds * RATE);
  ChannelMajor audio(1, frames);
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, noise);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / RATE;
    double v = noise > 0 ? gauss(rng) : 0.0;
    for (const Tone& tone : list) {
      if (t < tone.start || t >= tone.end) continue;
      const double f0 = pitch_frequency(tone.pitch);
      for (int h = 1; h <= 3; ++h) v += tone.amplitude / h * std::sin(2 * PI * h * f0 * t);
    }
    audio.channel(0)[i] = static_cast<float>(v);
  }
  return audio;
}

// The update exactly as written: full V, W and H, every bin and frame.
Eigen::MatrixXd dense_activations(const Notes& notes, const std::vector<double>& mono, int n_iter) {
  const detail::Spectrogram s = detail::stft_mag(mono);
  Eigen::MatrixXd v(s.bins, s.frames);
  for (std::size_t k = 0; k < s.bins; ++k)
    for (std::size_t f = 0; f < s.frames; ++f) v(k, f) = s.at(k, f);
  std::map<int, int> rows;
  for (const Note& n : notes) rows.emplace(n.pitch(), 0);
  int next = 0;
  for (auto& [pitch, row] : rows) row = next++;
  Eigen::MatrixXd w(s.bins, rows.size());
  for (const auto& [pitch, row] : rows) {
    const auto t = detail::harmonic_template(pitch, s.bins, RATE);
    double sum = 0;
    for (double x : t) sum += x;
    for (std::size_t k = 0; k < s.bins; ++k) w(k, row) = t[k] / (sum + 1e-12);
  }
  Eigen::MatrixXd mask = Eigen::MatrixXd::Zero(rows.size(), s.frames);
  for (const Note& n : notes) {
    const auto span = detail::note_span(n, RATE, s.frames);
    for (std::size_t f = span.a; f < span.b; ++f) mask(rows[n.pitch()], f) = 1.0;
  }
  Eigen::MatrixXd h = 0.1 * mask;
  const Eigen::VectorXd column_sums = w.transpose() * Eigen::VectorXd::Ones(s.bins);
  for (int i = 0; i < n_iter; ++i) {
    const Eigen::MatrixXd ratio = v.array() / ((w * h).array() + 1e-10);
    const Eigen::MatrixXd numerator = w.transpose() * ratio;
    for (Eigen::Index f = 0; f < h.cols(); ++f)
      h.col(f) = h.col(f).array() * numerator.col(f).array() / (column_sums.array() + 1e-10);
    h = h.cwiseProduct(mask);
  }
  return h;
}

TEST(VerifyAnalysis, SpectrogramFramesAreNotCentredAndShortSignalsArePadded) {
  EXPECT_EQ(detail::stft_frame_count(100), 1u);
  EXPECT_EQ(detail::stft_frame_count(8192 + 1023), 1u);
  EXPECT_EQ(detail::stft_frame_count(8192 + 1024), 2u);
  // Frame f holds samples 1024 f .. 1024 f + 8191 (not centred on 1024 f):
  // a burst over samples 3000..4999 sits mid-window in frame 0, at the very
  // edge of frame 4 and outside frame 5.
  std::vector<double> mono(20000, 0.0);
  for (std::size_t i = 3000; i < 5000; ++i) mono[i] = std::sin(2 * PI * 1000.0 * static_cast<double>(i) / RATE);
  const auto s = detail::stft_mag(mono);
  ASSERT_EQ(s.bins, 4097u);
  ASSERT_EQ(s.frames, 1u + (20000u - 8192u) / 1024u);
  const std::size_t bin = static_cast<std::size_t>(std::lround(1000.0 / (RATE / 8192)));
  EXPECT_GT(s.at(bin, 0), 10 * s.at(bin, 4));
  EXPECT_EQ(s.at(bin, 5), 0.0);
  const auto padded = detail::stft_mag(std::vector<double>(10, 1.0));
  EXPECT_EQ(padded.frames, 1u);
  const auto window = hann_symmetric(8192);
  double dc = 0;
  for (int i = 0; i < 10; ++i) dc += window[i];
  EXPECT_NEAR(padded.at(0, 0), dc, 1e-15);
}

TEST(VerifyAnalysis, SpectrogramMatchesFrameByFrameTransforms) {
  std::mt19937 rng(8);
  std::uniform_real_distribution<double> dist(-1, 1);
  std::vector<double> mono(8192 + 5 * 1024 + 300);
  for (double& v : mono) v = dist(rng);
  const auto s = detail::stft_mag(mono);
  ASSERT_EQ(s.frames, 6u);
  const auto window = hann_symmetric(8192);
  RealFft fft(8192);
  for (std::size_t f = 0; f < s.frames; ++f) {
    std::vector<double> frame(8192);
    for (std::size_t i = 0; i < 8192; ++i) frame[i] = mono[f * 1024 + i] * window[i];
    const auto spectrum = fft.forward(frame);
    for (std::size_t k = 0; k < s.bins; k += 97) EXPECT_NEAR(s.at(k, f), std::abs(spectrum[k]), 1e-9) << f << " " << k;
  }
}

TEST(VerifyAnalysis, HarmonicTemplate) {
  const auto t = detail::harmonic_template(69, 4097, RATE);
  double sum = 0;
  for (double v : t) sum += v;
  EXPECT_NEAR(sum, 1.0, 1e-12);
  const auto peak = std::max_element(t.begin(), t.end()) - t.begin();
  EXPECT_EQ(peak, std::lround(440.0 / (RATE / 8192)));
  // Only harmonics below Nyquist: pitch 120 (8372 Hz) has two; the third
  // would sit at 25 kHz.
  const auto high = detail::harmonic_template(120, 4097, RATE);
  EXPECT_GT(high[std::lround(2 * 8372.02 / (RATE / 8192))], 0.01);
  EXPECT_EQ(high[4096], 0.0);
  // Above Nyquist altogether: all zeros, not normalised.
  const auto none = detail::harmonic_template(140, 4097, RATE);
  EXPECT_EQ(*std::max_element(none.begin(), none.end()), 0.0);
}

TEST(VerifyAnalysis, NoteSpans) {
  struct Case {
    double start, end;
    std::size_t a, b;
  };
  const std::size_t frames = 100;
  const Case cases[] = {
      {1.0, 2.0, 43, 87},      // floor(43.07), ceil(86.13)
      {-0.5, 0.01, 0, 1},      // clamped at the front
      {10.0, 11.0, 99, 100},   // past the end: the last frame alone
      {0.5, 0.4, 21, 18},      // ends a whole hop before it starts: empty
  };
  for (const Case& c : cases) {
    const auto span = detail::note_span(Note(c.start, c.end, 60, 90), RATE, frames);
    EXPECT_EQ(span.a, c.a) << c.start;
    EXPECT_EQ(span.b, c.b) << c.start;
  }
}

TEST(VerifyAnalysis, SparseSolverEqualsTheDenseUpdate) {
  const ChannelMajor audio = tones(2.0, {{45, 0.1, 1.2, 0.3}, {57, 0.6, 1.9, 0.1}, {52, 0.0, 2.0, 0.02}}, 0.01);
  const std::vector<double> mono = mono_mean(audio);
  // Gaps between the spans (a short and a long jump from frame to frame)
  // make the solver skip frames without notes.
  const Notes notes = {
      Note(0.1, 0.5, 45, 90),  Note(0.6, 0.9, 57, 80), Note(0.2, 0.45, 52, 70),
      Note(0.3, 0.5, 45, 60),   // shares frames with the first note of its pitch
      Note(1.5, 2.5, 64, 50),   // not in the audio, runs past its end
      Note(0.5, 0.48, 69, 50),  // empty span
  };
  const auto dense = dense_activations(notes, mono, 60);
  const auto sparse = detail::solve_activations(notes, mono, RATE, 60);
  ASSERT_EQ(sparse.strengths.size(), notes.size());
  std::map<int, int> rows = {{45, 0}, {52, 1}, {57, 2}, {64, 3}, {69, 4}};
  double peak = 0;
  for (double s : sparse.strengths) peak = std::max(peak, s);
  ASSERT_GT(peak, 0.0);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const auto span = sparse.spans[i];
    double sum = 0;
    for (std::size_t f = span.a; f < span.b; ++f) {
      const double d = dense(rows[notes[i].pitch()], static_cast<Eigen::Index>(f));
      EXPECT_NEAR(sparse.rows[i][f - span.a], d, 1e-9 * std::max(std::fabs(d), 1e-300) + 1e-12 * peak)
          << "note " << i << " frame " << f;
      sum += d;
    }
    const double expected = span.b > span.a ? sum / static_cast<double>(span.b - span.a) : 0.0;
    EXPECT_NEAR(sparse.strengths[i], expected, 1e-9 * std::fabs(expected) + 1e-12 * peak) << "note " << i;
  }
  EXPECT_EQ(sparse.strengths[5], 0.0);
}

struct FinishCase {
  const char* name;
  std::vector<double> strengths;
  Notes expected;
};

TEST(VerifyFinish, DropsAndVelocities) {
  // Spans 0..2 with flat activations: only the note at 0 s is within reach
  // of a refined onset, and it is already there.
  const Notes notes = {Note(2.0, 3.0, 60, 10), Note(0.0, 1.0, 62, 10), Note(1.0, 2.0, 64, 10),
                       Note(3.0, 4.0, 65, 10)};
  const FinishCase cases[] = {
      {"127, 103, 80 and 75 at the keep ratio", {1.0, 0.5, 0.2, 0.15},
       {Note(0.0, 1.0, 62, 103), Note(1.0, 2.0, 64, 80), Note(2.0, 3.0, 60, 127), Note(3.0, 4.0, 65, 75)}},
      {"just below the keep ratio", {2.0, 2.0, 0.2999999, 0.3},
       {Note(0.0, 1.0, 62, 127), Note(2.0, 3.0, 60, 127), Note(3.0, 4.0, 65, 75)}},
      {"peak not positive: input unchanged", {0.0, 0.0, 0.0, 0.0}, notes},
  };
  for (const FinishCase& c : cases) {
    detail::Activations acts;
    for (double s : c.strengths) {
      acts.spans.push_back({0, 3});
      acts.strengths.push_back(s);
      acts.rows.push_back({s, s, s});
    }
    EXPECT_EQ(describe(detail::finish_verification(notes, acts, RATE, {})), describe(c.expected)) << c.name;
  }
}

// A note marked never to be dropped stays below the keep ratio, with the
// velocity its strength gives; marks past the notes' count are not read.
TEST(VerifyFinish, NotesMarkedNeverToBeDroppedStay) {
  const Notes notes = {Note(0.0, 1.0, 62, 10), Note(1.0, 2.0, 64, 10), Note(2.0, 3.0, 65, 10)};
  detail::Activations acts;
  for (double s : {1.0, 0.01, 0.01}) {
    acts.spans.push_back({0, 3});
    acts.strengths.push_back(s);
    acts.rows.push_back({s, s, s});
  }
  VerifySettings settings;
  settings.never_drop = {0, 1};
  const int weak = static_cast<int>(30.0 + 97.0 * std::pow(0.01, 0.4));
  EXPECT_EQ(describe(detail::finish_verification(notes, acts, RATE, settings)),
            describe({Note(0.0, 1.0, 62, 127), Note(1.0, 2.0, 64, weak)}));
  EXPECT_EQ(describe(detail::finish_verification(notes, acts, RATE, {})), describe({Note(0.0, 1.0, 62, 127)}));
}

// Frames read from their first sample move an onset only earlier: a frame
// that begins at the onset already holds the note, so a later rise of its
// activation is what follows it. Centred frames move it either way.
TEST(VerifyFinish, OnsetRefinement) {
  struct Case {
    const char* name;
    double start, end;
    detail::Span span;
    std::vector<double> row;
    bool refine;
    double new_start, new_end;
    bool centred = false;
  };
  const double t45 = 45 * 1024 / RATE;  // 1.0449 s
  const double t45_centred = t45 + 4096 / RATE;  // 1.1378 s
  double too_far = t45 + 0.15;
  while (too_far - t45 < 0.15) too_far = std::nextafter(too_far, 2.0);
  const Case cases[] = {
      {"45 is earlier: moved", 1.1, 2.0, {43, 47}, {0.1, 0.3, 0.6, 1.0}, true, t45, 2.0},
      {"end at least 30 ms after", 1.06, 1.065, {43, 47}, {0.1, 0.3, 0.6, 1.0}, true, t45, t45 + 0.03},
      {"0.15 s or more: left", too_far, 2.0, {43, 47}, {0.1, 0.3, 0.6, 1.0}, true, too_far, 2.0},
      {"just under 0.15 s: moved", t45 + 0.1499, 2.0, {43, 47}, {0.1, 0.3, 0.6, 1.0}, true, t45, 2.0},
      {"45 is later: left", 1.0, 2.0, {43, 47}, {0.1, 0.3, 0.6, 1.0}, true, 1.0, 2.0},
      {"45 is later, centred: moved", 1.0, 2.0, {43, 47}, {0.1, 0.3, 0.6, 1.0}, true, t45_centred, 2.0, true},
      {"two frames keep their times", 1.1, 2.0, {43, 45}, {0.1, 1.0}, true, 1.1, 2.0},
      {"refinement off", 1.1, 2.0, {43, 47}, {0.1, 0.3, 0.6, 1.0}, false, 1.1, 2.0},
  };
  for (const Case& c : cases) {
    detail::Activations acts;
    acts.spans = {c.span};
    acts.strengths = {0.5};
    acts.rows = {c.row};
    VerifySettings settings;
    settings.refine_onset = c.refine;
    settings.centred = c.centred;
    const Notes out = detail::finish_verification({Note(c.start, c.end, 60, 10)}, acts, RATE, settings);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_DOUBLE_EQ(out[0].start(), c.new_start) << c.name;
    EXPECT_DOUBLE_EQ(out[0].end(), c.new_end) << c.name;
    EXPECT_EQ(out[0].velocity(), 127) << c.name;  // replaced either way
  }
}

TEST(VerifyWithAudio, EarlyReturnsGiveTheInputBack) {
  // Out of canonical order on purpose: the early returns do not sort.
  const Notes notes = {Note(0.5, 1.0, 64, 33), Note(0.0, 1.0, 45, 77)};
  EXPECT_TRUE(verify_with_audio({}, ChannelMajor(2, 100000), RATE).empty());
  EXPECT_EQ(verify_with_audio(notes, ChannelMajor(2, 8192 + 1023), RATE), notes);  // one frame
  EXPECT_EQ(verify_with_audio(notes, ChannelMajor(2, 3 * 44100), RATE), notes);    // digital silence
}

TEST(VerifyWithAudio, KeepsSoundingNotesAndDropsPhantoms) {
  const ChannelMajor mono = tones(3.0, {{40, 0.5, 2.5, 0.4}, {47, 1.0, 2.0, 0.15}}, 1e-3);
  ChannelMajor stereo(2, mono.frames);  // the channel mean is what counts
  for (std::size_t i = 0; i < mono.frames; ++i) {
    stereo.channel(0)[i] = 2.0f * mono.channel(0)[i];
    stereo.channel(1)[i] = 0.0f;
  }
  const Notes notes = {Note(1.0, 2.0, 47, 20), Note(0.45, 2.5, 40, 20), Note(1.2, 1.8, 55, 90)};
  const Notes out = verify_with_audio(notes, stereo, RATE);
  ASSERT_EQ(out.size(), 2u) << ::testing::PrintToString(describe(out));
  EXPECT_EQ(out[0].pitch(), 40);
  EXPECT_EQ(out[0].velocity(), 127);  // the strongest note
  // The early onset moves to the frame where the tone's activation rises.
  const double frame = out[0].start() * RATE / 1024;
  EXPECT_EQ(frame, std::round(frame));
  EXPECT_GT(out[0].start(), 0.44);
  EXPECT_LT(out[0].start(), 0.5);
  EXPECT_EQ(out[1].pitch(), 47);
  EXPECT_GE(out[1].velocity(), 75);
  EXPECT_LT(out[1].velocity(), 127);
  EXPECT_EQ(verify_with_audio(notes, mono, RATE), out);
}

// A short B4 named on time at 1.0 s, then a louder A4 from 1.2 s. The
// frames that begin in the B4's last 186 ms already read the A4, whose
// partials lie within the reach of the B4's template, so the B4's activation
// climbs there; its onset stays where the note was named.
TEST(VerifyWithAudio, TheNextNoteReadAheadDoesNotMoveAnOnsetLater) {
  const ChannelMajor audio = tones(2.5, {{71, 1.0, 1.2, 0.1}, {69, 1.2, 2.2, 0.4}});
  const Notes out = verify_with_audio({Note(1.0, 1.2, 71, 60), Note(1.2, 2.2, 69, 60)}, audio, RATE);
  ASSERT_EQ(out.size(), 2u) << ::testing::PrintToString(describe(out));
  EXPECT_EQ(out[0].pitch(), 71);
  EXPECT_LE(out[0].start(), 1.0);
  EXPECT_GT(out[0].start(), 0.97);
}

// Detached notes, as a bass line plays them: pitch 45 sounds from 1.0 to
// 1.12 s and from 1.5 to 2.0 s, pitch 52 from the very start to 0.3 s. A
// phantom at 1.3 s lies in the silence between. Frames read at their first
// sample measure it on the next note's sound and keep it; read at their
// centres they measure it on the silence and drop it. An early onset moves
// to the centre of the frame where the sound comes in, and a note sounding from
// the first frame on keeps its start.
TEST(VerifyWithAudio, CentredFramesJudgeEachNoteOnItsOwnSound) {
  const ChannelMajor audio = tones(2.5, {{45, 1.0, 1.12, 0.3}, {45, 1.5, 2.0, 0.3}, {52, 0.0, 0.3, 0.3}});
  const Notes notes = {Note(0.0, 0.3, 52, 60), Note(1.0, 1.12, 45, 60), Note(1.3, 1.42, 45, 60), Note(1.45, 2.0, 45, 60)};
  const auto has_phantom = [](const Notes& out) {
    return std::any_of(out.begin(), out.end(), [](const Note& n) { return n.start() > 1.2 && n.start() < 1.43; });
  };
  EXPECT_TRUE(has_phantom(verify_with_audio(notes, audio, RATE)));

  VerifySettings centred;
  centred.centred = true;
  const Notes out = verify_with_audio(notes, audio, RATE, centred);
  ASSERT_EQ(out.size(), 3u) << ::testing::PrintToString(describe(out));
  EXPECT_FALSE(has_phantom(out));
  EXPECT_EQ(out[0].start(), 0.0);
  EXPECT_EQ(out[0].pitch(), 52);
  EXPECT_NEAR(out[1].start(), 1.0, 0.025);
  EXPECT_NEAR(out[2].start(), 1.5, 0.025);
  EXPECT_EQ(out[2].end(), 2.0);
}

}  // namespace
}  // namespace morvelin
