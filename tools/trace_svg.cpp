// A timeline picture in SVG that a browser shows directly: one row per
// tile, coloured by step kind, with details in tooltips, a legend and a
// time axis above and below the rows.
//
// The picture is sized for a screen, whatever the report holds. Rows
// shrink to fit about a screen's height (never below a pixel). Steps
// narrower than the finest run the picture affords merge, per row, into
// runs coloured by the kind that holds most of their cycles, with the mix
// in the tooltip; neighbouring runs with the same majority merge too. The
// finest run is a pixel, or wider when rows x width would exceed the
// element budget, so the file stays a few megabytes for any report.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <ostream>

#include "progress.hpp"
#include "text_format.hpp"
#include "timeline.hpp"
#include "trace_output.hpp"
#include "trace_writers.hpp"

namespace morvex_package::tool {
namespace {

// Geometry, in SVG user units (pixels).
constexpr double kLabelWidth = 90;
constexpr double kRightMargin = 20;
constexpr double kPlotTop = 96;
constexpr double kScreenPlotHeight = 900;
constexpr double kMaxRowHeight = 18;
constexpr double kMinLabelPitch = 13;
constexpr double kBottomHeight = 70;
// Runs the picture may hold. Each is about 250 bytes with its tooltip, and
// the tooltips are most of what a browser spends on the picture: this
// many keep the file within about 5 MB and the drawing within seconds.
constexpr double kRunBudget = 20000;

constexpr std::array<const char*, kStepKinds.size()> kKindColours{"#4e79a7", "#59a14f", "#f28e2b", "#bab0ac"};

// A coordinate to a tenth of a pixel, without a needless ".0".
std::string number(double value) {
  char text[32];
  int length = std::snprintf(text, sizeof text, "%.1f", value);
  if (length > 2 && text[length - 1] == '0' && text[length - 2] == '.') length -= 2;
  return std::string(text, static_cast<std::size_t>(std::max(length, 0)));
}

// The unit of the time axis: seconds scaled to keep tick labels short, or
// plain cycles when the clock rate is unknown.
struct AxisUnit {
  double cycles_per_unit;
  std::string name;
};

AxisUnit axis_unit(std::uint64_t span_cycles, std::uint64_t clock_hz) {
  if (clock_hz == 0) return {1.0, "cycles"};
  const double seconds = cycles_to_seconds(span_cycles, clock_hz);
  const auto hz = static_cast<double>(clock_hz);
  if (seconds >= 1) return {hz, "s"};
  if (seconds >= 1e-3) return {hz * 1e-3, "ms"};
  if (seconds >= 1e-6) return {hz * 1e-6, "us"};
  return {hz * 1e-9, "ns"};
}

// 1, 2 or 5 times a power of ten, giving about eight ticks over the span.
double tick_step(double span) {
  const double raw = span / 8;
  if (!(raw > 0)) return 1;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double factor : {1.0, 2.0, 5.0}) {
    if (factor * magnitude >= raw) return factor * magnitude;
  }
  return 10 * magnitude;
}

// Consecutive steps of one row drawn as one rectangle: a single step, or
// steps merged for being narrow.
struct Run {
  double x0 = 0;
  double x1 = 0;
  std::uint64_t start = 0;  // cycles since the origin
  std::uint64_t end = 0;
  std::array<std::uint64_t, STEP_KIND_COUNT> cycles{};  // by kind
  std::array<std::uint64_t, STEP_KIND_COUNT> steps{};   // by kind
  TimedSample first{};                                  // the step of a run of one

