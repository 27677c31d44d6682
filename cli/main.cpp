// morvelin-cli: the headless tool over the engine (no Qt).
#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "core/base/version.h"

namespace morvelin::cli {

namespace {
// A function-local static is built on first use, so register_command works from other files'
// static initialisers whatever their order.
std::vector<Command>& registry() {
  static std::vector<Command> all;
  return all;
}
}  // namespace

bool register_command(Command command) {
  registry().push_back(std::move(command));
  return true;
}

// Sorts in place on every call, so help and lookup both see the commands by name; registration
// order across files is otherwise unspecified.
const std::vector<Command>& commands() {
  std::sort(registry().begin(), registry().end(),
            [](const Command& a, const Command& b) { return a.name < b.name; });
  return registry();
}

Args::Args(const std::vector<std::string>& args, const OptionSet& options) {
  CLI::App app;
  app.set_help_flag();  // --help and -h are answered before any parsing
  app.allow_extras(true);  // collected below, to name every unknown option at once
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Sized before any add_option call, because CLI11 binds each option to its element, and growing
  // the vector afterwards would invalidate those references.
  std::vector<std::string> values(options.values.size());
  std::vector<CLI::Option*> value_options, flag_options;
  for (std::size_t i = 0; i < options.values.size(); ++i)
    value_options.push_back(app.add_option(options.values[i], values[i]));
  for (const std::string& name : options.flags) flag_options.push_back(app.add_flag(name));
  // Collects every argument that is not an option, in order, with TakeAll so none are dropped.
  app.add_option("arguments", positional_)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  // CLI11 takes the arguments last to first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ArgumentMismatch& e) {
    // "--rate: 1 required TEXT missing": the option was the last argument.
    const std::string text = e.what();
    const std::size_t colon = text.find(": ");
    if (colon != std::string::npos && text.find("required", colon) != std::string::npos)
      throw UsageError("option " + text.substr(0, colon) + " needs a value");
    throw UsageError(text);
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }
  // With allow_extras, the arguments CLI11 could not match are left here instead of raising an
  // error.
  std::vector<std::string> unknown = app.remaining();
  unknown.erase(std::remove(unknown.begin(), unknown.end(), "--"), unknown.end());  // the end of the options
  if (!unknown.empty()) {
    std::string names;
    for (const std::string& u : unknown) names += (names.empty() ? "" : ", ") + u;
    throw UsageError((unknown.size() > 1 ? "unknown options: " : "unknown option: ") + names);
  }
  // Only the options actually given enter options_, so has() can tell an absent option from an
  // empty value.
  for (std::size_t i = 0; i < options.values.size(); ++i)
    if (value_options[i]->count() > 0) options_.emplace_back(options.values[i], values[i]);
  for (std::size_t i = 0; i < options.flags.size(); ++i)
    if (flag_options[i]->count() > 0) options_.emplace_back(options.flags[i], "");
}

bool Args::has(const std::string& name) const {
  return std::any_of(options_.begin(), options_.end(), [&](const auto& o) { return o.first == name; });
}

std::string Args::get(const std::string& name, const std::string& fallback) const {
  // Searches from the back, so the last entry wins.
  for (auto it = options_.rbegin(); it != options_.rend(); ++it)
    if (it->first == name) return it->second;
  return fallback;
}

// The whole value must parse. For example, "120" gives 120, while "120bpm" stops with used = 3 of
// 6 and throws. Text with no number at all makes stod throw, which is rethrown with the option's
// name.
double Args::get_double(const std::string& name, double fallback) const {
  if (!has(name)) return fallback;
  const std::string v = get(name);
  try {
    std::size_t used = 0;
    const double d = std::stod(v, &used);
    if (used == v.size()) return d;
  } catch (const std::exception&) {
  }
  throw std::invalid_argument("option " + name + " needs a number, got '" + v + "'");
}

// Same scheme as get_double. A value out of long's range makes stol throw std::out_of_range, which
// ends in the same message.
long Args::get_int(const std::string& name, long fallback) const {
  if (!has(name)) return fallback;
  const std::string v = get(name);
  try {
    std::size_t used = 0;
    const long n = std::stol(v, &used);
    if (used == v.size()) return n;
  } catch (const std::exception&) {
  }
  throw std::invalid_argument("option " + name + " needs a whole number, got '" + v + "'");
}

void print_command_help(const Command& command) {
  std::cout << "usage: morvelin-cli " << command.usage << "\n\n" << command.summary << "\n";
  if (!command.details.empty()) std::cout << "\n" << command.details;
  // Ends the help with a newline when the details lack one.
  if (!command.details.empty() && command.details.back() != '\n') std::cout << "\n";
}

}  // namespace morvelin::cli

namespace {

void print_help() {
  std::cout << "usage: morvelin-cli COMMAND [ARGS...]\n"
               "       morvelin-cli --help | --version\n\ncommands:\n";
  for (const auto& c : morvelin::cli::commands())
    std::cout << "  " << c.usage << "\n      " << c.summary << "\n";
}

}  // namespace

// Extra lines for --version (ONNX Runtime and the like) come from here; the
// definition lives with the engine area that knows them.
namespace morvelin::cli {
std::vector<std::string> version_details();
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    print_help();
    // A bare `morvelin-cli` is a usage error and gets 2; asking for help explicitly gets 0.
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "--version") {
    std::cout << "morvelin-cli " << morvelin::PROGRAM_VERSION << "\n";
    for (const auto& line : morvelin::cli::version_details()) std::cout << line << "\n";
    return 0;
  }
  for (const auto& c : morvelin::cli::commands()) {
    if (c.name != args[0]) continue;
    // `COMMAND --help` anywhere among its arguments prints its usage and
    // runs nothing.
    if (std::any_of(args.begin() + 1, args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; })) {
      morvelin::cli::print_command_help(c);
      return 0;
    }
    std::optional<morvelin::cli::Args> parsed;
    try {
      // Args has no default constructor and may throw, so it is built inside the optional within
      // the try block.
      parsed.emplace(std::vector<std::string>(args.begin() + 1, args.end()), c.options);
    } catch (const morvelin::cli::UsageError& e) {
      std::cerr << c.name << ": " << e.what() << "\nusage: morvelin-cli " << c.usage << "\n(morvelin-cli " << c.name
                << " --help describes every option)\n";
      return 2;
    }
    try {
      return c.run(*parsed);
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
      return 1;
    }
  }
  // An unknown command name is treated as a usage error and gets exit status 2.
  std::cerr << "unknown command: " << args[0] << " (see morvelin-cli --help)\n";
  return 2;
}
