/*
 * Runs a fixed sequence of checks and prints a plain-text report to standard output: bundled
 * assets, then Qt (application, fonts, theme, an unshown main window), then the separation engine
 * with the instrument classifier, then transcription, tempo and MIDI writing. Each check goes
 * through one Report, which prints a line at once and keeps a single pass flag that a failed check
 * clears for good. Only the classifier step catches its own exceptions; any other throw leaves
 * run_checks and is caught in selftest, which prints it to standard error. The selftest_text
 * helpers format values in a Python-like style so the lines read the same everywhere.
 */
#include "gui/selftest.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QString>

#include "core/audio/audio_io.h"
#include "core/base/audio_types.h"
#include "core/classify/instrument_id.h"
#include "core/midi/midi_file.h"
#include "core/separation/models.h"
#include "core/notes_model/notes.h"
#include "core/base/paths.h"
#include "core/separation/separator.h"
#include "core/midi/tempo.h"
#include "core/notes_model/transcriber.h"
#include "core/separation/separation_job.h"
#include "gui/device_info.h"
#include "gui/main_window.h"
#include "gui/theme.h"

namespace morvelin::gui {

namespace selftest_text {

// Example: "it's" holds only a single quote, so it becomes "it's" in double quotes with nothing
// escaped; a"b'c holds both kinds, so it stays in single quotes and its single quote is
// backslash-escaped: 'a"b\'c'.
std::string quoted(const std::string& text) {
  // Python's choice of quote: single, unless only a double quote avoids
  // escaping.
  const bool has_single = text.find('\'') != std::string::npos;
  const bool has_double = text.find('"') != std::string::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Only the chosen quote character is escaped; the other kind passes through unchanged.
    if (c == quote || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;  // UTF-8 text is kept as it is
    }
  }
  out += quote;
  return out;
}

std::string truth(bool value) { return value ? "True" : "False"; }

namespace {

// Empty input gives just the two brackets, for example "[]" or "{}".
std::string join_bracketed(const std::vector<std::string>& items, char open, char close) {
  std::string out(1, open);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  out += close;
  return out;
}

}  // namespace

// Each text is quoted first, so {"a", "b"} becomes ['a', 'b'].
std::string list(const std::vector<std::string>& texts) {
  std::vector<std::string> items;
  items.reserve(texts.size());
  for (const auto& text : texts) items.push_back(quoted(text));
  return join_bracketed(items, '[', ']');
}

std::string list(const std::vector<int>& numbers) {
  std::vector<std::string> items;
  items.reserve(numbers.size());
  for (const int n : numbers) items.push_back(std::to_string(n));
  return join_bracketed(items, '[', ']');
}

// Only keys are quoted; values are inserted as given. For example, ("strings", "0.5") gives
// {'strings': 0.5}.
std::string map(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::string> items;
  items.reserve(entries.size());
  for (const auto& [key, value] : entries) items.push_back(quoted(key) + ": " + value);
  return join_bracketed(items, '{', '}');
}

std::string fixed(double value, int decimals) {
  // Non-finite values get fixed spellings here rather than whatever printf would produce for them.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // printf rounds the exact binary value, ties to even, as Python's format does.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// Worked cases with decimals 3: 1.5 gives "1.500", trimmed to "1.5"; 2.0 gives "2.000", trimmed to
// "2.0"; 0.1234 gives "0.123", which is unchanged. With decimals 0, 3.0 gives "3", which becomes
// "3.0".
std::string rounded(double value, int decimals) {
  std::string text = fixed(value, decimals);
  const std::size_t point = text.find('.');
  if (point == std::string::npos) {
    // No decimals asked for, or not a finite number.
    return std::isfinite(value) ? text + ".0" : text;
  }
  std::size_t end = text.size();
  while (end > point + 2 && text[end - 1] == '0') --end;
  text.erase(end);
  return text;
}

std::string native_path(const std::string& path) {
  return QDir::toNativeSeparators(QString::fromStdString(path)).toStdString();
}

}  // namespace selftest_text

// The error_code overload makes exists return false on any file-system error, so a tree that
// cannot be read counts as installed.
bool running_installed() {
  std::error_code ec;
  return !std::filesystem::exists(std::filesystem::path(installation_root()) / "CMakeCache.txt", ec);
}

namespace {

namespace text = selftest_text;
using Clock = std::chrono::steady_clock;

constexpr const char* TEMP_MIDI_NAME = "morvelin_selftest.mid";
constexpr double NOISE_LEVEL = 0.1;
constexpr int CLASSIFIER_NOISE_SECONDS = 11;  // one full classifier window (10.24 s) and some
constexpr int SEPARATION_NOISE_SECONDS = 5;
constexpr int TONE_SECONDS = 2;
constexpr double TONE_HZ = 220.0;  // A3
constexpr double TONE_LEVEL = 0.4;
// MIDI number of A3: 69 (A4, 440 Hz) minus one octave of 12 gives 57, matching TONE_HZ.
constexpr int TONE_PITCH = 57;
constexpr int PULSE_PERIODS = 40;  // 20 s at 120 BPM
constexpr double EXPECTED_BPM = 120.0;
// The tempo check passes only when the estimate is strictly between 118 and 122 BPM.
constexpr double BPM_TOLERANCE = 2.0;

// Prints the report and folds every check into one pass state.
class Report {
 public:
  // std::endl flushes every line, so the lines printed before a throwing step are already out when
  // selftest writes the error.
  void line(const std::string& text) { std::cout << text << std::endl; }