  std::uint64_t step_count() const { return steps[0] + steps[1] + steps[2] + steps[3]; }
  // Most cycles; among equals, most steps, then the first kind.
  std::size_t majority() const {
    std::size_t best = 0;
    for (std::size_t k = 1; k < kStepKinds.size(); ++k) {
      if (std::pair(cycles[k], steps[k]) > std::pair(cycles[best], steps[best])) best = k;
    }
    return best;
  }
  void add(const TimedSample& timed, double left, double right) {
    if (step_count() == 0) {
      x0 = left;
      start = timed.start;
      first = timed;
    }
    x1 = right;
    end = timed.start + timed.cycles;
    const std::size_t kind = kind_index(timed.sample->step.kind);
    cycles[kind] += timed.cycles;
    ++steps[kind];
  }
  void absorb(const Run& next) {
    x1 = next.x1;
    end = next.end;
    for (std::size_t k = 0; k < kStepKinds.size(); ++k) {
      cycles[k] += next.cycles[k];
      steps[k] += next.steps[k];
    }
  }
};

class SvgTimeline {
 public:
  SvgTimeline(const ProfileReport& report, const ProfileTimeline& timeline,
              const std::vector<std::size_t>& tiles, const ViewSelection& view, std::uint32_t width,
              std::ostream& out)
      : report_(report), tiles_(tiles), view_(view), timeline_(timeline), out_(out) {
    width_ = std::clamp<double>(width, kMinSvgWidth, kMaxSvgWidth);
    plot_width_ = width_ - kLabelWidth - kRightMargin;
    from_ = view.from;
    to_ = view.to != ViewSelection{}.to ? view.to : std::max(timeline_.run_length(), from_ + 1);
    if (to_ <= from_) to_ = from_ + 1;
    const auto rows = static_cast<double>(tiles.size());
    row_height_ = std::clamp(std::floor(kScreenPlotHeight / std::max(rows, 1.0)), 1.0, kMaxRowHeight);
    row_pitch_ = row_height_ + (row_height_ >= 8 ? std::floor(row_height_ / 5) : 0);
    min_run_ = std::max(1.0, rows * plot_width_ / kRunBudget);
  }

  void render(Progress* progress) {
    const double plot_bottom = row_top(tiles_.size());
    const double height = plot_bottom + kBottomHeight;
    // Crisp edges: neighbouring runs meet without a light seam between them.
    out_ << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\""
         << number(width_) << "\" height=\"" << number(height) << "\" viewBox=\"0 0 " << number(width_) << ' '
         << number(height)
         << "\" font-family=\"sans-serif\" font-size=\"12\" shape-rendering=\"crispEdges\">\n<style>";
    for (std::size_t k = 0; k < kStepKinds.size(); ++k) {
      out_ << ".k" << k << "{fill:" << kKindColours[k] << '}';
    }
    out_ << "</style>\n<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    title();
    legend(48);
    axis(kPlotTop - 4, true);
    for (std::size_t row = 0; row < tiles_.size(); ++row) {
      tile_row(row);
      if (progress) progress->advance(row + 1);
    }
    axis(plot_bottom + 2, false);
    legend(plot_bottom + 50);
    out_ << "</svg>\n";
  }

 private:
  double row_top(std::size_t row) const { return kPlotTop + static_cast<double>(row) * row_pitch_; }
  // Pixels from the plot's left edge, within the plot.
  double x_of(std::uint64_t cycles) const {
    const double clamped = static_cast<double>(std::clamp(cycles, from_, to_) - from_);
    return clamped / static_cast<double>(to_ - from_) * plot_width_;
  }

  std::string time_text(std::uint64_t cycles) const {
    if (report_.clock_hz == 0) return counted(cycles, "cycle");
    return duration_text(cycles_to_seconds(cycles, report_.clock_hz));
  }

  void title() {
    std::string text = joined("cycle profile: ", counted(tiles_.size(), "tile"));
    if (tiles_.size() != report_.tiles.size()) text += joined(" of ", std::to_string(report_.tiles.size()));
    text += ", clock ";
    text += report_.clock_hz == 0 ? "unknown (cycles shown)" : std::to_string(report_.clock_hz) + " Hz";
    if (!view_.whole_run()) text += joined(", ", time_text(from_), " to ", time_text(to_));
    out_ << "<text x=\"10\" y=\"20\" font-size=\"14\" font-weight=\"bold\">" << xml_text(text) << "</text>\n";
    const std::string merged = min_run_ > 1
                                   ? joined("steps merge into runs at least ", number(min_run_), " px wide")
                                   : "steps narrower than a pixel merge into runs";
    out_ << "<text x=\"10\" y=\"38\" fill=\"#555555\">" << merged
         << ", coloured by the kind that holds most of their cycles (the mix is in the tooltip); "
            "--tiles, --from and --to show a part in detail</text>\n";
  }

