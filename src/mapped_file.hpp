#pragma once

// A file opened for reading and, when it is a regular file, mapped
// read-only, so that it can be read in place without copying it. Nothing
// here throws; the file is unmapped and closed on destruction.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <morvex_package/error.hpp>

namespace morvex_package::detail {

class MappedFile {
 public:
  // Opens `path`. A regular file is mapped whole (an empty one maps to no
  // bytes) and closed; any other kind of file, such as a pipe, stays open
  // unmapped for reading as a stream. Failures are Io errors.
  static Result<MappedFile> open(const std::string& path) noexcept;

  MappedFile() noexcept = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  bool mapped() const noexcept { return descriptor_ < 0; }
  // The file's bytes when mapped; empty otherwise.
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
  // The open file when not mapped; -1 otherwise.
  int descriptor() const noexcept { return descriptor_; }

 private:
  void release() noexcept;

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  int descriptor_ = -1;
};

}  // namespace morvex_package::detail
