#include "output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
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
// As many links as the kernel follows in one path before it gives ELOOP.
constexpr int kMaxLinks = 40;

std::string folder_of(const std::string& destination) {
  const auto parent = std::filesystem::path(destination).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// The signals that end a command someone gave up on; its temporary files
// go with it.
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGTERM};

// The temporary files that exist now, for the signal handler. A command
// has at most a few outputs open at once. The slots change only while the
// ending signals are blocked, so the handler never sees one half written;
// a path the kernel accepted is shorter than PATH_MAX.
struct TemporarySlot {
  volatile std::sig_atomic_t used;
  char path[PATH_MAX];
};
constexpr int kMaxTemporaries = 16;
TemporarySlot temporaries[kMaxTemporaries];

// Only async-signal-safe calls: the handler may interrupt anything.
void remove_temporaries_and_end(int signal_number) {
  for (const auto& slot : temporaries) {
    if (slot.used != 0) ::unlink(slot.path);
  }
  // Ended by the signal itself, so that whoever waits for the tool sees
  // which one; it is delivered as the handler returns.
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Once, before the first temporary file exists. A signal ignored when the
// tool started (nohup, a background job) stays ignored.
void catch_ending_signals() {
  static bool caught = false;
  if (std::exchange(caught, true)) return;
  struct sigaction action {};
  action.sa_handler = remove_temporaries_and_end;
  sigemptyset(&action.sa_mask);
  for (const int number : kEndingSignals) sigaddset(&action.sa_mask, number);
  for (const int number : kEndingSignals) {
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
      (void)::sigaction(number, &action, nullptr);
    }
  }
}

// Holds the ending signals back while the temporary files and the slots
// that name them change together.
class EndingSignalsBlocked {
 public:
  EndingSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (const int number : kEndingSignals) sigaddset(&set, number);
    (void)::pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  // Keeps errno: it tells what failed while the signals were held.
  ~EndingSignalsBlocked() {
    const int error = errno;
    (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = error;
  }
  EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
  EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

int free_temporary_slot() {
  for (int slot = 0; slot < kMaxTemporaries; ++slot) {
    if (temporaries[slot].used == 0) return slot;
  }
  return -1;
}

// A new file beside the destination, "." + its name + a unique suffix, in
// the slot for the signal handler before a signal can come in. Fails with
// EMFILE when every slot is taken.
int create_temporary(const std::string& destination, std::string& temporary, int& slot) {
  static unsigned serial = 0;
  const std::string base = std::filesystem::path(destination).filename().string();
  const std::string prefix = folder_of(destination) + "/." + base.substr(0, kMaxBaseInTemporaryName) + "." +
                             std::to_string(::getpid());
  catch_ending_signals();
  const EndingSignalsBlocked blocked;
  slot = free_temporary_slot();
  if (slot < 0) {
    errno = EMFILE;
    return -1;
  }
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    temporary = prefix + "." + std::to_string(serial++) + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd >= 0 && temporary.size() >= sizeof temporaries[slot].path) {
      ::close(fd);
      ::unlink(temporary.c_str());
      errno = ENAMETOOLONG;
      return -1;
    }
    if (fd >= 0) {
      std::memcpy(temporaries[slot].path, temporary.c_str(), temporary.size() + 1);
      temporaries[slot].used = 1;
    }
    return fd;
  }
  return -1;  // errno is EEXIST
}

// The file and its slot go together, so that a signal in between finds
// neither a file left unlisted nor a listed name that may be reused.
void remove_temporary(const std::string& temporary, int slot) {
  const EndingSignalsBlocked blocked;
  ::unlink(temporary.c_str());
  temporaries[slot].used = 0;
}

// Once renamed, the file is the destination, which the handler must not
// remove.
int rename_temporary(const std::string& temporary, int slot, const std::string& destination) {
  const EndingSignalsBlocked blocked;
  if (::rename(temporary.c_str(), destination.c_str()) != 0) return errno;
  temporaries[slot].used = 0;
  return 0;
}

// Makes a rename durable; a folder that cannot be synced is no failure of
// the output, which is complete and in place by now.
void sync_folder(const std::string& destination) {
  const int fd = ::open(folder_of(destination).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// The file a symbolic link names, read from the link's own folder when
// the link is relative.
tl::expected<std::string, int> link_target(const std::string& link) {
  std::vector<char> text(PATH_MAX);
  const ssize_t size = ::readlink(link.c_str(), text.data(), text.size());
  if (size < 0) return tl::unexpected(errno);
  if (static_cast<std::size_t>(size) == text.size()) return tl::unexpected(ENAMETOOLONG);
  if (size == 0) return tl::unexpected(ENOENT);
  std::string target(text.data(), static_cast<std::size_t>(size));
  return target.front() == '/' ? target : folder_of(link) + "/" + target;
}

}  // namespace

tl::expected<std::string, int> output_destination(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    // An existing file is replaced beside itself, wherever its links lead.
    // A link to something that has no path (/proc/self/fd/1 on a pipe)
    // cannot be resolved, nor replaced: it is written through as given.
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      if (char* real = ::realpath(path.c_str(), nullptr)) {
        std::string resolved(real);
        std::free(real);
        return resolved;
      }
    }
    return path;
  }
  if (errno == ELOOP) return tl::unexpected(ELOOP);
  // Nothing there yet: the links of a chain that ends at no file are
  // followed to the place the file is to be made, not replaced.
  std::string current = path;
  for (int links = 0;; ++links) {
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    if (links == kMaxLinks) return tl::unexpected(ELOOP);
    auto next = link_target(current);
    if (!next) return next;
    current = std::move(*next);
  }
}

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
    // An empty view may carry a null pointer, which memcpy must not see.
    if (count <= 0) return 0;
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
  int temporary_slot = -1;  // where the signal handler finds it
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
  auto destination = output_destination(path);
  if (!destination) return tl::unexpected(io_failure(target->name, destination.error()));
  target->destination = std::move(*destination);
  struct stat info {};
  const bool exists = ::stat(target->destination.c_str(), &info) == 0;
  if (exists && S_ISDIR(info.st_mode)) return tl::unexpected(io_failure(target->name, EISDIR));
  if (exists && !S_ISREG(info.st_mode)) {
    target->fd = ::open(target->destination.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  } else {
    target->fd = create_temporary(target->destination, target->temporary, target->temporary_slot);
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
    remove_temporary(target_->temporary, target_->temporary_slot);
  }
}

std::ostream& OutputFile::stream() { return *stream_; }

void OutputFile::write(std::span<const std::uint8_t> bytes) {
  stream_->write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Failure OutputFile::failed(int error_number) {
  if (target_->owned && target_->fd >= 0) ::close(target_->fd);
  target_->fd = -1;
  if (!target_->temporary.empty()) remove_temporary(target_->temporary, target_->temporary_slot);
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
    if (const int error =
            rename_temporary(target_->temporary, target_->temporary_slot, target_->destination)) {
      return tl::unexpected(failed(error));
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
