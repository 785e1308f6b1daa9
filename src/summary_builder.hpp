#pragma once

// Builds a ProfileSummary tile by tile, so that a summary can be made from
// a report in memory (ProfileSummary::of) or from a stored report whose
// tiles are decoded and dropped one at a time (ProfileSummary::read), which
// never holds more than one tile's samples.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <morvex_package/profile_summary.hpp>

#include "time_axis.hpp"

namespace morvex_package::detail {

class SummaryBuilder {
 public:
  explicit SummaryBuilder(std::uint64_t clock_hz);

  // Adds one entry of the report's tile list, in report order. Throws a
  // Failure ("profile cycle total overflow") should a total pass 2^64 - 1.
  void add_tile(std::uint32_t physical_tile, std::span<const CycleSample> samples);
  ProfileSummary finish();

 private:
  struct Entry {
    std::uint64_t cycles = 0;
    std::uint64_t steps = 0;
    std::array<std::uint64_t, STEP_KIND_COUNT> cycles_by_kind{};
    std::array<std::uint64_t, STEP_KIND_COUNT> steps_by_kind{};
  };
  // Names looked up without a copy, stored once.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  using NameTotals = std::unordered_map<std::string, Entry, NameHash, std::equal_to<>>;

  static void add_name(NameTotals& totals, std::string_view name, std::size_t kind, std::uint64_t cycles);
  static std::vector<ProfileSummary::Named> sorted(const NameTotals& totals);

  ProfileSummary summary_;
  TimeAxis axis_;
  NameTotals kernels_;
  NameTotals operations_;
  std::unordered_map<std::uint32_t, std::array<std::uint64_t, STEP_KIND_COUNT>> tiles_;
};

}  // namespace morvex_package::detail
