#include "output_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <optional>
#include <streambuf>
#include <utility>
#include <vector>

namespace morvex_package::tool {
namespace {

constexpr std::size_t kBufferBytes = std::size_t{1} << 16;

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
  ~EndingSignalsBlocked() { (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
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

// Whether an output to `path` is written to a temporary file, as the
// library's FileOutput decides it: anything but an existing device or pipe.
bool makes_temporary(const std::string& path) {
  const auto destination = output_destination(path);
  struct stat info {};
  return !destination || ::stat(destination->c_str(), &info) != 0 || S_ISREG(info.st_mode);
}

// The errno an Io failure of the library holds (EIO for any other).
int error_number_of(const PackageError& error) {
  const auto* io = error.get_if<PackageError::Io>();
  return io != nullptr && io->code.value() != 0 ? io->code.value() : EIO;
}

}  // namespace

// Buffers the stream's bytes and writes them to the file, or to standard
// output; the first failed write is kept, and later bytes are dropped.
class OutputFile::Buffer final : public std::streambuf {
 public:
  explicit Buffer(FileOutput* file) : file_(file), to_file_(file != nullptr), bytes_(kBufferBytes) {
    reset();
  }

  int error() const { return error_; }

  // Nothing more is written once the output has failed.
  void stop(int error) {
    if (error_ == 0) error_ = error != 0 ? error : EIO;
    file_ = nullptr;
    to_file_ = false;
  }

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
    if (size == 0 || error_ != 0) return;
    if (to_file_) {
      const auto written = file_->write({reinterpret_cast<const std::uint8_t*>(text), size});
      if (!written) error_ = error_number_of(written.error());
      return;
    }
    while (size != 0 && error_ == 0) {
      const ssize_t done = ::write(STDOUT_FILENO, text, std::min<std::size_t>(size, SSIZE_MAX));
      if (done <= 0) {
        if (done == 0 || errno != EINTR) error_ = done == 0 || errno == 0 ? EIO : errno;
        continue;
      }
      text += done;
      size -= static_cast<std::size_t>(done);
    }
  }

  FileOutput* file_;
  bool to_file_;  // else standard output
  std::vector<char> bytes_;
  int error_ = 0;
};

struct OutputFile::Target {
  enum class State { Open, Finished, Committed, Failed };

  std::string name;                // as messages show it
  std::optional<FileOutput> file;  // empty for standard output
  int temporary_slot = -1;         // where the signal handler finds it
  State state = State::Open;
  int error = 0;  // of the failure that ended it

  // After the library's file has made, renamed or removed its temporary
  // file: the slot follows, with the ending signals held back by the caller.
  void follow_temporary() {
    if (temporary_slot >= 0 && (!file || file->temporary().empty())) {
      temporaries[temporary_slot].used = 0;
      temporary_slot = -1;
    }
  }
};

Outcome<std::unique_ptr<OutputFile>> OutputFile::open(const std::string& path) {
  auto target = std::make_unique<Target>();
  target->name = output_name(path);
  if (path == kStandardStream) {
    std::unique_ptr<OutputFile> output(new OutputFile(std::move(target)));
    // On a terminal, each line shows as it is printed, in order with the
    // errors on stderr.
    if (::isatty(STDOUT_FILENO) != 0) output->stream().setf(std::ios::unitbuf);
    return output;
  }
  // The temporary file is listed for the signal handler before a signal
  // can come in. A device or pipe written in place has none, and opening
  // it may wait (a pipe, for its reader): the signals stay free then.
  catch_ending_signals();
  std::optional<EndingSignalsBlocked> blocked;
  if (makes_temporary(path)) blocked.emplace();
  auto file = FileOutput::open(path);
  if (!file) return tl::unexpected(library_failure(target->name, std::move(file.error())));
  const std::string& temporary = file->temporary().native();
  if (!temporary.empty()) {
    // Should the file not be listed, it goes again at once, with `file`.
    const int slot = free_temporary_slot();
    if (slot < 0) return tl::unexpected(io_failure(target->name, EMFILE));
    if (temporary.size() >= sizeof temporaries[slot].path) {
      return tl::unexpected(io_failure(target->name, ENAMETOOLONG));
    }
    std::memcpy(temporaries[slot].path, temporary.c_str(), temporary.size() + 1);
    temporaries[slot].used = 1;
    target->temporary_slot = slot;
  }
  target->file.emplace(std::move(*file));
  return std::unique_ptr<OutputFile>(new OutputFile(std::move(target)));
}

OutputFile::OutputFile(std::unique_ptr<Target> target)
    : target_(std::move(target)),
      buffer_(std::make_unique<Buffer>(target_->file ? &*target_->file : nullptr)),
      stream_(std::make_unique<std::ostream>(buffer_.get())) {}

OutputFile::~OutputFile() {
  const EndingSignalsBlocked blocked;
  target_->file.reset();
  target_->follow_temporary();
}

std::ostream& OutputFile::stream() { return *stream_; }

void OutputFile::write(std::span<const std::uint8_t> bytes) {
  stream_->write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Failure OutputFile::failed(int error_number) {
  buffer_->stop(error_number);
  {
    const EndingSignalsBlocked blocked;
    target_->file.reset();
    target_->follow_temporary();
  }
  target_->state = Target::State::Failed;
  target_->error = error_number;
  return io_failure(target_->name, error_number);
}

Outcome<void> OutputFile::finish() {
  using State = Target::State;
  if (target_->state == State::Failed) return tl::unexpected(io_failure(target_->name, target_->error));
  if (target_->state != State::Open) return {};
  if (!buffer_->flush()) return tl::unexpected(failed(buffer_->error()));
  if (target_->file) {
    const EndingSignalsBlocked blocked;
    const auto finished = target_->file->finish();
    target_->follow_temporary();
    if (!finished) return tl::unexpected(failed(error_number_of(finished.error())));
  }
  target_->state = State::Finished;
  return {};
}

Outcome<void> OutputFile::commit() {
  if (auto finished = finish(); !finished) return finished;
  if (target_->state == Target::State::Committed) return {};
  if (target_->file) {
    // Once renamed, the file is the destination, which the handler must not
    // remove.
    const EndingSignalsBlocked blocked;
    const auto committed = target_->file->commit();
    target_->follow_temporary();
    if (!committed) return tl::unexpected(failed(error_number_of(committed.error())));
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
