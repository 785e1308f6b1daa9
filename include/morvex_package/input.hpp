#pragma once

/// @file
/// Taking in stored messages from files and standard input: one message
/// read (or mapped) with its size known up front where the file has one,
/// and told apart as a package or a profile report.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <morvex_package/error.hpp>
#include <morvex_package/export.hpp>

namespace morvex_package {

/// The path that names standard input for read_message_input() and
/// read_input().
inline constexpr std::string_view STANDARD_INPUT = "-";

/// What a stored message holds, told from its root struct's layout as the
/// compiled schemas give it.
enum class MessageKind : std::uint8_t {
  Unknown,  ///< neither layout: a damaged or foreign message, for a read to judge
  Package,  ///< the root of an application package
  Report,   ///< the root of a profile report
};

/// How a regular file is taken in.
enum class FileAccess : std::uint8_t {
  /// Read into memory of the input's own: whatever another process then
  /// does to the file, the bytes stay as they were read.
  Read,
  /// Mapped read-only, so that only the pages a caller looks at are read
  /// from storage. The mapping is the input's bytes: should another
  /// process shrink the file while they are used, touching a page past its
  /// new end raises SIGBUS in the caller (the library installs no handler
  /// for it), and a file rewritten in place shows its new bytes. Anything
  /// but a regular file is read as with Read.
  Map,
};

/// The bytes taken in from one input, kept alive for as long as any copy
/// of this object lives. Copies share the bytes.
class MORVEX_PACKAGE_API InputBytes {
 public:
  /// No bytes.
  InputBytes() = default;

  /// The bytes taken in. For read_message_input() they are 8-byte aligned,
  /// as a read in place needs.
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

  /// How many bytes of a regular file follow those taken in; 0 for any
  /// other input, whose length is not known.
  [[nodiscard]] std::uint64_t bytes_after() const noexcept { return bytes_after_; }

  /// Whether the bytes are a mapping of the file (see FileAccess::Map).
  [[nodiscard]] bool mapped() const noexcept { return mapped_; }

 private:
  friend struct InputAccess;
  std::shared_ptr<const void> owner_;
  std::span<const std::uint8_t> bytes_;
  std::uint64_t bytes_after_ = 0;
  bool mapped_ = false;
};

/// One stored message taken in once, from a file (read or mapped),
/// standard input or bytes in memory, with what its segment table and root
/// say of it, worked out once as it is taken in: its kind, the format
/// version it gives itself and how many bytes follow it. The readers take
/// it (Application::read, PackageView::open, ProfileReport::read,
/// ProfileSummary::read) without taking the input in again, so that a
/// program that reads files of either kind takes each file in once and
/// asks every question of that one take. Copies share the bytes.
class MORVEX_PACKAGE_API StoredMessage {
 public:
  /// No bytes: an empty message, of no kind.
  StoredMessage() = default;
  /// Takes in the message at the start of `path` (STANDARD_INPUT: standard
  /// input) as read_message_input() does, and fails as it does.
  [[nodiscard]] static Result<StoredMessage> open_file(const std::filesystem::path& path,
                                                       FileAccess access = FileAccess::Read);
  /// The message at the start of an input taken in; it keeps the input's
  /// bytes alive.
  [[nodiscard]] static StoredMessage from_input(InputBytes input) noexcept;
  /// The message at the start of `bytes`, which are not copied: they must
  /// stay unchanged for as long as the message, and anything read in place
  /// from it, is used.
  [[nodiscard]] static StoredMessage from_bytes(std::span<const std::uint8_t> bytes) noexcept;

  /// Every byte taken in, the message first.
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return input_.bytes(); }
  /// The input the bytes came from.
  [[nodiscard]] const InputBytes& input() const noexcept { return input_; }
  /// What the message holds, as message_kind() tells it.
  [[nodiscard]] MessageKind kind() const noexcept { return kind_; }
  /// The format version the message's root gives itself, for a message of
  /// a known kind whose root can be read; nullopt otherwise. A read checks
  /// it: this is what the bytes say, not a verdict.
  [[nodiscard]] std::optional<std::uint32_t> format_version() const noexcept { return format_version_; }
  /// How many bytes follow the message: those taken in past the end its
  /// segment table gives, and those of a regular file after everything
  /// taken in (InputBytes::bytes_after()). A table that cannot be read
  /// claims no end: only the file's bytes after those taken in count then.
  [[nodiscard]] std::uint64_t bytes_after() const noexcept { return bytes_after_; }
  /// As check_message_kind() of its bytes.
  [[nodiscard]] Result<void> check_kind(MessageKind expected) const;
  /// As read_failure_preface() of its bytes.
  [[nodiscard]] std::string_view failure_preface(MessageKind expected,
                                                 const PackageError& error) const noexcept;

