#pragma once

// The tables of the profile views as CSV: each view's tables by name, one
// documented column set per table (docs/tables.md), written through the
// tool's one CSV writer. The text and JSON forms show the same figures.

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <morvex_package/profile_compare.hpp>

namespace morvex_package::tool {

// "compute": a step kind as a part of column names ("compute_cycles").
std::string kind_column(ProfileStepKind kind);

// The tables of `profile-diff --csv TABLE`.
enum class DiffTable { Device, Kernels, Operations, Tiles };
std::vector<std::string> diff_table_names();
DiffTable diff_table(std::string_view name);  // one of diff_table_names()

// What a comparison's tables list: the files' names, and how many of the
// kernels and operations (`names`) and tiles, the largest change first
// (none: every one).
struct DiffRows {
  std::string a;
  std::string b;
  std::optional<std::size_t> names;
  std::optional<std::size_t> tiles;
};

void write_diff_csv(const ProfileComparison& diff, DiffTable table, const DiffRows& rows, std::ostream& out);

}  // namespace morvex_package::tool
