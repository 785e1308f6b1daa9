/*
 * Builds Cap'n Proto messages in which many pointers lead to one object. Each shape fills in the
 * first element of a list, leaves the pointer to be shared null in the others, and registers the
 * stored words of these pointers with SharingMessage. stored() then flattens the message and
 * rewrites the registered words to reach the first element's target. The elements must therefore
 * exist in the builder before their pointer words are asked for.
 */
#include "shared_targets.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>

#include <morvex_package/application.hpp>

#include "application.capnp.h"
#include "profile.capnp.h"

namespace morvex_package::testing {
namespace {

// Room for every shape in the builder's first segment, so that each is
// stored as one segment and its pointers can be rewritten as plain offsets.
constexpr unsigned kFirstSegmentWords = 1u << 22;
// Both the distance between segment addresses and the size of each, so that they adjoin without
// overlapping. A blob of 8192 words is 0x10000 bytes and just fills one.
constexpr std::uint32_t kSegmentSpan = 0x10000;

// A built message and the word index, in its stored form, of pointers to
// be pointed elsewhere.
class SharingMessage {
 public:
  SharingMessage() : builder_(kFirstSegmentWords) {}

  capnp::MessageBuilder& builder() { return builder_; }

  // The stored word of pointer `index` of `object`.
  template <class Builder>
  std::size_t pointer_word(Builder object, unsigned index) {
    capnp::AnyStruct::Builder any(kj::mv(object));
    const auto* segment = builder_.getSegmentsForOutput()[0].begin();
    // The pointers of a struct start where its data section ends, so the end of the data is
    // pointer 0.
    const auto* pointers = reinterpret_cast<const capnp::word*>(any.getDataSection().end());
    return 1 + static_cast<std::size_t>(pointers - segment) + index;  // after the segment table
  }

  // Points the pointers at words `others` at what the pointer at word
  // `first` points to.
  void share(std::size_t first, std::vector<std::size_t> others) {
    shares_.push_back({first, std::move(others)});
  }

  std::vector<std::uint8_t> stored() {
    // Word indexes are measured from the start of the first segment, and a plain offset cannot
    // reach into another one, so a message that outgrew it cannot be rewritten.
    if (builder_.getSegmentsForOutput().size() != 1)
      throw std::logic_error("a sharing shape needs one segment");
    const auto flat = capnp::messageToFlatArray(builder_);
    const auto bytes = flat.asBytes();
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    for (const auto& [first, others] : shares_) point_at_target_of(out, first, others);
    return out;
  }

 private:
  struct Share {
    std::size_t first;
    std::vector<std::size_t> others;
  };

  static std::uint64_t load(const std::vector<std::uint8_t>& bytes, std::size_t word) {
    std::uint64_t value;
    std::memcpy(&value, bytes.data() + 8 * word, 8);
    return value;
  }

  static void point_at_target_of(std::vector<std::uint8_t>& bytes, std::size_t first,
                                 const std::vector<std::size_t>& others) {
    const std::uint64_t pointer = load(bytes, first);
    // The low half of a pointer is 2 bits of kind below a signed 30-bit offset, counted from the
    // next word. A low half of 20 at word 10 is offset 5, target 16; a pointer at word 13 then
    // gets offset 2, stored as 8.
    const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(pointer)) >> 2;
    const auto target = static_cast<std::int64_t>(first) + 1 + offset;
    for (const auto word : others) {
      const auto relative = static_cast<std::uint32_t>(target - static_cast<std::int64_t>(word) - 1);
      // Kind and size bits are copied from the first pointer. Shifting left drops the top two bits
      // of a wrapped negative offset, which leaves its 30-bit form.
      const std::uint64_t shared = (pointer & 0xFFFFFFFF00000003) | std::uint64_t{relative << 2};
      std::memcpy(bytes.data() + 8 * word, &shared, 8);
    }
  }

