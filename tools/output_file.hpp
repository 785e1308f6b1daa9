#pragma once

// Outputs that never lose a file. The bytes go to a new temporary file in
// the destination's folder; commit() flushes it to disk and renames it over
// the destination, so the destination is either what it was or complete.
// An output that is not committed, or whose commit fails, removes its
// temporary file and leaves the destination as it was.
//
// "-" is standard output, written as the bytes come. A destination that
// exists and is not a regular file (a device such as /dev/null, a named
// pipe) is written in place: it cannot be replaced, and has nothing to
// lose. A symbolic link is followed, so the file it points to is replaced,
// or made when it does not exist yet.
//
// SIGHUP, SIGINT or SIGTERM remove every temporary file that is not yet
// its destination, then end the process as the signal does by default.

#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>

#include "file_io.hpp"

namespace morvex_package::tool {

// Where an output named `path` ends up: the path itself, or the file at
// the end of its symbolic links, existing or not; or the errno of a link
// that leads nowhere (ELOOP for a loop).
tl::expected<std::string, int> output_destination(const std::string& path);

class OutputFile {
 public:
  static Outcome<std::unique_ptr<OutputFile>> open(const std::string& path);

  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // For writers that stream; a failed write shows in commit().
  std::ostream& stream();
  void write(std::span<const std::uint8_t> bytes);

  // Flushes and syncs the bytes; after it only the rename is left, so that
  // several outputs can be made complete before any of them replaces its
  // destination. commit() runs it if it has not run.
  [[nodiscard]] Outcome<void> finish();
  [[nodiscard]] Outcome<void> commit();

 private:
  class Buffer;
  struct Target;
  explicit OutputFile(std::unique_ptr<Target> target);
  Failure failed(int error_number);

  std::unique_ptr<Target> target_;
  std::unique_ptr<Buffer> buffer_;
  std::unique_ptr<std::ostream> stream_;
};

// Creates or replaces the file with exactly these bytes.
[[nodiscard]] Outcome<void> store_bytes(const std::string& path, std::span<const std::uint8_t> bytes);

// Several files at once: none replaces its destination before all of them
// are complete on disk.
struct StoredFile {
  std::string path;
  std::span<const std::uint8_t> bytes;
};
[[nodiscard]] Outcome<void> store_all(std::span<const StoredFile> files);

}  // namespace morvex_package::tool
