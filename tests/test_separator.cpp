// Separator: normalisation around the segmented application, input shapes,
// progress, cancellation and the lazy load.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "core/separation/apply.h"
#include "core/audio/audio_io.h"
#include "core/separation/htdemucs.h"
#include "core/separation/separator.h"
#include "tests/test_support.h"

namespace morvelin {
namespace {

std::string demucs_fixture(const std::string& name) { return test::fixture_path("demucs/" + name); }

const SeparatorModel& tiny() {
  static const SeparatorModel model = load_demucs_model(demucs_fixture("htdemucs_tiny_random.th"), std::string("cpu"));
  return model;
}

ChannelMajor mix_2p5s() {
  ChannelMajor mix(2, 110250);
  mix.data = test::read_f32(demucs_fixture("mix_2p5s.f32"));
  return mix;
}

ChannelMajor noise(std::size_t frames, unsigned seed = 1) {
  ChannelMajor mix(2, frames);
  std::uint32_t x = seed;
  for (float& v : mix.data) {
    x = x * 1664525u + 1013904223u;
    v = 0.2f * (float(x >> 8) / float(1u << 24) - 0.5f) + 0.05f;
  }
  return mix;
}

TEST(Separator, MatchesReferenceWithNormalisation) {
  MORVELIN_NEEDS_SHARED();
  Separator sep(tiny());
  const auto stems = sep.separate(mix_2p5s(), 0, 0.25);
  const auto ref = test::read_f32(demucs_fixture("separator_tiny_ov25.f32"));
  ASSERT_EQ(stems.size(), 6u);
  double worst = 0;
  std::size_t i = 0;
  for (const auto& s : stems) {
    ASSERT_EQ(s.channels, 2u);
    ASSERT_EQ(s.frames, 110250u);
    for (float v : s.data) worst = std::max(worst, std::fabs(double(v) - ref[i++]));
  }
  EXPECT_LT(worst, 1e-5);
}

TEST(Separator, AcceptedAndRefusedShapes) {
  MORVELIN_NEEDS_SHARED();
  Separator sep(tiny());
  const ChannelMajor mix = noise(3000);
  // Both shapes on one fixed thread count: the default follows the load of
  // the machine between calls, and the network's sums round differently on
  // one thread than on two (in the last bit).
  set_compute_threads(available_cores());
  const auto two_d = sep.separate(mix.data.data(), {2, 3000}, 0);
  const auto three_d = sep.separate(mix.data.data(), {1, 2, 3000}, 0);
  set_compute_threads(0);
  ASSERT_EQ(two_d.size(), 6u);
  for (std::size_t s = 0; s < 6; ++s) {
    EXPECT_EQ(two_d[s].channels, 2u);
    EXPECT_EQ(two_d[s].frames, 3000u);
    EXPECT_EQ(two_d[s].data, three_d[s].data);
  }
  struct Case {
    std::vector<std::size_t> shape;
    const char* message;
  };
  const Case refused[] = {
      {{6000}, "Expected input shape (channels, samples), got (6000,)"},
      {{2, 1, 3000}, "Expected input shape (channels, samples), got (2, 1, 3000)"},
      {{1, 1, 2, 3000}, "Expected input shape (channels, samples), got (1, 1, 2, 3000)"},
  };
  for (const Case& c : refused) {
    try {
      sep.separate(mix.data.data(), c.shape, 0);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Separator, SilentMixStaysFinite) {
  MORVELIN_NEEDS_SHARED();
  Separator sep(tiny());
  const auto stems = sep.separate(ChannelMajor(2, 5000), 0);
  for (const auto& s : stems)
    for (float v : s.data) {
      ASSERT_TRUE(std::isfinite(v));
      EXPECT_LT(std::fabs(v), 1e-6f);
    }
}

// The stems add up to m + s * (sum of the network's outputs on the
// normalised mix), sample by sample.
TEST(Separator, StemsSumToLevelPlusScaledNetworkSum) {
  MORVELIN_NEEDS_SHARED();
  const ChannelMajor mix = noise(40000, 3);
  double mean = 0;
  std::vector<double> r(mix.frames);
  for (std::size_t t = 0; t < mix.frames; ++t) mean += r[t] = 0.5 * (double(mix.channel(0)[t]) + mix.channel(1)[t]);
  mean /= double(mix.frames);
  double ss = 0;
  for (double v : r) ss += (v - mean) * (v - mean);
  const double s = std::sqrt(ss / double(mix.frames - 1)) + 1e-8;

  ApplyOptions options;
  options.shifts = 0;
  const auto y = apply_model(*tiny().model, MixView{mix.data.data(), 2, mix.frames, float(mean), float(s)}, options);
  Separator sep(tiny());
  const auto stems = sep.separate(mix, 0);
  double worst = 0;
  for (std::size_t i = 0; i < mix.data.size(); ++i) {
    double net = 0, sum = 0;
    for (std::size_t k = 0; k < 6; ++k) {
      net += y[k].data[i];
      sum += stems[k].data[i];
    }
    worst = std::max(worst, std::fabs(sum - (mean + s * net)));
  }
  EXPECT_LT(worst, 1e-6);
}

// Progress counts segments of every pass, capped at 1.0, and always ends
// at exactly 1.0. 2.5 s at overlap 0.25 starts 5 segments per pass; a
// shifted pass may run a sixth.
TEST(Separator, ProgressTotalsFollowShifts) {
  MORVELIN_NEEDS_SHARED();
  Separator sep(tiny());
  const ChannelMajor mix = mix_2p5s();
  struct Case {
    int shifts;
    double first;
  };
  for (const Case& c : {Case{0, 1.0 / 5}, Case{1, 1.0 / 5}, Case{2, 1.0 / 10}}) {
    std::vector<double> reports;
    sep.separate(mix, c.shifts, 0.25, [&](double p) { reports.push_back(p); });
    ASSERT_GE(reports.size(), 2u);
    // Reports within the first segment come before its end, at 1 / total.
    const auto first_end = std::find(reports.begin(), reports.end(), c.first);
    ASSERT_NE(first_end, reports.end()) << c.shifts;
    EXPECT_GT(first_end - reports.begin(), 0) << c.shifts;
    EXPECT_LT(reports.front(), c.first) << c.shifts;
    EXPECT_EQ(reports.back(), 1.0) << c.shifts;
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i], reports[i - 1]);
    for (double p : reports) EXPECT_LE(p, 1.0);
  }
}

TEST(Separator, CancelStopsAtNextLayerWithoutFinalReport) {
  MORVELIN_NEEDS_SHARED();
  Separator sep(tiny());
  std::vector<double> reports;
  try {
    sep.separate(mix_2p5s(), 0, 0.25, [&](double p) {
      reports.push_back(p);
      if (reports.size() == 1) sep.cancel();
    });
    ADD_FAILURE() << "not cancelled";
  } catch (const SeparationCancelled& e) {
    EXPECT_STREQ(e.what(), "Separation cancelled by user.");
  }
  // The first report comes within the first segment; the cancel takes
  // effect at the next layer, before the segment ends.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_GT(reports[0], 0.0);
  EXPECT_LT(reports[0], 0.2);
  // The separator stays usable, and a cancel before a run does not stop it.
  sep.cancel();
  std::vector<double> next;
  EXPECT_EQ(sep.separate(noise(3000), 0, 0.25, [&](double p) { next.push_back(p); }).size(), 6u);
  EXPECT_EQ(next.back(), 1.0);
}

TEST(Separator, CancelFromAnotherThread) {
  MORVELIN_NEEDS_SHARED();
  Separator sep(tiny());
  std::atomic<bool> first_report{false};
  std::thread canceller([&] {
    while (!first_report.load()) std::this_thread::yield();
    sep.cancel();
  });
  bool cancelled = false;
  double last = 0;
  try {
    sep.separate(mix_2p5s(), 0, 0.25, [&](double p) {
      last = p;
      first_report.store(true);
    });
  } catch (const SeparationCancelled&) {
    cancelled = true;
  }
  canceller.join();
  EXPECT_TRUE(cancelled);
  EXPECT_LT(last, 1.0);
}

// A second call while one runs (the window reusing the separator of a run it
// has let go of): it waits for the first to end, and its start does not undo
// the cancel aimed at the first.
TEST(Separator, SecondCallWaitsAndKeepsTheFirstCancelled) {
  MORVELIN_NEEDS_SHARED();
  Separator sep(tiny());
  std::atomic<bool> first_inside{false}, release_first{false}, first_ended{false};
  std::atomic<bool> second_saw_first_ended{false};
  bool first_cancelled = false;
  std::thread first([&] {
    try {
      sep.separate(mix_2p5s(), 0, 0.25, [&](double) {
        first_inside.store(true);
        while (!release_first.load()) std::this_thread::yield();
      });
    } catch (const SeparationCancelled&) {
      first_cancelled = true;
    }
    first_ended.store(true);
  });
  while (!first_inside.load()) std::this_thread::yield();
  sep.cancel();  // aimed at the first run

  std::size_t second_stems = 0;
  bool second_reported = false;
  std::thread second([&] {
    second_stems = sep.separate(noise(3000), 0, 0.25, [&](double) {
                        if (!second_reported) second_saw_first_ended.store(first_ended.load());
                        second_reported = true;
                      }).size();
  });
  // Long enough for the second call to finish if it did not wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  release_first.store(true);
  first.join();
  second.join();
  EXPECT_TRUE(first_cancelled);
  EXPECT_TRUE(second_saw_first_ended.load());
  EXPECT_EQ(second_stems, 6u);
}

// A cancel while a call waits for its turn ends that call at once.
TEST(Separator, CancelEndsAWaitingCall) {
  MORVELIN_NEEDS_SHARED();
  Separator sep(tiny());
  std::atomic<bool> first_inside{false}, release_first{false}, second_ended{false};
  std::thread first([&] {
    try {
      sep.separate(mix_2p5s(), 0, 0.25, [&](double) {
        first_inside.store(true);
        while (!release_first.load()) std::this_thread::yield();
      });
    } catch (const SeparationCancelled&) {
    }
  });
  while (!first_inside.load()) std::this_thread::yield();
  bool second_cancelled = false;
  std::thread second([&] {
    try {
      sep.separate(noise(3000), 0);
    } catch (const SeparationCancelled&) {
      second_cancelled = true;
    }
    second_ended.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sep.cancel();
  second.join();  // while the first is still held inside its run
  EXPECT_TRUE(second_cancelled);
  release_first.store(true);
  first.join();
  // Both cancels were used up; the separator still works.
  EXPECT_EQ(sep.separate(noise(3000), 0).size(), 6u);
}

// Without a model the first run loads the default weights, which are not
// installed here: the failure leaves the separator without a model and the
// next run tries again.
TEST(Separator, FailedLazyLoadLeavesNoModel) {
  Separator sep;
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      sep.separate(noise(100), 0);
      GTEST_SKIP() << "default weights are installed on this machine";
    } catch (const FileNotFoundError& e) {
      EXPECT_EQ(std::string(e.what()), "Model weight file not found: " + get_default_model_path());
    }
    EXPECT_FALSE(sep.model().has_value());
  }
}

}  // namespace
}  // namespace morvelin
