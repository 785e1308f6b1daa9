// The Chrome Trace Event Format: a JSON object whose "traceEvents" trace
// viewers draw as tracks of one device process. Each tile has a track of
// its steps, each a complete ("X") event, and beside it one track per kind
// of exchange activity its steps hold, since activities of different kinds
// overlap and a track's slices must nest. An event's args carry what its
// name, category and track do not: the step's place in the plan, its raw
// counters and its details (an activity names its step by local_index).

#include <algorithm>
#include <array>
#include <limits>
#include <ostream>
#include <string_view>

#include "progress.hpp"
#include "text_format.hpp"
#include "timeline.hpp"
#include "trace_output.hpp"
#include "trace_writers.hpp"

namespace morvex_package::tool {
namespace {

constexpr int kDeviceProcess = 0;
constexpr std::uint64_t kTracksPerTile = 4;  // steps, then one per activity kind

__extension__ using Wide = unsigned __int128;

// Microseconds for cycle counts at a clock rate, as exact decimals: the
// quotient cycles * 10^6 / clock_hz rounded half up to `decimals` places,
// computed in integers. Without a clock rate the count itself is printed.
class TimeFormat {
 public:
  explicit TimeFormat(std::uint64_t clock_hz) : clock_hz_(clock_hz) {
    if (clock_hz == 0) return;
    // The fewest decimals at which one cycle is resolved, at most 12 (the
    // rounding below stays within 128 bits).
    while (scale_ < clock_hz && decimals_ < 12) {
      scale_ *= 10;
      ++decimals_;
    }
    for (int d = 0; d < decimals_; ++d) fraction_unit_ *= 10;
    // Up to this remainder the rounding fits in 64 bits, as it does for
    // every clock rate up to a few GHz; above, or when twice the clock
    // rate does not fit, it takes 128.
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    narrow_ = clock_hz <= max / 2;
    if (narrow_) narrow_limit_ = (max - clock_hz) / 2 / scale_;
  }

  int decimals() const { return decimals_; }

  void write(TraceOutput& out, std::uint64_t cycles) const {
    if (clock_hz_ == 0) {
      out << cycles;
      return;
    }
    // cycles / clock = seconds + remainder / clock; the remainder's share
    // of a second, in units of 10^-(6 + decimals) s, rounded half up.
    std::uint64_t seconds = cycles / clock_hz_;
    const std::uint64_t remainder = cycles % clock_hz_;
    std::uint64_t units =
        narrow_ && remainder <= narrow_limit_
            ? (2 * remainder * scale_ + clock_hz_) / (2 * clock_hz_)
            : static_cast<std::uint64_t>((Wide{2} * remainder * scale_ + clock_hz_) / (Wide{2} * clock_hz_));
    if (units == scale_) {
      ++seconds;
      units = 0;
    }
    const std::uint64_t micros_in_second = units / fraction_unit_;
    const std::uint64_t fraction = units % fraction_unit_;
    if (seconds != 0) {
      out << seconds;
      write_padded(out, micros_in_second, 6);
    } else {
      out << micros_in_second;
    }
    if (decimals_ == 0) return;
    out << '.';
    write_padded(out, fraction, decimals_);
  }

 private:
  static void write_padded(TraceOutput& out, std::uint64_t value, int digits) {
    char text[20];
    for (int i = digits - 1; i >= 0; --i, value /= 10) text[i] = static_cast<char>('0' + value % 10);
    out << std::string_view(text, static_cast<std::size_t>(digits));
  }

  std::uint64_t clock_hz_;
  std::uint64_t scale_ = 1'000'000;  // 10^(6 + decimals): units of a second
  std::uint64_t fraction_unit_ = 1;  // 10^decimals
  bool narrow_ = false;
  std::uint64_t narrow_limit_ = 0;
  int decimals_ = 0;
};

// A JSON string. Texts are valid UTF-8, as the library guarantees for
// everything it reads, so only quotes, backslashes and control characters
// need escapes.
void write_string(TraceOutput& out, std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  out << '"';
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out << text.substr(plain, i - plain);
    plain = i + 1;
    if (byte == '"' || byte == '\\') {
      out << '\\' << text[i];
    } else {
      out << "\\u00" << kHexDigits[byte >> 4] << kHexDigits[byte & 0xf];
    }
  }
  out << text.substr(plain) << '"';
}

const std::string& activity_name(ProfileExchangeActivityKind kind) {
  static const std::array<std::string, 3> kNames{printed(ProfileExchangeActivityKind::Send),
                                                 printed(ProfileExchangeActivityKind::Receive),
                                                 printed(ProfileExchangeActivityKind::PartnerBusy)};
  return kNames[static_cast<std::size_t>(kind) % kNames.size()];
}

class ChromeTrace {
 public:
  ChromeTrace(const ProfileReport& report, const ViewSelection& view, std::ostream& out)
      : report_(report), view_(view), out_(out), time_(report.clock_hz), layout_(report) {
    for (const auto kind : kStepKinds) kind_names_[kind_index(kind)] = kind_name(kind);
  }

