// `memory PACKAGE [NEW]`: where each tile's memory goes. Device-wide first
// (totals, the occupancy bands, the fullest tiles), then the owners across
// all tiles; `--tile N` gives one tile's address map in address order, gaps
// included, like a linker map. With two packages, what changed from the
// first build to the second. `--fail-above` ends with status 1 when a tile
// uses more than a share of its window, naming every such tile.
//
// Every figure comes from the library's map (memory_map.hpp); this file
// prints it as text, JSON, CSV or an SVG heat map.

#include "memory_command.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "csv_writer.hpp"
#include "file_io.hpp"
#include "memory_svg.hpp"
#include "numbers.hpp"
#include "output_file.hpp"
#include "text_format.hpp"

namespace morvex_package::tool {
namespace {

using Json = nlohmann::ordered_json;
using Align = TextTable::Align;

// The parsed command line of `memory`. The Option members tell whether an option was given at all,
// which its value cannot: `--tile 0` and no `--tile` both leave `tile` at 0.
struct MemoryOptions {
  std::vector<std::string> packages;  // one, or the old and the new build
  std::uint32_t tile = 0;
  // Cuts the lists of the device view and of both comparison forms. The view of one tile and the
  // CSV forms ignore it, and the JSON map applies it to `fullest_tiles` alone.
  std::size_t top = 10;
  std::string owner_pattern;
  bool json = false;
  bool csv = false;
  // Kept as typed so that the failure line can quote it; check_budget turns it into a number of
  // bytes.
  std::string fail_above;
  std::string svg;
  std::string run;
  Option tile_option;
  Option owner_option;
  Option fail_option;
  Option svg_option;
  Option run_option;
  // A tile above --fail-above fails the command once its map is printed
  // whole: the file of -o is still written.
  bool over_budget = false;

  bool one_tile() const { return tile_option.given(); }
  bool filtered() const { return owner_option.given(); }
  bool budget() const { return fail_option.given(); }
  bool picture() const { return svg_option.given(); }
  // The parser admits one or two packages, so front() is the only or the old build and back() the
  // only or the new one.
  bool compared() const { return packages.size() == 2; }
  std::optional<std::string> run_name() const {
    return run_option.given() ? std::optional(run) : std::nullopt;
  }
};

// Which owners --owner keeps: those whose label (kind and name) matches the
// shell pattern; the others are summed as one row.
class OwnerFilter {
 public:
  // Every owner starts out kept, so without --owner the filter lets all through and stays
  // inactive. The pattern is matched once per owner here; later questions are a lookup by owner
  // index, however many tiles name that owner.
  OwnerFilter(const MemoryMap& map, const MemoryOptions& options) : keep_(map.owners.size(), true) {
    if (!options.filtered()) return;
    // fnmatch returns 0 on a match, and the pattern has to cover the whole label. As the label
    // begins with the kind, a pattern for a name alone needs a leading `*`. With no flags set, `*`
    // matches a slash as well.
    for (std::size_t i = 0; i < map.owners.size(); ++i)
      keep_[i] = ::fnmatch(options.owner_pattern.c_str(), map.owners[i].label().c_str(), 0) == 0;
    active_ = true;
  }
  bool active() const { return active_; }
  // `owner` must be an index into the owners of the map the filter was made from. The
  // NO_MEMORY_OWNER of a free span is not one and must not be passed.
  bool keeps(std::uint32_t owner) const { return keep_[owner]; }

 private:
  std::vector<bool> keep_;
  bool active_ = false;
};

// What the owners a filter leaves out add up to.
struct OtherOwners {
  std::size_t count = 0;
  std::uint64_t bytes = 0;
  std::uint64_t stored = 0;
  std::uint64_t zero_filled = 0;

