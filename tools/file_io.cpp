#include "file_io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <limits>
#include <new>
#include <system_error>
#include <utility>

namespace morvex_package::tool {
namespace {

constexpr std::size_t kWordBytes = 8;
// A reader refuses tables of more segments; a longer table is not read, the
// library's read of its first word reports it.
constexpr std::uint64_t kMaxSegments = 512;
// A stream's buffer starts at most this large and doubles as bytes arrive,
// so that a few bytes claiming gigabytes cost next to nothing.
constexpr std::size_t kFirstStreamBytes = std::size_t{1} << 20;

constexpr std::uint32_t kRootDataWords = 2;
constexpr std::uint32_t kPackageRootPointers = 12;
constexpr std::uint32_t kReportRootPointers = 1;

bool warnings_shown = true;

std::uint32_t load_le32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

std::uint64_t load_le64(const std::uint8_t* bytes) {
  return std::uint64_t{load_le32(bytes)} | std::uint64_t{load_le32(bytes + 4)} << 32;
}

// Bytes of the segment table that the message's first word begins: a count
// of segments less one, then one size per segment, padded to whole words.
// Nullopt for more segments than a reader accepts.
std::optional<std::uint64_t> table_bytes(const std::uint8_t* first_word) {
  const std::uint64_t segments = std::uint64_t{load_le32(first_word)} + 1;
  if (segments > kMaxSegments) return std::nullopt;
  return (segments + 2) / 2 * kWordBytes;
}
constexpr std::size_t kMaxTableBytes = (kMaxSegments + 2) / 2 * kWordBytes;

// An open input: standard input (left open) or a file of our own.
class InputFd {
 public:
  explicit InputFd(int fd, bool owned) : fd_(fd), owned_(owned) {}
  InputFd(const InputFd&) = delete;
  InputFd& operator=(const InputFd&) = delete;
  ~InputFd() {
    if (owned_) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

// A growing word buffer: one allocation for a regular file, whose size is
// known, doubling steps for a stream.
class WordStore {
 public:
  explicit WordStore(std::size_t capacity) { reserve(capacity); }

  std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(words_.get()); }
  std::size_t capacity() const { return capacity_; }

  void reserve(std::size_t bytes) {
    if (bytes <= capacity_ && words_) return;
    const std::size_t words = bytes / kWordBytes + 1;  // never empty: a valid pointer for reads
    auto grown = std::make_unique_for_overwrite<std::uint64_t[]>(words);
    if (words_) std::memcpy(grown.get(), words_.get(), capacity_);
    words_ = std::move(grown);
    capacity_ = words * kWordBytes;
  }

  InputBytes finish(std::size_t size, std::uint64_t unread) { return {std::move(words_), size, unread}; }

 private:
  std::unique_ptr<std::uint64_t[]> words_;
  std::size_t capacity_ = 0;
};

// Reads until `bytes` bytes are in or the input ends; the count read, or
// the errno of a failed read.
tl::expected<std::size_t, int> read_up_to(int fd, std::uint8_t* into, std::size_t bytes) {
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t got = ::read(fd, into + done, std::min<std::size_t>(bytes - done, SSIZE_MAX));
    if (got < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

struct OpenedInput {
  std::unique_ptr<InputFd> fd;
  std::optional<std::uint64_t> size;  // known for a regular file
};

tl::expected<OpenedInput, int> open_input(const std::string& path) {
  std::unique_ptr<InputFd> fd;
  if (path == kStandardStream) {
    fd = std::make_unique<InputFd>(STDIN_FILENO, false);
  } else {
    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return tl::unexpected(errno);
    fd = std::make_unique<InputFd>(raw, true);
  }
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return tl::unexpected(errno);
  if (S_ISDIR(info.st_mode)) return tl::unexpected(EISDIR);
  OpenedInput opened{std::move(fd), std::nullopt};
  // A regular file is read from where it stands (standard input may be a
  // file positioned part way in by an earlier reader).
  if (S_ISREG(info.st_mode)) {
    const off_t at = ::lseek(opened.fd->get(), 0, SEEK_CUR);
    if (at >= 0 && at <= info.st_size) opened.size = static_cast<std::uint64_t>(info.st_size - at);
  }
  return opened;
}

// Reads into `store` from `filled` up to `wanted` bytes, growing a stream's
// buffer only as bytes arrive. Returns the new fill, or an errno.
tl::expected<std::size_t, int> fill(int fd, WordStore& store, std::size_t filled, std::size_t wanted) {
  while (filled < wanted) {
    if (filled == store.capacity()) {
      store.reserve(std::min(wanted, std::max(kFirstStreamBytes, filled * 2)));
    }
    const std::size_t step = std::min(wanted, store.capacity()) - filled;
    const auto got = read_up_to(fd, store.data() + filled, step);
    if (!got) return got;
    filled += *got;
    if (*got < step) break;  // the input has ended
  }
  return filled;
}

// Bytes of the message whose table `table` holds; nullopt when the table
// is damaged or cut short.
std::optional<std::uint64_t> message_bytes(std::span<const std::uint8_t> table) {
  if (table.size() < kWordBytes) return std::nullopt;
  const auto size = table_bytes(table.data());
  if (!size || table.size() < *size) return std::nullopt;
  const std::uint64_t segments = std::uint64_t{load_le32(table.data())} + 1;
  std::uint64_t body_words = 0;
  for (std::uint64_t i = 0; i < segments; ++i) body_words += load_le32(table.data() + 4 + 4 * i);
  return *size + body_words * kWordBytes;  // at most 2^44: no overflow
}

// Reads the message through `fd`: its table, then the body the table
// claims, or as much of either as the input holds. The table goes to the
// stack first, so that a file's message takes one allocation.
tl::expected<InputBytes, int> read_message(const OpenedInput& input) {
  const int fd = input.fd->get();
  const std::uint64_t available = input.size.value_or(std::numeric_limits<std::uint64_t>::max());
  std::array<std::uint8_t, kMaxTableBytes> table{};
  auto got =
      read_up_to(fd, table.data(), static_cast<std::size_t>(std::min<std::uint64_t>(available, kWordBytes)));
  if (!got) return tl::unexpected(got.error());
  std::size_t filled = *got;
  if (filled == kWordBytes) {
    if (const auto size = table_bytes(table.data())) {
      got = read_up_to(fd, table.data() + filled,
                       static_cast<std::size_t>(std::min(available, *size)) - filled);
      if (!got) return tl::unexpected(got.error());
      filled += *got;
    }
  }
  std::uint64_t wanted = filled;
  if (const auto whole = message_bytes({table.data(), filled})) wanted = std::min(*whole, available);
  if (!std::in_range<std::size_t>(wanted)) return tl::unexpected(ENOMEM);
  WordStore store(input.size ? static_cast<std::size_t>(wanted)
                             : std::min<std::size_t>(filled, kFirstStreamBytes));
  std::memcpy(store.data(), table.data(), filled);
  const auto read = fill(fd, store, filled, static_cast<std::size_t>(wanted));
  if (!read) return tl::unexpected(read.error());
  const std::uint64_t unread = input.size ? *input.size - *read : 0;
  return store.finish(*read, unread);
}

// A mapped file that shrinks while it is read (or whose storage fails)
// makes reads of the pages it lost fault with SIGBUS. The command cannot go
// on then, but the tool need not crash: the handler says which file it was
// and exits with the status of a failed input. The line is prepared when
// the file is mapped, since a handler may only write and exit.
char mapped_file_line[1024];
std::size_t mapped_file_line_size = 0;

extern "C" void on_mapped_file_fault(int) {
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, mapped_file_line, mapped_file_line_size);
  ::_exit(1);
}

void report_faults_on(const std::string& path) {
  const std::string line = printable(path + ": the file shrank or failed while it was read") + "\n";
  mapped_file_line_size = std::min(line.size(), sizeof mapped_file_line);
  std::memcpy(mapped_file_line, line.data(), mapped_file_line_size);
  struct sigaction action {};
  action.sa_handler = on_mapped_file_fault;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, nullptr);
}

// The message at the start of a regular file, mapped read-only rather than
// read: a command that looks at part of a package touches only the pages it
// needs. The extent is the one read_message would read. Nullopt when the
// file cannot be mapped (empty, positioned part way in, or refused), for
// the caller to read it instead.
std::optional<InputBytes> map_message(const std::string& path, const OpenedInput& input) {
  if (!input.size || *input.size == 0 || !std::in_range<std::size_t>(*input.size)) return std::nullopt;
  if (::lseek(input.fd->get(), 0, SEEK_CUR) != 0) return std::nullopt;
  const auto size = static_cast<std::size_t>(*input.size);
  void* const mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, input.fd->get(), 0);
  if (mapped == MAP_FAILED) return std::nullopt;
  std::shared_ptr<const void> owner(mapped,
                                    [size](const void* at) { ::munmap(const_cast<void*>(at), size); });
  report_faults_on(path);
  const std::span<const std::uint8_t> file(static_cast<const std::uint8_t*>(mapped), size);
  std::size_t head = std::min(size, kWordBytes);
  if (head == kWordBytes) {
    if (const auto table = table_bytes(file.data()))
      head = static_cast<std::size_t>(std::min<std::uint64_t>(size, *table));
  }
  std::uint64_t wanted = head;
  if (const auto whole = message_bytes(file.first(head))) wanted = std::min<std::uint64_t>(*whole, size);
  return InputBytes(std::move(owner), file.first(static_cast<std::size_t>(wanted)), size - wanted);
}

tl::expected<InputBytes, int> read_raw(const OpenedInput& input, std::uint64_t limit) {
  const std::uint64_t wanted = std::min({limit, input.size.value_or(limit), std::uint64_t{SIZE_MAX}});
  WordStore store(input.size ? static_cast<std::size_t>(wanted) : 0);
  const auto filled = fill(input.fd->get(), store, 0, static_cast<std::size_t>(wanted));
  if (!filled) return tl::unexpected(filled.error());
  const std::uint64_t unread = input.size ? *input.size - *filled : 0;
  return store.finish(*filled, unread);
}

// Opens the input and runs `read` on it, naming the input in any failure.
template <class Read>
Outcome<InputBytes> read_input(const std::string& path, Read&& read) {
  const std::string name = input_name(path);
  try {
    const auto opened = open_input(path);
    if (!opened) return tl::unexpected(io_failure(name, opened.error()));
    auto bytes = read(*opened);
    if (!bytes) return tl::unexpected(io_failure(name, bytes.error()));
    return std::move(*bytes);
  } catch (const std::bad_alloc&) {
    return tl::unexpected(out_of_memory(name));
  }
}

Failure wrong_kind(const std::string& path, std::string_view expected, std::string_view held) {
  return Failure{input_name(path), PackageError::Invalid{"not " + std::string(expected) + " (it holds " +
                                                         std::string(held) + ")"}};
}

void warn_unread(const std::string& path, const InputBytes& input, std::string_view what) {
  if (input.unread() != 0) {
    warn(input_name(path),
         std::to_string(input.unread()) + " bytes after the " + std::string(what) + " were not read");
  }
}

// How a command names what it reads and what it refuses to read instead.
struct ExpectedKind {
  MessageKind refused;
  std::string_view name;   // "an application package"
  std::string_view other;  // what a refused file holds
  std::string_view noun;   // in warnings
};
constexpr ExpectedKind kPackageKind{MessageKind::Report, "an application package", "a profile report",
                                    "package"};
constexpr ExpectedKind kReportKind{MessageKind::Package, "a profile report", "an application package",
                                   "report"};

// `read` of the input once it is known not to hold the other kind, with
// the file named in any failure and bytes after the message warned about.
template <class Read>
auto read_as(const std::string& path, const InputBytes& input, const ExpectedKind& kind, Read read)
    -> decltype(about(path, read(input.bytes()))) {
  if (message_kind(input.bytes()) == kind.refused)
    return tl::unexpected(wrong_kind(path, kind.name, kind.other));
  auto result = about(input_name(path), read(input.bytes()));
  if (result) warn_unread(path, input, kind.noun);
  return result;
}

}  // namespace

std::string printable(std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string line;
  line.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      line += "\\x";
      line += kHexDigits[byte >> 4];
      line += kHexDigits[byte & 0xf];
    } else {
      line += c;
    }
  }
  return line;
}