  // Sections are separated by one empty line.
  void section(const std::string& title) {
    if (sections_ > 0) line("");
    ++sections_;
    line(title);
  }

  // Once a check fails, passed_ stays false; the printed line looks like "  [NG] label  detail".
  void check(const std::string& label, bool condition, const std::string& detail = {}) {
    passed_ = passed_ && condition;
    std::string text = std::string("  [") + (condition ? "OK" : "NG") + "] " + label;
    if (!detail.empty()) text += "  " + detail;
    line(text);
  }

  bool passed() const { return passed_; }

 private:
  bool passed_ = true;
  int sections_ = 0;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Both helpers use the error_code overloads, so a path that cannot be inspected reads as false
// instead of throwing.
bool is_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool is_directory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// The unqualified class name of the exception being handled
// ("FileNotFoundError", "OnnxError", "runtime_error").
std::string current_exception_type() {
  // On compilers other than GNU-compatible ones, type stays null and the result is always
  // "exception".
  const std::type_info* type = nullptr;
#if defined(__GNUG__)
  type = abi::__cxa_current_exception_type();
#endif
  if (type == nullptr) return "exception";
  std::string name = type->name();
#if defined(__GNUG__)
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so std::free releases it; a nonzero status
  // keeps the raw mangled name.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                   std::free);
  if (status == 0 && demangled) name = demangled.get();
#endif
  for (const char* prefix : {"class ", "struct "}) {
    if (name.rfind(prefix, 0) == 0) name.erase(0, std::string(prefix).size());
  }
  // Namespace qualification is dropped, so std::runtime_error gives runtime_error.
  const std::size_t scope = name.rfind("::");
  if (scope != std::string::npos) name.erase(0, scope + 2);
  return name;
}

// "<type>: <message>" of the exception being handled; call inside a catch.
std::string describe_current_exception() {
  std::string message;
  try {
    // Rethrows the exception currently being handled so it can be inspected. An exception not
    // derived from std::exception leaves the message empty, giving "<type>: ".
    throw;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  return current_exception_type() + ": " + message;
}

// Unseeded on purpose: every run checks the engines on fresh noise.
ChannelMajor normal_noise(std::size_t channels, std::size_t frames) {
  // Seeded once per process; later calls continue the same sequence. Samples are normal with
  // standard deviation NOISE_LEVEL (0.1).
  static std::mt19937 generator{std::random_device{}()};
  std::normal_distribution<double> normal(0.0, 1.0);
  ChannelMajor noise(channels, frames);
  for (float& sample : noise.data) sample = static_cast<float>(NOISE_LEVEL * normal(generator));
  return noise;
}

ChannelMajor sine_tone() {
  // Mono and TONE_SECONDS long, so a rate of 44100 gives 88200 frames.
  ChannelMajor tone(1, static_cast<std::size_t>(MODEL_SAMPLERATE) * TONE_SECONDS);
  const double pi = std::acos(-1.0);
  for (std::size_t n = 0; n < tone.frames; ++n) {
    tone.data[n] = static_cast<float>(TONE_LEVEL * std::sin(2.0 * pi * TONE_HZ * static_cast<double>(n) /
                                                            MODEL_SAMPLERATE));
  }
  return tone;
}

// Half a second per period (120 BPM), each period opening with 10 ms of 1.0.
ChannelMajor pulse_train() {
  // Example at a rate of 44100: period is 22050 frames and pulse is 441 frames. The 40 periods
  // give 882000 frames, which is 20 s.
  const std::size_t period = MODEL_SAMPLERATE / 2;
  const std::size_t pulse = MODEL_SAMPLERATE / 100;
  ChannelMajor pulses(1, period * PULSE_PERIODS);
  for (std::size_t p = 0; p < PULSE_PERIODS; ++p) {
    for (std::size_t n = 0; n < pulse; ++n) pulses.data[p * period + n] = 1.0f;
  }
  return pulses;
}

// Removes the temporary MIDI file however the MIDI step ends; a file that
// is already gone is no error.
class RemoveOnExit {
 public:
  // Not copyable, so only one object removes the file. The destructor uses the error_code overload
  // and so never throws.
  explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::filesystem::path path_;
};

// The running QApplication, or a new one in `owned` made with no arguments
// but the program's name.
QApplication& application(std::unique_ptr<QApplication>& owned) {
  QCoreApplication* running = QCoreApplication::instance();
  if (running == nullptr) {
    // Static because QApplication keeps the argc reference and argv for its whole lifetime; locals
    // would dangle after this function returns.
    static int argc = 1;
    static char name[] = "morvelin";
    static char* argv[] = {name, nullptr};
    owned = std::make_unique<QApplication>(argc, argv);
    return *owned;
  }
  auto* widgets_app = qobject_cast<QApplication*>(running);
  // A running QCoreApplication or QGuiApplication cannot own widgets, so this throws and the
  // report ends.
  if (widgets_app == nullptr) throw std::runtime_error("The running Qt application cannot show widgets.");
  return *widgets_app;
}

// Existence checks only: a missing asset marks the check NG but never throws, so later sections
// still run.
void check_assets(Report& report) {
  report.section("bundled assets");
  const std::string weights = get_default_model_path();
  report.check("model weights", is_file(weights), text::native_path(weights));
  const std::string fonts = default_fonts_dir().toStdString();
  report.check("fonts dir", is_directory(fonts), text::native_path(fonts));
  report.check("logo svg", is_file(icon_svg_path().toStdString()));
  const auto [classifier_model, classifier_labels] = default_model_paths();
  report.check("classifier weights", is_file(classifier_model), text::native_path(classifier_model));
  report.check("classifier labels", is_file(classifier_labels), text::native_path(classifier_labels));
}

void check_window(Report& report, const MainWindow& window) {
  const auto* combo_device = window.findChild<QComboBox*>(QStringLiteral("combo_device"));
  const auto* device_label = window.findChild<QLabel*>(QStringLiteral("device_label"));
  report.check("window built", window.windowTitle() == QStringLiteral("MORVELIN"),
               std::to_string(window.width()) + "x" + std::to_string(window.height()));
  // With CUDA, the combo must list exactly Auto, CUDA, CPU in that order. A missing combo leaves
  // items empty, and the check fails.
  if (gui::cuda_available()) {
    std::vector<std::string> items;
    if (combo_device != nullptr) {
      for (int i = 0; i < combo_device->count(); ++i) {
        items.push_back(combo_device->itemText(i).toStdString());
      }
    }
    report.check("device choices", items == std::vector<std::string>{"Auto", "CUDA", "CPU"}, text::list(items));
    return;
  }
  // Without CUDA, the combo must be absent. If it exists anyway, its address is printed in hex as
  // the detail.
  std::string combo = "None";
  if (combo_device != nullptr) {
    combo = QStringLiteral("QComboBox(0x%1)")
                .arg(reinterpret_cast<quintptr>(combo_device), 0, 16)
                .toStdString();
  }
  report.check("device choices", combo_device == nullptr, "combo=" + combo);
  const bool visible = device_label != nullptr && device_label->isVisible();
  report.check("device readout hidden", !visible, "visible=" + text::truth(visible));
  const std::string label = device_label != nullptr ? device_label->text().toStdString() : "";
  report.check("device label", label == "CPU", label);
}

void check_classifier(Report& report) {
  // Two channels of 11 s noise. The classifier is also built inside the try, so a construction
  // failure is caught too.
  const ChannelMajor noise = normal_noise(2, static_cast<std::size_t>(MODEL_SAMPLERATE) * CLASSIFIER_NOISE_SECONDS);
  // Guarded on its own: a missing or broken classifier must not hide the
  // separation and MIDI checks.
  bool keys_ok = false;
  std::string detail;
  try {
    const Clock::time_point start = Clock::now();
    const InstrumentClassifier classifier;
    const GroupScores scores = classifier.scores(noise, MODEL_SAMPLERATE);
    const double elapsed = seconds_since(start);
    std::set<std::string> keys;
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [group, score] : scores.items()) {
      keys.insert(group);
      entries.emplace_back(group, text::rounded(score, 3));
    }
    // Compared as a set: order and repeated groups do not matter, but any missing or extra group
    // fails.
    keys_ok = keys == std::set<std::string>{"pianoish", "guitarish", "strings"};
    detail = text::map(entries) + " in " + text::fixed(elapsed, 1) + "s";
  } catch (...) {
    keys_ok = false;
    detail = describe_current_exception();
  }
  report.check("classifier ran", keys_ok, detail);
}

void check_engine(Report& report) {
  report.section("engine");
  // A model that fails to load throws out of this function and ends the whole report.
  const SeparatorModel model = load_demucs_model();
  report.check("model loaded", model.samplerate() == MODEL_SAMPLERATE, "device=" + model.device);
  const std::vector<std::string> sources = model.sources();
  report.check("six sources", sources.size() == 6, text::list(sources));

  check_classifier(report);

  const std::size_t frames = static_cast<std::size_t>(MODEL_SAMPLERATE) * SEPARATION_NOISE_SECONDS;
  ChannelMajor noise = normal_noise(2, frames);
  // The separation job the window runs, over the network loaded above; the
  // noise is too short for the "other" check, which stays off.
  SeparationJob job;
  job.mix = std::make_shared<const ChannelMajor>(std::move(noise));
  job.separator = std::make_shared<Separator>(model);
  job.shifts = 0;
  job.repair_other = false;
  // Never set, so the job cannot be cancelled.
  const std::atomic<bool> never_cancelled{false};
  const Clock::time_point start = Clock::now();
  const SeparationResult result = run_separation(std::move(job), {}, never_cancelled);
  const double elapsed = seconds_since(start);
  // Any end other than finished ends the report with the job's error text.
  if (result.end != SeparationEnd::finished) throw std::runtime_error(result.error);
  bool shape_ok = result.stems.size() == 6;
  // Every stem must keep two channels and the exact frame count of the input noise.
  for (const SharedChannels& stem : result.stems) shape_ok = shape_ok && stem->channels == 2 && stem->frames == frames;
  report.check("separation ran", shape_ok,
               std::to_string(SEPARATION_NOISE_SECONDS) + "s of audio in " + text::fixed(elapsed, 1) + "s");
}

void check_midi(Report& report) {
  report.section("MIDI");
  const std::string model_file = default_model_path();
  report.check("model file", is_file(model_file), text::native_path(model_file));

  const ChannelMajor tone = sine_tone();
  const Clock::time_point start = Clock::now();  // the model load counts
  Transcriber transcriber;
  const Notes notes = transcriber.transcribe(tone, "bass", MODEL_SAMPLERATE);
  const double elapsed = seconds_since(start);
  report.check("transcription ran", !notes.empty(),
               std::to_string(notes.size()) + " notes in " + text::fixed(elapsed, 1) + "s");
  std::set<int> distinct;
  // A std::set, so pitches are printed once each, in ascending order.
  for (const Note& note : notes) distinct.insert(note.pitch());
  report.check("A3 recognised", distinct.count(TONE_PITCH) > 0,
               "pitches=" + text::list(std::vector<int>(distinct.begin(), distinct.end())));

  const Grid grid = estimate_grid(pulse_train(), MODEL_SAMPLERATE);
  report.check("tempo estimated", std::fabs(grid.bpm() - EXPECTED_BPM) < BPM_TOLERANCE,
               text::fixed(grid.bpm(), 1) + " BPM");

  const std::filesystem::path midi_path = std::filesystem::temp_directory_path() / TEMP_MIDI_NAME;
  // Declared before writing, so the file is removed even if write_midi throws, and otherwise when
  // the function returns after the check.
  const RemoveOnExit remove_midi(midi_path);
  write_midi({{"bass", notes}}, midi_path.string(), EXPECTED_BPM);
  std::error_code ec;
  // file_size reports an error as the largest uintmax_t, which is above 0, so the final !ec is
  // what catches a failed size read.
  const bool written = std::filesystem::is_regular_file(midi_path, ec) &&
                       std::filesystem::file_size(midi_path, ec) > 0 && !ec;
  report.check("midi written", written, text::native_path(midi_path.string()));
}

// The order matters: the application must exist before fonts, the theme and the window, and each
// section throws straight out of here except the classifier.
int run_checks() {
  Report report;
  report.line("MORVELIN selftest");
  report.line("  frozen: " + text::truth(running_installed()));
  report.line("");

  check_assets(report);

  report.section("Qt");
  std::unique_ptr<QApplication> owned_app;  // outlives the window below
  QApplication& app = application(owned_app);
  // Needs the application created just above.
  const FontFamilies families = register_fonts();
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [key, family] : families) entries.emplace_back(key.toStdString(), text::quoted(family.toStdString()));
  // Passes only with exactly three registered families.
  report.check("fonts registered", families.size() == 3, text::map(entries));
  apply_theme(app);
  // Built, never shown; its classifier warm-up runs on without being awaited.
  const MainWindow window;
  check_window(report, window);

  check_engine(report);
  check_midi(report);

  report.line("");
  report.line(std::string("result: ") + (report.passed() ? "PASS" : "FAIL"));
  // 0 on PASS and 1 on FAIL; a throw instead returns 1 from selftest.
  return report.passed() ? 0 : 1;
}

}  // namespace

int selftest() {
  try {
    return run_checks();
  } catch (...) {
    // Only the classifier step is guarded; any other failure ends the report
    // here, without a result line.
    std::cout.flush();
    std::cerr << describe_current_exception() << std::endl;
    return 1;
  }
}

}  // namespace morvelin::gui
