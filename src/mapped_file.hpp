#pragma once

// File descriptors, and regular files mapped read-only, released when the
// objects that hold them go. Nothing here throws.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace morvex_package::detail {

// An open file descriptor, closed with the object.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const noexcept { return fd_; }
  int release() noexcept;

 private:
  int fd_ = -1;
};

// The whole of a regular file, mapped read-only. The file must not shrink
// while it is mapped: reading pages beyond its new end is a fault.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // The first `size` bytes of the regular file open as `fd`; nothing when
  // the system refuses the mapping. Pages are mapped in as they are first
  // touched, since a reader of a mapping looks at part of the file (a view
  // of a package leaves its segment data alone).
  static std::optional<MappedFile> map(int fd, std::size_t size) noexcept;

  // Page-aligned, so the bytes of a message can be read in place.
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace morvex_package::detail
