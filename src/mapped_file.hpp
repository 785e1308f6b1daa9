#pragma once

// Files opened for reading, and regular files mapped read-only, released
// when the objects that hold them go. Nothing here throws.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <variant>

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

  // Page-aligned, so the bytes of a message can be read in place.
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

 private:
  friend struct OpenedFile;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Whether a regular file is mapped or read.
enum class FileAccess { MapRegular, Read };

// A file opened for reading, never a directory: with MapRegular, mapped
// when it is a regular file of known, nonzero size that the system will
// map; otherwise left open to be read as a stream (pipes, devices, files
// such as those in /proc whose size is not known ahead, or mapping
// refused).
struct OpenedFile {
  std::variant<MappedFile, FileDescriptor> contents;

  static std::variant<OpenedFile, std::error_code> open(const std::filesystem::path& path,
                                                        FileAccess access) noexcept;
};

}  // namespace morvex_package::detail
