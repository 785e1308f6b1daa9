#include <morvex_package/input.hpp>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kj/io.h>

#include "application.capnp.h"
#include "checked_math.hpp"
#include "failure.hpp"
#include "input_files.hpp"
#include "mapped_file.hpp"
#include "profile.capnp.h"
#include "wire/message_io.hpp"
#include "wire/schema_layout.hpp"
#include "wire/segment_table.hpp"
#include "word_buffer.hpp"

namespace morvex_package {

// Builds InputBytes, whose parts only this file sets.
struct InputAccess {
  static InputBytes make(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes,
                         std::uint64_t bytes_after, bool mapped) {
    InputBytes input;
    input.owner_ = std::move(owner);
    input.bytes_ = bytes;
    input.bytes_after_ = bytes_after;
    input.mapped_ = mapped;
    return input;
  }
};

namespace detail {
namespace {

// A stream's buffer for raw bytes starts at most this large and doubles as
// bytes arrive, so that a long stream costs only what it sends.
constexpr std::size_t kFirstRawBytes = std::size_t{1} << 20;

[[noreturn]] void fail_io(int error_number) {
  fail(PackageError::Io{std::error_code(error_number != 0 ? error_number : EIO, std::system_category())});
}

// An input opened for reading: a file of its own, or standard input, which
// stays open.
struct OpenInput {
  FileDescriptor owned;
  int fd = -1;
  // Bytes from where the input stands to the end of a regular file.
  std::optional<std::uint64_t> remaining;
  bool at_start = false;  // a regular file read from its first byte
};

OpenInput open_input(const std::filesystem::path& path, DashMeans dash) {
  OpenInput input;
  if (dash == DashMeans::StandardInput && path == STANDARD_INPUT) {
    input.fd = STDIN_FILENO;
  } else {
    do {
      input.owned = FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    } while (input.owned.get() < 0 && errno == EINTR);
    if (input.owned.get() < 0) fail_io(errno);
    input.fd = input.owned.get();
  }
  struct stat status {};
  if (::fstat(input.fd, &status) != 0) fail_io(errno);
  if (S_ISDIR(status.st_mode)) fail(PackageError::Io{std::make_error_code(std::errc::is_a_directory)});
  if (S_ISREG(status.st_mode)) {
    // Standard input may be a file an earlier reader left part way in.
    const off_t at = ::lseek(input.fd, 0, SEEK_CUR);
    if (at >= 0 && at <= status.st_size) {
      input.remaining = static_cast<std::uint64_t>(status.st_size - at);
      input.at_start = at == 0;
    }
  }
  return input;
}

// A file read as a stream, its failures as Io errors.
class FileStream final : public kj::InputStream {
 public:
  explicit FileStream(int fd) : fd_(fd) {}

  size_t tryRead(void* buffer, size_t min_bytes, size_t max_bytes) override {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    size_t got = 0;
    while (got < min_bytes) {
      // Reads of more than 2 GiB may be cut short by the system anyway.
      const size_t ask = std::min<size_t>(max_bytes - got, std::size_t{1} << 30);
      const ssize_t n = ::read(fd_, bytes + got, ask);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail_io(errno);
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  }

 private:
  int fd_;
};

std::uint64_t after(const OpenInput& input, std::uint64_t taken) {
  return input.remaining ? *input.remaining - std::min(taken, *input.remaining) : 0;
}

InputBytes owned_bytes(WordBuffer storage, std::size_t size, std::uint64_t bytes_after) {
  auto owner = std::make_shared<WordBuffer>(std::move(storage));
  const std::span<const std::uint8_t> bytes(owner->bytes(), size);
  return InputAccess::make(std::move(owner), bytes, bytes_after, false);
}

// The message at the start of a mapped regular file: as far as its table
// claims, or to the end of the file. Nothing when the system will not map
// the file, for the caller to read it instead.
std::optional<InputBytes> mapped_message(const OpenInput& input) {
  if (!input.at_start || *input.remaining == 0 || !std::in_range<std::size_t>(*input.remaining)) {
    return std::nullopt;
  }
  auto mapped = MappedFile::map(input.fd, static_cast<std::size_t>(*input.remaining));
  if (!mapped) return std::nullopt;
  auto owner = std::make_shared<MappedFile>(std::move(*mapped));
  const auto file = owner->bytes();
  std::size_t taken = std::min<std::size_t>(file.size(), kWordBytes);
  if (const auto table = taken == kWordBytes ? table_bytes_of(file.data()) : std::nullopt) {
    taken = static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), *table));
    if (const auto whole = claimed_message_bytes(file.first(taken))) {
      taken = static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), *whole));
    }
  }
  return InputAccess::make(std::move(owner), file.first(taken), file.size() - taken, true);
}

InputBytes raw_bytes(const OpenInput& input, std::uint64_t limit) {
  const std::uint64_t wanted = std::min({limit, input.remaining.value_or(limit), std::uint64_t{SIZE_MAX}});
  const auto total = static_cast<std::size_t>(wanted);
  // A regular file's bytes are taken at once; a stream's as they arrive.
  auto storage = WordBuffer::allocated(input.remaining ? total : std::min(total, kFirstRawBytes));
  FileStream stream(input.fd);
  const std::size_t filled = fill(stream, storage, 0, total);
  return owned_bytes(std::move(storage), filled, after(input, filled));
}

}  // namespace

InputBytes take_message_input(const std::filesystem::path& path, FileAccess access, DashMeans dash) {
  const OpenInput input = open_input(path, dash);
  if (access == FileAccess::Map && input.remaining) {
    if (auto mapped = mapped_message(input)) return std::move(*mapped);
  }
  FileStream stream(input.fd);
  MessageBytes read = read_message_bytes(stream, input.remaining.value_or(0), Framing::Lenient);
  return owned_bytes(std::move(read.storage), read.size, after(input, read.size));
}

}  // namespace detail

