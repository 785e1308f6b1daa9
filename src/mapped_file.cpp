#include "mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

namespace morvex_package::detail {
namespace {

// The error of the system call that just failed; EIO should one fail
// without setting errno.
PackageError io_error(int code) {
  return PackageError::Io{std::error_code(code != 0 ? code : EIO, std::generic_category())};
}

}  // namespace

Result<MappedFile> MappedFile::open(const std::string& path) noexcept {
  MappedFile file;
  errno = 0;
  file.descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.descriptor_ < 0) return tl::unexpected(io_error(errno));
  struct stat status {};
  if (::fstat(file.descriptor_, &status) != 0) return tl::unexpected(io_error(errno));
  if (S_ISDIR(status.st_mode)) return tl::unexpected(io_error(EISDIR));
  if (!S_ISREG(status.st_mode)) return file;  // read as a stream
  if (std::cmp_greater(status.st_size, std::numeric_limits<std::size_t>::max())) {
    return tl::unexpected(io_error(EFBIG));
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  if (size != 0) {
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.descriptor_, 0);
    if (data == MAP_FAILED) return tl::unexpected(io_error(errno));
    file.data_ = static_cast<const std::uint8_t*>(data);
    file.size_ = size;
  }
  ::close(std::exchange(file.descriptor_, -1));
  return file;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      descriptor_(std::exchange(other.descriptor_, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() noexcept {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  if (descriptor_ >= 0) ::close(descriptor_);
  data_ = nullptr;
  size_ = 0;
  descriptor_ = -1;
}

}  // namespace morvex_package::detail
