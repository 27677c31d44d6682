// Finding and loading the separation network: order of checks, device texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/audio/audio_io.h"
#include "core/checkpoint/checkpoint.h"
#include "core/separation/models.h"
#include "core/base/paths.h"
#include "tests/test_support.h"

namespace morvelin {
namespace {

// Small model fixture used by every test here that needs the shared assets.
const std::string TINY = test::fixture_path("demucs/htdemucs_tiny_random.th");

TEST(Models, DefaultPathIsUnderTheInstallationAssets) {
  // The default path is built from the installation root, not from the working directory.
  EXPECT_EQ(get_default_model_path(), installation_root() + "/assets/models/5c90dfd2-34c22ccb.th");
}

// The missing file is reported first, whatever device was asked for.
TEST(Models, MissingWeightsComeBeforeAnyDeviceCheck) {
  test::TempDir dir;
  const std::string missing = dir.file("absent.th");
  // The invalid device texts show that the file check runs before any device is parsed.
  for (const std::optional<std::string>& device :
       {std::optional<std::string>(), std::optional<std::string>("cuda"), std::optional<std::string>("CUDA"),
        std::optional<std::string>("cpu"), std::optional<std::string>("nonsense")}) {
    try {
      load_demucs_model(missing, device);
      ADD_FAILURE() << device.value_or("(none)");
    } catch (const FileNotFoundError& e) {
      EXPECT_EQ(std::string(e.what()), "Model weight file not found: " + missing);
    }
  }
  // A folder where the weights file should be says what it is.
  try {
    // A directory raises the same error type, with the reason appended to the message.
    load_demucs_model(dir.path(), std::string("cpu"));
    ADD_FAILURE() << "loaded a folder";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Model weight file not found: " + dir.path() + " (it is a directory)");
  }
}

TEST(Models, CudaWithoutCudaGivesTheJapaneseMessage) {
  MORVELIN_NEEDS_SHARED();
  // The message only appears where CUDA is unusable, so the test skips otherwise. Each spelling,
  // including one with an index suffix, counts as a CUDA request.
  if (cuda_available()) GTEST_SKIP() << "CUDA is usable here";
  for (const char* device : {"cuda", "CUDA", "Cuda:0"}) {
    try {
      load_demucs_model(TINY, std::string(device));
      ADD_FAILURE() << device;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(),
                   "この環境では CUDA を使えません（対応するグラフィックボードが無いか、CPU 版の PyTorch "
                   "が入っています）。device を Auto か CPU にしてください。");
    }
  }
}

TEST(Models, DeviceTextIsLowerCasedAndChosenAutomatically) {
  MORVELIN_NEEDS_SHARED();
  // Upper-case text is lowered. With no device given, the loader picks cuda when it is available
  // and cpu otherwise.
  const SeparatorModel cpu = load_demucs_model(TINY, std::string("CPU"));
  EXPECT_EQ(cpu.device, "cpu");
  const SeparatorModel automatic = load_demucs_model(TINY);
  EXPECT_EQ(automatic.device, cuda_available() ? "cuda" : "cpu");
}

TEST(Models, LoadedModelReportsItsProperties) {
  MORVELIN_NEEDS_SHARED();
  const SeparatorModel m = load_demucs_model(TINY, std::string("cpu"));
  EXPECT_EQ(m.samplerate(), 44100);
  EXPECT_EQ(m.audio_channels(), 2);
  EXPECT_EQ(m.sources(), (std::vector<std::string>{"drums", "bass", "other", "vocals", "guitar", "piano"}));
  EXPECT_DOUBLE_EQ(m.segment(), 0.78);
  // The two fixtures differ in segment length, 0.78 against 7.8.
  const SeparatorModel full = load_demucs_model(test::fixture_path("demucs/htdemucs_6s_random.th"), std::string("cpu"));
  EXPECT_DOUBLE_EQ(full.segment(), 7.8);
  EXPECT_EQ(full.sources().size(), 6u);
}

TEST(Models, LoaderAndDeviceFailuresPassThrough) {
  MORVELIN_NEEDS_SHARED();
  test::TempDir dir;
  const std::string damaged = dir.file("damaged.th");
  // Plain text in place of a checkpoint fails inside the checkpoint loader, and its error type
  // comes through; an unknown device fails with whatever the device layer throws.
  std::ofstream(damaged) << "not a checkpoint";
  EXPECT_THROW(load_demucs_model(damaged, std::string("cpu")), CheckpointError);
  EXPECT_ANY_THROW(load_demucs_model(TINY, std::string("no-such-device")));
}

}  // namespace
}  // namespace morvelin

namespace morvelin {
namespace {

// With passive waits the default keeps every core however busy the machine
// is; with spinning waits it measures the load. A count fixed by the caller
// is used as is.
TEST(Models, ThreadCountFollowsTheWaitPolicy) {
#if defined(_WIN32)
  GTEST_SKIP() << "the policy is read from a POSIX environment here";
#else
  // The current policy is saved and restored at the end so later tests see the environment they
  // started with. GOMP_SPINCOUNT is cleared so only OMP_WAIT_POLICY decides.
  const char* saved = std::getenv("OMP_WAIT_POLICY");
  const std::string saved_value = saved ? saved : "";
  unsetenv("GOMP_SPINCOUNT");
  setenv("OMP_WAIT_POLICY", "passive", 1);
  EXPECT_TRUE(openmp_waits_passively());
  // A count of 0 leaves the choice to adapt_compute_threads, which under passive waits returns
  // every available core.
  set_compute_threads(0);
  EXPECT_EQ(adapt_compute_threads(1), available_cores());
  setenv("OMP_WAIT_POLICY", "active", 1);
  EXPECT_FALSE(openmp_waits_passively());
  // Under active waits the result depends on load, so only the range from 1 to the core count is
  // checked.
  const int adapted = adapt_compute_threads(1);
  EXPECT_GE(adapted, 1);
  EXPECT_LE(adapted, available_cores());
  // A count fixed by the caller comes back unchanged.
  set_compute_threads(1);
  EXPECT_EQ(adapt_compute_threads(1), 1);
  set_compute_threads(0);
  if (saved) setenv("OMP_WAIT_POLICY", saved_value.c_str(), 1);
  else unsetenv("OMP_WAIT_POLICY");
#endif
}

}  // namespace
}  // namespace morvelin
