#pragma once

// A decoded cycle profile of one device run, and its stored form.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <span>
#include <vector>

#include <kj/io.h>

#include <morvex_package/error.hpp>
#include <morvex_package/profile_step.hpp>

namespace morvex_package {

/// The format version ProfileReport::write stores, and the oldest one
/// ProfileReport::read accepts.
inline constexpr std::uint32_t PROFILE_SCHEMA_VERSION = 5;
inline constexpr std::uint32_t OLDEST_PROFILE_SCHEMA_VERSION = 1;

// One measured step. No invariant ties the cycles: a counter that wrapped
// leaves `end_cycle` below `start_cycle`.
struct CycleSample {
  ProfileStep step;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  bool operator==(const CycleSample&) const = default;
};

struct TileProfile {
  std::uint32_t physical_tile = 0;
  std::vector<CycleSample> samples;  // one per planned step, in step order
  bool operator==(const TileProfile&) const = default;
};

struct ProfileReport {
  std::uint64_t clock_hz = 0;
  std::vector<TileProfile> tiles;

  // Stores the report as one message (always format version 5).
  [[nodiscard]] Result<void> write(kj::OutputStream& output) const;
  [[nodiscard]] Result<void> write(std::vector<std::uint8_t>& output) const;  // appends to output

  // Reads one message (format versions 1 to 5); bytes after it are not
  // looked at, and a stream is left just after the message.
  [[nodiscard]] static Result<ProfileReport> read(kj::InputStream& input);
  [[nodiscard]] static Result<ProfileReport> read(std::span<const std::uint8_t> input);
  // Reads the report stored at the start of a file, as Application::read_file
  // reads a package.
  [[nodiscard]] static Result<ProfileReport> read_file(const std::filesystem::path& path);

  bool operator==(const ProfileReport&) const = default;
};

std::ostream& operator<<(std::ostream& os, const CycleSample& sample);
std::ostream& operator<<(std::ostream& os, const TileProfile& profile);
std::ostream& operator<<(std::ostream& os, const ProfileReport& report);

}  // namespace morvex_package
