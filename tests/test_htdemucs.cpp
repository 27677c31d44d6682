// The network's forward pass against the reference implementation's outputs
// on random-weight checkpoints of the exact architecture.
#include <gtest/gtest.h>

#include <ATen/Parallel.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <stdexcept>

#include "core/checkpoint/checkpoint.h"
#include "core/separation/htdemucs.h"
#include "core/separation/layer_threads.h"
#include "tests/test_support.h"

namespace morvelin {
namespace {

std::string demucs_fixture(const std::string& name) { return test::fixture_path("demucs/" + name); }

const HTDemucs& tiny_model() {
  static const HTDemucs* model = [] {
    const std::string path = demucs_fixture("htdemucs_tiny_random.th");
    return new HTDemucs(load_checkpoint(path), path);
  }();
  return *model;
}

TEST(HTDemucs, TinyConfigurationFromKwargs) {
  MORVELIN_NEEDS_SHARED();
  const HTDemucs& m = tiny_model();
  EXPECT_EQ(m.sources(), (std::vector<std::string>{"drums", "bass", "other", "vocals", "guitar", "piano"}));
  EXPECT_EQ(m.samplerate(), 44100);
  EXPECT_EQ(m.audio_channels(), 2);
  EXPECT_EQ(m.config().channels, 8);
  EXPECT_EQ(m.config().segment_numerator, 39);
  EXPECT_EQ(m.config().segment_denominator, 50);
  EXPECT_EQ(m.segment_length(), 34398);  // int(44100 * 39/50)
  EXPECT_EQ(m.device(), "cpu");
}

// The reference's float64 run differs from its float32 run by 3e-8; 1e-5
// still catches a skipped LayerScale in the attention (0.3 % of the output).
TEST(HTDemucs, TinyForwardMatchesReference) {
  MORVELIN_NEEDS_SHARED();
  const HTDemucs& m = tiny_model();
  const auto mix = test::read_f32(demucs_fixture("mix_seg_tiny.f32"));
  const auto expected = test::read_f32(demucs_fixture("forward_tiny.f32"));
  ASSERT_EQ(mix.size(), 2u * 34398u);
  ASSERT_EQ(expected.size(), 6u * 2u * 34398u);
  std::vector<float> out(expected.size(), 0.0f);
  m.forward(mix.data(), 1, 34398, out.data());
  EXPECT_LT(test::max_abs_diff(out.data(), expected.data(), out.size()), 1e-5);
}

// A segment shorter than the training length is zero-padded at the end and
// trimmed back: the same as running the padded segment and cutting.
TEST(HTDemucs, ShortInputEqualsPaddedRunTrimmed) {
  MORVELIN_NEEDS_SHARED();
  const HTDemucs& m = tiny_model();
  const std::int64_t L = 34398, n = 20001;
  const auto mix = test::read_f32(demucs_fixture("mix_seg_tiny.f32"));
  std::vector<float> short_mix(2 * n), padded(2 * L, 0.0f);
  for (int c = 0; c < 2; ++c) {
    std::copy_n(mix.begin() + c * L, n, short_mix.begin() + c * n);
    std::copy_n(mix.begin() + c * L, n, padded.begin() + c * L);
  }
  std::vector<float> out_short(6 * 2 * n), out_full(6 * 2 * L);
  m.forward(short_mix.data(), 1, n, out_short.data());
  m.forward(padded.data(), 1, L, out_full.data());
  double worst = 0;
  for (int sc = 0; sc < 12; ++sc)
    worst = std::max(worst, test::max_abs_diff(out_short.data() + sc * n, out_full.data() + sc * L, n));
  EXPECT_LT(worst, 1e-6);
}

// Items of a batch are normalised, transformed and inverted on their own:
// a batch of two (the second louder, its channels swapped, so that its
// statistics differ) gives each item what it gives alone.
TEST(HTDemucs, BatchItemsEqualTheirRunsAlone) {
  MORVELIN_NEEDS_SHARED();
  const HTDemucs& m = tiny_model();
  const std::int64_t L = 34398;
  const auto mix = test::read_f32(demucs_fixture("mix_seg_tiny.f32"));
  std::vector<float> other(2 * L);
  for (std::int64_t i = 0; i < L; ++i) {
    other[i] = 3.0f * mix[L + i];
    other[L + i] = 3.0f * mix[i] + 0.01f;
  }
  std::vector<float> both(mix);
  both.insert(both.end(), other.begin(), other.end());
  const std::size_t item = 6u * 2u * L;
  std::vector<float> out_both(2 * item), out_first(item), out_second(item);
  m.forward(both.data(), 2, L, out_both.data());
  m.forward(mix.data(), 1, L, out_first.data());
  m.forward(other.data(), 1, L, out_second.data());
  EXPECT_LT(test::max_abs_diff(out_both.data(), out_first.data(), item), 1e-6);
  EXPECT_LT(test::max_abs_diff(out_both.data() + item, out_second.data(), item), 3e-6);
}

TEST(HTDemucs, LongerThanTrainingSegmentIsRefused) {
  MORVELIN_NEEDS_SHARED();
  const HTDemucs& m = tiny_model();
  std::vector<float> mix(2 * 34399, 0.0f), out(6 * 2 * 34399);
  EXPECT_THROW(m.forward(mix.data(), 1, 34399, out.data()), std::runtime_error);
}

TEST(HTDemucs, CheckpointThatDoesNotFitIsRefusedWithTheTensorName) {
  MORVELIN_NEEDS_SHARED();
  const std::string path = demucs_fixture("htdemucs_tiny_random.th");
  struct Case {
    const char* what;
    void (*damage)(Checkpoint&);
    const char* message_part;
  };
  const Case cases[] = {
      {"missing tensor", [](Checkpoint& c) { c.state.erase(c.state.begin()); }, "missing tensor 'encoder.0.conv.weight'"},
      {"wrong shape", [](Checkpoint& c) { c.state[0].second.shape = {8, 4, 8}; }, "tensor 'encoder.0.conv.weight' has shape (8, 4, 8)"},
      {"extra tensor", [](Checkpoint& c) { c.state.push_back({"extra.weight", {{1}, {0.0f}}}); }, "unexpected tensor 'extra.weight'"},
      {"other class", [](Checkpoint& c) { c.klass = "demucs.hdemucs.HDemucs"; }, "Unsupported model class"},
      {"wiener filtering", [](Checkpoint& c) { c.kwargs["cac"] = false; }, "cac=False"},
      {"sparse attention", [](Checkpoint& c) { c.kwargs["t_sparse_self_attn"] = true; }, "sparse attention"},
  };
  const Checkpoint original = load_checkpoint(path);
  for (const Case& c : cases) {
    Checkpoint damaged = original;
    c.damage(damaged);
    try {
      HTDemucs m(damaged, path);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

// Full-size six-source model on one 7.8 s segment. Slow (tens of seconds on
// two cores): the one run of the real architecture's widths.
TEST(HTDemucsFullSize, ForwardMatchesReference) {
  MORVELIN_NEEDS_SHARED();
  const std::string path = demucs_fixture("htdemucs_6s_random.th");
  const HTDemucs m(load_checkpoint(path), path);
  EXPECT_EQ(m.segment_length(), 343980);
  EXPECT_EQ(m.config().channels, 48);
  const auto mix = test::read_f32(demucs_fixture("mix_seg_6s.f32"));
  const auto expected = test::read_f32(demucs_fixture("forward_6s.f32"));
  ASSERT_EQ(expected.size(), 6u * 2u * 343980u);
  std::vector<float> out(expected.size(), 0.0f);
  m.forward(mix.data(), 1, 343980, out.data());
  EXPECT_LT(test::max_abs_diff(out.data(), expected.data(), out.size()), 1e-5);
}


// The encoder and decoder layers may run on one thread or over all of them,
// as measured: both ways must give the same bits, or stems would depend on
// how the timing came out. Full widths, where the frequency branch's
// kernels split their work.
TEST(HTDemucsFullSize, LayersGiveTheSameBitsOnOneThreadAsOverTwo) {
  MORVELIN_NEEDS_SHARED();
  const std::string path = demucs_fixture("htdemucs_6s_random.th");
  const HTDemucs m(load_checkpoint(path), path);
  const auto mix = test::read_f32(demucs_fixture("mix_seg_6s.f32"));
  const int threads = at::get_num_threads();
  at::set_num_threads(2);
  std::vector<float> over_two(6u * 2u * 343980u), on_one(over_two.size());
  const htdemucs::LayerThreadMode previous = htdemucs::set_layer_thread_mode(htdemucs::LayerThreadMode::all_threads);
  m.forward(mix.data(), 1, 343980, over_two.data());
  htdemucs::set_layer_thread_mode(htdemucs::LayerThreadMode::one_thread);
  m.forward(mix.data(), 1, 343980, on_one.data());
  htdemucs::set_layer_thread_mode(previous);
  at::set_num_threads(threads);
  EXPECT_EQ(std::memcmp(over_two.data(), on_one.data(), over_two.size() * sizeof(float)), 0)
      << "largest difference " << test::max_abs_diff(over_two.data(), on_one.data(), over_two.size());
}

}  // namespace
}  // namespace morvelin
