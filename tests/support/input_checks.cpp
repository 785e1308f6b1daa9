#include "input_checks.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <kj/io.h>

#include <morvex_package/morvex_package.hpp>

#include "printed.hpp"
#include "wire/message_io.hpp"
#include "wire/plain_words.hpp"
#include "wire/segment_table.hpp"
#include "wire/words.hpp"

namespace morvex_package::tests {
namespace {

// Tiles whose images are rebuilt per input, and the most an image may
// span to be rebuilt. An image spanning the whole tile window takes most of
// a megabyte of fresh memory, which for a sanitized fuzz target costs more
// than all the other checks together; a small image takes the same paths
// through the same code.
constexpr std::size_t kImagedTiles = 2;
constexpr std::uint64_t kImagedSpan = 64 << 10;
constexpr std::uint64_t kClockHz = 1'500'000'000;

std::uint32_t load_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return detail::load_le32(bytes.data() + at);
}

template <class T>
std::string describe(const Result<T>& result) {
  return result ? "a value" : testing::printed(result.error());
}

// Any input may be refused, but never for lack of memory, and never with
// the I/O alternative, which no read produces.
template <class T>
Problem check_refusal(const Result<T>& result) {
  const PackageError& error = result.error();
  const auto* capnp = error.get_if<PackageError::Capnp>();
  if (error.get_if<PackageError::Io>() || (capnp && capnp->type == kj::Exception::Type::OVERLOADED)) {
    return "a read failed with " + describe(result);
  }
  return std::nullopt;
}

using Framed = Result<std::unique_ptr<detail::ReceivedMessage>>;

template <class Receive>
Framed frame(Receive receive) {
  return detail::guarded([&]() -> Framed { return receive(); });
}

bool same_segments(const detail::ReceivedMessage& a, const detail::ReceivedMessage& b) {
  const auto sa = a.segments();
  const auto sb = b.segments();
  return std::equal(sa.begin(), sa.end(), sb.begin(), sb.end(), [](const auto& x, const auto& y) {
    return x.size() == y.size() && std::memcmp(x.begin(), y.begin(), x.size() * sizeof(capnp::word)) == 0;
  });
}

// A span and a stream differ only in how they frame a message: both frame
// the same segments or fail alike, and the stream is left just after the
// message. What follows the framing is one decode, whichever the source.
// `framed` tells whether the input framed a message.
Problem check_framing(std::span<const std::uint8_t> input, bool& framed) {
  const Framed from_span = frame([&] { return detail::ReceivedMessage::from_bytes(input); });
  kj::ArrayInputStream stream(kj::arrayPtr(input.data(), input.size()));
  const Framed from_stream = frame([&] { return detail::ReceivedMessage::from_stream(stream); });
  framed = from_span.has_value();
  if (!from_span || !from_stream) {
    if (from_span.has_value() != from_stream.has_value() ||
        (!from_span && from_span.error() != from_stream.error())) {
      return "span and stream framing differ: " + describe(from_span) + " and " + describe(from_stream);
    }
    return std::nullopt;
  }
  if (!same_segments(**from_span, **from_stream)) return "span and stream frame different segments";
  const std::size_t left = stream.tryGetReadBuffer().size();
  if (left != input.size() - *detail::claimed_message_bytes(input)) {
    return "the stream read left " + std::to_string(left) + " bytes of " + std::to_string(input.size());
  }
  return std::nullopt;
}

// Writes `record` to a vector and to a stream, and reads the bytes back.
template <class Record>
Problem check_rewrite(const Record& record) {
  std::vector<std::uint8_t> bytes;
  if (auto written = record.write(bytes); !written)
    return "a value read back does not write: " + describe(written);
  kj::VectorOutputStream stream;
  if (auto written = record.write(stream); !written)
    return "a value read back does not write: " + describe(written);
  // A message that fits the builder's first segment of 1024 words is stored
  // the same both ways; a larger one is laid out in segments of the
  // writer's choosing, so both forms must only read back equal.
  // Equal bytes read back alike, so they are read once.
  const auto streamed = stream.getArray();
  const bool same = std::equal(bytes.begin(), bytes.end(), streamed.begin(), streamed.end());
  constexpr std::size_t kSingleSegmentBytes = 8 + 1024 * 8;
  if (streamed.size() <= kSingleSegmentBytes && !same) return "the stream and vector writes differ";
  std::vector<std::span<const std::uint8_t>> forms = {bytes};
  if (!same) forms.emplace_back(streamed.begin(), streamed.size());
  for (const auto written : forms) {
    const auto reread = Record::read(written);
    if (!reread) return "a value written again does not read: " + describe(reread);
    if (*reread != record) return "a value written again reads back different";
  }
  return std::nullopt;
}

Problem check_tile_image(const TileImage& tile, const Result<std::vector<std::uint8_t>>& image) {
  if (tile.segments.empty()) {
    if (image || image.error() != PackageError::Invalid{"tile has no loadable segments"}) {
      return "a tile without segments gave " + describe(image);
    }
    return std::nullopt;
  }
  if (!image) return "a tile of a valid package has no image: " + describe(image);
  if (image->size() > TILE_MEMORY_SIZE) return "a tile image is larger than the tile memory";
  const std::uint32_t base =
      std::min_element(tile.segments.begin(), tile.segments.end(), [](const Segment& a, const Segment& b) {
        return a.address < b.address;
      })->address;
  for (const auto& segment : tile.segments) {
    const std::size_t at = segment.address - base;
    if (at + segment.memory_size > image->size() ||
        !std::equal(segment.data.begin(), segment.data.end(),
                    image->begin() + static_cast<std::ptrdiff_t>(at))) {
      return "a segment's data is not in place in its tile image";
    }
  }
  return std::nullopt;
}

// From the lowest segment address to the furthest segment end.
std::uint64_t image_span(const TileImage& tile) {
  std::uint64_t low = UINT64_MAX;
  std::uint64_t high = 0;
  for (const auto& segment : tile.segments) {
    low = std::min<std::uint64_t>(low, segment.address);
    high = std::max(high, std::uint64_t{segment.address} + segment.memory_size);
  }
  return high > low ? high - low : 0;
}

// A package that read: it validates, its tile images (small ones, see
// kImagedSpan) hold every segment's data in place, and it writes and reads
// back. A view's images come from the same code over segments whose data
// equals the read's (check_view), so they are not rebuilt again.
Problem check_package(const Application& app) {
  if (auto valid = app.validate(); !valid) return "a package read back fails validation: " + describe(valid);
  std::size_t imaged = 0;
  for (const TileImage& tile : app.tiles) {
    if (imaged == kImagedTiles) break;
    if (image_span(tile) > kImagedSpan) continue;
    ++imaged;
    if (auto problem = check_tile_image(tile, app.tile_image(tile.physical_tile))) return problem;
  }
  return check_rewrite(app);
}

Problem check_decoded_profile(const Application& app, const ProfileReport& report) {
  if (report.clock_hz != kClockHz || report.tiles.size() != app.profile_tiles.size()) {
    return "a decoded profile does not have one tile per plan";
  }
  for (std::size_t t = 0; t < report.tiles.size(); ++t) {
    const auto& plan = app.profile_tiles[t];
    const auto& tile = report.tiles[t];
    if (tile.physical_tile != plan.physical_tile || tile.samples.size() != plan.steps.size()) {
      return "a decoded tile profile does not follow its plan";
    }
    for (std::size_t s = 0; s < tile.samples.size(); ++s) {
      if (tile.samples[s].step != plan.steps[s] ||
          (s > 0 && tile.samples[s].start_cycle != tile.samples[s - 1].end_cycle)) {
        return "a decoded sample does not follow its step or its predecessor";
      }
    }
  }
  return check_rewrite(report);
}

// Parts taken straight from the words give what the generated accessors
// give: the same records or the same error.
template <class Record>
Problem check_plain_parts(const Result<Record>& read, const Result<Record>& by_accessors) {
  if (by_accessors != read) {
    return "reading from the words and through accessors differ: " + describe(read) + " and " +
           describe(by_accessors);
  }
  return std::nullopt;
}

// Whether a read may have taken parts straight from the words, where it
// can differ from a read through the accessors alone: a package with
// planned steps or a report with samples, or a read that failed after
// framing its message and passing the check of its header (a report's
// only Invalid error), before which nothing is taken from the words.
bool may_take_plain_parts(const Result<Application>& read, bool framed) {
  if (!read) return framed && read.error() != PackageError::Invalid{"incompatible package header"};
  return std::any_of(read->profile_tiles.begin(), read->profile_tiles.end(),
                     [](const TileProfilePlan& plan) { return !plan.steps.empty(); });
}

bool may_take_plain_parts(const Result<ProfileReport>& read, bool framed) {
  if (!read) return framed && read.error().get_if<PackageError::Invalid>() == nullptr;
  return std::any_of(read->tiles.begin(), read->tiles.end(),
                     [](const TileProfile& tile) { return !tile.samples.empty(); });
}

bool same_tiles(std::span<const TileView> views, const std::vector<TileImage>& tiles) {
  return std::equal(
      views.begin(), views.end(), tiles.begin(), tiles.end(), [](const TileView& v, const TileImage& t) {
        return v.physical_tile == t.physical_tile && v.entry_point == t.entry_point &&
               v.command_address == t.command_address && v.diagnostic_address == t.diagnostic_address &&
               std::equal(v.segments.begin(), v.segments.end(), t.segments.begin(), t.segments.end(),
                          [](const SegmentView& a, const Segment& b) {
                            return a.address == b.address && a.memory_size == b.memory_size &&
                                   a.flags == b.flags &&
                                   std::equal(a.data.begin(), a.data.end(), b.data.begin(), b.data.end());
                          });
      });
}

bool same_plans(std::span<const PlanOutline> outlines, const std::vector<TileProfilePlan>& plans) {
  return std::equal(outlines.begin(), outlines.end(), plans.begin(), plans.end(),
                    [](const PlanOutline& o, const TileProfilePlan& p) {
                      StepKindCounts kinds{};
                      for (const auto& step : p.steps) ++kinds.at(static_cast<std::size_t>(step.kind));
                      return o.physical_tile == p.physical_tile && o.step_count == p.steps.size() &&
                             o.kinds == kinds;
                    });
}

bool same_bindings(std::span<const BindingOutline> outlines, const Result<std::vector<Binding>>& records,
                   const std::vector<Binding>& bindings) {
  return records && *records == bindings &&
         std::equal(outlines.begin(), outlines.end(), bindings.begin(), bindings.end(),
                    [](const BindingOutline& o, const Binding& b) {
                      return o.name == b.name && o.dtype == b.dtype && o.shape == b.shape &&
                             o.slice_count == b.slices.size() && o.size == binding_size(b);
                    });
}

// Each entry of a list decoded alone, as `dump --json` decodes them: equal
// to the read's, and none past the end.
template <class Record>
bool same_entries(const PackageView& view, Result<Record> (PackageView::*decode)(std::size_t) const,
                  const std::vector<Record>& records) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto entry = (view.*decode)(i);
    if (!entry || *entry != records[i]) return false;
  }
  return !(view.*decode)(records.size());
}

