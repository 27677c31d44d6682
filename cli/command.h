// Sub-command registry of morvelin-cli. Each cli/cmd_*.cpp file registers its
// commands with MORVELIN_COMMAND; main() dispatches on the first argument,
// and answers `COMMAND --help` (or -h) with that command's usage.
// Commands print JSON on stdout and progress or errors on stderr, and return
// the process exit status.
#pragma once

#include <string>
#include <vector>

namespace morvelin::cli {

using CommandFn = int (*)(const std::vector<std::string>& args);

struct Command {
  std::string name;
  std::string usage;    // one line: "info FILE"
  std::string summary;  // one line of help
  CommandFn run;
  std::string details;  // more lines for `COMMAND --help` (options), may be empty
};

// Prints a command's usage, summary and details (for `COMMAND --help`).
void print_command_help(const Command& command);

// Adds a command; returns true so it can initialise a static.
bool register_command(Command command);
const std::vector<Command>& commands();

// Small argument helper: positional arguments and --name value options.
class Args {
 public:
  // `flags` are options without a value (e.g. "--raw").
  Args(const std::vector<std::string>& args, const std::vector<std::string>& flags = {});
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
#define MORVELIN_COMMAND(name, usage, summary, fn)                                 \
  static const bool MORVELIN_CLI_CONCAT(morvelin_command_registered_, __LINE__) = \
      ::morvelin::cli::register_command({name, usage, summary, fn, ""})
#define MORVELIN_COMMAND_WITH_DETAILS(name, usage, summary, details, fn)         \
  static const bool MORVELIN_CLI_CONCAT(morvelin_command_registered_, __LINE__) = \
      ::morvelin::cli::register_command({name, usage, summary, fn, details})
