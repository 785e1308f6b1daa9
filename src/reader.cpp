// Reading a package: header first, then every field in the stored order,
// validation last. The first failure ends the read; nothing partly decoded
// is returned.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include <capnp/schema.h>

#include <morvex_package/application.hpp>
#include <morvex_package/input.hpp>

#include "application.capnp.h"
#include "checked_math.hpp"
#include "event.hpp"
#include "failure.hpp"
#include "input_files.hpp"
#include "message_text.hpp"
#include "package_shape.hpp"
#include "prefault.hpp"
#include "step_codec.hpp"
#include "validation.hpp"
#include "wire/message_io.hpp"
#include "wire/plain_words.hpp"
#include "wire_values.hpp"

namespace morvex_package {
namespace {

using detail::read_data;
using detail::read_list;
using detail::read_scalars;
using detail::read_text;
using diagnostics::Level;

// One walk over the message decodes either shape of a package (see
// validation.hpp), so that both meet every pointer, text and enum in the
// same order and fail alike. The shapes differ where a view leaves a part
// in the message: segment data, of which it keeps where it lies; binding
// slices, which it counts and checks as it passes them; and profile steps,
// which it checks and sums up. None of these costs the view memory per
// slice or step.
//
// Element decoders are closures rather than functions so that the list
// loops they are handed to can inline them.
struct AsRecords {
  using Package = Application;
  using Steps = std::vector<ProfileStep>;
  static constexpr auto segment = [](wire::Segment::Reader in) {
    return Segment{.address = in.getAddress(),
                   .memory_size = in.getMemorySize(),
                   .data = read_data(in.getData()),
                   .flags = in.getFlags()};
  };
  static Steps steps(capnp::List<wire::Step>::Reader in) { return read_list(in, detail::decode_step); }
  static constexpr auto plain_steps = detail::decode_plain_steps;
  // What a read takes straight from the words (see read_plain_parts).
  using Plain = detail::PlainLists<Steps>;
  static Plain* plain_steps_of(Plain* plain) { return plain; }
  static void add_plan(Application& app, std::uint32_t physical_tile, Steps steps) {
    app.profile_tiles.push_back(TileProfilePlan{.physical_tile = physical_tile, .steps = std::move(steps)});
  }

  using Read = Application;
  static Application keep(std::unique_ptr<detail::ReceivedMessage>, Application app) { return app; }
  static const Application& package(const Read& read) { return read; }
};

struct AsViews {
  using Package = detail::PackageShape;
  using Steps = detail::StepSummary;
  static constexpr auto segment = [](wire::Segment::Reader in) {
    const auto data = in.getData();
    return SegmentView{.address = in.getAddress(),
                       .memory_size = in.getMemorySize(),
                       .data = std::span<const std::uint8_t>(data.begin(), data.size()),
                       .flags = in.getFlags()};
  };
  static Steps steps(capnp::List<wire::Step>::Reader in) {
    Steps summary;
    for (const auto step : in) {
      const detail::StepOutline outline = detail::check_step(step);
      summary.add(outline.local_index, outline.kind);
    }
    return summary;
  }
  static constexpr auto plain_steps = detail::check_plain_steps;
  // What a view takes straight from the words: each plan's steps checked,
  // and where each binding's slices lie, to be checked as the walk passes
  // them (the slice rule needs the tiles, which come first).
  struct Plain {
    detail::PlainLists<Steps> steps;
    std::array<detail::PlainLists<detail::PlainWords::Structs>, 3> slices;  // inputs, outputs, weights
    std::uint64_t spent = 0;
  };
  static detail::PlainLists<Steps>* plain_steps_of(Plain* plain) {
    return plain == nullptr ? nullptr : &plain->steps;
  }
  static void add_plan(detail::PackageShape& app, std::uint32_t physical_tile, const Steps& steps) {
    app.profile_tiles.push_back(
        PlanOutline{.physical_tile = physical_tile, .step_count = steps.count, .kinds = steps.kinds});
    app.plans_numbered = app.plans_numbered && steps.numbered;
  }