std::string failure_line(const Failure& failure) {
  return printable(failure.file + ": " + failure.error.to_string());
}

std::string input_name(const std::string& path) { return path == kStandardStream ? "standard input" : path; }

std::string output_name(const std::string& path) {
  return path == kStandardStream ? "standard output" : path;
}

Failure out_of_memory(std::string file) {
  return Failure{std::move(file), PackageError::Invalid{"out of memory"}};
}

Failure io_failure(std::string file, int error_number) {
  const int code = error_number != 0 ? error_number : EIO;
  if (code == ENOMEM) return out_of_memory(std::move(file));
  return Failure{std::move(file), PackageError::Io{std::error_code(code, std::generic_category())}};
}

void show_warnings(bool shown) { warnings_shown = shown; }

void warn(const std::string& file, std::string_view text) {
  if (warnings_shown) std::cerr << printable(file + ": warning: " + std::string(text)) << '\n';
}

InputBytes::InputBytes(std::unique_ptr<std::uint64_t[]> words, std::size_t size, std::uint64_t unread)
    : bytes_(reinterpret_cast<const std::uint8_t*>(words.get()), size),
      owner_(std::shared_ptr<std::uint64_t[]>(std::move(words))),
      unread_(unread) {}

InputBytes::InputBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes,
                       std::uint64_t unread)
    : bytes_(bytes), owner_(std::move(owner)), unread_(unread) {}

