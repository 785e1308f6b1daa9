// Reading hostile messages in a child process with a bounded address space.
// A few bytes that claim huge lists, many pointers that share one large
// object, and segment tables that claim gigabytes must all be refused with
// a message error (never decoded until memory runs out), while a large,
// honest message still reads in full. Honest messages at the edges of each
// bound are read too: shared data, 512 segments, a streamed body above 1 GiB.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <capnp/any.h>
#include <capnp/serialize.h>
#include <doctest/doctest.h>

#include "application.capnp.h"
#include "fixtures.hpp"
#include "helpers.hpp"
#include "profile.capnp.h"
#include "shared_targets.hpp"
#include "wire/plain_words.hpp"
#include "wire/words.hpp"

namespace morvex_package {
namespace {

using testing::any;
using testing::ok;
using testing::printed;
using testing::stored;

// Sanitizer runtimes reserve terabytes of address space for their shadow
// memory, so these builds run the children without the limit; the outcome
// each case expects still shows whether the guard refused the message.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define MORVEX_PACKAGE_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MORVEX_PACKAGE_SANITIZED 1
#endif
#ifdef MORVEX_PACKAGE_SANITIZED
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif

constexpr rlim_t kAddressSpaceBytes = rlim_t{512} << 20;
constexpr rlim_t kCpuSeconds = 60;  // a runaway decode ends as SIGXCPU instead of hanging the suite
constexpr unsigned kMaxListElements = (1u << 29) - 1;

// Bytes of address space the calling process has mapped.
rlim_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  statm >> pages;
  return pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

enum class AddressSpace { Bounded, Unbounded };

// Runs `body` in a child process with a bounded address space and returns
// the text it reports, or how the child ended when it did not report. The
// bound is kAddressSpaceBytes, or with a `headroom` what the child has
// already mapped plus that headroom; with AddressSpace::Unbounded only the
// CPU time is bounded.
std::string in_bounded_child(const std::function<std::string()>& body, rlim_t headroom = 0,
                             AddressSpace space = AddressSpace::Bounded) {
  int fds[2];
  REQUIRE(::pipe(fds) == 0);
  std::cout.flush();
  std::cerr.flush();
  const pid_t pid = ::fork();
  REQUIRE(pid >= 0);
  if (pid == 0) {
    ::close(fds[0]);
    if (kLimitAddressSpace && space == AddressSpace::Bounded) {
      const rlim_t bound = headroom == 0 ? kAddressSpaceBytes : mapped_bytes() + headroom;
      const rlimit memory{bound, bound};
      if (::setrlimit(RLIMIT_AS, &memory) != 0) ::_exit(3);
    }
    const rlimit cpu{kCpuSeconds, kCpuSeconds};
    if (::setrlimit(RLIMIT_CPU, &cpu) != 0) ::_exit(3);
    std::string report;
    try {
      report = body();
    } catch (...) {
      report = "an exception escaped";
    }
    for (std::size_t sent = 0; sent < report.size();) {
      const auto n = ::write(fds[1], report.data() + sent, report.size() - sent);
      if (n < 0 && errno != EINTR) ::_exit(4);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[4096];
  for (;;) {
    const auto n = ::read(fds[0], buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
    if (n > 0) report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return "child killed by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return "child exited with status " + std::to_string(WEXITSTATUS(status));
  return report;
}

template <class T>
std::string outcome(const Result<T>& result) {
  return result ? std::string("a value") : printed(result.error());
}

// "equal" when the read gave `expected`.
template <class Record>
std::string compared(const Result<Record>& read, const Record& expected) {
  return read ? (*read == expected ? "equal" : "differs") : printed(read.error());
}

template <class Record>
std::string read_both_ways(const std::vector<std::uint8_t>& bytes) {
  kj::ArrayInputStream stream(kj::arrayPtr(bytes.data(), bytes.size()));
  return "span: " + outcome(Record::read(bytes)) + "; stream: " + outcome(Record::read(stream));
}

std::vector<std::uint8_t> flat_bytes(capnp::MessageBuilder& message) {
  const auto flat = capnp::messageToFlatArray(message);
  const auto bytes = flat.asBytes();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

void store_u32(kj::ArrayPtr<kj::byte> data, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) data[at + i] = static_cast<kj::byte>(value >> (8 * i));
}

// The smallest package message that passes the header check: a root of two
// data words and pointers up to `pointer`, which `fill` sets.
std::vector<std::uint8_t> tiny_package(unsigned pointer,
                                       const std::function<void(capnp::AnyPointer::Builder)>& fill) {
  capnp::MallocMessageBuilder message;
  auto root =
      message.getRoot<capnp::AnyPointer>().initAsAnyStruct(2, static_cast<std::uint16_t>(pointer + 1));
  store_u32(root.getDataSection(), 0, PACKAGE_SCHEMA_VERSION);
  store_u32(root.getDataSection(), 4, TILE_MEMORY_BASE);
  store_u32(root.getDataSection(), 8, TILE_MEMORY_SIZE);
  root.getPointerSection()[1].setAs<capnp::Text>(PACKAGE_TARGET.data());
  fill(root.getPointerSection()[pointer]);
  return flat_bytes(message);
}

void empty_structs(capnp::AnyPointer::Builder pointer, unsigned count) {
  pointer.initAsListOfAnyStruct(0, 0, count);
}

ProfileReport small_report() {
  ProfileStep step{.operation = "op", .metadata = {{.name = "n", .value = "v"}}};
  return ProfileReport{.clock_hz = 1,
                       .tiles = {TileProfile{.physical_tile = 3, .samples = {{.step = step}}}}};
}

constexpr unsigned kSharedObjectWords = 8192;  // 64 KiB
constexpr unsigned kSharers = 8192;            // 512 MiB when each copy is decoded
constexpr std::uint32_t kSegmentSpan = 0x10000;

// A segment table of `segments` segments of 2^32 - 1 words each, then
// eight bytes of body.
std::vector<std::uint8_t> claimed_segments(std::uint32_t segments) {
  std::vector<std::uint8_t> bytes((segments + 2) / 2 * 8 + 8, 0);
  store_u32(kj::arrayPtr(bytes.data(), bytes.size()), 0, segments - 1);
  for (std::uint32_t i = 0; i < segments; ++i)
    store_u32(kj::arrayPtr(bytes.data(), bytes.size()), 4 + 4 * i, ~0u);
  return bytes;
}

struct HostileMessage {
  std::string name;
  std::vector<std::uint8_t> bytes;
  bool is_report;
};

std::vector<HostileMessage> hostile_messages() {
  using PackageRoot = wire::Application::Builder;
  using ReportRoot = wire::Profile::Builder;
  const auto package = stored(tests::populated_sample());
  const auto report = stored(small_report());
  const auto in_package = [&](const std::function<void(PackageRoot)>& mutate) {
    return testing::rewrite<wire::Application>(package, mutate);
  };
  const auto in_report = [&](const std::function<void(ReportRoot)>& mutate) {
    return testing::rewrite<wire::Profile>(report, mutate);
  };
  return {
      {"a tiny package claiming 2^29 - 1 empty tiles",
       tiny_package(2, [](auto p) { empty_structs(p, kMaxListElements); }), false},
      {"a tiny package claiming 2^29 - 1 void tiles",
       tiny_package(2, [](auto p) { p.initAsAnyList(capnp::ElementSize::VOID, kMaxListElements); }), false},
      // Few enough to fit in memory: only the guard tells these from real tiles.
      {"a tiny package claiming 2^16 empty tiles",
       tiny_package(2, [](auto p) { empty_structs(p, 1u << 16); }), false},
      {"a tiny package claiming 2^29 - 1 empty debug regions",
       tiny_package(11, [](auto p) { empty_structs(p, kMaxListElements); }), false},
      {"segments of a tile", in_package([](PackageRoot r) {
         empty_structs(any(r.getTiles()[0]).getPointerSection()[0], kMaxListElements);
       }),
       false},
      {"steps of a profile plan", in_package([](PackageRoot r) {
         empty_structs(any(r.getProfileTiles()[0]).getPointerSection()[0], kMaxListElements);
       }),
       false},
      {"metadata of a planned step", in_package([](PackageRoot r) {
         empty_structs(any(r.getProfileTiles()[0].getSteps()[0]).getPointerSection()[2], kMaxListElements);
       }),
       false},
      {"exchange activities of a planned step", in_package([](PackageRoot r) {
         empty_structs(any(r.getProfileTiles()[0].getSteps()[0]).getPointerSection()[3], kMaxListElements);
       }),
       false},
      {"host calls", in_package([](PackageRoot r) {
         empty_structs(any(r.getHostExchange()).getPointerSection()[2], kMaxListElements);
       }),
       false},
      {"input slices of a host call", in_package([](PackageRoot r) {
         empty_structs(any(r.getHostExchange().getCalls()[0]).getPointerSection()[1], kMaxListElements);
       }),
       false},
      {"segment data shared by thousands of segments",
       testing::segments_sharing_data(kSharers, kSharedObjectWords), false},
      {"tiles of a report",
       in_report([](ReportRoot r) { empty_structs(any(r).getPointerSection()[0], kMaxListElements); }), true},
      {"samples of a tile profile", in_report([](ReportRoot r) {
         empty_structs(any(r.getTiles()[0]).getPointerSection()[0], kMaxListElements);
       }),
       true},
      {"metadata of a sample's step", in_report([](ReportRoot r) {
         empty_structs(any(r.getTiles()[0].getSamples()[0].getStep()).getPointerSection()[2],
                       kMaxListElements);
       }),
       true},
      {"a step shared by thousands of samples", testing::samples_sharing_step(kSharers, kSharedObjectWords),
       true},
      {"16 bytes claiming a 32 GiB package", claimed_segments(1), false},
      {"16 bytes claiming a 32 GiB report", claimed_segments(1), true},
      {"a table claiming 512 segments of 32 GiB", claimed_segments(512), false},
  };
}

TEST_CASE("hostile messages are refused with a message error, from a span and from a stream") {
  for (const auto& message : hostile_messages()) {
    CAPTURE(message.name);
    CAPTURE(message.bytes.size());
    const std::string result = in_bounded_child([&] {
      return message.is_report ? read_both_ways<ProfileReport>(message.bytes)
                               : read_both_ways<Application>(message.bytes);
    });
    // Out of memory shows as Capnp(Overloaded, ...), and an unguarded decode
    // of a list that fits in memory reaches validation instead.
    const auto refused = [&](std::string_view form) {
      const std::string expected = std::string(form) + ": Capnp(Failed, ";
      return result.find(expected) != std::string::npos;
    };
    CHECK_MESSAGE((refused("span") && refused("stream")), result);
  }
}

// Beyond 32 MiB, memory for a streamed body follows what arrives: a few
// bytes claiming more may not take that much address space.
TEST_CASE("a stream takes memory for the bytes that arrive, not for what the table claims") {
  constexpr std::uint32_t kClaimedWords = 6 << 20;  // 48 MiB
  for (const std::size_t sent : {std::size_t{8}, std::size_t{2} << 20}) {
    CAPTURE(sent);
    std::vector<std::uint8_t> bytes(8 + sent, 0);
    store_u32(kj::arrayPtr(bytes.data(), bytes.size()), 4, kClaimedWords);
    const std::string result =
        in_bounded_child([&] { return read_both_ways<Application>(bytes); }, rlim_t{16} << 20);
    CHECK(result ==
          "span: Capnp(Failed, \"message ends prematurely in segment data\"); "
          "stream: Capnp(Failed, \"message ends prematurely in segment data\")");
  }
}

// The one-segment message `bytes` followed by `extra` segments of one zero
// word each, which nothing points into.
std::vector<std::uint8_t> with_extra_segments(const std::vector<std::uint8_t>& bytes, std::uint32_t extra) {
  const std::uint32_t count = extra + 1;
  std::vector<std::uint8_t> out((count + 2) / 2 * 8, 0);
  const auto table = kj::arrayPtr(out.data(), out.size());
  store_u32(table, 0, count - 1);
  store_u32(table, 4, static_cast<std::uint32_t>(bytes.size() / 8 - 1));
  for (std::uint32_t i = 1; i < count; ++i) store_u32(table, 4 + 4 * i, 1);
  out.insert(out.end(), bytes.begin() + 8, bytes.end());
  out.resize(out.size() + std::size_t{8} * extra, 0);
  return out;
}

// Stored files may hold messages of up to 512 segments, so those are read;
// a table of more is refused before anything else of it is read.
struct SegmentCountCase {
  std::uint32_t segments;
  std::string expected;  // of each read
};

const SegmentCountCase kSegmentCountCases[] = {
    {512, "equal"},
    {513, "Capnp(Failed, \"message has too many segments (513)\")"},
};

TEST_CASE("a complete message of 512 segments is read, one of 513 refused") {
  const Application app = tests::sample();
  const auto bytes = stored(app);
  REQUIRE(bytes.size() > 8);
  REQUIRE(bytes[0] == 0);  // one segment
  for (const auto& c : kSegmentCountCases) {
    CAPTURE(c.segments);
    const auto message = with_extra_segments(bytes, c.segments - 1);
    kj::ArrayInputStream stream(kj::arrayPtr(message.data(), message.size()));
    CHECK(compared(Application::read(message), app) == c.expected);
    CHECK(compared(Application::read(stream), app) == c.expected);
  }
}

// A stream of `head`, then `zeros` zero bytes, then `tail`, made up as it
// is read: a message of gigabytes without a buffer of that size.
class ZeroPaddedStream : public kj::InputStream {
 public:
  ZeroPaddedStream(std::vector<std::uint8_t> head, std::uint64_t zeros, std::vector<std::uint8_t> tail)
      : head_(std::move(head)), zeros_(zeros), tail_(std::move(tail)) {}

  size_t tryRead(void* buffer, size_t, size_t max_bytes) override {
    auto* out = static_cast<std::uint8_t*>(buffer);
    size_t total = 0;
    while (total < max_bytes && position_ < size()) {
      const size_t n = copy_at(position_, out + total, max_bytes - total);
      position_ += n;
      total += n;
    }
    return total;
  }

  std::uint64_t position() const { return position_; }
  std::uint64_t size() const { return head_.size() + zeros_ + tail_.size(); }

 private:
  // Copies up to `max` bytes from `at` without crossing into the next part.
  size_t copy_at(std::uint64_t at, std::uint8_t* out, size_t max) const {
    if (at < head_.size()) {
      const size_t n = std::min<std::uint64_t>(max, head_.size() - at);
      std::memcpy(out, head_.data() + at, n);
      return n;
    }
    at -= head_.size();
    if (at < zeros_) {
      const size_t n = std::min<std::uint64_t>(max, zeros_ - at);
      std::memset(out, 0, n);
      return n;
    }
    at -= zeros_;
    const size_t n = std::min<std::uint64_t>(max, tail_.size() - at);
    std::memcpy(out, tail_.data() + at, n);
    return n;
  }

  std::vector<std::uint8_t> head_;
  std::uint64_t zeros_;
  std::vector<std::uint8_t> tail_;
  std::uint64_t position_ = 0;
};

// Beyond 1 GiB a streamed body grows in doubling pages; the last step must
// stop at the message's end, leaving the next message in the stream. The
// first message is the populated package followed by zero words that
// nothing points into, 1 GiB + 8 bytes of body in all. Its memory is
// committed as it arrives: run as a normal test, outside the bounded
// children.
TEST_CASE("a streamed message of more than 1 GiB is read in full, then the next one") {
  constexpr std::uint64_t kBodyBytes = (std::uint64_t{1} << 30) + 8;
  const Application first = tests::populated_sample();
  Application second = tests::sample();
  second.compiler_version = "second";
  auto head = stored(first);
  REQUIRE(head[0] == 0);  // one segment
  const std::uint64_t zeros = kBodyBytes - (head.size() - 8);
  store_u32(kj::arrayPtr(head.data(), head.size()), 4, static_cast<std::uint32_t>(kBodyBytes / 8));
  ZeroPaddedStream stream(std::move(head), zeros, stored(second));

  CHECK(ok(Application::read(stream)) == first);
  CHECK(stream.position() == 8 + kBodyBytes);
  CHECK(ok(Application::read(stream)) == second);
  CHECK(stream.position() == stream.size());
}

// Forty tiles whose single segment fills the whole window with data: 24 MiB.
Application large_package() {
  Application app;
  for (std::uint32_t t = 0; t < 40; ++t) {
    std::vector<std::uint8_t> data(TILE_MEMORY_SIZE);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + t);
    app.tiles.push_back(TileImage{
        .physical_tile = t,
        .segments = {
            Segment{.address = TILE_MEMORY_BASE, .memory_size = TILE_MEMORY_SIZE, .data = std::move(data)}}});
  }
  return app;
}

// 200 000 samples of one tile, about 180 bytes each on the wire: 34 MiB.
ProfileReport large_report() {
  ProfileReport report{.clock_hz = 1'500'000'000, .tiles = {TileProfile{.physical_tile = 1, .samples = {}}}};
  for (std::uint32_t i = 0; i < 200'000; ++i) {
    report.tiles[0].samples.push_back(
        CycleSample{.step = ProfileStep{.local_index = i,
                                        .operation = "operation." + std::to_string(i),
                                        .kernel = "kernel",
                                        .metadata = {{.name = "reason", .value = "OperatorKernel"}},
                                        .exchange_activities = {{.start_cycle = i, .end_cycle = i + 1}}},
                    .start_cycle = i,
                    .end_cycle = i + 1});
  }
  return report;
}

template <class Record>
std::string round_trip_in_full(const Record& record) {
  std::vector<std::uint8_t> bytes;
  if (!record.write(bytes)) return "not written";
  const std::string size = std::to_string(bytes.size() >> 20) + " MiB";
  if (auto read = Record::read(bytes); !read || *read != record)
    return size + " from a span: " + outcome(read);
  kj::ArrayInputStream stream(kj::arrayPtr(bytes.data(), bytes.size()));
  if (auto read = Record::read(stream); !read || *read != record)
    return size + " from a stream: " + outcome(read);
  return "read in full";
}

// The package segments_sharing_data stores, as records.
Application sharing_package(unsigned count, unsigned blob_words) {
  std::vector<std::uint8_t> blob(blob_words * 8);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 7);
  TileImage tile{.physical_tile = 0};
  for (unsigned i = 0; i < count; ++i) {
    tile.segments.push_back(
        Segment{.address = TILE_MEMORY_BASE + i * kSegmentSpan, .memory_size = kSegmentSpan, .data = blob});
  }
  Application app;
  app.compiler_version.clear();
  app.tiles = {std::move(tile)};
  return app;
}

// The read bound is 2 words of decoding per word of message, plus 1024:
// two segments may share one blob however large, three only while the
// slack covers the third copy. Decoding the rest of these messages costs one
// word more than the 31 words it takes, so three copies of a blob of 1054
// words (a message of 1085 words) cost 3 * 1054 + 32 = 3194 words, exactly
// the bound of 2 * 1085 + 1024.
const std::string kTraversalRefused =
    "Capnp(Failed, \"Exceeded message traversal limit.  See capnp::ReaderOptions.\")";

struct SharingCase {
  unsigned segments;
  unsigned blob_words;
  std::string expected;  // of each read
};

const SharingCase kSharingCases[] = {
    {2, kSharedObjectWords, "equal"},
    {3, kSharedObjectWords, kTraversalRefused},
    {3, 1054, "equal"},
    {3, 1055, kTraversalRefused},
};

TEST_CASE("segments may honestly share data, up to the read bound") {
  for (const auto& c : kSharingCases) {
    CAPTURE(c.segments);
    CAPTURE(c.blob_words);
    const auto bytes = testing::segments_sharing_data(c.segments, c.blob_words);
    const auto expected = sharing_package(c.segments, c.blob_words);
    const std::string result = in_bounded_child([&] {
      kj::ArrayInputStream stream(kj::arrayPtr(bytes.data(), bytes.size()));
      return "span: " + compared(Application::read(bytes), expected) +
             "; stream: " + compared(Application::read(stream), expected);
    });
    CHECK(result == "span: " + c.expected + "; stream: " + c.expected);
  }
}

// The records testing::steps_sharing_text stores.
Application text_sharing_package(unsigned count, unsigned text_words) {
  Application app;
  app.compiler_version.clear();
  app.tiles = {TileImage{.physical_tile = 0,
                         .segments = {Segment{.address = TILE_MEMORY_BASE, .memory_size = kSegmentSpan}}}};
  TileProfilePlan plan{.physical_tile = 0};
  for (unsigned i = 0; i < count; ++i) {
    plan.steps.push_back(ProfileStep{.local_index = i, .operation = std::string(text_words * 8 - 1, 'o')});
  }
  app.profile_tiles = {std::move(plan)};
  return app;
}

// Steps read straight from the words count their texts against the bound
// as the generated accessors do: the same last text fits, and one word
// more is refused alike.
const SharingCase kStepSharingCases[] = {
    {2, kSharedObjectWords, "equal"}, {3, kSharedObjectWords, kTraversalRefused},        {3, 1073, "equal"},
    {3, 1074, kTraversalRefused},     {kSharers, kSharedObjectWords, kTraversalRefused},
};

TEST_CASE("planned steps may honestly share a text, up to the read bound") {
  for (const auto& c : kStepSharingCases) {
    CAPTURE(c.segments);
    CAPTURE(c.blob_words);
    const auto bytes = testing::steps_sharing_text(c.segments, c.blob_words);
    const auto expected = text_sharing_package(c.segments, c.blob_words);
    const std::string result = in_bounded_child([&] {
      const auto view = PackageView::open(bytes);
      return "span: " + compared(Application::read(bytes), expected) +
             "; accessors: " + compared(detail::read_package_by_accessors(bytes), expected) +
             "; view: " + (view ? std::string("opens") : printed(view.error()));
    });
    const std::string view = c.expected == "equal" ? "opens" : c.expected;
    CHECK(result == "span: " + c.expected + "; accessors: " + c.expected + "; view: " + view);
  }
}

// Bytes of the calling process's resident set ("VmRSS:"), or its peak
// ("VmHWM:") since reset_peak_resident().
std::uint64_t resident_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size())) * 1024;
  }
  return 0;
}

void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Every read of `bytes`, each with its outcome.
template <class Record>
std::string every_read(const std::vector<std::uint8_t>& bytes) {
  std::string reads = read_both_ways<Record>(bytes);
  if constexpr (std::is_same_v<Record, Application>) {
    const auto view = PackageView::open(bytes);
    reads += "; accessors: " + outcome(detail::read_package_by_accessors(bytes)) +
             "; view: " + (view ? std::string("opens") : printed(view.error()));
  } else {
    reads += "; accessors: " + outcome(detail::read_report_by_accessors(bytes));
  }
  return reads;
}

// Sanitizer runtimes keep freed memory in quarantine, so only other builds
// hold a read's memory to the size of its input.
constexpr std::uint64_t kMemoryPerInputByte = kLimitAddressSpace ? 8 : ~std::uint64_t{0} >> 8;
constexpr std::uint64_t kMemorySlack = std::uint64_t{8} << 20;

// Pointers that share one target let a small input claim a huge decode. At
// one, two and four times the size first seen to cost seconds and
// gigabytes, every path of a read refuses each shape at the traversal bound
// with the accessors' error. No address-space limit hides a blow-up here:
// the words the plain path visits are held to the bound, and the memory of
// all the reads to a small multiple of the input.
TEST_CASE("pointers sharing one target are refused at the bound, in work and memory of the input's order") {
  const std::string refused =
      "span: " + kTraversalRefused + "; stream: " + kTraversalRefused + "; accessors: " + kTraversalRefused;
  for (const unsigned scale : {1u, 2u, 4u}) {
    for (const auto& shape : testing::amplifying_shapes(scale)) {
      CAPTURE(shape.name);
      CAPTURE(scale);
      CAPTURE(shape.bytes.size());
      const auto& bytes = shape.bytes;
      const std::string result = in_bounded_child(
          [&] {
            reset_peak_resident();
            const std::uint64_t before = resident_bytes("VmRSS:");
            std::string reads =
                shape.is_report ? every_read<ProfileReport>(bytes) : every_read<Application>(bytes);
            const std::uint64_t grown = resident_bytes("VmHWM:") - before;
            if (grown > kMemoryPerInputByte * bytes.size() + kMemorySlack) {
              reads += "; the reads took " + std::to_string(grown >> 20) + " MiB";
            }
            const auto work =
                shape.is_report ? detail::plain_work_of_report(bytes) : detail::plain_work_of_package(bytes);
            if (work.visited > work.bound) {
              reads += "; the words visited " + std::to_string(work.visited) + " words of " +
                       std::to_string(work.bound);
            }
            return reads;
          },
          0, AddressSpace::Unbounded);
      CHECK(result == (shape.is_report ? refused : refused + "; view: " + kTraversalRefused));
    }
  }
}

// Nothing is taken from the words of a message that is not a package: its
// header is checked first, and the amplifying steps are never looked at.
TEST_CASE("a message with another header is refused before a step is read from the words") {
  auto bytes = testing::steps_sharing_metadata(1024, 1024, 1024);
  constexpr std::size_t kSchemaVersion = 16;  // the root's first data word, after table and root pointer
  REQUIRE(detail::load_le32(bytes.data() + kSchemaVersion) == PACKAGE_SCHEMA_VERSION);
  store_u32(kj::arrayPtr(bytes.data(), bytes.size()), kSchemaVersion, PACKAGE_SCHEMA_VERSION + 1);
  const std::string result = in_bounded_child([&] {
    return every_read<Application>(bytes) +
           "; words visited: " + std::to_string(detail::plain_work_of_package(bytes).visited);
  });
  const std::string header = "Invalid(\"incompatible package header\")";
  CHECK(result == "span: " + header + "; stream: " + header + "; accessors: " + header + "; view: " + header +
                      "; words visited: 0");
}

TEST_CASE("large honest messages read in full within the same bounds") {
  CHECK(in_bounded_child([] { return round_trip_in_full(large_package()); }) == "read in full");
  CHECK(in_bounded_child([] { return round_trip_in_full(large_report()); }) == "read in full");
}

// Packages built to hurt a memory map: claims by the million on one tile,
// overlapping, nested, or a region for every byte. The map's work follows
// the claims (n log n), never the bytes they cover or their pairs, and its
// memory the claims: each is mapped from its view in a child that may map
// a few times the package's size, no more, and has a minute of CPU.
struct HostileMap {
  std::string name;
  Application (*package)();
  std::string expected;  // the figures of tile 0
};

Application hostile_tile() {
  Application app;
  app.tiles = {TileImage{.physical_tile = 0,
                         .segments = {Segment{.address = TILE_MEMORY_BASE,
                                              .memory_size = TILE_MEMORY_SIZE,
                                              .data = std::vector<std::uint8_t>(4096, 0xA5)}}}};
  return app;
}

constexpr std::uint32_t kMillion = 1'000'000;

const HostileMap kHostileMaps[] = {
    {"a million one-byte slices on one tile, overlapping in pairs",
     [] {
       Application app = hostile_tile();
       Binding binding{.name = "b", .dtype = "u8", .shape = {}, .slices = {}};
       binding.slices.reserve(kMillion);
       for (std::uint32_t i = 0; i < kMillion; ++i) {
         binding.slices.push_back({.tile = 0,
                                   .tile_address = static_cast<std::uint32_t>(
                                       TILE_MEMORY_BASE + std::uint64_t{i} * 7919 % TILE_MEMORY_SIZE),
                                   .file_offset = i,
                                   .size = 1});
       }
       app.inputs = {std::move(binding)};
       return app;
     },
     "used 638976, owners 1, overlaps 4096 + 361024 bytes"},
    {"a million slices of a million sizes, all on the first byte",
     [] {
       Application app = hostile_tile();
       Binding binding{.name = "b", .dtype = "u8", .shape = {}, .slices = {}};
       binding.slices.reserve(kMillion);
       for (std::uint32_t i = 0; i < kMillion; ++i)
         binding.slices.push_back({.tile = 0,
                                   .tile_address = TILE_MEMORY_BASE,
                                   .file_offset = 0,
                                   .size = 1 + i % TILE_MEMORY_SIZE});
       app.inputs = {std::move(binding)};
       return app;
     },
     "used 638976, owners 1, overlaps 4096 + 638975 bytes"},
    {"a region of its own name for every byte of the window",
     [] {
       Application app = hostile_tile();
       app.debug_regions.reserve(TILE_MEMORY_SIZE);
       for (std::uint32_t i = 0; i < TILE_MEMORY_SIZE; ++i) {
         app.debug_regions.push_back(
             {.physical_tile = 0, .address = TILE_MEMORY_BASE + i, .size = 1, .name = std::to_string(i)});
       }
       return app;
     },
     "used 638976, owners 638976, overlaps 0 + 0 bytes"},
    {"half a million regions nested on one byte, and as many apart",
     [] {
       Application app = hostile_tile();
       app.debug_regions.reserve(kMillion);
       for (std::uint32_t i = 0; i < kMillion / 2; ++i) {
         app.debug_regions.push_back(
             {.physical_tile = 0, .address = TILE_MEMORY_BASE, .size = 1 + i, .name = "n"});
         app.debug_regions.push_back(
             {.physical_tile = UNTIED_DEBUG_TILE, .address = 0, .size = 1 + i, .name = "u"});
       }
       return app;
     },
     "used 638976, owners 2, overlaps 0 + 0 bytes"},
};

TEST_CASE("packages built to hurt a memory map are mapped in time and memory of the order of their size") {
  for (const auto& hostile : kHostileMaps) {
    CAPTURE(hostile.name);
    const auto bytes = stored(hostile.package());
    const std::string result = in_bounded_child(
        [&] {
          const auto view = PackageView::open(bytes);
          if (!view) return "open: " + printed(view.error());
          const auto map = memory_map(*view);
          if (!map) return "map: " + printed(map.error());
          const TileMemory& tile = map->tiles[0];
          std::uint64_t overlaps[3] = {};
          for (const auto& o : tile.overlaps) overlaps[static_cast<int>(o.kind)] += o.end - o.start;
          return "used " + std::to_string(tile.used_bytes) + ", owners " +
                 std::to_string(tile.owners.size()) + ", overlaps " + std::to_string(overlaps[2]) + " + " +
                 std::to_string(overlaps[1]) + " bytes";
        },
        static_cast<rlim_t>(bytes.size()) * 8 + (rlim_t{64} << 20));
    CHECK(result == hostile.expected);
  }
}

}  // namespace
}  // namespace morvex_package