 private:
  InputBytes input_;
  MessageKind kind_ = MessageKind::Unknown;
  std::optional<std::uint32_t> format_version_;
  std::uint64_t bytes_after_ = 0;
};

/// Takes in the message at the start of `path` (STANDARD_INPUT: standard
/// input, from where it stands): its segment table, then as many bytes as
/// the table claims. A regular file is read with its size known up front
/// (one allocation), or mapped with FileAccess::Map; a pipe is read up to
/// the message's end without waiting for the writer to close it, with
/// memory that follows the bytes received rather than what the table
/// claims. Nothing after the message is read.
///
/// A damaged table or a message cut short is not an error here: the bytes
/// there are come back, and a read of them says what is wrong. Fails with
/// Io when the path cannot be opened or read or names a directory, and
/// with Capnp (overloaded, "out of memory") when memory runs out.
MORVEX_PACKAGE_API [[nodiscard]] Result<InputBytes> read_message_input(const std::filesystem::path& path,
                                                                       FileAccess access = FileAccess::Read);

/// Takes in the first `limit` bytes of `path` (STANDARD_INPUT: standard
/// input), or all of it when it is shorter; a stream is read up to the
/// limit, not to its end. Fails as read_message_input() does.
MORVEX_PACKAGE_API [[nodiscard]] Result<InputBytes> read_input(const std::filesystem::path& path,
                                                               std::uint64_t limit = UINT64_MAX);

/// What the message at the start of `message` holds, from its segment
/// table and root pointer alone; Unknown for anything that is not plainly
/// one or the other (too short, a damaged table, a root elsewhere than at
/// the start of the first segment).
MORVEX_PACKAGE_API [[nodiscard]] MessageKind message_kind(std::span<const std::uint8_t> message) noexcept;

/// How messages name what a message of `kind` holds: "an application
/// package", "a profile report", and for Unknown "a package or profile
/// report".
MORVEX_PACKAGE_API [[nodiscard]] std::string_view message_kind_name(MessageKind kind) noexcept;

/// The check a reader makes before it decodes `message` as `expected`
/// (Unknown: either kind). Application::read() and ProfileReport::read()
/// cannot tell the two apart by themselves, since both roots start with a
/// schema version; so a program that reads files of either kind asks this
/// first. Fails with PackageError::Invalid "not a profile report (it holds
/// an application package)", or "not an application package (it holds a
/// profile report)", when message_kind() finds the other kind; succeeds for
/// the expected kind and for a message it cannot tell (Unknown), which is
/// the read's to judge. Fails with PackageError::Capnp when memory runs out.
MORVEX_PACKAGE_API [[nodiscard]] Result<void> check_message_kind(std::span<const std::uint8_t> message,
                                                                 MessageKind expected);

/// The words a reader puts before `error`, the failure of a read of
/// `message` as `expected` (Unknown: either kind), so that a file of some
/// other sort is called what it is rather than only by the decoder's words:
/// "not an application package", "not a profile report" or "not a package
/// or profile report" when message_kind() cannot tell the message
/// (Unknown). Empty when it finds a message of either kind, whose failure
/// speaks for itself, and for a failure that says nothing of the bytes:
/// PackageError::Io, or running out of memory (PackageError::Capnp of type
/// OVERLOADED). A reader shows it as "WORDS: " followed by the failure's
/// text; the error itself stays as it is.
MORVEX_PACKAGE_API [[nodiscard]] std::string_view read_failure_preface(std::span<const std::uint8_t> message,
                                                                       MessageKind expected,
                                                                       const PackageError& error) noexcept;

/// The format version that the message at the start of `message` gives
/// itself if it is read as a profile report (see PROFILE_SCHEMA_VERSION);
/// nullopt when its root cannot be read. Meant for bytes that
/// ProfileReport::read() accepts: it checks nothing else.
MORVEX_PACKAGE_API [[nodiscard]] std::optional<std::uint32_t> stored_report_version(
    std::span<const std::uint8_t> message) noexcept;

}  // namespace morvex_package
