// Folded stacks, the input of flame-graph tools: one line per distinct
// stack of frames, "kind;operation;kernel cycles", the cycles of every step
// with that stack added up. The step kind is the root so that a flame graph
// splits the run into exchange, compute, synchronisation and idle first.
//
// Frames are separated by ';' and the count by the last space, so a ';' or
// a line break inside a name would change the stack: they become '_'.

#include <algorithm>
#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "progress.hpp"
#include "text_format.hpp"
#include "timeline.hpp"
#include "trace_output.hpp"
#include "trace_writers.hpp"

namespace morvex_package::tool {
namespace {

// A stack by the names it is made of, which stay in the report.
struct StackKey {
  std::size_t kind;
  std::string_view operation;
  std::string_view kernel;
  bool operator==(const StackKey&) const = default;
};

struct StackKeyHash {
  std::size_t operator()(const StackKey& key) const {
    const std::hash<std::string_view> hash;
    return (hash(key.operation) * 31 + hash(key.kernel)) * 5 + key.kind;
  }
};

void append_frame(std::string& stack, std::string_view name) {
  if (!stack.empty()) stack += ';';
  for (const char c : name) stack += c == ';' || c == '\n' || c == '\r' ? '_' : c;
}

// The cycles of a step that lie inside the view's window.
std::uint64_t cycles_in_window(const TimedSample& timed, const ViewSelection& view) {
  const std::uint64_t begin = std::max(timed.start, view.from);
  const std::uint64_t end = std::min(timed.start + timed.cycles, view.to);
  return end > begin ? end - begin : 0;
}

}  // namespace

Result<FoldedStacks> folded_stacks(const ProfileReport& report, const ProfileTimeline& timeline,
                                   const std::vector<std::size_t>& tiles, const ViewSelection& view,
                                   Progress* progress) {
  std::unordered_map<StackKey, std::uint64_t, StackKeyHash> stacks;
  bool overflow = false;
  const auto add = [&](const ProfileStep& step, std::uint64_t cycles) {
    auto& total = stacks[{kind_index(step.kind), step.operation, step.kernel}];
    overflow |= __builtin_add_overflow(total, cycles, &total);
  };
  for (std::size_t done = 0; done < tiles.size(); ++done) {
    // The whole run needs no places: every step counts in full.
    if (view.whole_run()) {
      for (const auto& sample : report.tiles[tiles[done]].samples) add(sample.step, sample.cycles());
    } else {
      timeline.walk(tiles[done], [&](const TimedSample& timed) {
        if (view.shows(timed)) add(timed.sample->step, cycles_in_window(timed, view));
      });
    }
    if (progress) progress->advance(done + 1);
  }
  if (overflow) return tl::unexpected(PackageError::Invalid{"profile cycle total overflow"});

  // Sorted by their text, the order flame-graph tools expect and a stable
  // one for comparing two files.
  FoldedStacks lines;
  lines.reserve(stacks.size());
  std::array<std::string, kStepKinds.size()> kinds;
  for (const auto kind : kStepKinds) kinds[kind_index(kind)] = kind_name(kind);
  for (const auto& [key, cycles] : stacks) {
    if (cycles == 0) continue;  // a stack without cycles draws nothing
    std::string text;
    append_frame(text, kinds[key.kind]);
    append_frame(text, key.operation.empty() ? std::string_view("(unnamed)") : key.operation);
    if (!key.kernel.empty()) append_frame(text, key.kernel);
    lines.emplace_back(std::move(text), cycles);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

void write_folded_stacks(const FoldedStacks& stacks, std::ostream& stream) {
  TraceOutput out(stream);
  for (const auto& [text, cycles] : stacks) out << std::string_view(text) << ' ' << cycles << '\n';
}

}  // namespace morvex_package::tool