Outcome<InputBytes> read_message_input(const std::string& path) {
  return read_input(path, [](const OpenedInput& input) { return read_message(input); });
}

Outcome<InputBytes> read_raw_input(const std::string& path, std::uint64_t limit) {
  return read_input(path, [limit](const OpenedInput& input) { return read_raw(input, limit); });
}

Outcome<std::vector<std::uint8_t>> load_bytes(const std::string& path) {
  const auto input = read_raw_input(path, UINT64_MAX);
  if (!input) return tl::unexpected(input.error());
  try {
    return std::vector<std::uint8_t>(input->bytes().begin(), input->bytes().end());
  } catch (const std::bad_alloc&) {
    return tl::unexpected(out_of_memory(input_name(path)));
  }
}

MessageKind message_kind(std::span<const std::uint8_t> message) {
  if (message.size() < kWordBytes) return MessageKind::Unknown;
  const auto table = table_bytes(message.data());
  if (!table || message.size() < *table + kWordBytes || load_le32(message.data() + 4) == 0) {
    return MessageKind::Unknown;
  }
  // The root pointer: the first word of the first segment. A struct
  // pointer has 0 in its low two bits, the data section's size in words in
  // bits 32..47 and the pointer count in bits 48..63.
  const std::uint64_t root = load_le64(message.data() + *table);
  if (root == 0 || (root & 3) != 0) return MessageKind::Unknown;
  const auto data_words = static_cast<std::uint32_t>((root >> 32) & 0xffff);
  const auto pointers = static_cast<std::uint32_t>(root >> 48);
  if (data_words != kRootDataWords) return MessageKind::Unknown;
  if (pointers == kPackageRootPointers) return MessageKind::Package;
  if (pointers == kReportRootPointers) return MessageKind::Report;
  return MessageKind::Unknown;
}