  // The view keeps the message its package stays in.
  using Read = detail::ReceivedShape;
  static Read keep(std::unique_ptr<detail::ReceivedMessage> message, detail::PackageShape package) {
    return Read{std::move(message), std::move(package)};
  }
  static const detail::PackageShape& package(const Read& read) { return read.package; }
};

template <class Tile>
Tile tile_header(wire::TileImage::Reader in) {
  return Tile{.physical_tile = in.getPhysicalTile(),
              .entry_point = in.getEntryPoint(),
              .command_address = in.getCommandAddress(),
              .diagnostic_address = in.getDiagnosticAddress(),
              .segments = {}};
}

// Each tile goes through the tile rules as soon as it is decoded.
void read_tiles(capnp::List<wire::TileImage>::Reader tiles, detail::TileChecks& checks, Application& app) {
  app.tiles = read_list(tiles, [&](wire::TileImage::Reader in) {
    TileImage tile = tile_header<TileImage>(in);
    tile.segments = read_list(in.getSegments(), AsRecords::segment);
    checks.check(tile);
    return tile;
  });
}

// A view's segments go into tables that never move, each segment checked
// as it is read; a tile spans its part of one table. The first table has
// room for four segments a tile, each later one twice the room of the one
// before; a large table's pages are mapped in at once rather than one trap
// at a time as they are first written (see prefault.hpp).
void read_tiles(capnp::List<wire::TileImage>::Reader tiles, detail::TileChecks& checks,
                detail::PackageShape& app) {
  constexpr std::size_t kMostRoom = std::size_t{1} << 16;  // segments of a table, 2 MiB
  app.tiles.reserve(tiles.size());
  for (const auto in : tiles) {
    TileView tile = tile_header<TileView>(in);
    checks.begin_tile(tile.physical_tile);
    const auto segments = in.getSegments();
    if (app.segments.empty() ||
        app.segments.back().capacity() - app.segments.back().size() < segments.size()) {
      const std::size_t room =
          app.segments.empty() ? 4 * std::size_t{tiles.size()} : 2 * app.segments.back().capacity();
      auto& table = app.segments.emplace_back();
      table.reserve(std::max<std::size_t>(std::clamp<std::size_t>(room, 64, kMostRoom), segments.size()));
      detail::prefault_for_writing(reinterpret_cast<std::uint8_t*>(table.data()),
                                   table.capacity() * sizeof(SegmentView));
    }
    auto& table = app.segments.back();
    const std::size_t first = table.size();
    for (const auto segment : segments) checks.add_segment(table.emplace_back(AsViews::segment(segment)));
    tile.segments = std::span(table).subspan(first);
    checks.end_tile(tile);
    app.tiles.push_back(tile);
  }
}

constexpr auto read_region_slice = [](wire::RegionSlice::Reader in) {
  return RegionSlice{.tile = in.getTile(),
                     .tile_address = in.getTileAddress(),
                     .file_offset = in.getFileOffset(),
                     .size = in.getSize()};
};

using PlainSlices = detail::PlainLists<detail::PlainWords::Structs>;

Binding read_binding(wire::Binding::Reader in) {
  return Binding{.name = read_text(in.getName()),
                 .dtype = read_text(in.getDtype()),
                 .shape = read_scalars<std::uint32_t>(in.getShape()),
                 .slices = read_list(in.getSlices(), read_region_slice)};
}

std::vector<Binding> read_bindings(capnp::List<wire::Binding>::Reader bindings, const detail::TileChecks&,
                                   Application&, const PlainSlices* = nullptr) {
  return read_list(bindings, read_binding);
}

// What the slice rule and an outline need of a binding's slices: how many
// there are, how far into the file they reach, and the first fault.
struct SliceSummary {
  std::uint32_t count = 0;
  std::uint64_t size = 0;
  detail::SliceFault fault = detail::SliceFault::None;