  capnp::MallocMessageBuilder builder_;
  std::vector<Share> shares_;
};

// The root of a package with a header every read accepts and one tile of
// `segments` segments.
wire::Application::Builder package_root(capnp::MessageBuilder& message, unsigned segments) {
  auto root = message.initRoot<wire::Application>();
  root.setSchemaVersion(PACKAGE_SCHEMA_VERSION);
  root.setTarget(PACKAGE_TARGET.data());
  root.setTileMemoryBase(TILE_MEMORY_BASE);
  root.setTileMemorySize(TILE_MEMORY_SIZE);
  auto tile = root.initTiles(1)[0].initSegments(segments);
  for (unsigned i = 0; i < segments; ++i) {
    tile[i].setAddress(TILE_MEMORY_BASE + i * kSegmentSpan);
    tile[i].setMemorySize(kSegmentSpan);
  }
  return root;
}

// Pointer `index` of every element of `list` but the first.
template <class List>
std::vector<std::size_t> pointers_of_rest(SharingMessage& message, List list, unsigned index) {
  std::vector<std::size_t> words;
  // Starts at 1 because element 0 owns the real object; a list of one gives no words and nothing
  // to rewrite.
  for (unsigned i = 1; i < list.size(); ++i) words.push_back(message.pointer_word(list[i], index));
  return words;
}

// Positions in each struct's pointer section, which must follow the schema: a wrong index would
// redirect a different field.
constexpr unsigned kDataPointer = 0;       // Segment.data
constexpr unsigned kOperationPointer = 0;  // Step.operation
constexpr unsigned kMetadataPointer = 2;   // Step.metadata
constexpr unsigned kNamePointer = 0;       // Metadata.name
constexpr unsigned kStepPointer = 0;       // CycleSample.step

wire::Step::Builder steps_of_one_plan(wire::Application::Builder root, unsigned count,
                                      capnp::List<wire::Step>::Builder& steps) {
  steps = root.initProfileTiles(1)[0].initSteps(count);
  for (unsigned i = 0; i < count; ++i) steps[i].setLocalIndex(i);
  return steps[0];
}

}  // namespace

std::vector<std::uint8_t> segments_sharing_data(unsigned segments, unsigned blob_words) {
  SharingMessage message;
  auto root = package_root(message.builder(), segments);
  auto list = root.getTiles()[0].getSegments();
  auto blob = list[0].initData(blob_words * 8);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<kj::byte>(i * 7);
  message.share(message.pointer_word(list[0], kDataPointer), pointers_of_rest(message, list, kDataPointer));
  return message.stored();
}

std::vector<std::uint8_t> steps_sharing_text(unsigned steps, unsigned text_words) {
  SharingMessage message;
  auto root = package_root(message.builder(), 1);
  capnp::List<wire::Step>::Builder list;
  auto first = steps_of_one_plan(root, steps, list);
  // The zero that ends a text takes the last byte, so 2 words hold 15 characters. text_words must
  // be at least 1, or the length wraps.
  auto text = first.initOperation(text_words * 8 - 1);
  std::fill(text.begin(), text.end(), 'o');
  message.share(message.pointer_word(first, kOperationPointer),
                pointers_of_rest(message, list, kOperationPointer));
  return message.stored();
}

std::vector<std::uint8_t> steps_sharing_metadata(unsigned steps, unsigned entries, unsigned text_words) {
  SharingMessage message;
  auto root = package_root(message.builder(), 1);
  capnp::List<wire::Step>::Builder list;
  auto first = steps_of_one_plan(root, steps, list);
  auto metadata = first.initMetadata(entries);
  auto text = metadata[0].initName(text_words * 8 - 1);
  std::fill(text.begin(), text.end(), 'n');
  // Sharing on two levels: the entries share one text and the steps share one list. The stored
  // size grows with the sum of the three arguments, the decoded one with their product.
  message.share(message.pointer_word(metadata[0], kNamePointer),
                pointers_of_rest(message, metadata, kNamePointer));
  message.share(message.pointer_word(first, kMetadataPointer),
                pointers_of_rest(message, list, kMetadataPointer));
  return message.stored();
}

std::vector<std::uint8_t> samples_sharing_step(unsigned samples, unsigned text_words) {
  SharingMessage message;
  auto root = message.builder().initRoot<wire::Profile>();
  root.setSchemaVersion(5);
  auto list = root.initTiles(1)[0].initSamples(samples);
  auto text = list[0].initStep().initOperation(text_words * 8 - 1);
  std::fill(text.begin(), text.end(), 'o');
  message.share(message.pointer_word(list[0], kStepPointer), pointers_of_rest(message, list, kStepPointer));
  return message.stored();
}

// At scale 1 the steps sharing one text stand for 8192 * 8192 words, 512 MiB, once each has its
// own copy, though the text is stored once in 64 KiB. The scale multiplies three sizes of the
// first shape, two of the last and one of the others.
std::vector<SharedTargetShape> amplifying_shapes(unsigned scale) {
  const unsigned k = scale;
  return {
      {"steps sharing one metadata list whose entries share one text",
       steps_sharing_metadata(1024 * k, 1024 * k, 1024 * k), false},
      {"steps sharing one text", steps_sharing_text(8192 * k, 8192), false},
      {"segments sharing one blob of data", segments_sharing_data(8192 * k, 8192), false},
      {"samples sharing one step with a large text", samples_sharing_step(2048 * k, 32768 * k), true},
  };
}

}  // namespace morvex_package::testing
