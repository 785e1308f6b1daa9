// The structural rules of a package, in the order they are applied. The
// first broken rule decides the error, so the order below is behaviour.

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <morvex_package/application.hpp>

#include "checked_math.hpp"
#include "failure.hpp"
#include "message_text.hpp"
#include "package_shape.hpp"
#include "validation.hpp"

namespace morvex_package {
namespace {

using detail::Hex;
using detail::invalid;

constexpr std::uint32_t kWindowEnd = TILE_MEMORY_BASE + TILE_MEMORY_SIZE;  // exclusive

using TileIds = detail::TileChecks::TileIds;
using Range = detail::TileChecks::Range;
using PageTable = std::unordered_map<std::uint32_t, std::uint64_t>;  // index -> size

bool in_window(std::uint32_t start, std::uint32_t end) {
  return start >= TILE_MEMORY_BASE && end <= kWindowEnd;
}

// Rule: a package has at least one tile.
template <class Package>
Result<void> check_tiles_present(const Package& app) {
  if (app.tiles.empty()) return invalid("application has no tiles");
  return {};
}

// Rule: configuration writes go to distinct, 4-byte aligned offsets.
Result<void> check_device_config_writes(const std::vector<DeviceConfigWrite>& writes) {
  std::unordered_set<std::uint32_t> offsets;
  offsets.reserve(writes.size());
  for (const auto& write : writes) {
    if (write.offset % 4 != 0 || !offsets.insert(write.offset).second) {
      return invalid("unaligned or duplicate device configuration write");
    }
  }
  return {};
}

template <class Tile, class Segment>
Result<void> check_segment(const Tile& tile, const Segment& segment) {
  const auto end = detail::checked_add(segment.address, segment.memory_size);
  if (!end) return invalid("segment address overflow");
  if (!in_window(segment.address, *end) || segment.data.size() > segment.memory_size) {
    return invalid("invalid segment on tile ", tile.physical_tile, ": address=0x", Hex{segment.address},
                   " end=0x", Hex{*end}, " memory_size=", segment.memory_size,
                   " data_size=", segment.data.size());
  }
  return {};
}

template <class Tile>
Result<void> overlap_error(const Tile& tile, const Range& first, const Range& second) {
  return invalid("overlapping segments on tile ", tile.physical_tile, ": 0x", Hex{first.first}, "..0x",
                 Hex{first.second}, " and 0x", Hex{second.first}, "..0x", Hex{second.second});
}

// The overlap check for segments in any order: sort the non-empty ranges
// by start, then end, and compare neighbours. Touching is fine.
template <class Tile>
Result<void> check_no_overlap_sorted(const Tile& tile, std::vector<Range>& ranges) {
  ranges.clear();
  for (const auto& segment : tile.segments) {
    if (segment.memory_size != 0) ranges.emplace_back(segment.address, segment.address + segment.memory_size);
  }
  std::sort(ranges.begin(), ranges.end());
  const auto overlap = std::adjacent_find(ranges.begin(), ranges.end(),
                                          [](const Range& a, const Range& b) { return a.second > b.first; });
  if (overlap != ranges.end()) return overlap_error(tile, *overlap, *std::next(overlap));
  return {};
}

// Every segment lies in the window and holds no more data than its size;
// then no two non-empty segments overlap. Compilers emit segments in
// address order, where neighbours can be compared as they come (see
// TileChecks); any other order is sorted first.

// Rule: one plan per existing tile, steps numbered from 0 in list order.
// A view has summed up the numbering of each plan's steps as it walked them.
template <class Plans>
Result<void> check_plan_tiles(const Plans& plans, const TileIds& tile_ids, bool steps_numbered) {
  if (!steps_numbered) return invalid("invalid tile profile plan");
  TileIds planned;
  for (const auto& plan : plans) {
    if (!tile_ids.contains(plan.physical_tile) || !planned.insert(plan.physical_tile)) {
      return invalid("invalid tile profile plan");
    }
  }
  return {};
}

Result<void> check_profile_plans(const Application& app, const TileIds& tile_ids) {
  const auto numbered = [](const TileProfilePlan& plan) {
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
      if (plan.steps[i].local_index != i) return false;
    }
    return true;
  };
  return check_plan_tiles(app.profile_tiles, tile_ids,
                          std::all_of(app.profile_tiles.begin(), app.profile_tiles.end(), numbered));
}

Result<void> check_profile_plans(const detail::PackageShape& app, const TileIds& tile_ids) {
  return check_plan_tiles(app.profile_tiles, tile_ids, app.plans_numbered);
}

// Rule: named symbols; named, non-empty, non-wrapping regions on a known
// tile or on no tile at all.
template <class Package>
Result<void> check_debug_map(const Package& app, const TileIds& tile_ids) {
  const auto symbol_ok = [](const DebugSymbol& symbol) { return !symbol.name.empty(); };
  const auto region_ok = [&](const DebugRegion& region) {
    return !region.name.empty() && region.size != 0 &&
           detail::checked_add(region.address, region.size).has_value() &&
           (region.physical_tile == UNTIED_DEBUG_TILE || tile_ids.contains(region.physical_tile));
  };
  if (!std::all_of(app.debug_symbols.begin(), app.debug_symbols.end(), symbol_ok) ||
      !std::all_of(app.debug_regions.begin(), app.debug_regions.end(), region_ok)) {
    return invalid("invalid package debug map");
  }
  return {};
}

Result<void> slice_error(std::string_view binding, detail::SliceFault fault) {
  switch (fault) {
    case detail::SliceFault::None: break;
    case detail::SliceFault::TooLarge: return invalid("binding ", binding, " slice is too large");
    case detail::SliceFault::AddressOverflow: return invalid("binding address overflow");
    case detail::SliceFault::OutsideTiles:
      return invalid("binding ", binding, " references invalid tile memory");
  }
  return {};
}

detail::SliceFault first_slice_fault(const Binding& binding, const detail::TileChecks& tiles) {
  for (const auto& slice : binding.slices) {
    if (const auto fault = detail::slice_fault(slice, tiles); fault != detail::SliceFault::None) return fault;
  }
  return detail::SliceFault::None;
}

// Rule: binding names are non-empty and unique across inputs, outputs and
// weights; every slice lies in the window of an existing tile. A view has
// found the first fault of each binding's slices as it walked them.
template <class Package, class SliceFaultOf>
Result<void> check_binding_list(const Package& app, SliceFaultOf fault_of) {
  std::unordered_set<std::string_view> names;
  names.reserve(app.inputs.size() + app.outputs.size() + app.weights.size());
  std::size_t index = 0;
  for (const auto* list : {&app.inputs, &app.outputs, &app.weights}) {
    for (const auto& binding : *list) {
      if (binding.name.empty() || !names.insert(binding.name).second) {
        return invalid("empty or duplicate binding ", binding.name);
      }
      if (auto checked = slice_error(binding.name, fault_of(binding, index++)); !checked) return checked;
    }
  }
  return {};
}

Result<void> check_bindings(const Application& app, const detail::TileChecks& tiles) {
  return check_binding_list(
      app, [&](const Binding& binding, std::size_t) { return first_slice_fault(binding, tiles); });
}

Result<void> check_bindings(const detail::PackageShape& app, const detail::TileChecks&) {
  return check_binding_list(app, [&](const BindingOutline&, std::size_t index) {
    return index < app.slice_faults.size() ? app.slice_faults[index] : detail::SliceFault::None;
  });
}

// Rule: page indices are unique and the attach order names only pages.
Result<PageTable> build_host_page_table(const HostExchange& exchange) {
  PageTable pages;
  pages.reserve(exchange.pages.size());
  for (const auto& page : exchange.pages) {
    if (!pages.emplace(page.index, page.size).second) return invalid("invalid host page table");
  }
  for (auto index : exchange.attach_order) {
    if (!pages.contains(index)) return invalid("invalid host page table");
  }
  return pages;
}

// Whether `size` bytes at `offset` lie within the page; an end past 2^64 - 1
// lies outside.
bool within_page(std::uint64_t page_size, std::uint64_t offset, std::uint64_t size) {
  const auto end = detail::checked_add(offset, size);
  return end && *end <= page_size;
}

// Rule: with host calls present, the 4-byte command location lies in an
// existing page.
Result<void> check_startup_protocol(const HostExchange& exchange, const PageTable& pages) {
  if (exchange.calls.empty()) return {};
  const auto page = pages.find(exchange.command_page);
  if (page == pages.end() || !within_page(page->second, exchange.command_offset, 4)) {
    return invalid("invalid host startup protocol");
  }
  return {};
}

Result<void> check_host_slices(const HostCall& call, const PageTable& pages) {
  for (const auto* side : {&call.inputs, &call.outputs}) {
    for (const auto& slice : *side) {
      const auto page = pages.find(slice.page);
      if (page == pages.end()) return invalid("host call ", call.name, " references missing page");
      if (!within_page(page->second, slice.page_offset, slice.size)) {
        return invalid("host call ", call.name, " exceeds page bounds");
      }
    }
  }
  return {};
}

// Each batch end is one past the last slice of a batch: they rise strictly
// and the last one is the side's slice count.
Result<void> check_batch_ends(const HostCall& call, std::string_view side,
                              std::span<const std::uint32_t> batch_ends, std::size_t slice_count) {
  std::size_t covered = 0;
  for (const auto entry : batch_ends) {
    if (!std::in_range<std::size_t>(entry)) return invalid("host batch index exceeds usize");
    const auto end = static_cast<std::size_t>(entry);
    if (end <= covered || end > slice_count) {
      return invalid("host call ", call.name, " has invalid ", side, " batch boundary ", entry);
    }
    covered = end;
  }
  if (covered != slice_count) {
    return invalid("host call ", call.name, " ", side, " batches cover ", covered, " of ", slice_count,
                   " slices");
  }
  return {};
}

// Rule: every call is invoked, batches both sides explicitly and keeps its
// slices inside existing pages.
Result<void> check_host_calls(const HostExchange& exchange, const PageTable& pages) {
  for (const auto& call : exchange.calls) {
    if (call.invocations == 0) return invalid("host call ", call.name, " has no invocations");
    if (auto checked = check_batch_ends(call, "input", call.input_batch_ends, call.inputs.size()); !checked) {
      return checked;
    }
    if (auto checked = check_batch_ends(call, "output", call.output_batch_ends, call.outputs.size());
        !checked) {
      return checked;
    }
    if (auto checked = check_host_slices(call, pages); !checked) return checked;
  }
  return {};
}

template <class Package>
Result<void> apply_rules(const Package& app, const detail::TileChecks& tiles) {
  if (auto checked = check_tiles_present(app); !checked) return checked;
  if (auto checked = check_device_config_writes(app.device_config_writes); !checked) return checked;
  if (auto checked = tiles.result(); !checked) return checked;
  const TileIds& tile_ids = tiles.ids();  // the tile rules passed: the ids of all tiles
  if (auto checked = check_profile_plans(app, tile_ids); !checked) return checked;
  if (auto checked = check_debug_map(app, tile_ids); !checked) return checked;
  if (auto checked = check_bindings(app, tiles); !checked) return checked;
  const auto pages = build_host_page_table(app.host_exchange);
  if (!pages) return tl::unexpected(pages.error());
  if (auto checked = check_startup_protocol(app.host_exchange, *pages); !checked) return checked;
  return check_host_calls(app.host_exchange, *pages);
}

}  // namespace

