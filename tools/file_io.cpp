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

constexpr std::string_view kOutOfMemory = "out of memory";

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
auto take_input(const std::string& path, Take take) {
  return about(input_name(path), take(std::filesystem::path(path)));
}

// `read` of the message once its kind let it through, with the file named
// in any failure and bytes after the message warned about. `noun` names
// the message in warnings.
template <class Read>
auto read_as(const std::string& path, const StoredMessage& message, MessageKind expected,
             std::string_view noun, Read read) -> decltype(about(path, read(message))) {
  if (auto checked = message.check_kind(expected); !checked) {
    return tl::unexpected(library_failure(input_name(path), std::move(checked.error())));
  }
  auto result = read(message);
  if (!result) return tl::unexpected(read_failure(path, message, expected, std::move(result.error())));
  warn_unread(path, message, noun);
  return std::move(*result);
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
  const std::string preface = failure.preface.empty() ? "" : failure.preface + ": ";
  return printable(failure.file + ": " + preface + failure.error.to_string());
}

std::string input_name(const std::string& path) { return path == kStandardStream ? "standard input" : path; }

std::string output_name(const std::string& path) {
  return path == kStandardStream ? "standard output" : path;
}

Failure out_of_memory(std::string file) {
  return Failure{std::move(file), PackageError::Invalid{std::string(kOutOfMemory)}};
}

Failure io_failure(std::string file, int error_number) {
  const int code = error_number != 0 ? error_number : EIO;
  if (code == ENOMEM) return out_of_memory(std::move(file));
  return Failure{std::move(file), PackageError::Io{std::error_code(code, std::generic_category())}};
}

void show_warnings(bool shown) { warnings_shown = shown; }

void warn_unread(const std::string& path, const StoredMessage& message, std::string_view what) {
  if (message.bytes_after() != 0) {
    warn(input_name(path),
         std::to_string(message.bytes_after()) + " bytes after the " + std::string(what) + " were not read");
  }
}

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

Outcome<StoredMessage> take_message(const std::string& path, FileAccess access) {
  // A fault in a mapping can come only once it is made: the handler is in
  // place before.
  if (access == FileAccess::Map && path != kStandardStream) report_faults_on(path);
  return take_input(
      path, [&](const std::filesystem::path& file) { return StoredMessage::open_file(file, access); });
}

Outcome<Application> load_package(const std::string& path) {
  const auto message = take_message(path);
  if (!message) return tl::unexpected(message.error());
  return read_as(path, *message, MessageKind::Package, "package",
                 [](const StoredMessage& m) { return Application::read(m); });
}

Outcome<ViewedPackage> view_package(const std::string& path) {
  auto message = take_message(path, FileAccess::Map);
  if (!message) return tl::unexpected(message.error());
  auto view = read_as(path, *message, MessageKind::Package, "package",
                      [](const StoredMessage& m) { return PackageView::open(m); });
  if (!view) return tl::unexpected(view.error());
  return ViewedPackage{std::move(*message), std::move(*view)};
}

Outcome<ViewedMessage> view_package_or_report(const std::string& path) {
  auto message = take_message(path, FileAccess::Map);
  if (!message) return tl::unexpected(message.error());
  // A message of neither layout is left to the package's reader, and its
  // failure is called what it is: not a package or profile report. Should
  // its header not be a package's, it is tried as a report, as
  // load_document does: every command takes the same files.
  const auto read_report = [&] {
    return read_as(path, *message, MessageKind::Unknown, "report",
                   [](const StoredMessage& m) { return ProfileReport::read(m); });
  };
  if (message->kind() == MessageKind::Report) {
    auto report = read_report();
    if (!report) return tl::unexpected(report.error());
    return ViewedMessage{std::move(*message), std::move(*report)};
  }
  auto view = read_as(path, *message, MessageKind::Unknown, "package",
                      [](const StoredMessage& m) { return PackageView::open(m); });
  if (view) return ViewedMessage{std::move(*message), std::move(*view)};
  if (message->kind() == MessageKind::Unknown &&
      broken_rule(view.error().error) == ErrorRule::IncompatibleHeader) {
    if (auto report = read_report()) return ViewedMessage{std::move(*message), std::move(*report)};
  }
  return tl::unexpected(view.error());
}

Outcome<ProfileReport> load_report(const std::string& path) {
  const auto message = take_message(path);
  if (!message) return tl::unexpected(message.error());
  return read_as(path, *message, MessageKind::Report, "report",
                 [](const StoredMessage& m) { return ProfileReport::read(m); });
}

Outcome<ProfileSummary> load_report_summary(const std::string& path) {
  const auto message = take_message(path);
  if (!message) return tl::unexpected(message.error());
  return read_as(path, *message, MessageKind::Report, "report",
                 [](const StoredMessage& m) { return ProfileSummary::read(m); });
}

Outcome<StoredTimeline> walk_report(const std::string& path,
                                    const std::function<void(const PlacedTile&)>& visit) {
  const auto message = take_message(path);
  if (!message) return tl::unexpected(message.error());
  return read_as(path, *message, MessageKind::Report, "report",
                 [&](const StoredMessage& m) { return ProfileTimeline::walk_stored(m.bytes(), visit); });
}

Failure read_failure(const std::string& path, const StoredMessage& message, MessageKind expected,
                     PackageError error) {
  // Running out of memory, however the failure says it, says nothing of
  // what the file holds.
  const std::string_view preface = is_out_of_memory(error) ? "" : message.failure_preface(expected, error);
  Failure failure = library_failure(input_name(path), std::move(error));
  failure.preface = preface;
  return failure;
}

Failure library_failure(std::string file, PackageError error) {
  // However the layer that ran out of memory says it, the tool says it
  // plainly.
  if (is_out_of_memory(error)) return out_of_memory(std::move(file));
  return Failure{std::move(file), std::move(error)};
}

}  // namespace morvex_package::tool
