// Storing and loading profile reports. Steps go through the same codec as
// a package's profile plans.

#include <functional>
#include <memory>
#include <optional>

#include <capnp/message.h>

#include <morvex_package/application.hpp>
#include <morvex_package/input.hpp>
#include <morvex_package/profile_compare.hpp>
#include <morvex_package/profile_report.hpp>
#include <morvex_package/profile_timeline.hpp>

#include "failure.hpp"
#include "input_files.hpp"
#include "message_text.hpp"
#include "profile.capnp.h"
#include "step_codec.hpp"
#include "summary_builder.hpp"
#include "time_axis.hpp"
#include "unchecked_write.hpp"
#include "wire/in_place_message.hpp"
#include "wire/message_io.hpp"
#include "wire/plain_words.hpp"
#include "wire/stored_size.hpp"
#include "wire_values.hpp"

namespace morvex_package {
namespace {

using detail::list_size;
using detail::read_list;
using detail::write_list;

// Objects land depth first in record order: a tile, then its samples, each
// sample's cycles before its step.
void fill_cycle_sample(wire::CycleSample::Builder out, const CycleSample& sample) {
  out.setStartCycle(sample.start_cycle);
  out.setEndCycle(sample.end_cycle);
  detail::fill_step(out.initStep(), sample.step);
}

void fill_tile_profile(wire::TileProfile::Builder out, const TileProfile& tile) {
  out.setPhysicalTile(tile.physical_tile);
  write_list(out.initSamples(list_size(tile.samples.size())), tile.samples, fill_cycle_sample);
}

void fill_report(wire::Profile::Builder root, const ProfileReport& report) {
  root.setSchemaVersion(PROFILE_SCHEMA_VERSION);
  root.setClockHz(report.clock_hz);
  write_list(root.initTiles(list_size(report.tiles.size())), report.tiles, fill_tile_profile);
}

// Hands `store` a function that builds the report into the builder it is given.
template <class Store>
Result<void> write_report(const ProfileReport& report, Store store) {
  return detail::guarded([&]() -> Result<void> {
    store([&](capnp::MessageBuilder& message) { fill_report(message.initRoot<wire::Profile>(), report); });
    return {};
  });
}

// Samples are the bulk of a report: where a tile's samples have the plain
// layout, they are read straight from the words (see plain_words.hpp).
using PlainSamples = detail::PlainLists<std::vector<CycleSample>>;

bool version_readable(std::uint32_t version) {
  return version >= OLDEST_PROFILE_SCHEMA_VERSION && version <= PROFILE_SCHEMA_VERSION;
}

// The plain samples of a report of a version this reader knows: anything
// else is refused before a sample is looked at.
std::optional<PlainSamples> read_plain_samples(const detail::ReceivedMessage& message,
                                               detail::PlainWork* work = nullptr) {
  static const auto samples_slot = detail::field_slot<wire::TileProfile>("samples");
  const auto tiles =
      [](capnp::MessageReader& reader) -> std::optional<capnp::List<wire::TileProfile>::Reader> {
    const auto root = reader.getRoot<wire::Profile>();
    if (!version_readable(root.getSchemaVersion())) return std::nullopt;
    return root.getTiles();
  };
  return detail::read_plain_lists<std::vector<CycleSample>>(message, tiles, samples_slot,
                                                            detail::decode_plain_samples, work);
}

std::vector<CycleSample> read_samples(capnp::List<wire::CycleSample>::Reader samples) {
  return read_list(samples, [](wire::CycleSample::Reader sample) {
    return CycleSample{.step = detail::decode_step(sample.getStep()),
                       .start_cycle = sample.getStartCycle(),
                       .end_cycle = sample.getEndCycle()};
  });
}

Result<ProfileReport> decode_report(wire::Profile::Reader root, PlainSamples* plain) {
  const std::uint32_t version = root.getSchemaVersion();
  if (!version_readable(version)) {
    return detail::invalid("unsupported profile schema version ", version);
  }
  std::size_t index = 0;
  auto tiles = read_list(root.getTiles(), [&](wire::TileProfile::Reader in) {
    const auto read_accessed = [&] { return read_samples(in.getSamples()); };
    return TileProfile{.physical_tile = in.getPhysicalTile(),
                       .samples = detail::take_plain(plain, index++, read_accessed)};
  });
  return ProfileReport{.clock_hz = root.getClockHz(), .tiles = std::move(tiles)};
}

template <class Receive>
Result<ProfileReport> read_report(Receive receive, detail::PlainPath path = detail::PlainPath::WhereStored) {
  return detail::guarded([&] {
    const auto message = receive();
    auto plain = path == detail::PlainPath::WhereStored ? read_plain_samples(*message) : std::nullopt;
    return detail::decode_plain_first(*message, plain, [&](PlainSamples* samples) {
      return decode_report(message->template root<wire::Profile>(), samples);
    });
  });
}

}  // namespace

void detail::write_unchecked(const ProfileReport& report, unsigned segment_words, kj::OutputStream& output) {
  capnp::MallocMessageBuilder message(segment_words, capnp::AllocationStrategy::FIXED_SIZE);
  fill_report(message.initRoot<wire::Profile>(), report);
  write_message(message, output);
}

Result<void> ProfileReport::write(kj::OutputStream& output) const {
  return write_report(*this, [&](auto build) {
    capnp::MallocMessageBuilder message;  // first segment of 1024 words
    build(message);
    detail::write_message(message, output);
  });
}

// The message is built inside the output itself.
Result<void> ProfileReport::write(std::vector<std::uint8_t>& output) const {
  return write_report(
      *this, [&](auto build) { detail::append_built_message(output, detail::stored_words(*this), build); });
}

Result<ProfileReport> ProfileReport::read(kj::InputStream& input) {
  return read_report([&] { return detail::ReceivedMessage::from_stream(input); });
}

Result<ProfileReport> ProfileReport::read(std::span<const std::uint8_t> input) {
  return read_report([&] { return detail::ReceivedMessage::from_bytes(input); });
}

Result<ProfileReport> ProfileReport::read(const StoredMessage& message) {
  return read_report([&] { return detail::ReceivedMessage::from_input(message.input()); });
}

Result<ProfileReport> ProfileReport::read_file(const std::filesystem::path& path) {
  return read_report([&] {
    return detail::ReceivedMessage::from_input(
        detail::take_message_input(path, FileAccess::Read, detail::DashMeans::FileNamedDash));
  });
}

// A tile's samples are decoded through the accessors, checked as a read
// checks them, added to the summary and dropped before the next tile's.
namespace {

Result<ProfileSummary> summary_of(const std::function<std::unique_ptr<detail::ReceivedMessage>()>& receive) {
  return detail::guarded([&]() -> Result<ProfileSummary> {
    const auto message = receive();
    const auto root = message->root<wire::Profile>();
    const std::uint32_t version = root.getSchemaVersion();
    if (!version_readable(version)) return detail::invalid("unsupported profile schema version ", version);
    detail::SummaryBuilder builder(root.getClockHz());
    for (const auto tile : root.getTiles()) {
      const std::uint32_t physical_tile = tile.getPhysicalTile();
      builder.add_tile(physical_tile, read_samples(tile.getSamples()));
    }
    return builder.finish();
  });
}

}  // namespace

Result<ProfileSummary> ProfileSummary::read(std::span<const std::uint8_t> input) {
  return summary_of([&] { return detail::ReceivedMessage::from_bytes(input); });
}

Result<ProfileSummary> ProfileSummary::read(const StoredMessage& message) {
  return summary_of([&] { return detail::ReceivedMessage::from_input(message.input()); });
}

namespace {

// The axis' origin, from the first start counter of every tile entry with
// samples: the least offset against the first of them, as TimeAxis places
// them. Reads no step.
std::int64_t timeline_origin(wire::Profile::Reader root) {
  std::optional<std::uint32_t> reference;
  std::int64_t origin = 0;
  for (const auto tile : root.getTiles()) {
    const auto samples = tile.getSamples();
    if (samples.size() == 0) continue;
    const std::uint32_t first = samples[0].getStartCycle();
    if (!reference) reference = first;
    origin = std::min<std::int64_t>(origin, static_cast<std::int32_t>(first - *reference));
  }
  return origin;
}

// Every tile entry decoded in turn, as a read decodes it, each handed to
// `visit` (when there is one) with its place and dropped before the next.
StoredTimeline walk_tiles(wire::Profile::Reader root, std::int64_t origin,
                          const std::function<void(const PlacedTile&)>* visit) {
  const auto tiles = root.getTiles();
  StoredTimeline found{.clock_hz = root.getClockHz(), .tile_count = tiles.size()};
  detail::TimeAxis axis;
  std::size_t index = 0;
  for (const auto tile : tiles) {
    const TileProfile entry{.physical_tile = tile.getPhysicalTile(),
                            .samples = read_samples(tile.getSamples())};
    const auto place = axis.add(entry.samples);
    found.step_count += entry.samples.size();
    if (visit) {
      // offset - origin lies in [0, 2^32).
      const std::uint64_t start = place ? static_cast<std::uint64_t>(place->offset - origin) : 0;
      (*visit)(PlacedTile{.index = index, .tile_count = tiles.size(), .tile = &entry, .start = start});
    }
    ++index;
  }
  found.run_length = axis.run_length();
  return found;
}

}  // namespace

// Two passes over the stored words: the first counters fix the origin,
// then the tiles are decoded one at a time. Each pass has a reader of its
// own with the bound of a fresh read; the first reads a part of what the
// second does, so should it fail, the second is run without visits to fail
// with the error a read finds first.
Result<StoredTimeline> ProfileTimeline::walk_stored(std::span<const std::uint8_t> input,
                                                    const std::function<void(const PlacedTile&)>& visit) {
  return detail::guarded([&]() -> Result<StoredTimeline> {
    const auto message = detail::ReceivedMessage::from_bytes(input);
    const auto root = message->root<wire::Profile>();
    const std::uint32_t version = root.getSchemaVersion();
    if (!version_readable(version)) return detail::invalid("unsupported profile schema version ", version);
    std::optional<std::int64_t> origin;
    try {
      origin = timeline_origin(root);
    } catch (const kj::Exception&) {
      // told below, as a read tells it
    }
    const auto reader = message->fresh_reader();
    const auto fresh_root = reader->getRoot<wire::Profile>();
    if (!origin) {
      walk_tiles(fresh_root, 0, nullptr);
      origin = timeline_origin(fresh_root);  // throws again: the walk read all it reads
    }
    return walk_tiles(fresh_root, *origin, &visit);
  });
}

namespace detail {

Result<ProfileReport> read_report_by_accessors(std::span<const std::uint8_t> input) {
  return read_report([&] { return ReceivedMessage::from_bytes(input); }, PlainPath::AccessorsOnly);
}

PlainWork plain_work_of_report(std::span<const std::uint8_t> input) {
  const auto message = ReceivedMessage::from_bytes(input);
  PlainWork work;
  read_plain_samples(*message, &work);
  return work;
}

}  // namespace detail

}  // namespace morvex_package
