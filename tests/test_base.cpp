#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/numeric.h"
#include "core/base/paths.h"

namespace morvelin {
namespace {

TEST(Numeric, RoundHalfEvenTable) {
  struct Case { double in, out; };
  const Case cases[] = {{0.5, 0.0}, {1.5, 2.0}, {2.5, 2.0}, {-0.5, -0.0}, {-1.5, -2.0}, {2.4999, 2.0}, {63.5, 64.0}};
  for (const Case& c : cases) EXPECT_EQ(round_half_even(c.in), c.out) << c.in;
}

TEST(Numeric, DbFloorsAtMinus240) {
  EXPECT_DOUBLE_EQ(amplitude_to_db(0.0), -240.0);
  EXPECT_DOUBLE_EQ(amplitude_to_db(1.0), 0.0);
}

TEST(Paths, RootIsParentOfExecutableDirectoryNotWorkingDirectory) {
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path("/");
  const std::string root = installation_root();
  std::filesystem::current_path(before);
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(root) / "bin")) << root;
  EXPECT_EQ(assets_dir(), root + "/assets");
  EXPECT_EQ(join_path("a/", "/b"), "a/b");
}

}  // namespace
}  // namespace morvelin
