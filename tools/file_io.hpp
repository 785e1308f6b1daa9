#pragma once

// Inputs as the tool's commands take them: read through the library's
// input.hpp, checked to hold what the command expects, named in every
// failure, with bytes left after a message reported as a warning.
//
// "-" names standard input for an input and standard output for an output.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <morvex_package/morvex_package.hpp>

namespace morvex_package::tool {

inline constexpr std::string_view kStandardStream = "-";

// What ended a command: the file it concerns and why. A preface, such as
// "not an application package", says what the file is before the error's
// own words.
struct Failure {
  std::string file;
  PackageError error;
  std::string preface;
};

template <class T>
using Outcome = tl::expected<T, Failure>;

// The text with control characters, which can come from a file (a name
// stored in a package) or from the message layer's description of a
// damaged message, shown as \xNN so that it stays on one line and cannot
// drive the terminal.
std::string printable(std::string_view text);

// "FILE: message" (or "FILE: preface: message"), the error's display text,
// printable.
std::string failure_line(const Failure& failure);

// How messages name a path: "standard input" or "standard output" for "-".
std::string input_name(const std::string& path);
std::string output_name(const std::string& path);

// "FILE: out of memory".
Failure out_of_memory(std::string file);

// A failure with the text of errno (or EIO when errno is 0).
Failure io_failure(std::string file, int error_number);

// Warnings go to stderr as "FILE: warning: TEXT" unless they are silenced
// (--quiet); they never change the exit status.
void show_warnings(bool shown);
void warn(const std::string& file, std::string_view text);
// "FILE: warning: N bytes after the WHAT were not read", when bytes follow
// the message.
void warn_unread(const std::string& path, const StoredMessage& message, std::string_view what);

// Raw bytes: the first `limit` bytes of the input, or all of it when it is
// shorter. A stream is read up to the limit, not to its end.
[[nodiscard]] Outcome<InputBytes> read_raw_input(const std::string& path, std::uint64_t limit);

// The whole input (a text, or a message whose kind the caller decides),
// copied out of read_raw_input.
[[nodiscard]] Outcome<std::vector<std::uint8_t>> load_bytes(const std::string& path);

// The message at the start of the input, taken in once (read, or mapped
// with FileAccess::Map: a mapped file that shrinks while the command runs
// ends it with "FILE: the file shrank or failed while it was read" and exit
// status 1), the file named in any failure. Every load below starts here.
[[nodiscard]] Outcome<StoredMessage> take_message(const std::string& path,
                                                  FileAccess access = FileAccess::Read);

// Reading with the file's kind checked first and the file name attached
// to any failure; leftover bytes give a warning.
[[nodiscard]] Outcome<Application> load_package(const std::string& path);
[[nodiscard]] Outcome<ProfileReport> load_report(const std::string& path);
// The summary of a report, checked as load_report checks the report, made
// as its tiles are decoded: it never holds the whole report.
[[nodiscard]] Outcome<ProfileSummary> load_report_summary(const std::string& path);

// The report's tiles decoded one at a time and placed on its time axis
// (ProfileTimeline::walk_stored), checked as load_report checks the report:
// it never holds the whole report.
[[nodiscard]] Outcome<StoredTimeline> walk_report(const std::string& path,
                                                  const std::function<void(const PlacedTile&)>& visit);

// A package read in place over the message's bytes, which it keeps alive.
struct ViewedPackage {
  StoredMessage message;
  PackageView view;
};
// The package checked like load_package, without copying its segment data;
// for commands that look at a part of a package. A named regular file is
// mapped, so only the pages the command looks at are read; should it shrink
// while the command runs, the command ends with "FILE: the file shrank or
// failed while it was read" and exit status 1.
[[nodiscard]] Outcome<ViewedPackage> view_package(const std::string& path);

// A package viewed in place (as view_package does), or a profile report
// read whole, for the commands that take either kind; reading validates
// both. Bytes after the message give a warning.
struct ViewedMessage {
  StoredMessage message;
  std::variant<PackageView, ProfileReport> content;
};
[[nodiscard]] Outcome<ViewedMessage> view_package_or_report(const std::string& path);

// The failure of a read of `message` (from `path`) as `expected`
// (MessageKind::Unknown: either kind), prefaced with the library's words for
// a file that is not plainly of either kind (StoredMessage::failure_preface).
Failure read_failure(const std::string& path, const StoredMessage& message, MessageKind expected,
                     PackageError error);

// Attaches the file name to a library result.
Failure library_failure(std::string file, PackageError error);
template <class T>
Outcome<T> about(const std::string& file, Result<T> result) {
  if (!result) return tl::unexpected(library_failure(file, std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace morvex_package::tool
