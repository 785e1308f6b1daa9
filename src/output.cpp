#include <morvex_package/output.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <morvex_package/application.hpp>
#include <morvex_package/profile_report.hpp>

#include "failure.hpp"

namespace morvex_package {
namespace {

// Room for the temporary name's prefix and suffix within a file name.
constexpr std::size_t kMaxBaseInTemporaryName = 160;
constexpr int kTemporaryNameAttempts = 100;
// As many links as the kernel follows in one path before it gives ELOOP.
constexpr int kMaxLinks = 40;

PackageError io_error(int error_number) {
  return PackageError::Io{std::error_code(error_number != 0 ? error_number : EIO, std::generic_category())};
}

std::filesystem::path folder_of(const std::filesystem::path& destination) {
  const auto parent = destination.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// The file a symbolic link names, read from the link's own folder when
// the link is relative.
tl::expected<std::filesystem::path, int> link_target(const std::filesystem::path& link) {
  std::vector<char> text(PATH_MAX);
  const ssize_t size = ::readlink(link.c_str(), text.data(), text.size());
  if (size < 0) return tl::unexpected(errno);
  if (static_cast<std::size_t>(size) == text.size()) return tl::unexpected(ENAMETOOLONG);
  if (size == 0) return tl::unexpected(ENOENT);
  std::string target(text.data(), static_cast<std::size_t>(size));
  if (target.front() == '/') return std::filesystem::path(std::move(target));
  return std::filesystem::path(folder_of(link).native() + "/" + target);
}

tl::expected<std::filesystem::path, int> destination_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    // An existing file is replaced beside itself, wherever its links lead.
    // A link to something that has no path (/proc/self/fd/1 on a pipe)
    // cannot be resolved, nor replaced: it is written through as given.
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      if (char* real = ::realpath(path.c_str(), nullptr)) {
        std::filesystem::path resolved(real);
        std::free(real);
        return resolved;
      }
    }
    return path;
  }
  if (errno == ELOOP) return tl::unexpected(ELOOP);
  // Nothing there yet: the links of a chain that ends at no file are
  // followed to the place the file is to be made, not replaced.
  std::filesystem::path current = path;
  for (int links = 0;; ++links) {
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    if (links == kMaxLinks) return tl::unexpected(ELOOP);
    auto next = link_target(current);
    if (!next) return next;
    current = std::move(*next);
  }
}

// A new file beside the destination, "." + its name + a unique suffix.
int create_temporary(const std::filesystem::path& destination, std::filesystem::path& temporary) {
  static std::atomic<unsigned> serial{0};
  const std::string base = destination.filename().native();
  const std::string prefix = folder_of(destination).native() + "/." +
                             base.substr(0, kMaxBaseInTemporaryName) + "." + std::to_string(::getpid());
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    temporary = prefix + "." + std::to_string(serial++) + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) {
      if (fd < 0) temporary.clear();
      return fd;
    }
  }
  temporary.clear();
  errno = EEXIST;
  return -1;
}

