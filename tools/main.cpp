// morvex-package: checks, summarises and takes apart application packages,
// and decodes and pictures their cycle profiles. This file sets the tool up
// and runs the one subcommand given; each subcommand is in its own
// *_command.cpp file.
//
// Exit status: 0 on success (warnings included), 1 when a package, report
// or other file is invalid or unreadable or an output cannot be written (one
// "FILE: message" line on stderr), 2 on usage errors (one line on stderr,
// before any file is read or written). Nothing thrown leaves main.
// SIGHUP, SIGINT and SIGTERM end it as they usually do, once the temporary
// files of its outputs are removed.

#include <algorithm>
#include <csignal>
#include <exception>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "command_registry.hpp"
#include "completion_table.hpp"
#include "diff_command.hpp"
#include "dump_command.hpp"
#include "example_command.hpp"
#include "file_io.hpp"
#include "file_operands.hpp"
#include "huge_page_heap.hpp"
#include "info_command.hpp"
#include "memory_command.hpp"
#include "memory_reserve.hpp"
#include "output_file.hpp"
#include "pack_command.hpp"
#include "profile_command.hpp"
#include "profile_diff_command.hpp"
#include "profile_show_command.hpp"
#include "profile_trace_command.hpp"
#include "text_format.hpp"
#include "tile_image_command.hpp"
#include "validate_command.hpp"

namespace {

using namespace morvex_package;
using namespace morvex_package::tool;

std::string version_text() {
  return std::string("morvex-package ") + MORVEX_PACKAGE_VERSION + " (package schema " +
         std::to_string(PACKAGE_SCHEMA_VERSION) + ", target " + std::string(PACKAGE_TARGET) + ")";
}

// The subcommands, in the order the help lists them.
void add_commands(CLI::App& app, CommandRegistry& commands) {
  add_validate_command(app, commands);
  add_info_command(app, commands);
  add_dump_command(app, commands);
  add_pack_command(app, commands);
  add_diff_command(app, commands);
  add_tile_image_command(app, commands);
  add_memory_command(app, commands);
  add_example_command(app, commands);
  add_profile_command(app, commands);
  add_profile_show_command(app, commands);
  add_profile_diff_command(app, commands);
  add_profile_trace_command(app, commands);
}

// CLI11 takes an unknown word for a stray argument; name it instead, with
// the words it could have been.
std::optional<std::string> subcommand_problem(const CLI::App& app, int argc, char** argv) {
  std::vector<std::string> names;
  for (const auto* command : app.get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(command->get_name());
  }
  const std::string listed = "; the subcommands are " + CLI::detail::join(names, ", ");
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h" || arg == "--version") return std::nullopt;
    if (arg.starts_with('-')) continue;  // the tool's own options take no values
    if (std::find(names.begin(), names.end(), arg) != names.end()) return std::nullopt;
    return "unknown subcommand " + printable(arg) + listed;
  }
  return "a subcommand is required" + listed;
}

// The option of `command` that `arg` ("--phases", "--phases=2") names, or
// null.
const CLI::Option* option_named(const CLI::App& command, const std::string& arg) {
  if (!arg.starts_with('-') || arg == "-") return nullptr;
  const std::string name = arg.substr(0, arg.find('='));
  for (const CLI::Option* option : command.get_options()) {
    if (option->check_name(name)) return option;
  }
  return nullptr;
}

// An argument left over, in words: an unknown option, or a stray argument
// (after a flag, which takes a value only as FLAG=VALUE, if it has one),
// `where` it was found.
std::string left_over(const CLI::App& command, const std::string& arg, const std::vector<std::string>& args,
                      const std::string& where) {
  if (arg.starts_with('-') && arg != "-") return joined("unknown option ", printable(arg), where);
  std::string text = joined("unexpected argument ", printable(arg), where);
  const auto at = std::find(args.begin(), args.end(), arg);
  if (at == args.begin() || at == args.end()) return text;
  const CLI::Option* flag = option_named(command, *(at - 1));
  if (flag && flag->get_expected_min() == 0) {
    const std::string name = (at - 1)->substr(0, (at - 1)->find('='));
    // A flag that takes a value shows its default in braces: --phases{20}.
    const bool takes_value = flag->get_name(false, true).find('{') != std::string::npos;
    text += takes_value ? joined(" (", name, " takes its value as ", name, "=", printable(arg), ")")
                        : joined(" (", name, " takes no value)");
  }
  return text;
}

