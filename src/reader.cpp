// Reading a package: header first, then every field in the stored order,
// validation last. The first failure ends the read; nothing partly decoded
// is returned.

#include <cstdint>
#include <limits>
#include <optional>

#include <capnp/schema.h>

#include <morvex_package/application.hpp>

#include "application.capnp.h"
#include "event.hpp"
#include "failure.hpp"
#include "input_files.hpp"
#include "message_text.hpp"
#include "package_shape.hpp"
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
// same order and fail alike. The shapes differ in segments, whose data a
// view leaves in place, and in profile steps, of which a view keeps an
// outline once the step has been checked.
//
// Element decoders are closures rather than functions so that the list
// loops they are handed to can inline them.
struct AsRecords {
  using Package = Application;
  static constexpr auto segment = [](wire::Segment::Reader in) {
    return Segment{.address = in.getAddress(),
                   .memory_size = in.getMemorySize(),
                   .data = read_data(in.getData()),
                   .flags = in.getFlags()};
  };
  static constexpr auto step = [](wire::Step::Reader in) { return detail::decode_step(in); };
  static constexpr auto plain_steps = detail::decode_plain_steps;

  using Read = Application;
  static Application keep(std::unique_ptr<detail::ReceivedMessage>, Application app) { return app; }
  static const Application& package(const Read& read) { return read; }
};

struct AsViews {
  using Package = detail::PackageShape;
  static constexpr auto segment = [](wire::Segment::Reader in) {
    const auto data = in.getData();
    return SegmentView{.address = in.getAddress(),
                       .memory_size = in.getMemorySize(),
                       .data = std::span<const std::uint8_t>(data.begin(), data.size()),
                       .flags = in.getFlags()};
  };
  static constexpr auto step = [](wire::Step::Reader in) { return detail::check_step(in); };
  static constexpr auto plain_steps = detail::check_plain_steps;

  // The view keeps the message its package stays in.
  using Read = detail::ReceivedShape;
  static Read keep(std::unique_ptr<detail::ReceivedMessage> message, detail::PackageShape package) {
    return Read{std::move(message), std::move(package)};
  }
  static const detail::PackageShape& package(const Read& read) { return read.package; }
};

// Each tile goes through the tile rules as soon as it is decoded.
template <class Shape>
auto read_tiles(capnp::List<wire::TileImage>::Reader tiles, detail::TileChecks& checks) {
  using Tile = typename decltype(Shape::Package::tiles)::value_type;
  checks.reserve(tiles.size());
  return read_list(tiles, [&](wire::TileImage::Reader in) {
    Tile tile{.physical_tile = in.getPhysicalTile(),
              .entry_point = in.getEntryPoint(),
              .command_address = in.getCommandAddress(),
              .diagnostic_address = in.getDiagnosticAddress(),
              .segments = read_list(in.getSegments(), Shape::segment)};
    checks.check(tile);
    return tile;
  });
}

constexpr auto read_region_slice = [](wire::RegionSlice::Reader in) {
  return RegionSlice{.tile = in.getTile(),
                     .tile_address = in.getTileAddress(),
                     .file_offset = in.getFileOffset(),
                     .size = in.getSize()};
};

