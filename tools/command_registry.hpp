#pragma once

// How a subcommand meets main.cpp. Each command file declares its
// subcommand and options, and adds the subcommand here with what it runs
// once the command line has parsed and the files it reads and writes.
// main.cpp checks those files (no output may be an input) before running
// the one command given.
//
// A command returns its exit status: every failure is one line on stderr,
// "FILE: message" for a file's failure.

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "command_line.hpp"
#include "file_io.hpp"
#include "file_operands.hpp"

namespace morvex_package::tool {

// 0: success, warnings included; 1: a package, report or other file is
// invalid or unreadable, or an output cannot be written; 2: a usage error,
// found before any file is read or written.
constexpr int kExitSuccess = 0;
constexpr int kExitInvalid = 1;
constexpr int kExitUsage = 2;

// The exit status of an outcome; a failure is printed as its line first.
int finish(const Outcome<void>& outcome);

// A usage error found once the command line has parsed: its line, and 2.
int usage_error(const std::string& message);

struct Command {
  CLI::App* subcommand;
  std::function<int(std::ostream& out)> run;  // prints its summary on `out`
  std::function<CommandFiles()> files;        // known once parsed
  // A command whose printed text is its output (info, a table, a JSON
  // document) takes `-o FILE` (add_printed_output): `out` is then that
  // file, written beside it and renamed into place once the command ends
  // with a status that `complete` accepts. Null for commands that print
  // only a summary of the files they write.
  std::shared_ptr<std::string> printed_output = nullptr;
  std::function<bool(int status)> complete = [](int status) { return status == kExitSuccess; };
};

// Adds `-o,--output FILE` to a command whose printed text is its output;
// "-" (the default) is standard output.
std::shared_ptr<std::string> add_printed_output(Subcommand& command);

class CommandRegistry {
 public:
  void add(Command command) { commands_.push_back(std::move(command)); }

  // The command the command line named, or null before parsing.
  const Command* parsed() const;

 private:
  std::vector<Command> commands_;
};

}  // namespace morvex_package::tool