// What CLI11 found wrong with the command line, in one line that names the
// argument and where the subcommand's options are listed. CLI11 takes an
// unknown option and a stray argument alike for arguments left over.
std::string parse_problem(const CLI::App& app, const CLI::Error& error,
                          const std::vector<std::string>& args) {
  const auto used = app.get_subcommands();
  const CLI::App* command = used.empty() ? nullptr : used.front();
  const std::string help = command ? joined("morvex-package ", command->get_name(), " --help")
                                   : std::string("morvex-package --help");
  std::string text = printable(error.what());
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    const auto left = app.remaining(true);
    const std::string where = command ? joined(" for ", command->get_name()) : std::string();
    if (!left.empty()) text = left_over(command ? *command : app, left.front(), args, where);
  }
  return joined(text, "; see ", help);
}

// Runs the command; the failures nobody expected are reported against the
// command's first file.
int run_guarded(const Command& command, const CommandFiles& files, std::ostream& out) {
  std::string subject = "morvex-package";
  if (!files.inputs.empty()) {
    subject = input_name(files.inputs.front().path);
  } else if (!files.outputs.empty()) {
    subject = output_name(files.outputs.front().path);
  }
  try {
    return command.run(out);
  } catch (const std::bad_alloc&) {
    release_memory_reserve();
    std::cerr << failure_line(out_of_memory(subject)) << '\n';
  } catch (const std::exception& error) {
    std::cerr << printable(subject + ": unexpected failure: " + error.what()) << '\n';
  } catch (...) {
    std::cerr << printable(subject) << ": unexpected failure\n";
  }
  return kExitInvalid;
}

// Runs a command whose printed text is all that goes to `path` (standard
// output, or the file of -o); a failed write (a full disk, a closed pipe) is
// the command's failure. A file replaces its destination only when the
// command ends with a status that leaves its text complete.
int print_to(const std::string& path, const Command& command, const CommandFiles& files) {
  auto output = OutputFile::open(path);
  if (!output) return finish(tl::unexpected(output.error()));
  const int status = run_guarded(command, files, (*output)->stream());
  if (path != kStandardStream && !command.complete(status)) return status;
  const auto written = (*output)->commit();
  return written || !command.complete(status) ? status : finish(written);
}

int run_command(const Command& command) {
  CommandFiles files = command.files();
  const bool printed_to_file = command.printed_output && *command.printed_output != kStandardStream;
  if (printed_to_file) files.outputs.push_back({"--output", *command.printed_output});
  if (const auto conflict = file_conflict(files)) return usage_error(*conflict);
  if (printed_to_file) return print_to(*command.printed_output, command, files);
  // Data written to standard output must not be mixed with a summary.
  const bool data_on_stdout =
      std::any_of(files.outputs.begin(), files.outputs.end(),
                  [](const FileOperand& output) { return output.path == kStandardStream; });
  if (data_on_stdout) {
    std::ostream silent(nullptr);
    return run_guarded(command, files, silent);
  }
  return print_to(std::string(kStandardStream), command, files);
}

int run(int argc, char** argv) {
  CLI::App app{"Check, inspect and take apart application packages, and decode their cycle profiles.",
               "morvex-package"};
  app.set_version_flag("--version", version_text());
  app.require_subcommand(1);
  app.fallthrough();
  // One line for a usage error, like every other failure.
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  app.failure_message([&](const CLI::App* parsed, const CLI::Error& error) {
    return parse_problem(*parsed, error, args) + '\n';
  });
  bool quiet = false;
  app.add_flag("-q,--quiet", quiet, "Print no warnings (bytes after a message, a runtime output's size)");
  CommandRegistry commands;
  add_commands(app, commands);

  // The build writes the shell completion script from this table.
  if (argc == 2 && argv[1] == kCompletionTableOption) {
    print_completion_table(app, std::cout);
    if (std::cout.flush()) return kExitSuccess;
    std::cerr << "morvex-package: standard output: I/O error\n";
    return kExitInvalid;
  }
  if (const auto problem = subcommand_problem(app, argc, argv)) return usage_error(*problem);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version end parsing the same way and exit with 0.
    return app.exit(error) == 0 ? kExitSuccess : kExitUsage;
  }
  show_warnings(!quiet);
  const Command* command = commands.parsed();
  return command ? run_command(*command) : kExitUsage;  // exactly one subcommand is required
}

}  // namespace

int main(int argc, char** argv) {
  use_huge_page_heap(argc, argv);
  // Past a file-size limit, a write should fail with EFBIG and be reported,
  // not end the process.
  std::signal(SIGXFSZ, SIG_IGN);
  set_memory_reserve_aside();
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    release_memory_reserve();
    std::cerr << "morvex-package: out of memory\n";
  } catch (const std::exception& error) {
    std::cerr << printable(std::string("morvex-package: unexpected failure: ") + error.what()) << '\n';
  } catch (...) {
    std::cerr << "morvex-package: unexpected failure\n";
  }
  return kExitInvalid;
}
