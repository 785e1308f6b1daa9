// The Chrome Trace Event Format: a JSON object whose "traceEvents" trace
// viewers draw as tracks of one device process. Each tile has a track of
// its steps, each a complete ("X") event, and beside it one track per kind
// of exchange activity its steps hold, since activities of different kinds
// overlap and a track's slices must nest. An event's args carry what its
// name, category and track do not: the step's place in the plan, its raw
// counters and its details (an activity names its step by local_index).

#include <algorithm>
#include <array>
#include <charconv>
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

// Microseconds for cycle counts at a clock rate, in ticks of 2^-k us: k is
// the fewest bits at which a tick is no longer than a cycle, so distinct
// cycle counts stay distinct (up to clock rates of 2^30 MHz, beyond which a
// tick is 2^-30 us). A trace viewer reads times into binary doubles and
// computes an event's end as ts + dur. Decimal fractions of a microsecond
// do not survive that: 6.017 + 0.288 comes out above 6.305, and a step
// seems to overlap the next one, which viewers then draw nested inside it.
// Multiples of 2^-k are doubles exactly (below 2^53 ticks, 100 days at
// 1 GHz), so every sum and difference a viewer makes of them is exact, and
// a step's end is exactly the next step's start. Each time is printed as
// its exact decimal, with k decimals. Without a clock rate the cycle count
// itself is printed.
class TimeFormat {
 public:
  explicit TimeFormat(std::uint64_t clock_hz) : clock_hz_(clock_hz) {
    if (clock_hz == 0) return;
    while (scale_ < clock_hz && bits_ < kMaxBits) {
      scale_ *= 2;
      ++bits_;
    }
    for (int b = 0; b < bits_; ++b) five_power_ *= 5;
    // Up to this remainder the rounding fits in 64 bits, as it does for
    // every clock rate up to a few GHz; above, or when twice the clock
    // rate does not fit, it takes 128.
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    narrow_ = clock_hz <= max / 2;
    if (narrow_) narrow_limit_ = (max - clock_hz) / 2 / scale_;
  }

  // Decimals printed: one per bit of the tick.
  int decimals() const { return bits_; }

  // An event's start and length. The length is the end's ticks minus the
  // start's, so that start + length is the end exactly.
  void write_event(TraceOutput& out, std::uint64_t start, std::uint64_t cycles) {
    out << ",\"ts\":";
    if (clock_hz_ == 0) {
      out << start << ",\"dur\":" << cycles;  // whole numbers: exact in a double up to 2^53
      return;
    }
    const Wide begin = cached_ticks(start);
    write_ticks(out, begin);
    out << ",\"dur\":";
    write_ticks(out, cached_ticks(start + cycles) - begin);
  }

 private:
  static constexpr int kMaxBits = 30;

  // cycles / clock = seconds + remainder / clock; the remainder's share of
  // a second in ticks, rounded half up.
  Wide ticks(std::uint64_t cycles) const {
    const std::uint64_t seconds = cycles / clock_hz_;
    const std::uint64_t remainder = cycles % clock_hz_;
    const std::uint64_t fraction =
        narrow_ && remainder <= narrow_limit_
            ? (2 * remainder * scale_ + clock_hz_) / (2 * clock_hz_)
            : static_cast<std::uint64_t>((Wide{2} * remainder * scale_ + clock_hz_) / (Wide{2} * clock_hz_));
    return Wide{seconds} * scale_ + fraction;
  }

  // Back-to-back steps share a time: one step's end is the next one's start.
  Wide cached_ticks(std::uint64_t cycles) {
    if (cycles != cached_cycles_) {
      cached_cycles_ = cycles;
      cached_ticks_ = ticks(cycles);
    }
    return cached_ticks_;
  }

