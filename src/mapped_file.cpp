/*
 * Hands descriptors and mappings from object to object so that each is released once: a moved-from
 * object holds -1 or null, which its destructor skips.
 */
#include "mapped_file.hpp"

#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace morvex_package::detail {

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    // The local takes the old descriptor and closes it at the end of this block, after the new one
    // is in place.
    FileDescriptor old(std::move(*this));
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::release() noexcept { return std::exchange(fd_, -1); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    MappedFile old(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

std::optional<MappedFile> MappedFile::map(int fd, std::size_t size) noexcept {
  // A size of zero makes mmap fail, so an empty file gives nothing. The mapping stays valid after
  // fd is closed.
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return std::nullopt;
  MappedFile mapped;
  mapped.data_ = static_cast<const std::uint8_t*>(data);
  mapped.size_ = size;
  return mapped;
}

}  // namespace morvex_package::detail
