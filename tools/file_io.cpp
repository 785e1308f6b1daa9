#include "file_io.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <new>
#include <system_error>
#include <utility>

namespace morvex_package::tool {
namespace {

bool warnings_shown = true;

// A mapped file that shrinks while it is read (or whose storage fails)
// makes reads of the pages it lost fault with SIGBUS. The command cannot go
// on then, but the tool need not crash: the handler says which file it was
// and exits with the status of a failed input. The line is prepared before
// the file is mapped, since a handler may only write and exit.
char mapped_file_line[1024];
std::size_t mapped_file_line_size = 0;

extern "C" void on_mapped_file_fault(int) {
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, mapped_file_line, mapped_file_line_size);
  ::_exit(1);
}

void report_faults_on(const std::string& path) {
  const std::string line = printable(path + ": the file shrank or failed while it was read") + "\n";
  mapped_file_line_size = std::min(line.size(), sizeof mapped_file_line);
  std::memcpy(mapped_file_line, line.data(), mapped_file_line_size);
  struct sigaction action {};
  action.sa_handler = on_mapped_file_fault;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, nullptr);
}

// Takes in an input through the library, naming it in any failure.
template <class Take>
Outcome<InputBytes> take_input(const std::string& path, Take take) {
  return about(input_name(path), take(std::filesystem::path(path)));
}

Failure wrong_kind(const std::string& path, std::string_view expected, std::string_view held) {
  return Failure{input_name(path), PackageError::Invalid{"not " + std::string(expected) + " (it holds " +
                                                         std::string(held) + ")"}};
}

void warn_unread(const std::string& path, const InputBytes& input, std::string_view what) {
  if (input.bytes_after() != 0) {
    warn(input_name(path),
         std::to_string(input.bytes_after()) + " bytes after the " + std::string(what) + " were not read");
  }
}

// How a command names what it reads and what it refuses to read instead.
struct ExpectedKind {
  MessageKind refused;
  std::string_view name;   // "an application package"
  std::string_view other;  // what a refused file holds
  std::string_view noun;   // in warnings
};
constexpr ExpectedKind kPackageKind{MessageKind::Report, "an application package", "a profile report",
                                    "package"};
constexpr ExpectedKind kReportKind{MessageKind::Package, "a profile report", "an application package",
                                   "report"};

// `read` of the input once it is known not to hold the other kind, with
// the file named in any failure and bytes after the message warned about.
template <class Read>
auto read_as(const std::string& path, const InputBytes& input, const ExpectedKind& kind, Read read)
    -> decltype(about(path, read(input.bytes()))) {
  if (message_kind(input.bytes()) == kind.refused) {
    return tl::unexpected(wrong_kind(path, kind.name, kind.other));
  }
  auto result = about(input_name(path), read(input.bytes()));
  if (result) warn_unread(path, input, kind.noun);
  return result;
}

}  // namespace

std::string printable(std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string line;
  line.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      line += "\\x";
      line += kHexDigits[byte >> 4];
      line += kHexDigits[byte & 0xf];
    } else {
      line += c;
    }
  }
  return line;
}

std::string failure_line(const Failure& failure) {
  return printable(failure.file + ": " + failure.error.to_string());
}

std::string input_name(const std::string& path) { return path == kStandardStream ? "standard input" : path; }

std::string output_name(const std::string& path) {
  return path == kStandardStream ? "standard output" : path;
}

Failure out_of_memory(std::string file) {
  return Failure{std::move(file), PackageError::Invalid{"out of memory"}};
}

Failure io_failure(std::string file, int error_number) {
  const int code = error_number != 0 ? error_number : EIO;
  if (code == ENOMEM) return out_of_memory(std::move(file));
  return Failure{std::move(file), PackageError::Io{std::error_code(code, std::generic_category())}};
}

void show_warnings(bool shown) { warnings_shown = shown; }

void warn(const std::string& file, std::string_view text) {
  if (warnings_shown) std::cerr << printable(file + ": warning: " + std::string(text)) << '\n';
}