  void legend(double top) {
    double x = kLabelWidth;
    for (std::size_t k = 0; k < kStepKinds.size(); ++k) {
      const std::string name = kind_name(kStepKinds[k]);
      out_ << "<rect x=\"" << number(x) << "\" y=\"" << number(top)
           << "\" width=\"12\" height=\"12\" class=\"k" << k << "\"/><text x=\"" << number(x + 16)
           << "\" y=\"" << number(top + 10) << "\">" << name << "</text>\n";
      x += 40 + 7.0 * static_cast<double>(name.size());
    }
  }

  // The axis line at `y` with tick labels above it (top) or below it.
  void axis(double y, bool top) {
    const AxisUnit unit = axis_unit(to_ - from_, report_.clock_hz);
    const double first = static_cast<double>(from_) / unit.cycles_per_unit;
    const double last = static_cast<double>(to_) / unit.cycles_per_unit;
    const double step = tick_step(last - first);
    const double tick_end = top ? y - 5 : y + 5;
    const double label_y = top ? y - 8 : y + 18;
    out_ << "<line x1=\"" << number(kLabelWidth) << "\" y1=\"" << number(y) << "\" x2=\""
         << number(kLabelWidth + plot_width_) << "\" y2=\"" << number(y) << "\" stroke=\"#333333\"/>\n";
    for (double tick = std::ceil(first / step - 1e-9) * step; tick <= last * (1 + 1e-9); tick += step) {
      const double x = kLabelWidth + (tick - first) / (last - first) * plot_width_;
      char label[48];
      std::snprintf(label, sizeof label, "%g", tick + 0.0);  // no "-0"
      out_ << "<line x1=\"" << number(x) << "\" y1=\"" << number(y) << "\" x2=\"" << number(x) << "\" y2=\""
           << number(tick_end) << "\" stroke=\"#333333\"/><text x=\"" << number(x) << "\" y=\""
           << number(label_y) << "\" text-anchor=\"middle\">" << label << "</text>\n";
    }
    out_ << "<text x=\"" << number(kLabelWidth + plot_width_) << "\" y=\"" << number(top ? y - 24 : y + 34)
         << "\" text-anchor=\"end\">time (" << unit.name << ")</text>\n";
  }

  std::string step_tooltip(std::uint32_t physical_tile, const TimedSample& timed) const {
    const ProfileStep& step = timed.sample->step;
    std::string text =
        joined("tile ", std::to_string(physical_tile), ": ",
               step.operation.empty() ? "(unnamed)" : step.operation, " - ", kind_name(step.kind));
    if (!step.kernel.empty()) text += joined(", kernel ", step.kernel);
    text += joined(": ", counted(timed.cycles, "cycle"));
    if (report_.clock_hz != 0) text += joined(", ", time_text(timed.cycles));
    text += joined("\nfrom ", time_text(timed.start));
    for (const auto& entry : step.metadata) text += joined("\n", entry.name, " = ", entry.value);
    return text;
  }