Outcome<Application> load_package(const std::string& path) {
  const auto input = read_message_input(path);
  if (!input) return tl::unexpected(input.error());
  return read_as(path, *input, kPackageKind, [](auto bytes) { return Application::read(bytes); });
}

Outcome<ViewedPackage> view_package(const std::string& path) {
  auto input =
      path == kStandardStream ? read_message_input(path) : read_input(path, [&](const OpenedInput& opened) {
        if (auto mapped = map_message(path, opened)) return tl::expected<InputBytes, int>(std::move(*mapped));
        return read_message(opened);
      });
  if (!input) return tl::unexpected(input.error());
  auto view = read_as(path, *input, kPackageKind, [](auto bytes) { return PackageView::open(bytes); });
  if (!view) return tl::unexpected(view.error());
  return ViewedPackage{std::move(*input), std::move(*view)};
}

Outcome<ProfileReport> load_report(const std::string& path) {
  const auto input = read_message_input(path);
  if (!input) return tl::unexpected(input.error());
  return read_as(path, *input, kReportKind, [](auto bytes) { return ProfileReport::read(bytes); });
}

Failure library_failure(std::string file, PackageError error) {
  // The library reports running out of memory as an overloaded message
  // layer, or passes on the message layer's failed allocation (a failed
  // calloc while building a message); the tool says it plainly.
  const auto* capnp = error.get_if<PackageError::Capnp>();
  if (capnp && ((capnp->type == kj::Exception::Type::OVERLOADED && capnp->description == "out of memory") ||
                capnp->description.find(std::strerror(ENOMEM)) != std::string::npos)) {
    return out_of_memory(std::move(file));
  }
  return Failure{std::move(file), std::move(error)};
}

}  // namespace morvex_package::tool