  void add(const RegionSlice& slice, const detail::TileChecks& tiles) {
    if (fault == detail::SliceFault::None) fault = detail::slice_fault(slice, tiles);
    size = std::max(size, detail::saturating_add(slice.file_offset, slice.size));
    ++count;
  }
};

// Where a slice's fields lie, in bytes into its data.
struct SlicePlaces {
  std::uint64_t tile = 4 * detail::field_slot<wire::RegionSlice>("tile");
  std::uint64_t tile_address = 4 * detail::field_slot<wire::RegionSlice>("tileAddress");
  std::uint64_t file_offset = 8 * detail::field_slot<wire::RegionSlice>("fileOffset");
  std::uint64_t size = 8 * detail::field_slot<wire::RegionSlice>("size");
};

// The slices of a list taken from the words (see read_plain_parts), which
// hold every field.
SliceSummary plain_slices(const detail::PlainWords::Structs& slices, const detail::TileChecks& tiles) {
  static const SlicePlaces places;
  SliceSummary summary;
  const std::uint8_t* at = slices.first;
  for (std::uint32_t i = 0; i < slices.count; ++i, at += slices.stride) {
    summary.add(RegionSlice{.tile = detail::load_le32(at + places.tile),
                            .tile_address = detail::load_le32(at + places.tile_address),
                            .file_offset = detail::load_le64(at + places.file_offset),
                            .size = detail::load_le64(at + places.size)},
                tiles);
  }
  return summary;
}

SliceSummary accessed_slices(capnp::List<wire::RegionSlice>::Reader slices, const detail::TileChecks& tiles) {
  SliceSummary summary;
  for (const auto stored : slices) summary.add(read_region_slice(stored), tiles);
  return summary;
}

// A view checks each slice against the tiles read before, and keeps the
// first fault of each binding for the slice rule. Where the slices were
// found in the words, they are read from there.
std::vector<BindingOutline> read_bindings(capnp::List<wire::Binding>::Reader bindings,
                                          const detail::TileChecks& tiles, detail::PackageShape& app,
                                          const PlainSlices* plain = nullptr) {
  std::vector<BindingOutline> outlines;
  outlines.reserve(bindings.size());
  std::size_t index = 0;
  for (const auto in : bindings) {
    BindingOutline binding{.name = read_text(in.getName()),
                           .dtype = read_text(in.getDtype()),
                           .shape = read_scalars<std::uint32_t>(in.getShape()),
                           .slice_count = 0,
                           .size = 0};
    const bool stored = plain != nullptr && index < plain->lists.size() && plain->lists[index];
    const SliceSummary slices =
        stored ? plain_slices(*plain->lists[index], tiles) : accessed_slices(in.getSlices(), tiles);
    ++index;
    binding.slice_count = slices.count;
    binding.size = slices.size;
    app.slice_faults.push_back(slices.fault);
    outlines.push_back(std::move(binding));
  }
  return outlines;
}

std::vector<HostSlice> read_host_slices(capnp::List<wire::HostSlice>::Reader slices) {
  return read_list(slices, [](wire::HostSlice::Reader in) {
    return HostSlice{.page = in.getPage(),
                     .page_offset = in.getPageOffset(),
                     .file_offset = in.getFileOffset(),
                     .size = in.getSize()};
  });
}

// Read in declaration order: the slice lists before the batch-end lists.
constexpr auto read_host_call = [](wire::HostCall::Reader in) {
  return HostCall{.name = read_text(in.getName()),
                  .command = in.getCommand(),
                  .phases = in.getPhases(),
                  .inputs = read_host_slices(in.getInputs()),
                  .outputs = read_host_slices(in.getOutputs()),
                  .invocations = in.getInvocations(),
                  .input_batch_ends = read_scalars<std::uint32_t>(in.getInputBatchEnds()),
                  .output_batch_ends = read_scalars<std::uint32_t>(in.getOutputBatchEnds())};
};

HostExchange read_host_exchange(wire::HostExchange::Reader in) {
  return HostExchange{.startup_mark = in.getStartupMark(),
                      .command_page = in.getCommandPage(),
                      .command_offset = in.getCommandOffset(),
                      .pages = read_list(in.getPages(),
                                         [](wire::HostPage::Reader page) {
                                           return HostPage{.index = page.getIndex(), .size = page.getSize()};
                                         }),
                      .attach_order = read_scalars<std::uint32_t>(in.getAttachOrder()),
                      .calls = read_list(in.getCalls(), read_host_call)};
}

// Profile steps are the bulk of a package's records: where a plan's steps
// have the plain layout, they are read straight from the words (see
// plain_words.hpp).
template <class Shape>
using PlainSteps = detail::PlainLists<typename Shape::Steps>;

bool header_matches(wire::Application::Reader root);

// The plain steps of a message whose header is a package's: anything else
// is refused before a step is looked at.
std::optional<AsRecords::Plain> read_plain_of(const detail::ReceivedMessage& message, AsRecords,
                                              detail::PlainWork* work = nullptr) {
  static const auto steps_slot = detail::field_slot<wire::TileProfilePlan>("steps");
  const auto plans =
      [](capnp::MessageReader& reader) -> std::optional<capnp::List<wire::TileProfilePlan>::Reader> {
    const auto root = reader.getRoot<wire::Application>();
    if (!header_matches(root)) return std::nullopt;
    return root.getProfileTiles();
  };
  return detail::read_plain_lists<AsRecords::Steps>(message, plans, steps_slot, AsRecords::plain_steps, work);
}

// A view's steps as a read's, and where the slices of each binding lie.
std::optional<AsViews::Plain> read_plain_of(const detail::ReceivedMessage& message, AsViews,
                                            detail::PlainWork* work = nullptr) {
  struct Outer {
    capnp::List<wire::Binding>::Reader bindings[3];
    capnp::List<wire::TileProfilePlan>::Reader plans;
  };
  static const auto steps_slot = detail::field_slot<wire::TileProfilePlan>("steps");
  static const auto slices_slot = detail::field_slot<wire::Binding>("slices");
  const auto find = [](capnp::MessageReader& reader) -> std::optional<Outer> {
    const auto root = reader.getRoot<wire::Application>();
    if (!header_matches(root)) return std::nullopt;
    return Outer{{root.getInputs(), root.getOutputs(), root.getWeights()}, root.getProfileTiles()};
  };
  const auto slices = [](detail::PlainWords& words,
                         const std::uint8_t* pointer) -> std::optional<detail::PlainWords::Structs> {
    try {
      return words.structs(pointer, detail::layout_of<wire::RegionSlice>());
    } catch (const detail::NotPlain&) {
      return std::nullopt;
    }
  };
  const auto read = [&](detail::PlainWords& words, const Outer& outer) {
    AsViews::Plain plain;
    for (std::size_t list = 0; list < 3; ++list) {
      detail::add_plain_lists(words, outer.bindings[list], slices_slot, slices, plain.slices[list]);
      plain.spent += plain.slices[list].spent;
    }
    detail::add_plain_lists(words, outer.plans, steps_slot, AsViews::plain_steps, plain.steps);
    plain.spent += plain.steps.spent;
    return plain;
  };
  return detail::read_plain_parts(message, find, read, work);
}

template <class Shape>
void read_profile_tiles(capnp::List<wire::TileProfilePlan>::Reader plans, PlainSteps<Shape>* plain,
                        typename Shape::Package& app) {
  app.profile_tiles.reserve(plans.size());
  std::size_t index = 0;
  for (const auto in : plans) {
    const std::uint32_t physical_tile = in.getPhysicalTile();
    Shape::add_plan(app, physical_tile,
                    detail::take_plain(plain, index++, [&] { return Shape::steps(in.getSteps()); }));
  }
}

bool header_matches(wire::Application::Reader root) {
  // Later fields are not looked at once one differs: a foreign message
  // with undecodable text in `target` is still just incompatible.
  return root.getSchemaVersion() == PACKAGE_SCHEMA_VERSION && read_text(root.getTarget()) == PACKAGE_TARGET &&
         root.getTileMemoryBase() == TILE_MEMORY_BASE && root.getTileMemorySize() == TILE_MEMORY_SIZE;
}

// The slices of binding list `list` a view took from the words, if any.
const PlainSlices* plain_slices_of(AsRecords::Plain*, std::size_t) { return nullptr; }
const PlainSlices* plain_slices_of(AsViews::Plain* plain, std::size_t list) {
  return plain == nullptr ? nullptr : &plain->slices[list];
}

template <class Shape>
Result<typename Shape::Package> decode_package(wire::Application::Reader root, typename Shape::Plain* plain) {
  if (!header_matches(root)) return detail::invalid("incompatible package header");
  typename Shape::Package app;
  detail::TileChecks tile_checks;
  app.compiler_version = read_text(root.getCompilerVersion());
  read_tiles(root.getTiles(), tile_checks, app);
  app.inputs = read_bindings(root.getInputs(), tile_checks, app, plain_slices_of(plain, 0));
  app.outputs = read_bindings(root.getOutputs(), tile_checks, app, plain_slices_of(plain, 1));
  app.weights = read_bindings(root.getWeights(), tile_checks, app, plain_slices_of(plain, 2));
  app.host_exchange = read_host_exchange(root.getHostExchange());
  app.entry_points = read_list(root.getEntryPoints(), [](wire::EntryPoint::Reader in) {
    return EntryPoint{
        .name = read_text(in.getName()), .command = in.getCommand(), .external_syncs = in.getExternalSyncs()};
  });
  app.device_config_writes = read_list(root.getDeviceConfigWrites(), [](wire::DeviceConfigWrite::Reader in) {
    return DeviceConfigWrite{.offset = in.getOffset(), .value = in.getValue()};
  });
  read_profile_tiles<Shape>(root.getProfileTiles(), Shape::plain_steps_of(plain), app);
  app.debug_symbols = read_list(root.getDebugSymbols(), [](wire::DebugSymbol::Reader in) {
    return DebugSymbol{.name = read_text(in.getName()), .address = in.getAddress()};
  });
  app.debug_regions = read_list(root.getDebugRegions(), [](wire::DebugRegion::Reader in) {
    return DebugRegion{.physical_tile = in.getPhysicalTile(),
                       .address = in.getAddress(),
                       .size = in.getSize(),
                       .name = read_text(in.getName())};
  });
  if (auto valid = detail::validate_package(app, tile_checks); !valid) return tl::unexpected(valid.error());
  return app;
}

template <class Shape, class Receive>
Result<typename Shape::Read> read_package(Receive receive,
                                          detail::PlainPath path = detail::PlainPath::WhereStored) {
  detail::emit_event(Level::Info, "reading application package");
  auto read = detail::guarded([&]() -> Result<typename Shape::Read> {
    auto message = receive();
    auto plain = path == detail::PlainPath::WhereStored ? read_plain_of(*message, Shape{}) : std::nullopt;
    auto package = detail::decode_plain_first(*message, plain, [&](typename Shape::Plain* parts) {
      return decode_package<Shape>(message->template root<wire::Application>(), parts);
    });
    if (!package) return tl::unexpected(std::move(package.error()));
    return Shape::keep(std::move(message), std::move(*package));
  });
  if (read) {
    const auto& package = Shape::package(*read);
    detail::emit_event(Level::Info, "application package read",
                       {{"tiles", static_cast<std::uint64_t>(package.tiles.size())},
                        {"compiler", std::string_view(package.compiler_version)}});
  }
  return read;
}

}  // namespace

// Every read starts from these options; message_io.hpp adds the bounds of
// each message.
capnp::ReaderOptions capnp_reader_options() {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = std::numeric_limits<std::uint64_t>::max();
  options.nestingLimit = 64;
  return options;
}

Result<Application> Application::read(kj::InputStream& input) {
  return read_package<AsRecords>([&] { return detail::ReceivedMessage::from_stream(input); });
}

Result<Application> Application::read(std::span<const std::uint8_t> input) {
  return read_package<AsRecords>([&] { return detail::ReceivedMessage::from_bytes(input); });
}

Result<Application> Application::read(const StoredMessage& message) {
  return read_package<AsRecords>([&] { return detail::ReceivedMessage::from_input(message.input()); });
}

Result<Application> Application::read_file(const std::filesystem::path& path) {
  return read_package<AsRecords>([&] {
    return detail::ReceivedMessage::from_input(
        detail::take_message_input(path, FileAccess::Read, detail::DashMeans::FileNamedDash));
  });
}

namespace detail {

Result<ReceivedShape> read_package_shape(std::span<const std::uint8_t> input) {
  return read_package<AsViews>([&] { return ReceivedMessage::from_bytes(input); });
}

Result<ReceivedShape> read_package_shape(const InputBytes& input) {
  return read_package<AsViews>([&] { return ReceivedMessage::from_input(input); });
}

Result<ReceivedShape> read_package_shape(const std::filesystem::path& path) {
  return read_package<AsViews>([&] {
    return ReceivedMessage::from_input(take_message_input(path, FileAccess::Map, DashMeans::FileNamedDash));
  });
}

Result<ReceivedShape> read_package_shape_by_accessors(std::span<const std::uint8_t> input) {
  return read_package<AsViews>([&] { return ReceivedMessage::from_bytes(input); }, PlainPath::AccessorsOnly);
}

Result<Application> read_package_by_accessors(std::span<const std::uint8_t> input) {
  return read_package<AsRecords>([&] { return ReceivedMessage::from_bytes(input); },
                                 PlainPath::AccessorsOnly);
}

PlainWork plain_work_of_package(std::span<const std::uint8_t> input) {
  const auto message = ReceivedMessage::from_bytes(input);
  PlainWork work;
  read_plain_of(*message, AsRecords{}, &work);
  return work;
}

std::vector<TileProfilePlan> read_profile_plans(const ReceivedMessage& message) {
  auto reader = message.fresh_reader();
  Application app;
  read_profile_tiles<AsRecords>(reader->getRoot<wire::Application>().getProfileTiles(), nullptr, app);
  return std::move(app.profile_tiles);
}

TileProfilePlan read_profile_plan(const ReceivedMessage& message, std::size_t index) {
  auto reader = message.fresh_reader();
  const auto plan = reader->getRoot<wire::Application>().getProfileTiles()[static_cast<unsigned>(index)];
  return TileProfilePlan{.physical_tile = plan.getPhysicalTile(), .steps = AsRecords::steps(plan.getSteps())};
}

namespace {

capnp::List<wire::Binding>::Reader binding_list(wire::Application::Reader root, BindingList list) {
  switch (list) {
    case BindingList::Inputs: return root.getInputs();
    case BindingList::Outputs: return root.getOutputs();
    case BindingList::Weights: break;
  }
  return root.getWeights();
}

}  // namespace

std::vector<Binding> read_binding_list(const ReceivedMessage& message, BindingList list) {
  auto reader = message.fresh_reader();
  return read_list(binding_list(reader->getRoot<wire::Application>(), list), read_binding);
}

Binding read_binding_at(const ReceivedMessage& message, BindingList list, std::size_t index) {
  auto reader = message.fresh_reader();
  return read_binding(binding_list(reader->getRoot<wire::Application>(), list)[static_cast<unsigned>(index)]);
}

}  // namespace detail

}  // namespace morvex_package