  // Takes a whole owner of the map or one tile's entry for an owner, as both have these three byte
  // counts. Summed over a tile's entries, `count` is therefore the owners left out on that tile,
  // not on the device.
  template <class Entry>
  void add(const Entry& entry) {
    ++count;
    bytes += entry.bytes;
    stored += entry.stored_bytes;
    zero_filled += entry.zero_filled_bytes;
  }
  std::string label() const { return joined("(", counted(count, "other owner"), ")"); }
};

// What neither stored data nor zero fill is: bytes no segment covers.
std::uint64_t unloaded(std::uint64_t bytes, std::uint64_t stored, std::uint64_t zero_filled) {
  // The stored and zero-filled bytes must be separate parts of `bytes`, or the unsigned
  // subtraction wraps round to a huge number. With 1000 bytes used, 700 stored and 200
  // zero-filled, 100 are left.
  return bytes - stored - zero_filled;
}

// Each band is ten per cent wide and `band` counts from 0, so band 3 reads "30-40 %".
std::string band_text(std::size_t band) {
  return joined(std::to_string(band * 10), "-", std::to_string(band * 10 + 10), " %");
}

// --- One package as text ---------------------------------------------------

const TileMemory* widest_gap(const MemoryMap& map) {
  const TileMemory* widest = nullptr;
  for (const auto& tile : map.tiles) {
    // The strict comparison keeps the first tile among equals. The result is null only for a map
    // without tiles; when every tile is full it is a tile whose gap is 0 bytes, so a caller has to
    // test for both.
    if (!widest || tile.largest_gap_bytes > widest->largest_gap_bytes) widest = &tile;
  }
  return widest;
}

std::string gap_text(const TileMemory& tile) {
  if (tile.largest_gap_bytes == 0) return "none";
  return joined(std::to_string(tile.largest_gap_bytes), " at ", hex(tile.largest_gap_address));
}

std::string largest_owner_text(const MemoryMap& map, const TileMemory& tile) {
  // A tile nobody owns bytes on has no label to look up, so this test has to come before the index
  // into the owners.
  if (tile.largest_owner == NO_MEMORY_OWNER) return "(none)";
  return joined(printable(map.owners[tile.largest_owner].label()), " (",
                std::to_string(tile.largest_owner_bytes), ")");
}

void print_overview(const MemoryMap& map, const std::string& package, std::ostream& out) {
  out << "package      " << printable(input_name(package)) << '\n';
  // The end of the window is exclusive, and it is added up in 64 bits so that a window reaching
  // the top of the 32-bit range would not wrap to a small address.
  out << "tiles        " << map.tiles.size() << ", a window of " << TILE_MEMORY_SIZE << " bytes each ("
      << hex(TILE_MEMORY_BASE) << ".." << hex(std::uint64_t{TILE_MEMORY_BASE} + TILE_MEMORY_SIZE) << ")\n";
  // The last figure is what remains of the used bytes, so the three parts add up to the total.
  out << "used         " << map.used_bytes << " of " << map.window_bytes() << " bytes ("
      << share_text(map.used_bytes, map.window_bytes()) << "): " << map.stored_bytes << " stored, "
      << map.zero_filled_bytes << " zero-filled, "
      << unloaded(map.used_bytes, map.stored_bytes, map.zero_filled_bytes) << " in no segment\n";
  out << "free         " << map.free_bytes << " bytes";
  if (const TileMemory* widest = widest_gap(map); widest && widest->largest_gap_bytes != 0) {
    out << "; the largest gap " << widest->largest_gap_bytes << " bytes, on tile " << widest->physical_tile
        << " at " << hex(widest->largest_gap_address);
  }
  out << '\n';
  std::size_t overlaps = 0;
  std::size_t tiles_with = 0;
  for (const auto& tile : map.tiles) {
    overlaps += tile.overlaps.size();
    // Adds 1 for a tile with at least one overlap: tiles with 3, 0 and 2 overlaps make 5 overlaps
    // on 2 tiles.
    tiles_with += !tile.overlaps.empty();
  }
  out << "overlaps     ";
  if (overlaps == 0) {
    out << "none\n";
  } else {
    out << map.overlap_bytes << " bytes in " << counted(overlaps, "overlap") << " on "
        << counted(tiles_with, "tile") << " (--tile N lists a tile's)\n";
  }
}

void print_bands(const MemoryMap& map, std::ostream& out) {
  out << "\noccupancy of the window\n";
  const std::uint64_t most = *std::max_element(map.occupancy_bands.begin(), map.occupancy_bands.end());
  TextTable table({{"used"}, {"tiles", Align::Right}, {""}});
  for (std::size_t k = 0; k < MEMORY_BANDS; ++k) {
    const std::uint64_t tiles = map.occupancy_bands[k];
    // Bars are scaled so that the band with the most tiles gets 40 marks, and a band with any
    // tiles gets at least one. If the largest band has 1000 tiles, 500 tiles draw 20 marks, and 3
    // tiles, which round down to 0, draw 1. Testing `most` first avoids a division by zero when no
    // band holds a tile.
    const std::size_t bar = most == 0 || tiles == 0 ? 0 : std::max<std::size_t>(1, tiles * 40 / most);
    table.add_row({band_text(k), std::to_string(tiles), std::string(bar, '#')});
  }
  table.print(out, "  ");
}

void print_fullest(const MemoryMap& map, std::size_t top, std::ostream& out) {
  const auto fullest = map.fullest_tiles(top);
  out << "\nfullest tiles (" << fullest.size() << " of " << map.tiles.size() << ")\n";
  TextTable table({{"tile", Align::Right},
                   {"used", Align::Right},
                   {"share", Align::Right},
                   {"free", Align::Right},
                   {"largest gap"},
                   {"largest owner"}});
  // These are positions in map.tiles, not tile numbers; the number to print is the tile's own
  // physical_tile.
  for (const auto index : fullest) {
    const TileMemory& tile = map.tiles[index];
    table.add_row({std::to_string(tile.physical_tile), std::to_string(tile.used_bytes),
                   share_text(tile.used_bytes, TILE_MEMORY_SIZE), std::to_string(tile.free_bytes),
                   gap_text(tile), largest_owner_text(map, tile)});
  }
  table.print(out, "  ");
}

// Rows must have as many cells as there are columns: six with `with_tiles`, five without. The
// table of a single tile goes without the last column, where a count of tiles would say nothing.
TextTable owner_table(bool with_tiles) {
  std::vector<TextTable::Column> columns{{"owner"},
                                         {"bytes", Align::Right},
                                         {"of used", Align::Right},
                                         {"stored", Align::Right},
                                         {"zero-filled", Align::Right}};
  if (with_tiles) columns.push_back({"tiles", Align::Right});
  return TextTable(std::move(columns));
}

// Nothing is sorted here. The heading's order, and the cut by --top dropping the smallest owners,
// both rest on the map listing its owners with the most bytes first.
void print_owners(const MemoryMap& map, const MemoryOptions& options, std::ostream& out) {
  const OwnerFilter filter(map, options);
  std::vector<std::uint32_t> kept;
  OtherOwners others;
  for (std::uint32_t i = 0; i < map.owners.size(); ++i) {
    if (filter.keeps(i)) {
      kept.push_back(i);
    } else {
      others.add(map.owners[i]);
    }
  }
  // Owners that match but fall past --top get no row and are not in the summed row either, which
  // holds only what the pattern left out. With 15 matching owners and a top of 10, the other five
  // show only as "10 of 15", and the rows need not add up to the used bytes.
  const std::size_t shown = std::min(kept.size(), options.top);
  out << "\nowners, the most bytes first (" << shown << " of " << kept.size();
  if (filter.active()) out << " matching " << printable(options.owner_pattern);
  out << ")\n";
  auto table = owner_table(true);
  for (std::size_t i = 0; i < shown; ++i) {
    const MemoryOwner& owner = map.owners[kept[i]];
    table.add_row({printable(owner.label()), std::to_string(owner.bytes),
                   share_text(owner.bytes, map.used_bytes), std::to_string(owner.stored_bytes),
                   std::to_string(owner.zero_filled_bytes), std::to_string(owner.tiles)});
  }
  if (others.count != 0) {
    // The cell for tiles stays empty because owners can share a tile: adding up their tile counts
    // would count such a tile more than once.
    table.add_row({others.label(), std::to_string(others.bytes), share_text(others.bytes, map.used_bytes),
                   std::to_string(others.stored), std::to_string(others.zero_filled), ""});
  }
  table.print(out, "  ");
}

// A debug region may belong to no tile; its marker value is printed as a word so that it does not
// pass for a tile number.
std::string tile_number_text(std::uint32_t physical_tile) {
  return physical_tile == UNTIED_DEBUG_TILE ? "none" : std::to_string(physical_tile);
}

void print_regions_apart(const MemoryMap& map, std::size_t top, std::ostream& out) {
  // With no such regions the section is left out altogether, heading included.
  if (map.regions_apart.empty()) return;
  const std::size_t shown = std::min(map.regions_apart.size(), top);
  out << "\ndebug regions that own no tile's bytes, or not all (" << shown << " of "
      << map.regions_apart.size() << ")\n";
  TextTable table({{"region"}, {"tile", Align::Right}, {"addresses"}, {"bytes apart", Align::Right}});
  for (std::size_t i = 0; i < shown; ++i) {
    const RegionApart& region = map.regions_apart[i];
    // The end is exclusive and added up in 64 bits, so a region that reaches the top of the 32-bit
    // range does not appear to end near zero.
    table.add_row({printable(region.name), tile_number_text(region.physical_tile),
                   joined(hex(region.address), "..", hex(std::uint64_t{region.address} + region.size)),
                   std::to_string(region.bytes_apart)});
  }
  table.print(out, "  ");
}

void print_device(const MemoryMap& map, const MemoryOptions& options, std::ostream& out) {
  print_overview(map, options.packages.front(), out);
  print_bands(map, out);
  print_fullest(map, options.top, out);
  print_owners(map, options, out);
  print_regions_apart(map, options.top, out);
}

// Ignores --top: all owners the filter keeps are listed, and all spans and overlaps of the tile.
// The map must have been made with tile owners and with the spans of this tile, which show_memory
// asks for when --tile is given.
void print_tile(const MemoryMap& map, const TileMemory& tile, const MemoryOptions& options,
                std::ostream& out) {
  out << tile_summary(map, tile) << '\n';
  out << "free " << tile.free_bytes << " bytes, the largest gap " << gap_text(tile) << '\n';
  const OwnerFilter filter(map, options);
  out << "\nowners, the most bytes first";
  if (filter.active()) out << " (matching " << printable(options.owner_pattern) << ")";
  out << '\n';
  auto owners = owner_table(false);
  OtherOwners others;
  std::vector<TileOwnerBytes> by_bytes(tile.owners.begin(), tile.owners.end());
  // Works on a copy because the map is const. The stable sort leaves owners with equal bytes in
  // the map's order, which std::sort would not promise.
  std::stable_sort(by_bytes.begin(), by_bytes.end(),
                   [](const TileOwnerBytes& a, const TileOwnerBytes& b) { return a.bytes > b.bytes; });
  for (const auto& entry : by_bytes) {
    if (!filter.keeps(entry.owner)) {
      others.add(entry);
      continue;
    }
    // The share is of this tile's used bytes, not of its window or of the device: 300 bytes on a
    // tile that uses 1200 are a quarter.
    owners.add_row({printable(map.owners[entry.owner].label()), std::to_string(entry.bytes),
                    share_text(entry.bytes, tile.used_bytes), std::to_string(entry.stored_bytes),
                    std::to_string(entry.zero_filled_bytes)});
  }
  if (others.count != 0) {
    owners.add_row({others.label(), std::to_string(others.bytes), share_text(others.bytes, tile.used_bytes),
                    std::to_string(others.stored), std::to_string(others.zero_filled)});
  }
  owners.print(out, "  ");

  // --owner narrows only the table above. The address map and the overlaps go on naming every
  // owner, since a run left out would look like a hole in the addresses.
  out << "\naddress map\n";
  TextTable spans(
      {{"start", Align::Right}, {"end", Align::Right}, {"bytes", Align::Right}, {"owner"}, {"loaded"}});
  // Spans are half-open, so a span from 0x100 to 0x180 is 128 bytes long. A free span has a marker
  // in place of an owner index, which must be tested before the lookup.
  for (const auto& span : tile.spans) {
    spans.add_row({hex(span.start), hex(span.end), std::to_string(span.end - span.start),
                   span.owner == NO_MEMORY_OWNER ? "(free)" : printable(map.owners[span.owner].label()),
                   std::string(memory_fill_name(span.fill))});
  }
  spans.print(out, "  ");
  if (tile.overlaps.empty()) return;
  out << "\noverlaps (the bytes count for the first owner only)\n";
  TextTable overlaps({{"start", Align::Right},
                      {"end", Align::Right},
                      {"bytes", Align::Right},
                      {"claims"},
                      {"owner"},
                      {"also claimed by"},
                      {"at most", Align::Right}});
  // Both sides of an overlap are taken to be real owners, so their labels are looked up without
  // the test that spans need. The bytes are counted for `owner`; `other` is the one that claimed
  // them as well.
  for (const auto& overlap : tile.overlaps) {
    overlaps.add_row({hex(overlap.start), hex(overlap.end), std::to_string(overlap.end - overlap.start),
                      std::string(memory_overlap_kind_name(overlap.kind)),
                      printable(map.owners[overlap.owner].label()),
                      printable(map.owners[overlap.other].label()), std::to_string(overlap.claims)});
  }
  overlaps.print(out, "  ");
}

// --- One package as JSON ---------------------------------------------------

Json owner_bytes_json(std::string_view kind, std::string_view name, std::uint64_t bytes, std::uint64_t stored,
                      std::uint64_t zero_filled) {
  // The ordered JSON type keeps the keys as written here. Device-wide owners, a tile's owners and
  // the summed remainder, whose kind is "other", all get these same five keys.
  return Json{
      {"kind", kind}, {"name", name}, {"bytes", bytes}, {"stored", stored}, {"zero_filled", zero_filled}};
}

// Serves both as the whole document of --tile and as one element of `tile_map`. It takes a
// finished filter rather than the options so that map_json matches the pattern once per owner and
// not again for every tile.
Json tile_json(const MemoryMap& map, const TileMemory& tile, const OwnerFilter& filter) {
  Json owners = Json::array();
  OtherOwners others;
  for (const auto& entry : tile.owners) {
    if (!filter.keeps(entry.owner)) {
      others.add(entry);
      continue;
    }
    const MemoryOwner& owner = map.owners[entry.owner];
    owners.push_back(owner_bytes_json(memory_owner_kind_name(owner.kind), owner.name, entry.bytes,
                                      entry.stored_bytes, entry.zero_filled_bytes));
  }
  if (others.count != 0)
    owners.push_back(
        owner_bytes_json("other", others.label(), others.bytes, others.stored, others.zero_filled));
  Json overlaps = Json::array();
  for (const auto& overlap : tile.overlaps) {
    overlaps.push_back({{"kind", memory_overlap_kind_name(overlap.kind)},
                        {"start", overlap.start},
                        {"end", overlap.end},
                        {"owner", map.owners[overlap.owner].label()},
                        {"other", map.owners[overlap.other].label()},
                        {"claims", overlap.claims}});
  }
  // A full tile keeps its `largest_free_gap` key, with a size of 0, so a reader has to look at the
  // size and not at whether the key is there.
  Json json{{"physical_tile", tile.physical_tile},
            {"used", tile.used_bytes},
            {"free", tile.free_bytes},
            {"largest_free_gap", {{"address", tile.largest_gap_address}, {"size", tile.largest_gap_bytes}}},
            {"owners", std::move(owners)},
            {"overlaps", std::move(overlaps)}};
  // A tile without spans gets no `address_map` key at all, rather than an empty list. Spans are
  // asked for only with --tile, and then for that tile alone.
  if (!tile.spans.empty()) {
    Json spans = Json::array();
    // The owner of a free span is null here, where the text form prints "(free)", so it cannot be
    // confused with a label.
    for (const auto& span : tile.spans) {
      spans.push_back(
          {{"start", span.start},
           {"end", span.end},
           {"owner", span.owner == NO_MEMORY_OWNER ? Json(nullptr) : Json(map.owners[span.owner].label())},
           {"loaded", memory_fill_name(span.fill)}});
    }
    json["address_map"] = std::move(spans);
  }
  return json;
}

// Here --top limits `fullest_tiles` only; `owners` and `tile_map` are complete. With --owner, the
// owners left out are folded into one "other" entry, once for the device and again within each
// tile that has any.
Json map_json(const MemoryMap& map, const MemoryOptions& options) {
  const OwnerFilter filter(map, options);
  Json bands = Json::array();
  for (std::size_t k = 0; k < MEMORY_BANDS; ++k)
    bands.push_back(
        {{"from_percent", k * 10}, {"to_percent", k * 10 + 10}, {"tiles", map.occupancy_bands[k]}});
  Json fullest = Json::array();
  // Positions in the map are turned into physical tile numbers, which a reader can find again
  // under `physical_tile` in `tile_map`.
  for (const auto index : map.fullest_tiles(options.top)) fullest.push_back(map.tiles[index].physical_tile);
  Json owners = Json::array();
  OtherOwners others;
  for (std::uint32_t i = 0; i < map.owners.size(); ++i) {
    const MemoryOwner& owner = map.owners[i];
    if (!filter.keeps(i)) {
      others.add(owner);
      continue;
    }
    Json entry = owner_bytes_json(memory_owner_kind_name(owner.kind), owner.name, owner.bytes,
                                  owner.stored_bytes, owner.zero_filled_bytes);
    // Added only to real owners. The summed entry has no `tiles` key, because its owners may share
    // tiles and their counts cannot be added.
    entry["tiles"] = owner.tiles;
    owners.push_back(std::move(entry));
  }
  if (others.count != 0)
    owners.push_back(
        owner_bytes_json("other", others.label(), others.bytes, others.stored, others.zero_filled));
  Json tiles = Json::array();
  for (const auto& tile : map.tiles) tiles.push_back(tile_json(map, tile, filter));
  Json apart = Json::array();
  for (const auto& region : map.regions_apart) {
    apart.push_back({{"name", region.name},
                     {"physical_tile",
                      region.physical_tile == UNTIED_DEBUG_TILE ? Json(nullptr) : Json(region.physical_tile)},
                     {"address", region.address},
                     {"size", region.size},
                     {"bytes_apart", region.bytes_apart}});
  }
  return Json{{"package", input_name(options.packages.front())},
              {"window", {{"base", TILE_MEMORY_BASE}, {"size", TILE_MEMORY_SIZE}}},
              {"tiles", map.tiles.size()},
              {"window_bytes", map.window_bytes()},
              {"used", map.used_bytes},
              {"free", map.free_bytes},
              {"stored", map.stored_bytes},
              {"zero_filled", map.zero_filled_bytes},
              {"overlap_bytes", map.overlap_bytes},
              {"occupancy_bands", std::move(bands)},
              {"fullest_tiles", std::move(fullest)},
              {"owners", std::move(owners)},
              {"tile_map", std::move(tiles)},
              {"regions_apart", std::move(apart)}};
}

// The document, led by `run` when --run names one.
void print_json(const MemoryOptions& options, const Json& json, std::ostream& out) {
  // Keys keep the order they are put in, so `run` has to go in before the rest to lead the
  // document. The documents passed here have no top-level `run` key of their own, which update
  // would otherwise let win.
  Json document = Json::object();
  if (const auto run = options.run_name()) document["run"] = *run;
  document.update(json);
  // Owner and region names go out as they were stored. Should one hold invalid UTF-8, the replace
  // handler writes U+FFFD for it instead of throwing halfway through the command.
  out << document.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

// --- One package as CSV ----------------------------------------------------

// One row per tile and owner, the free bytes as a row of their own.
void print_owner_csv(const MemoryMap& map, const MemoryOptions& options, std::ostream& out) {
  const OwnerFilter filter(map, options);
  CsvWriter csv(out, options.run_name());
  csv.header({"physical_tile", "kind", "owner", "bytes", "stored", "zero_filled"});
  // Cells have to be written in the order of the header above; a new column must be added in both
  // places.
  const auto row = [&](std::uint32_t tile, std::string_view kind, std::string_view name, std::uint64_t bytes,
                       std::uint64_t stored, std::uint64_t zero_filled) {
    csv.number(tile).text(kind).text(name).number(bytes).number(stored).number(zero_filled).end_row();
  };
  for (const auto& tile : map.tiles) {
    // Starts afresh for each tile, since the summed row belongs to the tile and not to the device.
    OtherOwners others;
    for (const auto& entry : tile.owners) {
      if (!filter.keeps(entry.owner)) {
        others.add(entry);
        continue;
      }
      const MemoryOwner& owner = map.owners[entry.owner];
      row(tile.physical_tile, memory_owner_kind_name(owner.kind), owner.name, entry.bytes, entry.stored_bytes,
          entry.zero_filled_bytes);
    }
    if (others.count != 0) {
      row(tile.physical_tile, "other", others.label(), others.bytes, others.stored, others.zero_filled);
    }
    // Written for every tile, even with no bytes free or no owners, so each tile has at least one
    // row. Free bytes are neither stored nor zero-filled, hence the two zeros.
    row(tile.physical_tile, "free", "", tile.free_bytes, 0, 0);
  }
}

// A tile's address map, one row per run.
void print_span_csv(const MemoryMap& map, const TileMemory& tile, const MemoryOptions& options,
                    std::ostream& out) {
  CsvWriter csv(out, options.run_name());
  csv.header({"physical_tile", "start", "end", "bytes", "kind", "owner", "loaded"});
  for (const auto& span : tile.spans) {
    // Free spans become rows too, with the kind "free" and an empty owner, so the gaps between
    // owners stay in the table. --owner has no effect on this form.
    const bool free = span.owner == NO_MEMORY_OWNER;
    csv.number(tile.physical_tile).number(span.start).number(span.end).number(span.end - span.start);
    csv.text(free ? "free" : memory_owner_kind_name(map.owners[span.owner].kind));
    csv.text(free ? std::string_view() : std::string_view(map.owners[span.owner].name));
    csv.text(memory_fill_name(span.fill)).end_row();
  }
}

// --- Two builds ------------------------------------------------------------

Json byte_change_json(const ByteChange& change) {
  // Byte counts of a package stay far below 2^63: the change is exact.
  const auto magnitude = static_cast<std::int64_t>(std::min<std::uint64_t>(
      change.magnitude(), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  // A change is stored as a magnitude and a direction, and the sign is put back here. From 500 to
  // 380 the magnitude is 120 and the change -120. The cap above keeps both the cast and the
  // negation within the signed range, whatever the magnitude.
  return Json{{"a", change.a}, {"b", change.b}, {"change", change.fell() ? -magnitude : magnitude}};
}

// Rows need five cells. The untitled last one is blank in the device-wide table, the one place
// that uses this layout.
TextTable byte_change_table(std::string first) {
  return TextTable(
      {{std::move(first)}, {"A", Align::Right}, {"B", Align::Right}, {"change", Align::Right}, {""}});
}

void print_comparison(const MemoryOptions& options, const MemoryMap& a, const MemoryMap& b,
                      const MemoryMapComparison& diff, std::ostream& out) {
  // The maps go into the tuples as pointers because a tuple made this way stores its elements by
  // value, and would copy both maps whole.
  for (const auto& [letter, map, file] :
       {std::tuple{"A", &a, options.packages[0]}, std::tuple{"B", &b, options.packages[1]}}) {
    out << letter << "  " << printable(input_name(file)) << ": " << counted(map->tiles.size(), "tile") << ", "
        << map->used_bytes << " of " << map->window_bytes() << " bytes used ("
        << share_text(map->used_bytes, map->window_bytes()) << ")\n";
  }
  out << "\ndevice-wide\n";
  auto device = byte_change_table("");
  device.add_row(
      {"tiles", std::to_string(diff.tiles.a), std::to_string(diff.tiles.b), change_text(diff.tiles), ""});
  const std::pair<const char*, const ByteChange*> totals[] = {{"used bytes", &diff.used_bytes},
                                                              {"free bytes", &diff.free_bytes},
                                                              {"stored bytes", &diff.stored_bytes},
                                                              {"zero-filled bytes", &diff.zero_filled_bytes},
                                                              {"overlap bytes", &diff.overlap_bytes}};
  for (const auto& [what, change] : totals)
    device.add_row({what, std::to_string(change->a), std::to_string(change->b), change_text(*change), ""});
  for (std::size_t k = 0; k < MEMORY_BANDS; ++k) {
    const ByteChange& band = diff.occupancy_bands[k];
    // A band is skipped only when it is empty in both builds; one that went from 4 tiles to 0 is a
    // change and keeps its row.
    if (band.a == 0 && band.b == 0) continue;
    device.add_row({joined("tiles ", band_text(k), " used"), std::to_string(band.a), std::to_string(band.b),
                    change_text(band), ""});
  }
  device.print(out, "  ");

  // Pointers into diff.owners, in the comparison's order. All matching owners are gathered, not
  // just the first --top, because the lists at the end go through them again.
  std::vector<const OwnerChange*> owners;
  for (const auto& owner : diff.owners) {
    // OwnerFilter answers by index into one map's owners, which does not fit a list drawn from two
    // maps, so the pattern is matched against each change's own label.
    if (!options.filtered() || ::fnmatch(options.owner_pattern.c_str(), owner.label().c_str(), 0) == 0)
      owners.push_back(&owner);
  }
  const std::size_t shown = std::min(owners.size(), options.top);
  out << "\nowners, the largest change first (" << shown << " of " << owners.size();
  if (options.filtered()) out << " matching " << printable(options.owner_pattern);
  out << ")\n";
  TextTable owner_changes({{"owner"},
                           {"A", Align::Right},
                           {"B", Align::Right},
                           {"change", Align::Right},
                           {"tiles A", Align::Right},
                           {"tiles B", Align::Right},
                           {""}});
  for (std::size_t i = 0; i < shown; ++i) {
    const OwnerChange& owner = *owners[i];
    owner_changes.add_row({printable(owner.label()), std::to_string(owner.bytes.a),
                           std::to_string(owner.bytes.b), change_text(owner.bytes),
                           std::to_string(owner.tiles.a), std::to_string(owner.tiles.b),
                           presence_text(owner.presence)});
  }
  owner_changes.print(out, "  ");

  // --owner does not narrow this table: a tile's figures are all its used bytes, whoever owns
  // them.
  const std::size_t tiles_shown = std::min(diff.tile_changes.size(), options.top);
  out << "\ntiles, the largest change of used bytes first (" << tiles_shown << " of "
      << diff.tile_changes.size() << ")\n";
  TextTable tiles({{"tile", Align::Right},
                   {"A", Align::Right},
                   {"B", Align::Right},
                   {"change", Align::Right},
                   {"share A", Align::Right},
                   {"share B", Align::Right},
                   {""}});
  for (std::size_t i = 0; i < tiles_shown; ++i) {
    const TileUseChange& tile = diff.tile_changes[i];
    tiles.add_row({std::to_string(tile.physical_tile), std::to_string(tile.used.a),
                   std::to_string(tile.used.b), change_text(tile.used),
                   share_text(tile.used.a, TILE_MEMORY_SIZE), share_text(tile.used.b, TILE_MEMORY_SIZE),
                   presence_text(tile.presence)});
  }
  tiles.print(out, "  ");

  out << '\n';
  // Drawn from all matching owners rather than the rows shown above, so an owner found in one
  // build only is counted however small it is. Each list names at most --top owners and then
  // counts the rest: 13 owners with a top of 10 end in "and 3 more".
  for (const auto presence : {ProfilePresence::FirstOnly, ProfilePresence::SecondOnly}) {
    std::vector<std::string> labels;
    for (const auto* owner : owners) {
      if (owner->presence == presence) labels.push_back(printable(owner->label()));
    }
    out << "owners " << presence_text(presence) << ": ";
    if (labels.empty()) out << "none";
    for (std::size_t i = 0; i < labels.size() && i < options.top; ++i) out << (i ? ", " : "") << labels[i];
    if (labels.size() > options.top) out << " and " << labels.size() - options.top << " more";
    out << '\n';
  }
}

Json comparison_json(const MemoryOptions& options, const MemoryMapComparison& diff) {
  Json bands = Json::array();
  for (std::size_t k = 0; k < MEMORY_BANDS; ++k) {
    // The percentages are appended after `a`, `b` and `change`, whereas map_json puts them first
    // in its bands; readers should go by key, not by position.
    Json band = byte_change_json(diff.occupancy_bands[k]);
    band["from_percent"] = k * 10;
    band["to_percent"] = k * 10 + 10;
    bands.push_back(std::move(band));
  }
  Json owners = Json::array();
  Json only_a = Json::array();
  Json only_b = Json::array();
  std::size_t matching = 0;
  for (const auto& owner : diff.owners) {
    if (options.filtered() && ::fnmatch(options.owner_pattern.c_str(), owner.label().c_str(), 0) != 0)
      continue;
    // These two lists are filled before the cut below, so unlike `owners` they are complete
    // whatever --top says.
    if (owner.presence == ProfilePresence::FirstOnly) only_a.push_back(owner.label());
    if (owner.presence == ProfilePresence::SecondOnly) only_b.push_back(owner.label());
    // The increment sits in the test so that owners past the cut are still counted. With 12
    // matching owners and a top of 10, `owners` gets 10 entries and `owner_count` is 12.
    if (matching++ >= options.top) continue;
    owners.push_back({{"kind", memory_owner_kind_name(owner.kind)},
                      {"name", owner.name},
                      {"presence", presence_name(owner.presence)},
                      {"bytes", byte_change_json(owner.bytes)},
                      {"tiles", byte_change_json(owner.tiles)}});
  }
  Json tiles = Json::array();
  for (std::size_t i = 0; i < std::min(diff.tile_changes.size(), options.top); ++i) {
    const TileUseChange& tile = diff.tile_changes[i];
    tiles.push_back({{"physical_tile", tile.physical_tile},
                     {"presence", presence_name(tile.presence)},
                     {"used", byte_change_json(tile.used)}});
  }
  // `owner_count` and `tile_count` are the lengths before --top was applied, from which a reader
  // can tell that a list was cut.
  return Json{{"a", input_name(options.packages[0])},
              {"b", input_name(options.packages[1])},
              {"device",
               {{"tiles", byte_change_json(diff.tiles)},
                {"window_bytes", byte_change_json(diff.window_bytes)},
                {"used", byte_change_json(diff.used_bytes)},
                {"free", byte_change_json(diff.free_bytes)},
                {"stored", byte_change_json(diff.stored_bytes)},
                {"zero_filled", byte_change_json(diff.zero_filled_bytes)},
                {"overlap_bytes", byte_change_json(diff.overlap_bytes)},
                {"occupancy_bands", std::move(bands)}}},
              {"owner_count", matching},
              {"owners", std::move(owners)},
              {"only_in_a", std::move(only_a)},
              {"only_in_b", std::move(only_b)},
              {"tile_count", diff.tile_changes.size()},
              {"tiles", std::move(tiles)}};
}

// --- Running ---------------------------------------------------------------

Outcome<MemoryMap> map_of(const std::string& package, const MemoryMapOptions& options) {
  // The view lives only until this function returns, so the map must not hold anything that points
  // into the package.
  const auto viewed = view_package(package);
  if (!viewed) return tl::unexpected(viewed.error());
  return about(input_name(package), memory_map(viewed->view, options));
}

Outcome<void> write_picture(const MemoryMap& map, const MemoryOptions& options) {
  // The commit comes last and its outcome is the result, so a picture that could not be written
  // whole is reported. The title names the last package, which has to be the one `map` was made
  // from; show_memory sees to that.
  auto output = OutputFile::open(options.svg);
  if (!output) return tl::unexpected(output.error());
  write_memory_svg(map, input_name(options.packages.back()), (*output)->stream());
  return (*output)->commit();
}

// The budget: every tile above the share, fullest first, on one line.
int check_budget(const MemoryMap& map, const MemoryOptions& options) {
  // The result of parse_percent is used untested. That rests on the percent() check where the
  // option is declared, which has to go on refusing whatever parse_percent cannot read.
  const auto above = map.tiles_above(window_share_bytes(*parse_percent(options.fail_above)));
  if (above.empty()) return kExitSuccess;
  std::string tiles;
  for (const auto index : above) {
    const TileMemory& tile = map.tiles[index];
    tiles += joined(tiles.empty() ? "" : ", ", std::to_string(tile.physical_tile), " (",
                    share_text(tile.used_bytes, TILE_MEMORY_SIZE), ")");
  }
  // Goes to standard error, apart from the map on `out`, so that JSON or CSV output stays
  // well-formed when the budget is exceeded.
  std::cerr << failure_line(
                   Failure{input_name(options.packages.back()),
                           PackageError::Invalid{joined(counted(above.size(), "tile"), " above ",
                                                        options.fail_above, " % of the window: ", tiles)}})
            << '\n';
  return kExitInvalid;
}

// Options that do not go together are refused before any package is read. Then the map or
// comparison is printed, the picture written and the budget checked, in that order, so a tile
// above the budget costs the user no output. The options are not const because the budget's
// outcome is left in them.
int show_memory(MemoryOptions& options, std::ostream& out) {
  // The name becomes a CSV column or a JSON key, and the text form has a place for neither.
  if (options.run_name() && !options.json && !options.csv)
    return usage_error("--run applies to --csv and --json");
  if (options.compared()) {
    // A comparison has a text and a JSON form only, so these three are refused by name. --top,
    // --owner and --fail-above still apply to it.
    for (const auto& [given, what] :
         {std::pair{options.one_tile(), "--tile"}, std::pair{options.csv, "--csv"},
          std::pair{options.picture(), "--svg"}}) {
      if (given) return usage_error(joined(what, " shows one package, not two"));
    }
  }
  // A tile's owners are listed only in its view and the data forms.
  const MemoryMapOptions map_options{
      .spans_of_tile = options.one_tile() ? std::optional(options.tile) : std::nullopt,
      .tile_owners = options.one_tile() || options.json || options.csv};
  const auto first = map_of(options.packages.front(), map_options);
  if (!first) return finish(tl::unexpected(first.error()));
  // The map that --svg and --fail-above work on: the only package's, or the new build's once there
  // are two. `second` is declared outside the branch because this pointer is used after the branch
  // has ended.
  const MemoryMap* last = &*first;
  std::optional<Outcome<MemoryMap>> second;
  if (options.compared()) {
    second.emplace(map_of(options.packages.back(), map_options));
    if (!*second) return finish(tl::unexpected(second->error()));
    // The first star opens the optional, the second the outcome inside it, which has just been
    // tested.
    last = &**second;
    // When the two maps cannot be compared, the failure is reported against the new build's file.
    const auto diff = about(input_name(options.packages.back()), compare_memory_maps(*first, *last));
    if (!diff) return finish(tl::unexpected(diff.error()));
    if (options.json) {
      print_json(options, comparison_json(options, *diff), out);
    } else {
      print_comparison(options, *first, *last, *diff, out);
    }
  } else if (options.one_tile()) {
    const TileMemory& tile = *first->find_tile(options.tile);
    if (options.json) {
      print_json(options, tile_json(*first, tile, OwnerFilter(*first, options)), out);
    } else if (options.csv) {
      print_span_csv(*first, tile, options, out);
    } else {
      print_tile(*first, tile, options, out);
    }
  } else if (options.json) {
    print_json(options, map_json(*first, options), out);
  } else if (options.csv) {
    print_owner_csv(*first, options, out);
  } else {
    print_device(*first, options, out);
  }
  if (options.picture()) {
    // A failed picture returns before the budget is checked and leaves over_budget false. The
    // command then does not count as complete, and a file named by -o is not put in place.
    if (const int status = finish(write_picture(*last, options)); status != kExitSuccess) return status;
  }
  if (!options.budget()) return kExitSuccess;
  const int status = check_budget(*last, options);
  // Exceeding the budget and a real failure can end with the same status. This flag lets the
  // `complete` callback tell them apart after the run, so that the map is kept in the first case.
  options.over_budget = status != kExitSuccess;
  return status;
}

}  // namespace

void add_memory_command(CLI::App& app, CommandRegistry& commands) {
  // Parsing writes into these fields, and the callbacks below run long after this function has
  // returned. Each callback holds a copy of the shared pointer, which keeps the options alive for
  // them.
  auto options = std::make_shared<MemoryOptions>();
  auto command = add_subcommand(
      app, "memory",
      "Where each tile's memory goes: totals, the fullest tiles, the owners; or two builds compared");
  command
      .option("PACKAGE", options->packages, "Package file, or the old and the new build (-: standard input)")
      .required()
      .expected(1, 2);
  // Only the range is checked here; whether the package has such a tile is not known until it has
  // been read.
  options->tile_option = command.option("--tile", options->tile, "Show this tile's address map")
                             .check(whole_number(0, UINT32_MAX));
  command.option("--top", options->top, "How many tiles, owners and changes to list")
      .show_default()
      .check(whole_number(1, UINT32_MAX));
  options->owner_option =
      command.option("--owner", options->owner_pattern,
                     "Only owners whose kind and name match this shell pattern ('weight *', '*matmul*'); "
                     "the others are summed as one row");
  auto json = command.flag("--json", options->json, "The map (or the comparison) as JSON");
  // As the two cannot be given together, the order in which show_memory tests them does not
  // matter.
  command.flag("--csv", options->csv, "One row per tile and owner (with --tile: per run of its address map)")
      .excludes(json);
  options->fail_option = command
                             .option("--fail-above", options->fail_above,
                                     "Fail (status 1) naming every tile that uses more than this per cent of "
                                     "its window; of the new build when two are given")
                             .check(percent());
  options->svg_option =
      command.option("--svg", options->svg, "Also draw the tiles as an SVG heat map into this file");
  options->run_option = command.option("--run", options->run,
                                       "With --csv: a first column `run` holding NAME on every row (with "
                                       "--json: a key `run`), so that many runs can share one table");
  options->run_option.type_name("NAME");
  auto output = add_printed_output(command);
  commands.add(
      {.subcommand = command.app(),
       .run = [options](std::ostream& out) { return show_memory(*options, out); },
       .files =
           [options] {
             // Read by run_command after parsing and before the command runs, so that clashing
             // files are refused before any is opened. The file of -o is not listed, as
             // run_command adds it from `printed_output`.
             CommandFiles files;
             for (const auto& package : options->packages) files.inputs.push_back({"PACKAGE", package});
             // When the picture goes to standard output and the map is not sent to a file,
             // run_command discards the printed map, since the two would mix.
             if (options->picture()) files.outputs.push_back({"--svg", options->svg});
             return files;
           },
       .printed_output = output,
       .complete = [options](int status) { return status == kExitSuccess || options->over_budget; }});
}

}  // namespace morvex_package::tool
