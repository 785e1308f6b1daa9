#include "output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <streambuf>
#include <utility>
#include <vector>

namespace morvex_package::tool {
namespace {

constexpr std::size_t kBufferBytes = std::size_t{1} << 16;
// Room for the temporary name's prefix and suffix within a file name.
constexpr std::size_t kMaxBaseInTemporaryName = 160;
constexpr int kTemporaryNameAttempts = 100;

// Where a path leads: a symbolic link resolved to the file it names, so
// that replacing it replaces that file rather than the link.
std::string destination_of(const std::string& path) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      std::string resolved(real);
      std::free(real);
      return resolved;
    }
  }
  return path;
}

std::string folder_of(const std::string& destination) {
  const auto parent = std::filesystem::path(destination).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// A new file beside the destination, "." + its name + a unique suffix.
int create_temporary(const std::string& destination, std::string& temporary) {
  static unsigned serial = 0;
  const std::string base = std::filesystem::path(destination).filename().string();
  const std::string prefix = folder_of(destination) + "/." + base.substr(0, kMaxBaseInTemporaryName) + "." +
                             std::to_string(::getpid());
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    temporary = prefix + "." + std::to_string(serial++) + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;  // errno is EEXIST
}

// Makes a rename durable; a folder that cannot be synced is no failure of
// the output, which is complete and in place by now.
void sync_folder(const std::string& destination) {
  const int fd = ::open(folder_of(destination).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

// Buffers the stream's bytes and writes them to the file descriptor; the
// first failed write is kept, and later bytes are dropped.
class OutputFile::Buffer final : public std::streambuf {
 public:
  explicit Buffer(int fd) : fd_(fd), bytes_(kBufferBytes) { reset(); }

  int error() const { return error_; }

  bool flush() {
    write_through(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    reset();
    return error_ == 0;
  }

 protected:
  int_type overflow(int_type c) override {
    if (!flush()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    const auto size = static_cast<std::size_t>(count);
    if (size > static_cast<std::size_t>(epptr() - pptr())) {
      if (!flush()) return 0;
      if (size >= bytes_.size()) {
        write_through(text, size);
        return error_ == 0 ? count : 0;
      }
    }
    std::memcpy(pptr(), text, size);
    pbump(static_cast<int>(size));
    return count;
  }

  int sync() override { return flush() ? 0 : -1; }

 private:
  void reset() { setp(bytes_.data(), bytes_.data() + bytes_.size()); }

  void write_through(const char* text, std::size_t size) {
    while (size != 0 && error_ == 0) {
      const ssize_t done = ::write(fd_, text, std::min<std::size_t>(size, SSIZE_MAX));
      if (done <= 0) {
        if (done == 0 || errno != EINTR) error_ = done == 0 || errno == 0 ? EIO : errno;
        continue;
      }
      text += done;
      size -= static_cast<std::size_t>(done);
    }
  }

  int fd_;
  std::vector<char> bytes_;
  int error_ = 0;
};

struct OutputFile::Target {
  enum class State { Open, Finished, Committed, Failed };

  std::string name;         // as messages show it
  std::string destination;  // what the temporary file replaces
  std::string temporary;    // empty when written in place
  int fd = -1;
  bool owned = true;  // closed at the end; standard output is not
  State state = State::Open;
  int error = 0;  // of the failure that ended it
};

Outcome<std::unique_ptr<OutputFile>> OutputFile::open(const std::string& path) {
  auto target = std::make_unique<Target>();
  target->name = output_name(path);
  if (path == kStandardStream) {
    target->fd = STDOUT_FILENO;
    target->owned = false;
    std::unique_ptr<OutputFile> output(new OutputFile(std::move(target)));
    // On a terminal, each line shows as it is printed, in order with the
    // errors on stderr.
    if (::isatty(STDOUT_FILENO) != 0) output->stream().setf(std::ios::unitbuf);
    return output;
  }
  target->destination = destination_of(path);
  struct stat info {};
  const bool exists = ::stat(target->destination.c_str(), &info) == 0;
  if (exists && S_ISDIR(info.st_mode)) return tl::unexpected(io_failure(target->name, EISDIR));
  if (exists && !S_ISREG(info.st_mode)) {
    target->fd = ::open(target->destination.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  } else {
    target->fd = create_temporary(target->destination, target->temporary);
    // A replaced file keeps its permissions; a new one gets the usual ones.
    if (target->fd >= 0 && exists) (void)::fchmod(target->fd, info.st_mode & 07777);
  }
  if (target->fd < 0) return tl::unexpected(io_failure(target->name, errno));
  return std::unique_ptr<OutputFile>(new OutputFile(std::move(target)));
}

OutputFile::OutputFile(std::unique_ptr<Target> target)
    : target_(std::move(target)),
      buffer_(std::make_unique<Buffer>(target_->fd)),
      stream_(std::make_unique<std::ostream>(buffer_.get())) {}

OutputFile::~OutputFile() {
  if (target_->owned && target_->fd >= 0) ::close(target_->fd);
  if (!target_->temporary.empty() && target_->state != Target::State::Committed) {
    ::unlink(target_->temporary.c_str());
  }
}

std::ostream& OutputFile::stream() { return *stream_; }

void OutputFile::write(std::span<const std::uint8_t> bytes) {
  stream_->write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Failure OutputFile::failed(int error_number) {
  if (target_->owned && target_->fd >= 0) ::close(target_->fd);
  target_->fd = -1;
  if (!target_->temporary.empty()) ::unlink(target_->temporary.c_str());
  target_->temporary.clear();
  target_->state = Target::State::Failed;
  target_->error = error_number;
  return io_failure(target_->name, error_number);
}

Outcome<void> OutputFile::finish() {
  using State = Target::State;
  if (target_->state == State::Failed) return tl::unexpected(io_failure(target_->name, target_->error));
  if (target_->state != State::Open) return {};
  if (!buffer_->flush()) return tl::unexpected(failed(buffer_->error()));
  if (!target_->temporary.empty() && ::fsync(target_->fd) != 0) return tl::unexpected(failed(errno));
  if (target_->owned) {
    // Some file systems report a failed write only when the file closes.
    const int fd = std::exchange(target_->fd, -1);
    if (::close(fd) != 0 && errno != EINTR) return tl::unexpected(failed(errno));
  }
  target_->state = State::Finished;
  return {};
}

Outcome<void> OutputFile::commit() {
  if (auto finished = finish(); !finished) return finished;
  if (target_->state == Target::State::Committed) return {};
  if (!target_->temporary.empty()) {
    if (::rename(target_->temporary.c_str(), target_->destination.c_str()) != 0) {
      return tl::unexpected(failed(errno));
    }
    sync_folder(target_->destination);
  }
  target_->state = Target::State::Committed;
  return {};
}

Outcome<void> store_bytes(const std::string& path, std::span<const std::uint8_t> bytes) {
  const StoredFile file{path, bytes};
  return store_all({&file, 1});
}

Outcome<void> store_all(std::span<const StoredFile> files) {
  std::vector<std::unique_ptr<OutputFile>> outputs;
  for (const auto& file : files) {
    auto output = OutputFile::open(file.path);
    if (!output) return tl::unexpected(output.error());
    (*output)->write(file.bytes);
    if (auto finished = (*output)->finish(); !finished) return finished;
    outputs.push_back(std::move(*output));
  }
  for (auto& output : outputs) {
    if (auto committed = output->commit(); !committed) return committed;
  }
  return {};
}

}  // namespace morvex_package::tool
