/*
 * Checks the base helpers: rounding half to even, the decibel floor, and how the installation
 * root, the asset folder and UTF-8 path texts are derived.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/numeric.h"
#include "core/base/paths.h"

namespace morvelin {
namespace {

TEST(Numeric, RoundHalfEvenTable) {
  struct Case { double in, out; };
  // Ties go to the even neighbour (0.5→0, 2.5→2, 63.5→64). 2.4999 is not a tie.
  const Case cases[] = {{0.5, 0.0}, {1.5, 2.0}, {2.5, 2.0}, {-0.5, -0.0}, {-1.5, -2.0}, {2.4999, 2.0}, {63.5, 64.0}};
  for (const Case& c : cases) EXPECT_EQ(round_half_even(c.in), c.out) << c.in;
}

TEST(Numeric, DbFloorsAtMinus240) {
  // Silence gives the floor of -240 rather than minus infinity.
  EXPECT_DOUBLE_EQ(amplitude_to_db(0.0), -240.0);
  EXPECT_DOUBLE_EQ(amplitude_to_db(1.0), 0.0);
}

TEST(Paths, RootIsParentOfExecutableDirectoryNotWorkingDirectory) {
  const auto before = std::filesystem::current_path();
  // The working directory is set to "/" and restored before any check. A root taken from the
  // working directory would then fail the check, and later tests keep their own directory.
  std::filesystem::current_path("/");
  const std::string root = installation_root();
  std::filesystem::current_path(before);
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(root) / "bin")) << root;
  EXPECT_EQ(assets_dir(), root + "/assets");
  EXPECT_EQ(join_path("a/", "/b"), "a/b");
}

// When the executable's location cannot be read, no asset path may come from
// the working directory: the root fails with the reason instead.
TEST(Paths, UnreadableExecutableLinkFailsInsteadOfUsingTheWorkingDirectory) {
  const std::string missing = "/nonexistent-morvelin-dir/exe";
  try {
    const std::string root = paths_internal::root_from_executable_link(missing);
    ADD_FAILURE() << "root " << root;
  } catch (const InstallationRootError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot find the installation folder: " + missing + ": No such file or directory");
  }
  // Reading the process's real executable link gives the same root.
  EXPECT_EQ(paths_internal::root_from_executable_link("/proc/self/exe"), installation_root());
}

// Path texts are UTF-8 both ways, whatever the locale.
TEST(Paths, Utf8TextsRoundTrip) {
  const std::string name = "曲/ソング_bass.mid";
  const std::filesystem::path path = utf8_path(name);
  EXPECT_EQ(path.filename().u8string(), "ソング_bass.mid");
  EXPECT_EQ(path_utf8(path), name);
}

}  // namespace
}  // namespace morvelin
