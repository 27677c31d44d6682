// The console self-test, run as a user runs it: the real program with
// "--selftest" in an installation tree of its own (bin/ with a copy of the
// program, assets/ with some files present and some missing). The tiny
// random-weight network stands in for the separation weights and the
// stand-in classifier for the AudioSet one, inside the temporary tree only.
// Each run's report is compared line by line with the report the tree calls
// for; only timings and the classifier's scores on fresh noise are left open.
#include "gui/selftest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include "core/separation/models.h"
#include "core/base/paths.h"
#include "gui/device_info.h"
#include "tests/test_support.h"

namespace morvelin::gui {
namespace {

namespace fs = std::filesystem;

// Which parts an installation tree holds.
struct Installation {
  const char* name;
  bool icon = true;
  bool weights = true;     // separation weights (the tiny fixture network)
  bool classifier = true;  // classifier model (the stand-in) and its labels
  bool fonts = true;       // the fonts folder
  bool build_tree = false; // a CMakeCache.txt beside bin/, as in a build directory
};

// An installation tree in a temporary directory: bin/ holds a copy of the
// program (the program finds its root from its own resolved location, so a
// link would lead back to the build tree), everything else is linked.
class InstalledTree {
 public:
  explicit InstalledTree(const Installation& parts) : root_(fs::canonical(dir_.path())) {
    const fs::path built(installation_root());
    fs::create_directories(root_ / "bin");
    fs::copy_file(built / "bin" / "morvelin", root_ / "bin" / "morvelin");
    if (fs::exists(built / "lib")) fs::create_directory_symlink(fs::canonical(built / "lib"), root_ / "lib");
    fs::create_directories(models() / "basic_pitch");
    if (parts.fonts) {
      fs::create_directory_symlink(fs::canonical(built / "assets" / "fonts"), root_ / "assets" / "fonts");
    }
    if (parts.icon) link(built / "assets" / "morvelin_icon.svg", root_ / "assets" / "morvelin_icon.svg");
    if (parts.weights) link(test::fixture_path("demucs/htdemucs_tiny_random.th"), weights());
    if (parts.classifier) {
      link(test::fixture_path("ast/ast_stand_in.onnx"), models() / "ast_audioset_q4.onnx");
      link(test::shared_dir() + "/models/ast/ast_audioset_labels.json", models() / "ast_audioset_labels.json");
    }
    link(test::shared_dir() + "/models/basic_pitch/nmp.onnx", note_model());
    if (parts.build_tree) std::ofstream(root_ / "CMakeCache.txt") << "# a build directory\n";
    fs::create_directories(tmp());
  }

  const fs::path& root() const { return root_; }
  fs::path program() const { return root_ / "bin" / "morvelin"; }
  fs::path models() const { return root_ / "assets" / "models"; }
  fs::path weights() const { return models() / "5c90dfd2-34c22ccb.th"; }
  fs::path note_model() const { return models() / "basic_pitch" / "nmp.onnx"; }
  fs::path tmp() const { return root_ / "tmp"; }  // the program's temporary directory

 private:
  static void link(const fs::path& target, const fs::path& at) { fs::create_symlink(fs::canonical(target), at); }