Result<InputBytes> read_message_input(const std::filesystem::path& path, FileAccess access) {
  return detail::guarded([&]() -> Result<InputBytes> {
    return detail::take_message_input(path, access, detail::DashMeans::StandardInput);
  });
}

Result<InputBytes> read_input(const std::filesystem::path& path, std::uint64_t limit) {
  return detail::guarded([&]() -> Result<InputBytes> {
    return detail::raw_bytes(detail::open_input(path, detail::DashMeans::StandardInput), limit);
  });
}

namespace {

// Where the root pointer lies: the first word of the first segment, which
// must hold it; nullopt for a message too short or damaged to tell.
std::optional<std::size_t> root_at(std::span<const std::uint8_t> message) {
  using detail::kWordBytes;
  if (message.size() < kWordBytes) return std::nullopt;
  const auto table = detail::table_bytes_of(message.data());
  if (!table || message.size() < *table + kWordBytes || detail::load_le32(message.data() + 4) == 0) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(*table);
}

}  // namespace

MessageKind message_kind(std::span<const std::uint8_t> message) noexcept {
  namespace pointer = detail::pointer;
  const auto at = root_at(message);
  if (!at) return MessageKind::Unknown;
  const std::uint64_t root = detail::load_le64(message.data() + *at);
  if (root == 0 || pointer::kind(root) != pointer::Kind::Struct) return MessageKind::Unknown;
  const auto is = [&](const detail::StructLayout& layout) {
    return pointer::data_words(root) == layout.data_words && pointer::pointer_count(root) == layout.pointers;
  };
  try {
    if (is(detail::layout_of<wire::Application>())) return MessageKind::Package;
    if (is(detail::layout_of<wire::Profile>())) return MessageKind::Report;
  } catch (...) {
    // The compiled schemas are part of the library: asking them cannot fail.
  }
  return MessageKind::Unknown;
}

std::string_view message_kind_name(MessageKind kind) noexcept {
  switch (kind) {
    case MessageKind::Package: return "an application package";
    case MessageKind::Report: return "a profile report";
    case MessageKind::Unknown: break;
  }
  return "a package or profile report";
}

namespace {

Result<void> kind_check(MessageKind held, MessageKind expected) {
  return detail::guarded([&]() -> Result<void> {
    if (expected == MessageKind::Unknown || held == MessageKind::Unknown || held == expected) return {};
    return detail::invalid("not ", message_kind_name(expected), " (it holds ", message_kind_name(held), ")");
  });
}

std::string_view preface_for(MessageKind held, MessageKind expected, const PackageError& error) noexcept {
  const auto* capnp = error.get_if<PackageError::Capnp>();
  if (error.get_if<PackageError::Io>() != nullptr ||
      (capnp != nullptr && capnp->type == kj::Exception::Type::OVERLOADED)) {
    return {};
  }
  if (held != MessageKind::Unknown) return {};
  switch (expected) {
    case MessageKind::Package: return "not an application package";
    case MessageKind::Report: return "not a profile report";
    case MessageKind::Unknown: break;
  }
  return "not a package or profile report";
}

}  // namespace

Result<void> check_message_kind(std::span<const std::uint8_t> message, MessageKind expected) {
  return kind_check(message_kind(message), expected);
}

std::string_view read_failure_preface(std::span<const std::uint8_t> message, MessageKind expected,
                                      const PackageError& error) noexcept {
  return preface_for(message_kind(message), expected, error);
}

namespace {

// The format version the message's root gives itself, read as the root of
// `kind` (Package, or else a report); nullopt when the root cannot be read.
std::optional<std::uint32_t> root_version(std::span<const std::uint8_t> message, MessageKind kind) noexcept {
  auto version = detail::guarded([&]() -> Result<std::uint32_t> {
    auto received = detail::ReceivedMessage::from_bytes(message);
    if (kind == MessageKind::Package) return received->root<wire::Application>().getSchemaVersion();
    return received->root<wire::Profile>().getSchemaVersion();
  });
  if (!version) return std::nullopt;
  return *version;
}

}  // namespace

std::optional<std::uint32_t> stored_report_version(std::span<const std::uint8_t> message) noexcept {
  return root_version(message, MessageKind::Report);
}

Result<StoredMessage> StoredMessage::open_file(const std::filesystem::path& path, FileAccess access) {
  auto input = read_message_input(path, access);
  if (!input) return tl::unexpected(std::move(input.error()));
  return from_input(std::move(*input));
}

Result<void> StoredMessage::check_kind(MessageKind expected) const { return kind_check(kind_, expected); }

std::string_view StoredMessage::failure_preface(MessageKind expected,
                                                const PackageError& error) const noexcept {
  return preface_for(kind_, expected, error);
}

StoredMessage StoredMessage::from_bytes(std::span<const std::uint8_t> bytes) noexcept {
  // The caller keeps the bytes alive: the input owns nothing.
  return from_input(InputAccess::make(nullptr, bytes, 0, false));
}

StoredMessage StoredMessage::from_input(InputBytes input) noexcept {
  StoredMessage message;
  const auto bytes = input.bytes();
  message.kind_ = message_kind(bytes);
  if (message.kind_ != MessageKind::Unknown) message.format_version_ = root_version(bytes, message.kind_);
  const auto claimed = detail::claimed_message_bytes(bytes);
  const std::uint64_t extra = claimed && *claimed <= bytes.size() ? bytes.size() - *claimed : 0;
  message.bytes_after_ = detail::saturating_add(extra, input.bytes_after());
  message.input_ = std::move(input);
  return message;
}

}  // namespace morvex_package