// A view of `input` opens exactly when `read` succeeded, or fails with the
// same error; an open view holds the records of the read, segment data in
// place, bindings and plans in outline and in full when asked. (to_application(), which decodes the steps
// again, is the package view test's.)
Problem check_view(const Result<PackageView>& view, const Result<Application>& read) {
  if (!view || !read) {
    if (view.has_value() != read.has_value() ||
        (!view && (view.error() != read.error() || view.error().to_string() != read.error().to_string()))) {
      return "a view and a read differ: " + describe(view) + " and " + describe(read);
    }
    return std::nullopt;
  }
  const Application& app = *read;
  if (view->compiler_version() != app.compiler_version || !same_tiles(view->tiles(), app.tiles) ||
      !same_bindings(view->input_outlines(), view->inputs(), app.inputs) ||
      !same_bindings(view->output_outlines(), view->outputs(), app.outputs) ||
      !same_bindings(view->weight_outlines(), view->weights(), app.weights) ||
      view->host_exchange() != app.host_exchange || view->entry_points() != app.entry_points ||
      view->device_config_writes() != app.device_config_writes ||
      !same_plans(view->profile_plans(), app.profile_tiles) || view->debug_symbols() != app.debug_symbols ||
      view->debug_regions() != app.debug_regions) {
    return "a view's records differ from the read";
  }
  if (!same_entries(*view, &PackageView::tile_record, app.tiles) ||
      !same_entries(*view, &PackageView::input, app.inputs) ||
      !same_entries(*view, &PackageView::output, app.outputs) ||
      !same_entries(*view, &PackageView::weight, app.weights) ||
      !same_entries(*view, &PackageView::profile_tile, app.profile_tiles)) {
    return "a view's entries decoded one at a time differ from the read";
  }
  return std::nullopt;
}