  test::TempDir dir_;
  fs::path root_;
};

struct SelftestRun {
  bool ended = false;
  int exit_code = -1;
  QProcess::ExitStatus status = QProcess::CrashExit;
  std::string out, err;
};

SelftestRun run_selftest(const InstalledTree& tree) {
  QProcess process;
  process.setWorkingDirectory("/");  // an unrelated working directory
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("TMPDIR", QString::fromStdString(tree.tmp().string()));
  process.setProcessEnvironment(env);
  process.start(QString::fromStdString(tree.program().string()), {"--selftest"});
  SelftestRun run;
  run.ended = process.waitForFinished(300000);
  if (!run.ended) {
    process.kill();
    process.waitForFinished();
  }
  run.exit_code = process.exitCode();
  run.status = process.exitStatus();
  run.out = process.readAllStandardOutput().toStdString();
  run.err = process.readAllStandardError().toStdString();
  return run;
}

std::string literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

std::string check_line(bool ok, const std::string& label, const std::string& detail_pattern = "") {
  std::string line = literal(std::string("  [") + (ok ? "OK" : "NG") + "] " + label);
  if (!detail_pattern.empty()) line += "  " + detail_pattern;
  return line;
}

const std::string SECONDS = R"(\d+\.\ds)";
const std::string SCORE = R"(\d+\.\d{1,3})";

// The report the tree calls for, one pattern per line.
std::vector<std::string> expected_report(const InstalledTree& tree, const Installation& parts) {
  const bool cuda = cuda_available();
  const std::string assets = tree.root().string() + "/assets";
  std::vector<std::string> lines = {
      "MORVELIN selftest",
      literal(std::string("  frozen: ") + (parts.build_tree ? "False" : "True")),
      "",
      "bundled assets",
      check_line(parts.weights, "model weights", literal(tree.weights().string())),
      check_line(parts.fonts, "fonts dir", literal(assets + "/fonts")),
      check_line(parts.icon, "logo svg"),
      check_line(parts.classifier, "classifier weights", literal(assets + "/models/ast_audioset_q4.onnx")),
      check_line(parts.classifier, "classifier labels", literal(assets + "/models/ast_audioset_labels.json")),
      "",
      "Qt",
  };
  if (!parts.fonts) return lines;  // a font that does not register ends the run
  lines.insert(lines.end(), {
      check_line(true, "fonts registered",
                 literal("{'sora': 'Sora', 'mono': 'JetBrains Mono', 'jp': 'Noto Sans JP'}")),
      check_line(true, "window built", "1100x748"),
  });
  if (cuda) {
    lines.push_back(check_line(true, "device choices", literal("['Auto', 'CUDA', 'CPU']")));
  } else {
    lines.push_back(check_line(true, "device choices", "combo=None"));
    lines.push_back(check_line(true, "device readout hidden", "visible=False"));
    lines.push_back(check_line(true, "device label", "CPU"));
  }
  lines.insert(lines.end(), {"", "engine"});
  if (!parts.weights) return lines;  // the network load ends the run

  const std::string classifier_detail =
      parts.classifier ? R"(\{'strings': )" + SCORE + ", 'pianoish': " + SCORE + ", 'guitarish': " + SCORE +
                             R"(\} in )" + SECONDS
                       : "OnnxError: .*" + literal(assets + "/models/ast_audioset_q4.onnx") + ".*";
  const std::vector<std::string> rest = {
      check_line(true, "model loaded", cuda ? "device=cuda" : "device=cpu"),
      check_line(true, "six sources", literal("['drums', 'bass', 'other', 'vocals', 'guitar', 'piano']")),
      check_line(parts.classifier, "classifier ran", classifier_detail),
      check_line(true, "separation ran", "5s of audio in " + SECONDS),
      "",
      "MIDI",
      check_line(true, "model file", literal(tree.note_model().string())),
      check_line(true, "transcription ran", R"([1-9]\d* notes in )" + SECONDS),
      check_line(true, "A3 recognised", R"(pitches=\[(\d+, )*57(, \d+)*\])"),
      check_line(true, "tempo estimated", literal("120.0 BPM")),
      check_line(true, "midi written", literal((tree.tmp() / "morvelin_selftest.mid").string())),
      "",
      std::string("result: ") + (parts.icon && parts.classifier ? "PASS" : "FAIL"),
  };
  lines.insert(lines.end(), rest.begin(), rest.end());
  return lines;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

void PrintTo(const Installation& parts, std::ostream* os) { *os << parts.name; }

class SelftestRunTest : public ::testing::TestWithParam<Installation> {};

TEST_P(SelftestRunTest, ReportsWhatTheInstallationHolds) {
  MORVELIN_NEEDS_SHARED();
  const Installation parts = GetParam();
  const InstalledTree tree(parts);
  const SelftestRun run = run_selftest(tree);
  ASSERT_TRUE(run.ended) << run.out;
  ASSERT_EQ(run.status, QProcess::NormalExit) << run.out << run.err;

  const std::vector<std::string> expected = expected_report(tree, parts);
  const std::vector<std::string> actual = split_lines(run.out);
  ASSERT_EQ(actual.size(), expected.size()) << run.out << "\nstderr:\n" << run.err;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(std::regex_match(actual[i], std::regex(expected[i])))
        << "line " << i + 1 << ": " << actual[i] << "\nexpected: " << expected[i];
  }

  const bool passes = parts.icon && parts.weights && parts.classifier && parts.fonts;
  EXPECT_EQ(run.exit_code, passes ? 0 : 1) << run.err;
  // A step that fails outside the classifier's guard: its type and message
  // reach the error stream.
  std::string stopped_by;
  if (!parts.fonts) {
    stopped_by = "FileNotFoundError: Font file not found: " + tree.root().string() + "/assets/fonts/SoraVariable.ttf";
  } else if (!parts.weights) {
    stopped_by = "FileNotFoundError: Model weight file not found: " + tree.weights().string();
  }
  if (!stopped_by.empty()) {
    EXPECT_NE(run.err.find(stopped_by), std::string::npos) << run.err;
  }
  // The temporary MIDI file never outlives the run.
  EXPECT_FALSE(fs::exists(tree.tmp() / "morvelin_selftest.mid"));
}

INSTANTIATE_TEST_SUITE_P(
    Installations, SelftestRunTest,
    // name, icon, separation weights, classifier files, fonts, build tree
    ::testing::Values(Installation{"Complete", true, true, true, true, false},
                      Installation{"NoIcon", false, true, true, true, false},
                      Installation{"NoClassifierFiles", true, true, false, true, false},
                      Installation{"NoSeparationWeightsInBuildTree", true, false, true, true, true},
                      Installation{"NoFonts", true, true, true, false, false}),
    [](const ::testing::TestParamInfo<Installation>& info) { return std::string(info.param.name); });

// Restores std::cout's buffer however the test ends.
class CaptureStdout {
 public:
  CaptureStdout() : previous_(std::cout.rdbuf(captured_.rdbuf())) {}
  ~CaptureStdout() { std::cout.rdbuf(previous_); }
  std::string text() const { return captured_.str(); }

