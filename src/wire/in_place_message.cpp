#include "wire/in_place_message.hpp"

#include <cstring>
#include <new>
#include <optional>

#include "prefault.hpp"
#include "wire/message_io.hpp"
#include "wire/words.hpp"

namespace morvex_package::detail {
namespace {

// The first segment of a default builder.
constexpr std::uint64_t kFirstSegmentWords = 1024;
// The most words one segment can hold.
constexpr std::uint64_t kMaxSegmentWords = (std::uint64_t{1} << 29) - 1;

// Thrown out of the builder when it wants more segments than were laid out.
struct SegmentsExhausted {};

// Hands the builder at most two segments, both carved out of the output.
class OutputSegments final : public capnp::MessageBuilder {
 public:
  OutputSegments(kj::ArrayPtr<capnp::word> first, kj::ArrayPtr<capnp::word> second)
      : segments_{first, second} {}

  kj::ArrayPtr<capnp::word> allocateSegment(unsigned int minimum_words) override {
    if (given_ == 2 || segments_[given_].size() < minimum_words) throw SegmentsExhausted{};
    return segments_[given_++];
  }

 private:
  kj::ArrayPtr<capnp::word> segments_[2];
  int given_ = 0;
};

// Where the message goes inside the appended bytes: the segment table, the
// first segment, then the second one if there is one. A second segment can
// need no more words than the whole message: every far pointer into it sits
// in the first segment, in place of the object it points to.
struct Layout {
  explicit Layout(std::uint64_t message_words)
      : two_segments(message_words > kFirstSegmentWords),
        table_bytes(two_segments ? 2 * kWordBytes : kWordBytes),
        second_words(two_segments ? message_words : 0) {}

  std::uint64_t bytes() const { return table_bytes + (kFirstSegmentWords + second_words) * kWordBytes; }

  bool two_segments;
  std::uint64_t table_bytes;
  std::uint64_t second_words;
};

// Writes the segment table before the segments the builder used and returns
// the bytes the message takes. Nothing when they are not where they were
// laid out.
std::optional<std::size_t> frame(capnp::MessageBuilder& message, const Layout& layout, std::uint8_t* region) {
  const auto used = message.getSegmentsForOutput();
  auto* first = reinterpret_cast<capnp::word*>(region + layout.table_bytes);
  if (used.size() == 0 || used.size() > 2 || used[0].begin() != first) return std::nullopt;
  std::memset(region, 0, layout.table_bytes);
  if (used.size() == 1) {
    // Stored as a default builder stores it: an 8-byte table, then the words used.
    const std::size_t bytes = used[0].size() * kWordBytes;
    if (layout.table_bytes != kWordBytes) std::memmove(region + kWordBytes, first, bytes);
    store_le32(region + 4, static_cast<std::uint32_t>(used[0].size()));
    return kWordBytes + bytes;
  }
  // The first segment is stored whole (its unused tail is zero), so that the
  // second one stays where it was built.
  if (used[1].begin() != first + kFirstSegmentWords) return std::nullopt;
  store_le32(region, 1);
  store_le32(region + 4, kFirstSegmentWords);
  store_le32(region + 8, static_cast<std::uint32_t>(used[1].size()));
  return layout.table_bytes + (kFirstSegmentWords + used[1].size()) * kWordBytes;
}

// Builds the message on its own and copies it out.
void append_copied(std::vector<std::uint8_t>& output,
                   kj::FunctionParam<void(capnp::MessageBuilder&)>& build) {
  capnp::MallocMessageBuilder message;  // first segment of 1024 words
  build(message);
  append_message(message, output);
}

}  // namespace

void append_built_message(std::vector<std::uint8_t>& output, std::uint64_t message_words,
                          kj::FunctionParam<void(capnp::MessageBuilder&)> build) {
  const std::size_t old_size = output.size();
  const Layout layout(message_words);
  if (layout.second_words > kMaxSegmentWords || old_size % kWordBytes != 0) {
    return append_copied(output, build);
  }
  if (layout.bytes() > output.max_size() - old_size) throw std::bad_alloc();
  const auto bytes = static_cast<std::size_t>(layout.bytes());
  output.reserve(old_size + bytes);
  prefault_for_writing(output.data() + old_size, bytes);
  output.resize(old_size + bytes);  // zeroed, as a builder needs
  std::uint8_t* region = output.data() + old_size;
  std::optional<std::size_t> framed;
  if (reinterpret_cast<std::uintptr_t>(region) % alignof(capnp::word) == 0) {
    auto* first = reinterpret_cast<capnp::word*>(region + layout.table_bytes);
    try {
      OutputSegments message(kj::arrayPtr(first, kFirstSegmentWords),
                             kj::arrayPtr(first + kFirstSegmentWords, layout.second_words));
      build(message);
      framed = frame(message, layout, region);
    } catch (const SegmentsExhausted&) {
    } catch (...) {
      output.resize(old_size);
      throw;
    }
  }
  if (framed) {
    output.resize(old_size + *framed);
    return;
  }
  output.resize(old_size);
  append_copied(output, build);
}

}  // namespace morvex_package::detail