// Makes a rename durable; a folder that cannot be synced is no failure of
// the output, which is complete and in place by now.
void sync_folder(const std::filesystem::path& destination) {
  const int fd = ::open(folder_of(destination).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

struct FileOutput::State {
  enum class Stage { Open, Finished, Committed, Failed };

  std::filesystem::path destination;
  std::filesystem::path temporary;  // empty when written in place
  int fd = -1;
  Stage stage = Stage::Open;
  int error = 0;  // of the failure that ended it

  void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void remove_temporary() {
    if (!temporary.empty()) ::unlink(temporary.c_str());
    temporary.clear();
  }

  PackageError failed(int error_number) {
    close_file();
    remove_temporary();
    stage = Stage::Failed;
    error = error_number;
    return io_error(error_number);
  }
};

Result<std::filesystem::path> output_destination(const std::filesystem::path& path) {
  return detail::guarded([&]() -> Result<std::filesystem::path> {
    auto destination = destination_of(path);
    if (!destination) return tl::unexpected(io_error(destination.error()));
    return std::move(*destination);
  });
}

FileOutput::FileOutput(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileOutput::FileOutput(FileOutput&& other) noexcept = default;

FileOutput& FileOutput::operator=(FileOutput&& other) noexcept {
  if (this != &other) {
    FileOutput gone(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

FileOutput::~FileOutput() {
  if (!state_) return;
  state_->close_file();
  if (state_->stage != State::Stage::Committed) state_->remove_temporary();
}

Result<FileOutput> FileOutput::open(const std::filesystem::path& path) {
  return detail::guarded([&]() -> Result<FileOutput> {
    auto state = std::make_unique<State>();
    auto destination = destination_of(path);
    if (!destination) return tl::unexpected(io_error(destination.error()));
    state->destination = std::move(*destination);
    struct stat info {};
    const bool exists = ::stat(state->destination.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) return tl::unexpected(io_error(EISDIR));
    if (exists && !S_ISREG(info.st_mode)) {
      state->fd = ::open(state->destination.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } else {
      state->fd = create_temporary(state->destination, state->temporary);
      // A replaced file keeps its permissions; a new one gets the usual ones.
      if (state->fd >= 0 && exists) (void)::fchmod(state->fd, info.st_mode & 07777);
    }
    if (state->fd < 0) return tl::unexpected(io_error(errno));
    return FileOutput(std::move(state));
  });
}

Result<void> FileOutput::write(std::span<const std::uint8_t> bytes) {
  if (state_->stage == State::Stage::Failed) return tl::unexpected(io_error(state_->error));
  if (state_->stage != State::Stage::Open) return tl::unexpected(io_error(EBADF));
  const auto* data = bytes.data();
  std::size_t size = bytes.size();
  while (size != 0) {
    const ssize_t done = ::write(state_->fd, data, std::min<std::size_t>(size, SSIZE_MAX));
    if (done < 0 && errno == EINTR) continue;
    // The output stays open: its caller decides whether to give it up,
    // and finish() or commit() then removes what was written.
    if (done <= 0) return tl::unexpected(io_error(done == 0 ? EIO : errno));
    data += done;
    size -= static_cast<std::size_t>(done);
  }
  return {};
}

Result<void> FileOutput::finish() {
  using Stage = State::Stage;
  if (state_->stage == Stage::Failed) return tl::unexpected(io_error(state_->error));
  if (state_->stage != Stage::Open) return {};
  if (!state_->temporary.empty() && ::fsync(state_->fd) != 0) return tl::unexpected(state_->failed(errno));
  // Some file systems report a failed write only when the file closes.
  const int fd = std::exchange(state_->fd, -1);
  if (::close(fd) != 0 && errno != EINTR) return tl::unexpected(state_->failed(errno));
  state_->stage = Stage::Finished;
  return {};
}

Result<void> FileOutput::commit() {
  if (auto finished = finish(); !finished) return finished;
  if (state_->stage == State::Stage::Committed) return {};
  if (!state_->temporary.empty()) {
    if (::rename(state_->temporary.c_str(), state_->destination.c_str()) != 0) {
      return tl::unexpected(state_->failed(errno));
    }
    state_->temporary.clear();
    sync_folder(state_->destination);
  }
  state_->stage = State::Stage::Committed;
  return {};
}

const std::filesystem::path& FileOutput::temporary() const noexcept { return state_->temporary; }

const std::filesystem::path& FileOutput::destination() const noexcept { return state_->destination; }

Result<void> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  auto output = FileOutput::open(path);
  if (!output) return tl::unexpected(std::move(output.error()));
  if (auto written = output->write(bytes); !written) return written;
  return output->commit();
}

// Built and validated in full before the file is opened: a package that
// breaks a rule leaves the file as it was.
Result<void> Application::write_file(const std::filesystem::path& path) const {
  std::vector<std::uint8_t> bytes;
  if (auto written = write(bytes); !written) return written;
  return morvex_package::write_file(path, bytes);
}

Result<void> ProfileReport::write_file(const std::filesystem::path& path) const {
  std::vector<std::uint8_t> bytes;
  if (auto written = write(bytes); !written) return written;
  return morvex_package::write_file(path, bytes);
}

}  // namespace morvex_package