// The memory map of a package that reads: the same from the records and
// from the view; on every tile the owners' bytes and the free bytes make
// the window, and the device's figures are the tiles' sums. A map costs
// work in the number of claims, never in bytes, so any input that reads
// is mapped here.
Problem check_memory_map(const Application& app, const PackageView& view) {
  const auto from_records = memory_map(app);
  const auto from_view = memory_map(view);
  if (!from_records || !from_view) {
    return "a memory map failed: " + describe(from_records) + " and " + describe(from_view);
  }
  if (*from_records != *from_view) return "the memory maps of the records and of the view differ";
  std::uint64_t used = 0;
  for (const auto& tile : from_records->tiles) {
    std::uint64_t owned = 0;
    for (const auto& entry : tile.owners) owned += entry.bytes;
    if (owned != tile.used_bytes || owned + tile.free_bytes != TILE_MEMORY_SIZE) {
      return "the owners and free bytes of tile " + std::to_string(tile.physical_tile) +
             " do not make its window";
    }
    used += owned;
  }
  if (used != from_records->used_bytes || used + from_records->free_bytes != from_records->window_bytes()) {
    return "the memory map's totals are not the tiles' sums";
  }
  return std::nullopt;
}

}  // namespace

Problem check_package_input(std::span<const std::uint8_t> input) {
  bool framed = false;
  if (auto problem = check_framing(input, framed)) return problem;
  const auto app = Application::read(input);
  // The general walk, every part through the message layer's accessors, is
  // the reference for what a read and a view take straight from the words
  // (steps; for a view, also its one-pass step checks and binding slices).
  // Where the read took nothing from the words it is the general walk.
  std::optional<Result<Application>> general;
  if (may_take_plain_parts(app, framed)) {
    general = detail::read_package_by_accessors(input);
    if (auto problem = check_plain_parts(app, *general)) return problem;
  }
  const auto view = PackageView::open(input);
  if (auto problem = check_view(view, general ? *general : app)) return problem;
  if (!app) return check_refusal(app);
  if (auto problem = check_memory_map(*app, *view)) return problem;
  return check_package(*app);
}

