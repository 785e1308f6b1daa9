// `info`: a readable summary of a package or a profile report, one section
// per kind of record. What repeats tile after tile (profile plans, debug
// regions, a report's tiles) is grouped into one row per shape, with the
// tiles it holds for; `--tile LIST` shows those tiles in full.

#include "info_command.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_io.hpp"
#include "json_records.hpp"
#include "text_format.hpp"
#include "tile_list_option.hpp"
#include "timeline.hpp"

namespace morvex_package::tool {
namespace {

using Align = TextTable::Align;
using Json = nlohmann::ordered_json;

// A section without rows keeps its title, with "(none)" on a line below it, so an empty list still
// shows in the summary.
void print_section(std::ostream& out, std::string_view title, const TextTable& table) {
  out << '\n' << title << '\n';
  if (table.empty()) {
    out << "  (none)\n";
  } else {
    table.print(out, "  ");
  }
}

// "a, b, c", or "(none)" for no items.
std::string comma_list(const std::vector<std::string>& items) {
  if (items.empty()) return "(none)";
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// A shape without dimensions gives "[]".
std::string shape_text(const std::vector<std::uint32_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

// The bytes of every tile's segments and the addresses they span.
struct SegmentTotals {
  // What the segments take up in tile memory, added up apart from stored_bytes, which counts the
  // data the package carries for them.
  std::uint64_t memory_bytes = 0;
  std::uint64_t stored_bytes = 0;
  // Starts at the largest value so that the first segment's address replaces it through std::min.
  std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t highest = 0;  // one past the last byte

  // Without segments lowest is still the maximum and highest still 0, so this is false. A single
  // segment of 0 bytes at 0x100 sets both to 0x100, which the <= counts as in use.
  bool any() const { return lowest <= highest; }
};

// Text and JSON both take their figures from this one pass. The tiles share a single span, gaps
// included: one tile using 0x100..0x200 and another using 0x300..0x400 give 0x100..0x400.
SegmentTotals segment_totals(const PackageView& package) {
  SegmentTotals totals;
  for (const auto& tile : package.tiles()) {
    for (const auto& segment : tile.segments) {
      totals.memory_bytes += segment.memory_size;
      totals.stored_bytes += segment.data.size();
      totals.lowest = std::min<std::uint64_t>(totals.lowest, segment.address);
      // The address is widened before the size is added, so an end past 32 bits is kept:
      // 0xffffff00 plus 0x100 gives 0x100000000 instead of wrapping to 0.
      totals.highest =
          std::max<std::uint64_t>(totals.highest, std::uint64_t{segment.address} + segment.memory_size);
    }
  }
  return totals;
}

void print_tiles(const PackageView& package, std::ostream& out) {
  const SegmentTotals totals = segment_totals(package);
  out << "tiles             " << package.tiles().size() << '\n';
  out << "segment bytes     " << totals.memory_bytes << " (" << totals.stored_bytes << " stored)\n";
  out << "addresses in use  ";
  // Without this test the starting values of the totals would be printed as if they were a range.
  if (!totals.any()) {
    out << "none\n";
  } else {
    out << hex(totals.lowest) << ".." << hex(totals.highest) << '\n';
  }
}

// The three binding lists, each with its kind's name.
std::array<std::pair<const char*, std::span<const BindingOutline>>, 3> binding_lists(
    const PackageView& package) {
  // The spans own nothing, so the package must outlive the array. The order here sets the order of
  // the rows in the text and in the JSON.
  return {{{"input", package.input_outlines()},
           {"output", package.output_outlines()},
           {"weight", package.weight_outlines()}}};
}

// Works from the outlines, which already carry a slice count, so no slices are decoded for the
// summary; TileDetail decodes the full bindings when tiles are asked for.
void print_bindings(const PackageView& package, std::ostream& out) {
  TextTable table(
      {{"kind"}, {"name"}, {"dtype"}, {"shape"}, {"bytes", Align::Right}, {"slices", Align::Right}});
  for (const auto& [kind, bindings] : binding_lists(package)) {
    for (const auto& binding : bindings) {
      table.add_row({kind, binding.name, binding.dtype, shape_text(binding.shape),
                     std::to_string(binding.size), std::to_string(binding.slice_count)});
    }
  }
  print_section(out, "bindings", table);
}

// Batch ends list one past each batch's last slice: [2, 3] is slices 0..1
// and then slice 2.
std::string batches_text(const std::vector<HostSlice>& slices, const std::vector<std::uint32_t>& batch_ends) {
  // The total covers all the slices, whichever batch they belong to, and is summed in 64 bits.
  std::uint64_t bytes = 0;
  for (const auto& slice : slices) bytes += slice.size;
  std::string text = counted(slices.size(), "slice") + ", " + std::to_string(bytes) + " bytes";
  // Without batch ends the text stops after the number of slices and their bytes.
  if (batch_ends.empty()) return text;
  text += ", " + counted(batch_ends.size(), "batch", "batches") + ":";
  // The first slice of the batch at hand; each end becomes the start of the next batch. Ends of
  // [4, 5, 8] give "0..3", then "4" because 5 - 4 is 1, then "5..7". The ends have to rise, since
  // the subtraction is unsigned.
  std::uint32_t first = 0;
  for (const auto end : batch_ends) {
    text += ' ';
    text += end - first == 1 ? std::to_string(first) : std::to_string(first) + ".." + std::to_string(end - 1);
    first = end;
  }
  return text;
}

void print_host_exchange(const HostExchange& exchange, std::ostream& out) {
  out << "\nhost exchange\n";
  out << "  startup mark " << exchange.startup_mark << ", command word in page " << exchange.command_page
      << " at offset " << hex(exchange.command_offset) << '\n';
  std::vector<std::string> pages;
  for (const auto& page : exchange.pages)
    pages.push_back(std::to_string(page.index) + " (" + std::to_string(page.size) + " bytes)");
  out << "  pages: " << comma_list(pages) << '\n';
  // The entries stay as they are stored: sorting them would lose the very order this line shows.
  std::vector<std::string> order;
  for (const auto index : exchange.attach_order) order.push_back(std::to_string(index));
  out << "  attach order: " << comma_list(order) << '\n';
  out << "  calls:";
  // Goes on the same line as "calls:", while calls that exist follow below, three lines for each.
  if (exchange.calls.empty()) out << " (none)";
  out << '\n';
  for (const auto& call : exchange.calls) {
    out << "    " << call.name << ": command " << call.command << ", " << counted(call.phases, "phase")
        << ", " << counted(call.invocations, "invocation") << '\n';
    out << "      inputs:  " << batches_text(call.inputs, call.input_batch_ends) << '\n';
    out << "      outputs: " << batches_text(call.outputs, call.output_batch_ends) << '\n';
  }
}

void print_entry_points(const std::vector<EntryPoint>& entry_points, std::ostream& out) {
  TextTable table({{"name"}, {"command", Align::Right}, {"external syncs", Align::Right}});
  for (const auto& entry : entry_points) {
    table.add_row({entry.name, std::to_string(entry.command), std::to_string(entry.external_syncs)});
  }
  print_section(out, "entry points", table);
}

// Rows keep the order of the list, and an offset written twice gets a row for each write.
void print_config_writes(const std::vector<DeviceConfigWrite>& writes, std::ostream& out) {
  TextTable table({{"offset", Align::Right}, {"value", Align::Right}});
  for (const auto& write : writes) table.add_row({hex(write.offset), hex(write.value)});
  print_section(out, "configuration writes", table);
}

// "2 Compute, 1 Exchange": how many steps of each kind, in enum order.
std::string step_kinds_text(const StepKindCounts& kinds) {
  std::string text;
  // The slot in the counts is taken as the enum value and cast back to find its name.
  // sample_outlines fills the slots through kind_index, so the two mappings have to agree.
  for (std::size_t kind = 0; kind < kinds.size(); ++kind) {
    // Kinds without steps are left out, so counts that are all zero give an empty text; kinds_json
    // keeps them.
    if (kinds[kind] == 0) continue;
    if (!text.empty()) text += ", ";
    text += std::to_string(kinds[kind]) + ' ' + printed(static_cast<ProfileStepKind>(kind));
  }
  return text;
}

// Tile numbers as a list of numbers and ranges, "0-3,8,10-12", as
// --tile takes them; past `most` ranges the rest is left out ("...").
std::string tiles_text(std::vector<std::uint32_t> tiles, std::size_t most = 8) {
  // The list is a copy, so the caller's order is untouched. Runs are found by comparing
  // neighbours, which needs the tiles sorted and without repeats: 4,4,5 would otherwise come out
  // as "4,4-5".
  std::sort(tiles.begin(), tiles.end());
  tiles.erase(std::unique(tiles.begin(), tiles.end()), tiles.end());
  std::string text;
  std::size_t ranges = 0;
  // Each pass takes one run: last moves to its end and i then jumps past it. For 0,1,2,3,8 the
  // first pass stops at last = 3 and writes "0-3", and the second writes "8".
  for (std::size_t i = 0; i < tiles.size();) {
    std::size_t last = i;
    while (last + 1 < tiles.size() && tiles[last + 1] == tiles[last] + 1) ++last;
    // Compares the number of ranges already written. With most at 8, eight ranges are printed and
    // the start of a ninth ends the text with ",...".
    if (ranges++ == most) return text + ",...";
    if (!text.empty()) text += ',';
    text += std::to_string(tiles[i]);
    if (last != i) text += joined("-", std::to_string(tiles[last]));
    i = last + 1;
  }
  return text;
}

// Rows that are alike, grouped in the order each shape first comes: the
// tiles of each group, and its first row.
template <class Row, class Key>
struct Groups {
  struct Group {
    Key key;
    // Points at the row the caller passed to add, so the rows must outlive the groups and stay
    // where they are.
    const Row* first;
    // Gets one entry for each row added, repeated tiles included, so its size is the number of
    // rows in the group.
    std::vector<std::uint32_t> tiles;
  };
  // In order of first appearance. index_ refers to positions in this vector, so the groups must
  // not be reordered or erased while rows are still being added.
  std::vector<Group> groups;

  void add(const Key& key, const Row& row, std::uint32_t tile) {
    const auto found = index_.find(key);
    // A row with a known key adds just its tile; the group goes on showing the first row, even
    // where later ones differ in something the key leaves out.
    if (found != index_.end()) {
      groups[found->second].tiles.push_back(tile);
      return;
    }
    // The size is read before push_back, which makes it the position of the group about to be
    // added.
    index_.emplace(key, groups.size());
    groups.push_back({key, &row, {tile}});
  }

 private:
  // Holds positions and not pointers, because push_back can move the groups. A std::map needs no
  // more than an ordering of the keys, so no hash has to be written for the pairs and tuples used
  // here.
  std::map<Key, std::size_t> index_;
};

// Plans (or a report's tiles) of the same number of steps of each kind
// make one row: "1472 plans of 9 steps".
using PlanGroups = Groups<PlanOutline, std::pair<std::uint32_t, StepKindCounts>>;

// The key holds the count of each kind as well as the total, so two plans of 9 steps, one split 5
// and 4 and the other 6 and 3, fall into separate groups.
PlanGroups plan_groups(std::span<const PlanOutline> plans) {
  PlanGroups groups;
  for (const auto& plan : plans) groups.add({plan.step_count, plan.kinds}, plan, plan.physical_tile);
  return groups;
}

void print_plan_groups(std::string_view title, std::span<const PlanOutline> plans,
                       const std::vector<TextTable::Column>& columns, std::ostream& out) {
  // The groups point into plans, which may view a temporary: show_report passes the result of
  // sample_outlines directly, and that vector lasts until this call has returned. The caller's
  // columns must match the four cells of each row below: count, steps, kinds, tiles.
  const PlanGroups groups = plan_groups(plans);
  TextTable table(columns);
  for (const auto& group : groups.groups) {
    table.add_row({std::to_string(group.tiles.size()), std::to_string(group.key.first),
                   step_kinds_text(group.key.second), tiles_text(group.tiles)});
  }
  print_section(out, title, table);
}

// Regions tied to tiles that cover the same addresses are one row: the
// first one's name "and N more", and their tiles.
using RegionGroups = Groups<DebugRegion, std::tuple<bool, std::uint32_t, std::uint32_t, std::size_t>>;

RegionGroups region_groups(const PackageView& package) {
  // Names are not part of the key: regions with different names but the same address and size
  // share a group, and the name of the first stands for them.
  RegionGroups groups;
  const auto& regions = package.debug_regions();
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const auto& region = regions[i];
    // The flag has to be in the key. An untied region at index 0 ends its key with 0, just as the
    // tied ones do, and would otherwise merge with tied regions at the same addresses.
    const bool untied = region.physical_tile == UNTIED_DEBUG_TILE;
    // A region tied to no tile stays a row of its own.
    groups.add({untied, region.address, region.size, untied ? i : 0}, region, region.physical_tile);
  }
  return groups;
}

void print_debug_map(const PackageView& package, std::ostream& out) {
  TextTable symbols({{"name"}, {"address", Align::Right}});
  for (const auto& symbol : package.debug_symbols()) symbols.add_row({symbol.name, hex(symbol.address)});
  print_section(out, "debug symbols", symbols);

  const RegionGroups groups = region_groups(package);
  TextTable table({{"name"}, {"tile", Align::Right}, {"addresses"}, {"bytes", Align::Right}});
  for (const auto& group : groups.groups) {
    const DebugRegion& region = *group.first;
    // A group is created with its first tile in it, so the subtraction cannot wrap. Three tied
    // regions at the same addresses are shown as the first one's name "and 2 more".
    const std::size_t more = group.tiles.size() - 1;
    table.add_row({more == 0 ? region.name : joined(region.name, " and ", std::to_string(more), " more"),
                   region.physical_tile == UNTIED_DEBUG_TILE ? "none" : tiles_text(group.tiles),
                   hex(region.address) + ".." + hex(std::uint64_t{region.address} + region.size),
                   std::to_string(region.size)});
  }
  print_section(out, "debug regions", table);
}

// One tile of a package in full: its addresses, segments, binding slices,
// profile plan and debug regions.
class TileDetail {
 public:
  // Decodes the bindings and plans of the whole package once, so several tiles share the work and
  // print and json have no failure to report. The first list that cannot be decoded ends it, with
  // the file named in the failure.
  static Outcome<TileDetail> of(const std::string& file, const PackageView& package) {
    TileDetail detail;
    // Pointers to the three member functions let one loop decode the lists and pair each with its
    // kind's name.
    const std::pair<const char*, Result<std::vector<Binding>> (PackageView::*)() const> lists[] = {
        {"input", &PackageView::inputs},
        {"output", &PackageView::outputs},
        {"weight", &PackageView::weights}};
    for (const auto& [kind, decode] : lists) {
      auto bindings = about(file, (package.*decode)());
      if (!bindings) return tl::unexpected(bindings.error());
      // The decoded list is not used again, so its bindings are moved out. The kind is a pointer
      // to a string literal and stays valid for the whole run.
      for (auto& binding : *bindings) detail.bindings_.push_back({kind, std::move(binding)});
    }
    auto plans = about(file, package.profile_tiles());
    if (!plans) return tl::unexpected(plans.error());
    detail.plans_ = std::move(*plans);
    return detail;
  }

  // Bindings and plans come from this object, the rest from the arguments, so package has to be
  // the one given to of, and tile one of its tiles.
  void print(const PackageView& package, const TileView& tile, std::ostream& out) const {
    out << "\ntile " << tile.physical_tile << '\n';
    out << "  entry point " << hex(tile.entry_point) << ", command address " << hex(tile.command_address)
        << ", diagnostic address " << hex(tile.diagnostic_address) << '\n';

    TextTable segments({{"address", Align::Right},
                        {"memory bytes", Align::Right},
                        {"stored bytes", Align::Right},
                        {"flags", Align::Right},
                        {"xxh3_64"}});
    // The digest is made from the stored bytes, which may be compared between tiles or packages
    // without printing the data.
    for (const auto& segment : tile.segments) {
      segments.add_row({hex(segment.address), std::to_string(segment.memory_size),
                        std::to_string(segment.data.size()), hex(segment.flags), data_digest(segment.data)});
    }
    print_subsection(out, "segments", segments);

    TextTable slices({{"kind"},
                      {"binding"},
                      {"slice", Align::Right},
                      {"address", Align::Right},
                      {"file offset", Align::Right},
                      {"bytes", Align::Right}});
    for (const auto& [kind, binding] : bindings_) {
      // s counts through the whole binding, not through this tile's share of it: a tile that holds
      // the fourth and the eighth slice shows 3 and 7.
      for (std::size_t s = 0; s < binding.slices.size(); ++s) {
        const RegionSlice& slice = binding.slices[s];
        if (slice.tile != tile.physical_tile) continue;
        slices.add_row({kind, binding.name, std::to_string(s), hex(slice.tile_address),
                        std::to_string(slice.file_offset), std::to_string(slice.size)});
      }
    }
    print_subsection(out, "binding slices", slices);

    // The first plan for the tile is used, as in json. A tile without one leaves the table empty,
    // and the subsection then says "(none)".
    const auto plan = std::find_if(plans_.begin(), plans_.end(), [&](const TileProfilePlan& candidate) {
      return candidate.physical_tile == tile.physical_tile;
    });
    TextTable steps({{"step", Align::Right},
                     {"epoch", Align::Right},
                     {"phase", Align::Right},
                     {"kind"},
                     {"operation"},
                     {"kernel"}});
    if (plan != plans_.end()) {
      for (const auto& step : plan->steps) {
        // A step without a kernel shows "-" here, where the JSON has null.
        steps.add_row({std::to_string(step.local_index), std::to_string(step.epoch),
                       std::to_string(step.phase), printed(step.kind), step.operation,
                       step.kernel.empty() ? "-" : step.kernel});
      }
    }
    print_subsection(out, "profile plan", steps);

    TextTable regions({{"name"}, {"addresses"}, {"bytes", Align::Right}});
    for (const auto& region : package.debug_regions()) {
      // Regions are listed one by one under their own names here, unlike in the summary, which
      // groups those at the same addresses.
      if (region.physical_tile != tile.physical_tile) continue;
      regions.add_row({region.name,
                       hex(region.address) + ".." + hex(std::uint64_t{region.address} + region.size),
                       std::to_string(region.size)});
    }
    print_subsection(out, "debug regions", regions);
  }

  // The same as JSON: numbers as numbers, addresses included.
  Json json(const PackageView& package, const TileView& tile) const {
    // Walks the same data in the same order as print, so a field added to one usually belongs in
    // the other. The lists start as arrays, because a default Json with nothing pushed into it
    // would be written as null and not as [].
    Json segments = Json::array();
    for (const auto& segment : tile.segments) {
      segments.push_back({{"address", segment.address},
                          {"memory_bytes", segment.memory_size},
                          {"stored_bytes", segment.data.size()},
                          {"flags", segment.flags},
                          {"xxh3_64", data_digest(segment.data)}});
    }
    Json slices = Json::array();
    for (const auto& [kind, binding] : bindings_) {
      for (std::size_t s = 0; s < binding.slices.size(); ++s) {
        const RegionSlice& slice = binding.slices[s];
        if (slice.tile != tile.physical_tile) continue;
        slices.push_back({{"kind", kind},
                          {"binding", binding.name},
                          {"slice", s},
                          {"address", slice.tile_address},
                          {"file_offset", slice.file_offset},
                          {"bytes", slice.size}});
      }
    }
    Json steps = Json::array();
    // Ends at the first plan for this tile; without one, steps stays an empty array.
    for (const auto& plan : plans_) {
      if (plan.physical_tile != tile.physical_tile) continue;
      for (const auto& step : plan.steps) {
        steps.push_back({{"step", step.local_index},
                         {"epoch", step.epoch},
                         {"phase", step.phase},
                         {"kind", printed(step.kind)},
                         {"operation", step.operation},
                         {"kernel", step.kernel.empty() ? Json(nullptr) : Json(step.kernel)}});
      }
      break;
    }
    Json regions = Json::array();
    for (const auto& region : package.debug_regions()) {
      if (region.physical_tile != tile.physical_tile) continue;
      regions.push_back({{"name", region.name}, {"address", region.address}, {"bytes", region.size}});
    }
    // The inner pairs of a string and a value become the members of one object, and ordered_json
    // keeps them in the order written here.
    return {{"physical_tile", tile.physical_tile},     {"entry_point", tile.entry_point},
            {"command_address", tile.command_address}, {"diagnostic_address", tile.diagnostic_address},
            {"segments", std::move(segments)},         {"binding_slices", std::move(slices)},
            {"profile_plan", std::move(steps)},        {"debug_regions", std::move(regions)}};
  }

 private:
  // An empty table is noted on the title's own line as ": (none)", where print_section gives the
  // note a line of its own.
  static void print_subsection(std::ostream& out, std::string_view title, const TextTable& table) {
    out << "  " << title << (table.empty() ? ": (none)\n" : "\n");
    if (!table.empty()) table.print(out, "    ");
  }

  // Whole bindings of all three kinds, with the slices of every tile; print and json pick out the
  // slices of the tile they show.
  std::vector<std::pair<const char*, Binding>> bindings_;
  // The plans of the whole package, searched by physical tile for each tile shown.
  std::vector<TileProfilePlan> plans_;
};

// "Exchange": 2, ...: how many steps of each kind, every kind.
Json kinds_json(const StepKindCounts& kinds) {
  Json json = Json::object();
  for (std::size_t kind = 0; kind < kinds.size(); ++kind)
    json[printed(static_cast<ProfileStepKind>(kind))] = kinds[kind];
  return json;
}

// count and steps are the names of the first two keys: "plans" and "steps" for a package, "count"
// and "samples" for a report.
Json plan_groups_json(std::span<const PlanOutline> plans, const char* count, const char* steps) {
  Json list = Json::array();
  PlanGroups groups = plan_groups(plans);
  for (auto& group : groups.groups) {
    // The groups collect tiles in the order of the rows, so each list is sorted in place before it
    // is written. Unlike tiles_text, this keeps repeated tiles and does not cut the list short, so
    // its length equals the count.
    std::sort(group.tiles.begin(), group.tiles.end());
    list.push_back({{count, group.tiles.size()},
                    {steps, group.key.first},
                    {"kinds", kinds_json(group.key.second)},
                    {"tiles", group.tiles}});
  }
  return list;
}

Json slices_json(const std::vector<HostSlice>& slices, const std::vector<std::uint32_t>& batch_ends) {
  // The batch ends go out as they are stored, one past the last slice of each batch; batches_text
  // turns the same numbers into ranges.
  std::uint64_t bytes = 0;
  for (const auto& slice : slices) bytes += slice.size;
  return {{"slices", slices.size()}, {"bytes", bytes}, {"batch_ends", batch_ends}};
}

// The summary as JSON: the figures of the text, every list in full.
Json package_json(const std::string& file, const PackageView& package) {
  // The totals, binding lists and groups come from the functions the text uses too, which keeps
  // the figures of both forms the same.
  const SegmentTotals totals = segment_totals(package);
  Json bindings = Json::array();
  for (const auto& [kind, list] : binding_lists(package)) {
    for (const auto& binding : list) {
      bindings.push_back({{"kind", kind},
                          {"name", binding.name},
                          {"dtype", binding.dtype},
                          {"shape", binding.shape},
                          {"bytes", binding.size},
                          {"slices", binding.slice_count}});
    }
  }
  const HostExchange& exchange = package.host_exchange();
  Json pages = Json::array();
  for (const auto& page : exchange.pages) pages.push_back({{"index", page.index}, {"size", page.size}});
  Json calls = Json::array();
  for (const auto& call : exchange.calls) {
    calls.push_back({{"name", call.name},
                     {"command", call.command},
                     {"phases", call.phases},
                     {"invocations", call.invocations},
                     {"inputs", slices_json(call.inputs, call.input_batch_ends)},
                     {"outputs", slices_json(call.outputs, call.output_batch_ends)}});
  }
  Json entry_points = Json::array();
  for (const auto& entry : package.entry_points()) {
    entry_points.push_back(
        {{"name", entry.name}, {"command", entry.command}, {"external_syncs", entry.external_syncs}});
  }
  Json writes = Json::array();
  for (const auto& write : package.device_config_writes()) {
    writes.push_back({{"offset", write.offset}, {"value", write.value}});
  }
  Json symbols = Json::array();
  for (const auto& symbol : package.debug_symbols()) {
    symbols.push_back({{"name", symbol.name}, {"address", symbol.address}});
  }
  Json regions = Json::array();
  // Each group gives one entry with the name of its first region, while "regions" tells how many
  // share those addresses.
  RegionGroups groups = region_groups(package);
  for (auto& group : groups.groups) {
    const DebugRegion& region = *group.first;
    // The tile of an untied region is the marker UNTIED_DEBUG_TILE, which would read as a tile
    // number in a list, so the JSON has null there. Such a group holds a single region, and its
    // "regions" is 1.
    const bool untied = region.physical_tile == UNTIED_DEBUG_TILE;
    std::sort(group.tiles.begin(), group.tiles.end());
    regions.push_back({{"name", region.name},
                       {"regions", group.tiles.size()},
                       {"tiles", untied ? Json(nullptr) : Json(group.tiles)},
                       {"address", region.address},
                       {"bytes", region.size}});
  }
  // Addresses are plain numbers, and the highest is one past the last byte. Both are null for a
  // package without segments, in place of the starting values of the totals.
  return {{"package", input_name(file)},
          {"compiler_version", package.compiler_version()},
          {"tiles", package.tiles().size()},
          {"segment_bytes", totals.memory_bytes},
          {"stored_bytes", totals.stored_bytes},
          {"lowest_address", totals.any() ? Json(totals.lowest) : Json(nullptr)},
          {"highest_address", totals.any() ? Json(totals.highest) : Json(nullptr)},
          {"bindings", std::move(bindings)},
          {"host_exchange",
           {{"startup_mark", exchange.startup_mark},
            {"command_page", exchange.command_page},
            {"command_offset", exchange.command_offset},
            {"pages", std::move(pages)},
            {"attach_order", exchange.attach_order},
            {"calls", std::move(calls)}}},
          {"entry_points", std::move(entry_points)},
          {"configuration_writes", std::move(writes)},
          {"profile_plans", plan_groups_json(package.profile_plans(), "plans", "steps")},
          {"debug_symbols", std::move(symbols)},
          {"debug_regions", std::move(regions)}};
}

void print_json(const Json& json, std::ostream& out) {
  // Indents by two spaces and leaves non-ASCII text unescaped. By default dump throws on a string
  // that is not valid UTF-8; names come from the file, so the replace handler writes U+FFFD for
  // the bad bytes and the rest of the summary survives.
  out << json.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

Outcome<void> show_package(const std::string& file, const PackageView& package, const TileSelection& tiles,
                           bool json, std::ostream& out) {
  // The tiles asked for are found before anything is printed.
  std::vector<const TileView*> shown;
  // Without a tile list shown stays empty and the summary stands alone. With one, tiles come in
  // the package's order, and numbers it lacks are passed over as long as one matches: for 0,4-7
  // and a package with just tile 5 of these, tile 5 is shown.
  if (!tiles.everything()) {
    for (const auto& tile : package.tiles()) {
      if (tiles.contains(tile.physical_tile)) shown.push_back(&tile);
    }
    if (shown.empty()) {
      return tl::unexpected(
          Failure{input_name(file), PackageError::Invalid{"the package has no tile in " + tiles.text()}});
    }
  }
  // Stays empty unless tiles were asked for, so a plain summary does not decode the full bindings
  // and plans.
  std::optional<TileDetail> detail;
  if (!shown.empty()) {
    auto made = TileDetail::of(input_name(file), package);
    if (!made) return tl::unexpected(made.error());
    detail.emplace(std::move(*made));
  }
  if (json) {
    Json document = package_json(file, package);
    if (detail) {
      Json details = Json::array();
      for (const TileView* tile : shown) details.push_back(detail->json(package, *tile));
      // Present only when tiles were asked for, and last in the document, since ordered_json
      // appends a new key at the end.
      document["tile_detail"] = std::move(details);
    }
    print_json(document, out);
    return {};
  }
  out << "package           " << input_name(file) << '\n';
  out << "compiler version  " << package.compiler_version() << '\n';
  print_tiles(package, out);
  print_bindings(package, out);
  print_host_exchange(package.host_exchange(), out);
  print_entry_points(package.entry_points(), out);
  print_config_writes(package.device_config_writes(), out);
  print_plan_groups("profile plans", package.profile_plans(),
                    {{"plans", Align::Right}, {"steps", Align::Right}, {"kinds"}, {"tiles"}}, out);
  print_debug_map(package, out);
  if (detail) {
    for (const TileView* tile : shown) detail->print(package, *tile, out);
  }
  return {};
}

// A report's tiles in outline, as a package's plans are.
std::vector<PlanOutline> sample_outlines(const ProfileReport& report) {
  // Turns samples into the counts of a plan outline, so that plan_groups serves reports as well. A
  // tile with two Compute samples and one Exchange sample gets a step_count of 3 and those two
  // slots at 2 and 1.
  std::vector<PlanOutline> outlines;
  outlines.reserve(report.tiles.size());
  for (const auto& tile : report.tiles) {
    PlanOutline outline{.physical_tile = tile.physical_tile,
                        .step_count = static_cast<std::uint32_t>(tile.samples.size())};
    // Each sample raises exactly one slot, so the counts of a tile add up to its step_count.
    for (const auto& sample : tile.samples) ++outline.kinds[kind_index(sample.step.kind)];
    outlines.push_back(outline);
  }
  return outlines;
}

Json report_json(const std::string& file, const ProfileReport& report, std::uint32_t version,
                 std::uint64_t samples, const std::vector<std::size_t>* shown) {
  Json document{{"profile_report", input_name(file)},
                {"format_version", version},
                {"clock_hz", report.clock_hz},
                {"tiles", report.tiles.size()},
                {"samples", samples},
                {"tile_groups", plan_groups_json(sample_outlines(report), "count", "samples")}};
  // A null shown means that no tiles were singled out, and the document then has no "tile_detail"
  // key. Otherwise it holds positions in report.tiles, not physical tile numbers.
  if (!shown) return document;
  Json details = Json::array();
  for (const std::size_t index : *shown) {
    const TileProfile& tile = report.tiles[index];
    Json rows = Json::array();
    // The fields of the step and the timing of the sample are put side by side in one object, in
    // the order the samples are stored.
    for (const auto& sample : tile.samples) {
      const ProfileStep& step = sample.step;
      rows.push_back({{"step", step.local_index},
                      {"epoch", step.epoch},
                      {"phase", step.phase},
                      {"kind", printed(step.kind)},
                      {"operation", step.operation},
                      {"kernel", step.kernel.empty() ? Json(nullptr) : Json(step.kernel)},
                      {"start_cycle", sample.start_cycle},
                      {"end_cycle", sample.end_cycle},
                      {"cycles", sample.cycles()}});
    }
    details.push_back({{"physical_tile", tile.physical_tile}, {"samples", std::move(rows)}});
  }
  document["tile_detail"] = std::move(details);
  return document;
}

Outcome<void> show_report(const std::string& file, const ProfileReport& report, std::uint32_t version,
                          const TileSelection& tiles, bool json, std::ostream& out) {
  // Done before any output, so a selection that fails gives a failure and no text. The result
  // holds indexes into report.tiles, which the loops over it rely on.
  const auto shown = about(input_name(file), selected_tiles(report, tiles));
  if (!shown) return tl::unexpected(shown.error());
  std::uint64_t samples = 0;
  for (const auto& tile : report.tiles) samples += tile.samples.size();
  if (json) {
    // With no tile list everything() holds and null is passed: that asks for the summary alone,
    // not for each tile in full.
    print_json(report_json(file, report, version, samples, tiles.everything() ? nullptr : &*shown), out);
    return {};
  }
  out << "profile report    " << input_name(file) << '\n';
  out << "format version    " << version << '\n';
  // A rate of 0 means it is not known, which the text spells out; the JSON carries the 0 as it is.
  out << "clock rate        " << report.clock_hz << " Hz" << (report.clock_hz == 0 ? " (not known)" : "")
      << '\n';
  out << "tiles             " << report.tiles.size() << '\n';
  out << "samples           " << samples << '\n';
  print_plan_groups("tiles, by their samples", sample_outlines(report),
                    {{"count", Align::Right}, {"samples", Align::Right}, {"kinds"}, {"tiles"}}, out);
  out << "\n(profile-show tells where the cycles went)\n";
  if (tiles.everything()) return {};
  for (const std::size_t index : *shown) {
    const TileProfile& tile = report.tiles[index];
    out << "\ntile " << tile.physical_tile << ": " << counted(tile.samples.size(), "sample") << '\n';
    TextTable table({{"step", Align::Right},
                     {"epoch", Align::Right},
                     {"phase", Align::Right},
                     {"kind"},
                     {"operation"},
                     {"kernel"},
                     {"start", Align::Right},
                     {"end", Align::Right},
                     {"cycles", Align::Right}});
    for (const auto& sample : tile.samples) {
      const ProfileStep& step = sample.step;
      table.add_row({std::to_string(step.local_index), std::to_string(step.epoch), std::to_string(step.phase),
                     printed(step.kind), step.operation, step.kernel.empty() ? "-" : step.kernel,
                     std::to_string(sample.start_cycle), std::to_string(sample.end_cycle),
                     std::to_string(sample.cycles())});
    }
    // A tile without samples ends after its heading line, which already gives the count.
    if (!table.empty()) table.print(out, "  ");
  }
  return {};
}

struct InfoOptions {
  std::string file;  // a package or a profile report
  // The list as typed after --tile; show_info turns it into a TileSelection once the file has been
  // read.
  std::string tiles;
  bool json = false;
};

Outcome<void> show_info(const InfoOptions& options, std::ostream& out) {
  // Has to live until the summary is made: a PackageView reads in place over the bytes of the
  // message held here, and the tile pointers taken in show_package depend on it too.
  const auto viewed = view_package_or_report(options.file);
  if (!viewed) return tl::unexpected(viewed.error());
  const TileSelection tiles = tile_list_selection(options.tiles);
  // The summary is made in one buffer and written at once; nothing is
  // written should it fail half way.
  std::ostringstream text;
  // Called on the spot, so both kinds of file end in one Outcome, and the failure check and the
  // write below are needed only once. What is not a package is a report, the variant's one other
  // alternative.
  const auto shown = [&]() -> Outcome<void> {
    if (const auto* package = std::get_if<PackageView>(&viewed->content)) {
      return show_package(options.file, *package, tiles, options.json, text);
    }
    // The version is the one the message states; where it gives none, PROFILE_SCHEMA_VERSION is
    // shown.
    const auto version = viewed->message.format_version().value_or(PROFILE_SCHEMA_VERSION);
    return show_report(options.file, std::get<ProfileReport>(viewed->content), version, tiles, options.json,
                       text);
  }();
  if (!shown) return shown;
  // A view spares a second copy of the text, and holds only while the stream is neither written to
  // nor destroyed.
  const std::string_view summary = text.view();
  out.write(summary.data(), static_cast<std::streamsize>(summary.size()));
  return {};
}

}  // namespace

void add_info_command(CLI::App& app, CommandRegistry& commands) {
  // Shared because this function returns before the command line is parsed: the options are filled
  // in later, and the two callbacks below keep them alive until they run.
  auto options = std::make_shared<InfoOptions>();
  auto command = add_subcommand(
      app, "info", "Summarise a package (tiles, bindings, host exchange and more) or a profile report");
  command.option("FILE", options->file, "Package or profile report file (-: standard input)").required();
  add_tile_list_option(command, "--tile,--tiles", options->tiles,
                       "Show these tiles in full: numbers and ranges such as 0,4-7");
  command.flag("--json", options->json, "The summary as JSON: the same figures, every list in full");
  auto output = add_printed_output(command);
  commands.add({.subcommand = command.app(),
                .run = [options](std::ostream& out) { return finish(show_info(*options, out)); },
                .files =
                    [options] {
                      // Built when the callback is called and not at registration, when
                      // options->file is still empty. The output is registered separately, through
                      // printed_output.
                      return CommandFiles{.inputs = {{"FILE", options->file}}};
                    },
                .printed_output = output});
}

}  // namespace morvex_package::tool