Outcome<InputBytes> read_raw_input(const std::string& path, std::uint64_t limit) {
  return take_input(path, [&](const std::filesystem::path& file) { return read_input(file, limit); });
}

Outcome<std::vector<std::uint8_t>> load_bytes(const std::string& path) {
  const auto input = read_raw_input(path, UINT64_MAX);
  if (!input) return tl::unexpected(input.error());
  try {
    return std::vector<std::uint8_t>(input->bytes().begin(), input->bytes().end());
  } catch (const std::bad_alloc&) {
    return tl::unexpected(out_of_memory(input_name(path)));
  }
}

Failure wrong_kind_failure(const std::string& path, MessageKind expected) {
  const ExpectedKind& kind = expected == MessageKind::Report ? kReportKind : kPackageKind;
  return wrong_kind(path, kind.name, kind.other);
}

Outcome<Application> load_package(const std::string& path) {
  const auto input =
      take_input(path, [](const std::filesystem::path& file) { return read_message_input(file); });
  if (!input) return tl::unexpected(input.error());
  return read_as(path, *input, kPackageKind, [](auto bytes) { return Application::read(bytes); });
}

Outcome<ViewedPackage> view_package(const std::string& path) {
  // A fault in the mapping can come only once it is made: the handler is
  // in place before.
  if (path != kStandardStream) report_faults_on(path);
  auto input = take_input(
      path, [](const std::filesystem::path& file) { return read_message_input(file, FileAccess::Map); });
  if (!input) return tl::unexpected(input.error());
  auto view = read_as(path, *input, kPackageKind, [](auto bytes) { return PackageView::open(bytes); });
  if (!view) return tl::unexpected(view.error());
  return ViewedPackage{std::move(*input), std::move(*view)};
}

Outcome<ViewedMessage> view_package_or_report(const std::string& path) {
  if (path != kStandardStream) report_faults_on(path);
  auto input = take_input(
      path, [](const std::filesystem::path& file) { return read_message_input(file, FileAccess::Map); });
  if (!input) return tl::unexpected(input.error());
  // A message of neither layout is left to the package's reader, which
  // says what is wrong with it.
  if (message_kind(input->bytes()) == MessageKind::Report) {
    auto report = read_as(path, *input, kReportKind, [](auto bytes) { return ProfileReport::read(bytes); });
    if (!report) return tl::unexpected(report.error());
    return ViewedMessage{std::move(*input), std::move(*report)};
  }
  auto view = read_as(path, *input, kPackageKind, [](auto bytes) { return PackageView::open(bytes); });
  if (!view) return tl::unexpected(view.error());
  return ViewedMessage{std::move(*input), std::move(*view)};
}

Outcome<ProfileReport> load_report(const std::string& path) {
  const auto input =
      take_input(path, [](const std::filesystem::path& file) { return read_message_input(file); });
  if (!input) return tl::unexpected(input.error());
  return read_as(path, *input, kReportKind, [](auto bytes) { return ProfileReport::read(bytes); });
}

Outcome<ProfileSummary> load_report_summary(const std::string& path) {
  const auto input =
      take_input(path, [](const std::filesystem::path& file) { return read_message_input(file); });
  if (!input) return tl::unexpected(input.error());
  return read_as(path, *input, kReportKind, [](auto bytes) { return ProfileSummary::read(bytes); });
}

Failure library_failure(std::string file, PackageError error) {
  // The library reports running out of memory as an overloaded message
  // layer, or passes on the message layer's failed allocation (a failed
  // calloc while building a message) or the system's; the tool says it
  // plainly.
  const auto* io = error.get_if<PackageError::Io>();
  if (io && io->code == std::errc::not_enough_memory) return out_of_memory(std::move(file));
  const auto* capnp = error.get_if<PackageError::Capnp>();
  if (capnp && ((capnp->type == kj::Exception::Type::OVERLOADED && capnp->description == "out of memory") ||
                capnp->description.find(std::strerror(ENOMEM)) != std::string::npos)) {
    return out_of_memory(std::move(file));
  }
  return Failure{std::move(file), std::move(error)};
}

}  // namespace morvex_package::tool
