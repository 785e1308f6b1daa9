// `profile-trace --format csv`: one row per sample, for spreadsheets and
// database engines. Written as the report's tiles are decoded, one at a
// time.

#include <array>
#include <string>
#include <utility>

#include "trace_writers.hpp"

namespace morvex_package::tool {
namespace {

// The kinds' names once, not per row.
const std::array<std::string, kStepKinds.size()>& kind_names() {
  static const std::array<std::string, kStepKinds.size()> names{
      kind_name(kStepKinds[0]), kind_name(kStepKinds[1]), kind_name(kStepKinds[2]), kind_name(kStepKinds[3])};
  return names;
}

}  // namespace

SampleRows::SampleRows(std::ostream& out, ViewSelection view, std::optional<std::string> run)
    : csv_(out, std::move(run)), view_(std::move(view)) {
  csv_.header({"physical_tile", "local_index", "epoch", "phase", "kind", "operation", "kernel", "start",
               "finish", "cycles"});
}

void SampleRows::add(const PlacedTile& placed) {
  const TileProfile& tile = *placed.tile;
  if (!view_.tiles.contains(tile.physical_tile)) return;
  ++selected_tiles_;
  selected_steps_ = selected_steps_ || !tile.samples.empty();
  const auto& kinds = kind_names();
  ProfileTimeline::walk_samples(tile.samples, placed.start, [&](const TimedSample& timed) {
    if (!view_.shows(timed)) return;
    const ProfileStep& step = timed.sample->step;
    csv_.number(tile.physical_tile)
        .number(step.local_index)
        .number(step.epoch)
        .number(step.phase)
        .text(kinds[kind_index(step.kind)])
        .text(step.operation)
        .text(step.kernel)
        .number(timed.start)
        .number(timed.start + timed.cycles)
        .number(timed.cycles);
    csv_.end_row();
    ++rows_;
  });
}

}  // namespace morvex_package::tool