std::vector<Binding> read_bindings(capnp::List<wire::Binding>::Reader bindings) {
  return read_list(bindings, [](wire::Binding::Reader in) {
    return Binding{.name = read_text(in.getName()),
                   .dtype = read_text(in.getDtype()),
                   .shape = read_scalars<std::uint32_t>(in.getShape()),
                   .slices = read_list(in.getSlices(), read_region_slice)};
  });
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
using PlanSteps = decltype(decltype(Shape::Package::profile_tiles)::value_type::steps);
template <class Shape>
using PlainSteps = detail::PlainLists<PlanSteps<Shape>>;

bool header_matches(wire::Application::Reader root);

// The plain steps of a message whose header is a package's: anything else
// is refused before a step is looked at.
template <class Shape>
std::optional<PlainSteps<Shape>> read_plain_steps(const detail::ReceivedMessage& message,
                                                  detail::PlainWork* work = nullptr) {
  static const auto steps_slot = detail::field_slot<wire::TileProfilePlan>("steps");
  const auto plans =
      [](capnp::MessageReader& reader) -> std::optional<capnp::List<wire::TileProfilePlan>::Reader> {
    const auto root = reader.getRoot<wire::Application>();
    if (!header_matches(root)) return std::nullopt;
    return root.getProfileTiles();
  };
  return detail::read_plain_lists<PlanSteps<Shape>>(message, plans, steps_slot, Shape::plain_steps, work);
}

template <class Shape>
auto read_profile_tiles(capnp::List<wire::TileProfilePlan>::Reader plans, PlainSteps<Shape>* plain) {
  using Plan = typename decltype(Shape::Package::profile_tiles)::value_type;
  std::size_t index = 0;
  return read_list(plans, [&](wire::TileProfilePlan::Reader in) {
    const auto read_steps = [&] { return read_list(in.getSteps(), Shape::step); };
    return Plan{.physical_tile = in.getPhysicalTile(),
                .steps = detail::take_plain(plain, index++, read_steps)};
  });
}

bool header_matches(wire::Application::Reader root) {
  // Later fields are not looked at once one differs: a foreign message
  // with undecodable text in `target` is still just incompatible.
  return root.getSchemaVersion() == PACKAGE_SCHEMA_VERSION && read_text(root.getTarget()) == PACKAGE_TARGET &&
         root.getTileMemoryBase() == TILE_MEMORY_BASE && root.getTileMemorySize() == TILE_MEMORY_SIZE;
}

template <class Shape>
Result<typename Shape::Package> decode_package(wire::Application::Reader root, PlainSteps<Shape>* plain) {
  if (!header_matches(root)) return detail::invalid("incompatible package header");
  typename Shape::Package app;
  detail::TileChecks tile_checks;
  app.compiler_version = read_text(root.getCompilerVersion());
  app.tiles = read_tiles<Shape>(root.getTiles(), tile_checks);
  app.inputs = read_bindings(root.getInputs());
  app.outputs = read_bindings(root.getOutputs());
  app.weights = read_bindings(root.getWeights());
  app.host_exchange = read_host_exchange(root.getHostExchange());
  app.entry_points = read_list(root.getEntryPoints(), [](wire::EntryPoint::Reader in) {
    return EntryPoint{
        .name = read_text(in.getName()), .command = in.getCommand(), .external_syncs = in.getExternalSyncs()};
  });
  app.device_config_writes = read_list(root.getDeviceConfigWrites(), [](wire::DeviceConfigWrite::Reader in) {
    return DeviceConfigWrite{.offset = in.getOffset(), .value = in.getValue()};
  });
  app.profile_tiles = read_profile_tiles<Shape>(root.getProfileTiles(), plain);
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
    auto plain = path == detail::PlainPath::WhereStored ? read_plain_steps<Shape>(*message) : std::nullopt;
    auto package = detail::decode_plain_first(*message, plain, [&](PlainSteps<Shape>* steps) {
      return decode_package<Shape>(message->template root<wire::Application>(), steps);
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

Result<ReceivedShape> read_package_shape(kj::InputStream& input) {
  return read_package<AsViews>([&] { return ReceivedMessage::from_stream(input); });
}

Result<ReceivedShape> read_package_shape(const std::filesystem::path& path) {
  return read_package<AsViews>([&] {
    return ReceivedMessage::from_input(take_message_input(path, FileAccess::Map, DashMeans::FileNamedDash));
  });
}

Result<Application> read_package_by_accessors(std::span<const std::uint8_t> input) {
  return read_package<AsRecords>([&] { return ReceivedMessage::from_bytes(input); },
                                 PlainPath::AccessorsOnly);
}

PlainWork plain_work_of_package(std::span<const std::uint8_t> input) {
  const auto message = ReceivedMessage::from_bytes(input);
  PlainWork work;
  read_plain_steps<AsRecords>(*message, &work);
  return work;
}

std::vector<TileProfilePlan> read_profile_plans(const ReceivedMessage& message) {
  auto reader = message.fresh_reader();
  return read_profile_tiles<AsRecords>(reader->getRoot<wire::Application>().getProfileTiles(), nullptr);
}

}  // namespace detail

}  // namespace morvex_package
