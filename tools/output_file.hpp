#pragma once

// Outputs that never lose a file, written as the library's FileOutput
// writes them (morvex_package/output.hpp): beside the destination, synced,
// then renamed over it; a device or pipe in place; a symbolic link kept,
// the file it leads to replaced. Here they are buffered, "-" is standard
// output, written as the bytes come, and failures name the file.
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
