// The timeline model: tile lists and the tiles of a report they select.

#include "timeline.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "text_format.hpp"

namespace morvex_package::tool {

std::string kind_name(ProfileStepKind kind) { return printed(kind); }

std::pair<std::optional<TileSelection>, std::string> TileSelection::parse(std::string_view text) {
  // Accepts an item only if its digits fill it entirely: 12x stops early, and an empty item or a
  // value above 4294967295 fails.
  const auto number = [](std::string_view digits) -> std::optional<std::uint32_t> {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  };
  TileSelection selection;
  selection.text_ = std::string(text);
  std::size_t at = 0;
  // With <=, the empty item after a trailing comma is still read and refused: for "3," the second
  // pass starts at 2, the text's size. Without a trailing comma, at ends one past the size.
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string_view item = text.substr(at, comma - at);
    const std::size_t dash = item.find('-');
    const auto first = number(item.substr(0, dash));
    // A single number becomes a range of one, so 0,4-7 is stored as (0, 0) and (4, 7).
    const auto last = dash == std::string_view::npos ? first : number(item.substr(dash + 1));
    if (!first || !last) {
      return {std::nullopt, joined("\"", item, "\" is not a tile number or range such as 4-7")};
    }
    if (*last < *first) return {std::nullopt, joined("the range ", item, " runs backwards")};
    selection.ranges_.emplace_back(*first, *last);
    at = comma + 1;
  }
  return {std::move(selection), {}};
}

bool TileSelection::contains(std::uint32_t physical_tile) const {
  // No ranges means no list was given; parse either adds at least one range or fails.
  if (ranges_.empty()) return true;
  return std::any_of(ranges_.begin(), ranges_.end(), [&](const auto& range) {
    return range.first <= physical_tile && physical_tile <= range.second;
  });
}

Result<std::vector<std::size_t>> selected_tiles(const ProfileReport& report, const TileSelection& tiles) {
  // Holds positions in report.tiles, not physical tile numbers.
  std::vector<std::size_t> indexes;
  for (std::size_t t = 0; t < report.tiles.size(); ++t) {
    if (tiles.contains(report.tiles[t].physical_tile)) indexes.push_back(t);
  }
  // A report without tiles gives an empty result, not an error, whatever the list names.
  if (indexes.empty() && !tiles.everything() && !report.tiles.empty()) {
    return tl::unexpected(PackageError::Invalid{joined("the report has no tile in ", tiles.text())});
  }
  return indexes;
}

}  // namespace morvex_package::tool
