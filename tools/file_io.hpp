#pragma once

// File access for the tool; the library itself opens no files.
//
// "-" names standard input for an input and standard output for an output.
// A package or report is read as one message: its segment table says how
// many bytes follow, so a regular file is read with its size known up front
// (one allocation, never a growing buffer) and a pipe is read up to the
// message's end without waiting for the writer to close it. Nothing past
// the message is read; for a regular file the bytes left over are counted
// and reported as a warning.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <morvex_package/morvex_package.hpp>

namespace morvex_package::tool {

inline constexpr std::string_view kStandardStream = "-";

// What ended a command: the file it concerns and why.
struct Failure {
  std::string file;
  PackageError error;
};

template <class T>
using Outcome = tl::expected<T, Failure>;

// The text with control characters, which can come from a file (a name
// stored in a package) or from the message layer's description of a
// damaged message, shown as \xNN so that it stays on one line and cannot
// drive the terminal.
std::string printable(std::string_view text);

// "FILE: message", the error's display text, printable.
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

// Bytes of an input: read into one word-aligned allocation, or a regular
// file mapped read-only.
class InputBytes {
 public:
  InputBytes() = default;
  InputBytes(std::unique_ptr<std::uint64_t[]> words, std::size_t size, std::uint64_t unread);
  // Bytes that `owner` keeps valid (a mapping, released with the last copy).
  InputBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes, std::uint64_t unread);

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  // Bytes of a regular file after those read (0 for a stream: unknown).
  std::uint64_t unread() const { return unread_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::shared_ptr<const void> owner_;
  std::uint64_t unread_ = 0;
};

// The message at the start of the input. A damaged segment table or a
// message cut short is not an error here: what there is comes back, and the
// library's read reports it.
[[nodiscard]] Outcome<InputBytes> read_message_input(const std::string& path);

// Raw bytes: the first `limit` bytes of the input, or all of it when it is
// shorter. A stream is read up to the limit, not to its end.
[[nodiscard]] Outcome<InputBytes> read_raw_input(const std::string& path, std::uint64_t limit);

// The whole input (a text, or a message whose kind the caller decides),
// copied out of read_raw_input.
[[nodiscard]] Outcome<std::vector<std::uint8_t>> load_bytes(const std::string& path);

// What a message holds, told from its root struct as our writers store it:
// the package root has 2 data words and 12 pointers, the report root has 2
// data words and 1 pointer. Anything else (a damaged or foreign message) is
// Unknown and left to the library's read to judge.
enum class MessageKind { Unknown, Package, Report };
MessageKind message_kind(std::span<const std::uint8_t> message);

// Reading with the file's kind checked first and the file name attached
// to any failure; leftover bytes give a warning.
[[nodiscard]] Outcome<Application> load_package(const std::string& path);
[[nodiscard]] Outcome<ProfileReport> load_report(const std::string& path);

// A package read in place over the input's bytes, which it keeps alive.
struct ViewedPackage {
  InputBytes input;
  PackageView view;
};
// The package checked like load_package, without copying its segment data;
// for commands that look at a part of a package. A named regular file is
// mapped, so only the pages the command looks at are read; it must not be
// truncated while the command runs.
[[nodiscard]] Outcome<ViewedPackage> view_package(const std::string& path);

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