namespace detail {

// Rule: tile ids are distinct, every segment lies in the window and holds
// no more data than its size, and segments do not overlap.
template <class Tile>
void TileChecks::check(const Tile& tile) {
  begin_tile(tile.physical_tile);
  for (const auto& segment : tile.segments) add_segment(segment);
  end_tile(tile);
}

void TileChecks::begin_tile(std::uint32_t physical_tile) {
  if (failure_) return;
  tile_ = physical_tile;
  previous_.reset();
  in_order_ = true;
  first_overlap_.reset();
  if (!ids_.insert(physical_tile)) failure_ = invalid("duplicate physical tile ", physical_tile).value();
}

template <class Segment>
void TileChecks::add_segment(const Segment& segment) {
  if (failure_) return;
  const struct { std::uint32_t physical_tile; } tile{tile_};
  if (auto checked = check_segment(tile, segment); !checked) {
    failure_ = checked.error();
    return;
  }
  if (segment.memory_size == 0) return;
  const Range range{segment.address, segment.address + segment.memory_size};  // checked not to wrap
  if (previous_ && range < *previous_) in_order_ = false;
  if (previous_ && in_order_ && !first_overlap_ && previous_->second > range.first) {
    first_overlap_.emplace(*previous_, range);
  }
  previous_ = range;
}

template <class Tile>
void TileChecks::end_tile(const Tile& tile) {
  if (failure_) return;
  Result<void> checked;
  if (!in_order_) {
    checked = check_no_overlap_sorted(tile, scratch_);
  } else if (first_overlap_) {
    checked = overlap_error(tile, first_overlap_->first, first_overlap_->second);
  }
  if (!checked) failure_ = checked.error();
}

Result<void> TileChecks::result() const {
  if (failure_) return tl::unexpected(*failure_);
  return {};
}

template <class Package>
Result<void> validate_package(const Package& app, const TileChecks& tiles) {
  return guarded([&] { return apply_rules(app, tiles); });
}

template void TileChecks::check(const TileImage&);
template void TileChecks::check(const TileView&);
template void TileChecks::add_segment(const SegmentView&);
template void TileChecks::end_tile(const TileView&);
template Result<void> validate_package(const Application&, const TileChecks&);
template Result<void> validate_package(const PackageShape&, const TileChecks&);

}  // namespace detail

Result<void> Application::validate() const {
  return detail::guarded([&] {
    detail::TileChecks tiles;
    for (const auto& tile : this->tiles) tiles.check(tile);
    return apply_rules(*this, tiles);
  });
}

Result<void> validate_host_batch_ends(const HostCall& call, std::string_view side,
                                      std::span<const std::uint32_t> batch_ends, std::size_t slice_count) {
  return detail::guarded([&] { return check_batch_ends(call, side, batch_ends, slice_count); });
}

}  // namespace morvex_package