 private:
  std::ostringstream captured_;
  std::streambuf* previous_;
};

// A machine with a usable CUDA device offers the device choice in the window
// and prints one device check instead of three. The device answer can only
// be replaced inside this process, so this run is in-process, in the build
// tree, where it stops at the network load (no separation weights here).
TEST(SelftestInProcess, CudaMachinePrintsOneDeviceCheck) {
  if (fs::exists(get_default_model_path())) {
    GTEST_SKIP() << "the build tree holds separation weights; the run would not stop at the network load";
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  set_device_probe_for_testing(DeviceProbe{[] { return true; }, [] { return std::string("NVIDIA Test GPU"); }});
  int status = -1;
  std::string out;
  {
    CaptureStdout capture;
    status = selftest();
    out = capture.text();
  }
  set_device_probe_for_testing(std::nullopt);

  EXPECT_EQ(status, 1);
  const std::vector<std::string> lines = split_lines(out);
  const auto qt = std::find(lines.begin(), lines.end(), "Qt");
  ASSERT_NE(qt, lines.end()) << out;
  const std::vector<std::string> expected = {
      "Qt",
      "  [OK] fonts registered  {'sora': 'Sora', 'mono': 'JetBrains Mono', 'jp': 'Noto Sans JP'}",
      "  [OK] window built  1100x748",
      "  [OK] device choices  ['Auto', 'CUDA', 'CPU']",
      "",
      "engine",
  };
  EXPECT_EQ(std::vector<std::string>(qt, lines.end()), expected) << out;
}

// The report's text forms, Python-like.
TEST(SelftestText, FormsOfValues) {
  namespace text = selftest_text;
  struct Case {
    std::string actual, expected;
  };
  const Case cases[] = {
      {text::quoted("Sora"), "'Sora'"},
      {text::quoted("it's"), "\"it's\""},
      {text::quoted("it's \"x\""), "'it\\'s \"x\"'"},
      {text::quoted("a\\b\n"), "'a\\\\b\\n'"},
      {text::quoted("ノート"), "'ノート'"},
      {text::truth(true), "True"},
      {text::truth(false), "False"},
      {text::list(std::vector<std::string>{}), "[]"},
      {text::list(std::vector<std::string>{"Auto", "CPU"}), "['Auto', 'CPU']"},
      {text::list(std::vector<int>{45, 57}), "[45, 57]"},
      {text::map({{"strings", "0.0"}, {"pianoish", "1.25"}}), "{'strings': 0.0, 'pianoish': 1.25}"},
      {text::fixed(120.0, 1), "120.0"},
      {text::fixed(0.25, 1), "0.2"},  // ties go to even
      {text::fixed(0.35, 1), "0.3"},  // 0.35 is a little below 0.35 in binary
      {text::rounded(0.0, 3), "0.0"},
      {text::rounded(0.12, 3), "0.12"},
      {text::rounded(0.1236, 3), "0.124"},
      {text::rounded(1.0004, 3), "1.0"},
      {text::rounded(2.5, 0), "2.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

}  // namespace
}  // namespace morvelin::gui
