#pragma once

/// \file
/// A decoded cycle profile of one device run, and its stored form.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <span>
#include <vector>

#include <kj/io.h>

#include <morvex_package/error.hpp>
#include <morvex_package/export.hpp>
#include <morvex_package/profile_step.hpp>

namespace morvex_package {

class StoredMessage;  // input.hpp

/// The format version ProfileReport::write() stores.
inline constexpr std::uint32_t PROFILE_SCHEMA_VERSION = 5;
/// The oldest format version ProfileReport::read() accepts.
inline constexpr std::uint32_t OLDEST_PROFILE_SCHEMA_VERSION = 1;

/// One measured step. No invariant ties the cycles: a counter that wrapped
/// leaves `end_cycle` below `start_cycle`.
struct MORVEX_PACKAGE_API CycleSample {
  ProfileStep step;               ///< The step measured, a full copy of the planned step.
  std::uint32_t start_cycle = 0;  ///< Cycle counter value at which the step began.
  std::uint32_t end_cycle = 0;    ///< Cycle counter value at which the step ended.

  /// The step's length in cycles: `end_cycle - start_cycle` modulo 2^32, so
  /// a step during which the 32-bit counter wrapped (once) counts its true
  /// length. Every figure the library makes of a report (ProfileSummary,
  /// ProfileTimeline) takes a step's length from here.
  [[nodiscard]] constexpr std::uint32_t cycles() const noexcept {
    return static_cast<std::uint32_t>(end_cycle - start_cycle);
  }

  /// Every field equal.
  bool operator==(const CycleSample&) const = default;
};

/// The measured steps of one profiled tile.
struct MORVEX_PACKAGE_API TileProfile {
  std::uint32_t physical_tile = 0;   ///< The profiled tile.
  std::vector<CycleSample> samples;  ///< One per planned step, in step order.
  /// Every field equal, samples in order.
  bool operator==(const TileProfile&) const = default;
};

/// The cycle profile of one device run, as Application::profile_report
/// decodes it from the run's output; it can be stored and loaded on its own.
/// Any value is a valid report: tiles may repeat, lists may be empty.
struct MORVEX_PACKAGE_API ProfileReport {
  std::uint64_t clock_hz = 0;      ///< Clock rate of the device in hertz, as given to decoding.
  std::vector<TileProfile> tiles;  ///< One per profiled tile, in plan order when decoded.

  /// Stores the report as one message in the unpacked stream framing
  /// (always format version 5). Fails with PackageError::Capnp when a list
  /// is longer than a message list can hold (2^29 - 1 elements), memory runs
  /// out or the stream refuses a write (bytes written before stay written).
  [[nodiscard]] Result<void> write(kj::OutputStream& output) const;
  /// As write(kj::OutputStream&), appending the message to `output`; on
  /// failure `output` is left as it was.
  [[nodiscard]] Result<void> write(std::vector<std::uint8_t>& output) const;

  /// Reads one message (format versions 1 to 5); bytes after it are not
  /// looked at, and a stream is left just after the message. Fails with
  /// PackageError::Capnp for input that is not a well-formed message of this
  /// schema (empty, cut short, a pointer of the wrong kind, or beyond the
  /// read's bounds), PackageError::Invalid "unsupported profile schema
  /// version N" for another version, PackageError::Utf8 for a step text that
  /// is not UTF-8 and PackageError::SchemaEnum for an unknown step or
  /// activity kind.
  [[nodiscard]] static Result<ProfileReport> read(kj::InputStream& input);
  /// As read(kj::InputStream&), from the start of `input`.
  [[nodiscard]] static Result<ProfileReport> read(std::span<const std::uint8_t> input);
  /// As read(std::span<const std::uint8_t>), of a message taken in once
  /// (input.hpp).
  [[nodiscard]] static Result<ProfileReport> read(const StoredMessage& message);
  /// Reads the report stored at the start of a file, as Application::read_file
  /// reads a package: a file that cannot be opened or read is
  /// PackageError::Io, otherwise the result is that of read() on the bytes.
  [[nodiscard]] static Result<ProfileReport> read_file(const std::filesystem::path& path);
  /// Stores the report as the file at `path`, as Application::write_file
  /// stores a package.
  [[nodiscard]] Result<void> write_file(const std::filesystem::path& path) const;

  /// Every field equal, tiles in order.
  bool operator==(const ProfileReport&) const = default;
};

/// \name Diagnostic form
/// @{

/// Prints a record as its type name and its fields in declared order
/// (`ProfileReport { clock_hz: 7, tiles: [] }`). For diagnostics only.
MORVEX_PACKAGE_API std::ostream& operator<<(std::ostream& os, const CycleSample& sample);
MORVEX_PACKAGE_API std::ostream& operator<<(std::ostream& os, const TileProfile& profile);
MORVEX_PACKAGE_API std::ostream& operator<<(std::ostream& os, const ProfileReport& report);
/// @}

}  // namespace morvex_package