Problem check_report_input(std::span<const std::uint8_t> input) {
  bool framed = false;
  if (auto problem = check_framing(input, framed)) return problem;
  const auto report = ProfileReport::read(input);
  if (may_take_plain_parts(report, framed)) {
    if (auto problem = check_plain_parts(report, detail::read_report_by_accessors(input))) return problem;
  }
  return report ? check_rewrite(*report) : check_refusal(report);
}

Problem check_profile_input(std::span<const std::uint8_t> input) {
  if (input.size() < 4) return std::nullopt;
  const std::size_t package_size = std::min<std::size_t>(load_u32(input, 0), input.size() - 4);
  const auto app = Application::read(input.subspan(4, package_size));
  if (!app) return check_refusal(app);
  const auto report = app->profile_report(input.subspan(4 + package_size), kClockHz);
  if (!report) {
    if (report.error().get_if<PackageError::Invalid>() == nullptr) {
      return "profile decoding failed with " + describe(report);
    }
    return std::nullopt;
  }
  return check_decoded_profile(*app, *report);
}

std::vector<std::uint8_t> frame_profile_input(std::span<const std::uint8_t> package,
                                              std::span<const std::uint8_t> output) {
  std::vector<std::uint8_t> input(4 + package.size() + output.size());
  const auto size = static_cast<std::uint32_t>(package.size());
  for (int i = 0; i < 4; ++i) input[i] = static_cast<std::uint8_t>(size >> (8 * i));
  std::copy(package.begin(), package.end(), input.begin() + 4);
  std::copy(output.begin(), output.end(), input.begin() + 4 + static_cast<std::ptrdiff_t>(package.size()));
  return input;
}

}  // namespace morvex_package::tests