  void write(const std::vector<std::size_t>& tiles, Progress* progress) {
    out_ << "{\"displayTimeUnit\":\"ns\",\"otherData\":{\"clock_hz\":" << report_.clock_hz
         << ",\"time_unit\":\"" << (report_.clock_hz == 0 ? "cycle" : "us")
         << "\",\"decimals\":" << time_.decimals() << "},\"traceEvents\":[\n";
    out_ << "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":0,\"args\":{\"name\":\""
         << (report_.clock_hz == 0 ? "device (clock rate unknown: 1 us stands for 1 cycle)" : "device")
         << "\"}}";
    for (std::size_t done = 0; done < tiles.size(); ++done) {
      tile(tiles[done]);
      if (progress) progress->advance(done + 1);
    }
    out_ << "\n]}\n";
  }

 private:
  void track(std::uint64_t tid, std::string_view suffix, std::uint32_t physical_tile) {
    out_ << ",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":0,\"tid\":" << tid
         << ",\"args\":{\"name\":\"tile " << physical_tile << suffix << "\"}}";
    out_ << ",\n{\"name\":\"thread_sort_index\",\"ph\":\"M\",\"pid\":0,\"tid\":" << tid
         << ",\"args\":{\"sort_index\":" << tid << "}}";
  }

  void tile(std::size_t index) {
    const std::uint32_t physical_tile = report_.tiles[index].physical_tile;
    const std::uint64_t tid = std::uint64_t{physical_tile} * kTracksPerTile;
    track(tid, "", physical_tile);
    std::array<bool, 3> activity_tracks{};
    layout_.walk(index, [&](const TimedSample& timed) {
      if (!view_.shows(timed)) return;
      step(timed, tid);
      for (const auto& activity : timed.sample->step.exchange_activities) {
        const auto kind = static_cast<std::size_t>(activity.kind) % activity_tracks.size();
        if (!activity_tracks[kind]) {
          track(tid + 1 + kind, " exchange: " + activity_name(activity.kind), physical_tile);
          activity_tracks[kind] = true;
        }
        exchange_activity(timed, activity, tid + 1 + kind);
      }
    });
  }

  void times(std::uint64_t start, std::uint64_t cycles) {
    out_ << ",\"ts\":";
    time_.write(out_, start);
    out_ << ",\"dur\":";
    time_.write(out_, cycles);
  }

  void step(const TimedSample& timed, std::uint64_t tid) {
    const CycleSample& sample = *timed.sample;
    const ProfileStep& step = sample.step;
    const std::string_view kind = kind_names_[kind_index(step.kind)];
    out_ << ",\n{\"name\":";
    write_string(out_, step.operation.empty() ? kind : std::string_view(step.operation));
    out_ << ",\"cat\":\"" << kind << "\",\"ph\":\"X\"";
    times(timed.start, timed.cycles);
    out_ << ",\"pid\":" << kDeviceProcess << ",\"tid\":" << tid
         << ",\"args\":{\"local_index\":" << step.local_index << ",\"phase\":" << step.phase
         << ",\"epoch\":" << step.epoch << ",\"start_cycle\":" << sample.start_cycle
         << ",\"end_cycle\":" << sample.end_cycle << ",\"cycles\":" << timed.cycles;
    if (!step.kernel.empty()) {
      out_ << ",\"kernel\":";
      write_string(out_, step.kernel);
    }
    if (step.exchange_event_cycles != 0) out_ << ",\"exchange_event_cycles\":" << step.exchange_event_cycles;
    if (!step.metadata.empty()) {
      out_ << ",\"metadata\":{";
      for (std::size_t i = 0; i < step.metadata.size(); ++i) {
        if (i != 0) out_ << ',';
        write_string(out_, step.metadata[i].name);
        out_ << ':';
        write_string(out_, step.metadata[i].value);
      }
      out_ << '}';
    }
    out_ << "}}";
  }

  // An activity's cycles count from its step's start. Drawn inside the
  // step, so that it nests on its track: an activity reaching past the
  // step is cut at the step's end, one ending before it starts has no
  // length. The args keep the planned cycles as they are.
  void exchange_activity(const TimedSample& timed, const ProfileExchangeActivity& activity,
                         std::uint64_t tid) {
    const std::uint64_t begin = std::min<std::uint64_t>(activity.start_cycle, timed.cycles);
    const std::uint64_t end = std::max(begin, std::min<std::uint64_t>(activity.end_cycle, timed.cycles));
    out_ << ",\n{\"name\":\"" << activity_name(activity.kind) << "\",\"cat\":\"exchange\",\"ph\":\"X\"";
    times(timed.start + begin, end - begin);
    out_ << ",\"pid\":" << kDeviceProcess << ",\"tid\":" << tid
         << ",\"args\":{\"local_index\":" << timed.sample->step.local_index
         << ",\"start_cycle\":" << activity.start_cycle << ",\"end_cycle\":" << activity.end_cycle << "}}";
  }

  const ProfileReport& report_;
  const ViewSelection& view_;
  TraceOutput out_;
  TimeFormat time_;
  TimelineLayout layout_;
  std::array<std::string, kStepKinds.size()> kind_names_;
};

}  // namespace

void write_chrome_trace(const ProfileReport& report, const std::vector<std::size_t>& tiles,
                        const ViewSelection& view, std::ostream& out, Progress* progress) {
  ChromeTrace(report, view, out).write(tiles, progress);
}

}  // namespace morvex_package::tool
