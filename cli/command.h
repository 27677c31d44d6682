// Sub-command registry of morvelin-cli. Each cli/cmd_*.cpp file registers its
// commands with MORVELIN_COMMAND, naming the options each one takes; main()
// dispatches on the first argument, answers `COMMAND --help` (or -h) with
// that command's usage, and refuses an option the command does not take
// (or one without its value) with the usage and exit status 2.
// Commands print JSON on stdout and progress or errors on stderr, and return
// the process exit status.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace morvelin::cli {

class Args;
using CommandFn = int (*)(const Args& args);

// The options a command takes, spelt as on the command line ("--rate", "-o").
struct OptionSet {
  std::vector<std::string> values;  // each takes one value: --rate 8000 or --rate=8000
  std::vector<std::string> flags;   // take none: --raw
};

struct Command {
  std::string name;
  std::string usage;    // one line: "info FILE"
  std::string summary;  // one line of help
  OptionSet options;
  CommandFn run;
  std::string details;  // more lines for `COMMAND --help` (options), may be empty
};

// Arguments a command cannot take: an unknown option, an option without its
// value, a value given to a flag. main() prints the message and the usage
// and ends with exit status 2.
struct UsageError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Prints a command's usage, summary and details (for `COMMAND --help`).
void print_command_help(const Command& command);

// Adds a command; returns true so it can initialise a static.
bool register_command(Command command);
const std::vector<Command>& commands();

// A command's arguments, parsed with CLI11 against the options it takes:
// positional arguments (in order, wherever they stand) and the options
// given. An option given twice keeps its last value; "--" ends the options.
class Args {
 public:
  // Throws UsageError for anything `options` does not allow.
  Args(const std::vector<std::string>& args, const OptionSet& options);
  const std::vector<std::string>& positional() const { return positional_; }
  bool has(const std::string& name) const;
  std::string get(const std::string& name, const std::string& fallback = "") const;
  // Throws std::invalid_argument naming the option when the value is no number.
  double get_double(const std::string& name, double fallback) const;
  long get_int(const std::string& name, long fallback) const;

 private:
  std::vector<std::string> positional_;
  std::vector<std::pair<std::string, std::string>> options_;
};

}  // namespace morvelin::cli

#define MORVELIN_CLI_CONCAT2(a, b) a##b
#define MORVELIN_CLI_CONCAT(a, b) MORVELIN_CLI_CONCAT2(a, b)
#define MORVELIN_COMMAND(name, usage, summary, options, fn)                        \
  static const bool MORVELIN_CLI_CONCAT(morvelin_command_registered_, __LINE__) = \
      ::morvelin::cli::register_command({name, usage, summary, options, fn, ""})
#define MORVELIN_COMMAND_WITH_DETAILS(name, usage, summary, details, options, fn) \
  static const bool MORVELIN_CLI_CONCAT(morvelin_command_registered_, __LINE__) =  \
      ::morvelin::cli::register_command({name, usage, summary, options, fn, details})