  std::string run_tooltip(std::uint32_t physical_tile, const Run& run) const {
    std::string text = joined("tile ", std::to_string(physical_tile), ": ", counted(run.step_count(), "step"),
                              " from ", time_text(run.start), " to ", time_text(run.end));
    std::array<std::size_t, STEP_KIND_COUNT> order{0, 1, 2, 3};
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return run.cycles[a] > run.cycles[b]; });
    const std::uint64_t total = run.cycles[0] + run.cycles[1] + run.cycles[2] + run.cycles[3];
    for (const std::size_t k : order) {
      if (run.steps[k] == 0) continue;
      text += joined("\n", kind_name(kStepKinds[k]), " ", share_text(run.cycles[k], total), " (",
                     counted(run.steps[k], "step"), ")");
    }
    return text;
  }

  // A run is at least a pixel wide, so that no step vanishes; a wide step
  // leaves a pixel free at its end, so that neighbours of one kind part.
  void draw(std::uint32_t physical_tile, double top, const Run& run) {
    double width = std::max(run.x1 - run.x0, 1.0);
    if (run.step_count() == 1 && width >= 4) width -= 1;
    const std::string tooltip =
        run.step_count() == 1 ? step_tooltip(physical_tile, run.first) : run_tooltip(physical_tile, run);
    out_ << "<rect x=\"" << number(kLabelWidth + run.x0) << "\" y=\"" << number(top) << "\" width=\""
         << number(width) << "\" height=\"" << number(row_height_) << "\" class=\"k" << run.majority()
         << "\"><title>" << xml_text(tooltip) << "</title></rect>\n";
  }

  void row_label(std::size_t row, std::uint32_t physical_tile) {
    const auto every = static_cast<std::size_t>(std::ceil(kMinLabelPitch / row_pitch_));
    if (row % every != 0) return;
    const double middle = row_top(row) + row_height_ / 2;
    out_ << "<text x=\"" << number(kLabelWidth - 8) << "\" y=\"" << number(middle + 4)
         << "\" text-anchor=\"end\" font-size=\"" << (every > 1 ? "11" : "12") << "\">tile " << physical_tile
         << "</text>\n";
    if (every > 1) {
      out_ << "<line x1=\"" << number(kLabelWidth - 5) << "\" y1=\"" << number(middle) << "\" x2=\""
           << number(kLabelWidth - 1) << "\" y2=\"" << number(middle) << "\" stroke=\"#333333\"/>\n";
    }
  }

  // Steps at least a minimum run wide are drawn alone; narrower ones
  // gather into a run until it is that wide, or until a wide step or a
  // visible gap ends it. A finished run waits in `last` so that the next
  // one can join it when both are merged runs with the same majority.
  void tile_row(std::size_t row) {
    const std::size_t index = tiles_[row];
    const std::uint32_t physical_tile = report_.tiles[index].physical_tile;
    const double top = row_top(row);
    row_label(row, physical_tile);
    out_ << "<g>\n";
    std::optional<Run> open;
    std::optional<Run> last;
    const auto finish = [&](Run run) {
      if (last && last->step_count() > 1 && run.step_count() > 1 && last->majority() == run.majority() &&
          run.x0 - last->x1 < 1) {
        last->absorb(run);
        return;
      }
      if (last) draw(physical_tile, top, *last);
      last = run;
    };
    timeline_.walk(index, [&](const TimedSample& timed) {
      if (!view_.shows(timed)) return;
      const double left = x_of(timed.start);
      const double right = x_of(timed.start + timed.cycles);
      if (open && left - open->x1 >= 1) {
        finish(*open);
        open.reset();
      }
      if (right - left >= min_run_) {
        if (open) finish(*open);
        open.reset();
        Run alone;
        alone.add(timed, left, right);
        finish(alone);
        return;
      }
      if (!open) open.emplace();
      open->add(timed, left, right);
      if (open->x1 - open->x0 >= min_run_) {
        finish(*open);
        open.reset();
      }
    });
    if (open) finish(*open);
    if (last) draw(physical_tile, top, *last);
    out_ << "</g>\n";
  }

  const ProfileReport& report_;
  const std::vector<std::size_t>& tiles_;
  const ViewSelection& view_;
  const ProfileTimeline& timeline_;
  TraceOutput out_;
  double width_ = kDefaultSvgWidth;
  double plot_width_ = 0;
  std::uint64_t from_ = 0;
  std::uint64_t to_ = 1;
  double row_height_ = kMaxRowHeight;
  double row_pitch_ = kMaxRowHeight;
  double min_run_ = 1;
};

}  // namespace

void write_svg_timeline(const ProfileReport& report, const ProfileTimeline& timeline,
                        const std::vector<std::size_t>& tiles, const ViewSelection& view, std::uint32_t width,
                        std::ostream& out, Progress* progress) {
  SvgTimeline(report, timeline, tiles, view, width, out).render(progress);
}

}  // namespace morvex_package::tool