  void write_ticks(TraceOutput& out, Wide ticks) const {
    // The common case in 64 bits: below 2^64 ticks, at most 19 bits (10^19
    // fits), as every clock rate up to half a terahertz gives.
    if (ticks <= std::numeric_limits<std::uint64_t>::max() && bits_ <= 19) {
      const auto narrow = static_cast<std::uint64_t>(ticks);
      out << (narrow >> bits_);
      if (bits_ == 0) return;
      out << '.';
      write_digits(out,
                   (narrow & ((std::uint64_t{1} << bits_) - 1)) * static_cast<std::uint64_t>(five_power_));
      return;
    }
    const Wide micros = ticks >> bits_;
    if (micros <= std::numeric_limits<std::uint64_t>::max()) {
      out << static_cast<std::uint64_t>(micros);
    } else {
      // Beyond 64 bits of microseconds: seconds, then six digits.
      out << static_cast<std::uint64_t>(micros / 1'000'000);
      write_padded(out, static_cast<Wide>(micros % 1'000'000), 6);
    }
    if (bits_ == 0) return;
    // f / 2^k = f * 5^k / 10^k: the fraction's k decimals.
    out << '.';
    write_padded(out, (ticks & ((Wide{1} << bits_) - 1)) * five_power_, bits_);
  }

  // `value` in exactly bits_ digits, zeros in front.
  void write_digits(TraceOutput& out, std::uint64_t value) const {
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    const auto length = static_cast<int>(end - text);
    static constexpr std::string_view kZeros = "0000000000000000000";
    out << kZeros.substr(0, static_cast<std::size_t>(std::max(0, bits_ - length)));
    out << std::string_view(text, static_cast<std::size_t>(length));
  }

  static void write_padded(TraceOutput& out, Wide value, int digits) {
    char text[40];
    if (value <= std::numeric_limits<std::uint64_t>::max()) {
      auto narrow = static_cast<std::uint64_t>(value);
      for (int i = digits - 1; i >= 0; --i, narrow /= 10) text[i] = static_cast<char>('0' + narrow % 10);
    } else {
      for (int i = digits - 1; i >= 0; --i, value /= 10) text[i] = static_cast<char>('0' + value % 10);
    }
    out << std::string_view(text, static_cast<std::size_t>(digits));
  }

  std::uint64_t clock_hz_;
  std::uint64_t scale_ = 1'000'000;  // ticks in a second: 10^6 * 2^k
  Wide five_power_ = 1;              // 5^k
  int bits_ = 0;                     // k
  bool narrow_ = false;
  std::uint64_t narrow_limit_ = 0;
  std::uint64_t cached_cycles_ = 0;
  Wide cached_ticks_ = 0;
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
  ChromeTrace(const ProfileReport& report, const ProfileTimeline& timeline, const ViewSelection& view,
              std::ostream& out)
      : report_(report), timeline_(timeline), view_(view), out_(out), time_(report.clock_hz) {
    for (const auto kind : kStepKinds) kind_names_[kind_index(kind)] = kind_name(kind);
  }

  void write(const std::vector<std::size_t>& tiles, Progress* progress) {
    out_ << "{\"displayTimeUnit\":\"ns\",\"otherData\":{\"clock_hz\":" << report_.clock_hz
         << ",\"time_unit\":\"" << (report_.clock_hz == 0 ? "cycle" : "us")
         << "\",\"decimals\":" << time_.decimals() << ",\"tick\":\"";
    if (report_.clock_hz == 0) {
      out_ << "1 cycle";
    } else {
      out_ << "2^-" << time_.decimals() << " us";
    }
    out_ << "\"},\"traceEvents\":[\n";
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
    timeline_.walk(index, [&](const TimedSample& timed) {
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

  void times(std::uint64_t start, std::uint64_t cycles) { time_.write_event(out_, start, cycles); }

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
  const ProfileTimeline& timeline_;
  const ViewSelection& view_;
  TraceOutput out_;
  TimeFormat time_;
  std::array<std::string, kStepKinds.size()> kind_names_;
};

}  // namespace

void write_chrome_trace(const ProfileReport& report, const ProfileTimeline& timeline,
                        const std::vector<std::size_t>& tiles, const ViewSelection& view, std::ostream& out,
                        Progress* progress) {
  ChromeTrace(report, timeline, view, out).write(tiles, progress);
}

}  // namespace morvex_package::tool
