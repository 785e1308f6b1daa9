#include "step_codec.hpp"

#include <capnp/schema.h>

#include "little_endian.hpp"
#include "plain_words.hpp"
#include "profile.capnp.h"
#include "wire_values.hpp"

namespace morvex_package::detail {
namespace {

// The record enums carry the wire values, so conversion is a cast once the
// value is known to be in the table.
ProfileStepKind decode_kind(wire::StepKind kind) {
  const auto value = static_cast<std::uint16_t>(kind);
  if (value > static_cast<std::uint16_t>(ProfileStepKind::Idle)) fail(PackageError::SchemaEnum{value});
  return static_cast<ProfileStepKind>(value);
}

ProfileExchangeActivityKind decode_kind(wire::ExchangeActivityKind kind) {
  const auto value = static_cast<std::uint16_t>(kind);
  if (value > static_cast<std::uint16_t>(ProfileExchangeActivityKind::PartnerBusy)) {
    fail(PackageError::SchemaEnum{value});
  }
  return static_cast<ProfileExchangeActivityKind>(value);
}

void fill_metadata(wire::Metadata::Builder out, const ProfileMetadata& metadata) {
  out.setName(wire_text(metadata.name));
  out.setValue(wire_text(metadata.value));
}

void fill_activity(wire::ExchangeActivity::Builder out, const ProfileExchangeActivity& activity) {
  out.setKind(static_cast<wire::ExchangeActivityKind>(activity.kind));
  out.setStartCycle(activity.start_cycle);
  out.setEndCycle(activity.end_cycle);
}

}  // namespace

void fill_step(wire::Step::Builder out, const ProfileStep& step) {
  out.setLocalIndex(step.local_index);
  out.setPhase(step.phase);
  out.setEpoch(step.epoch);
  out.setOperation(wire_text(step.operation));
  out.setKind(static_cast<wire::StepKind>(step.kind));
  out.setKernel(wire_text(step.kernel));
  out.setExchangeEventCycles(step.exchange_event_cycles);
  write_list(out.initMetadata(list_size(step.metadata.size())), step.metadata, fill_metadata);
  write_list(out.initExchangeActivities(list_size(step.exchange_activities.size())), step.exchange_activities,
             fill_activity);
}

namespace {

// One pass over a wire step, field by field in the stored order. Copying,
// it fills a record; checking, it meets the same pointers, texts and enums
// and fails alike, but leaves texts and lists out of the record.
template <bool kCopy, class StepReader>
ProfileStep walk_step(StepReader in) {
  const auto text = [](capnp::Text::Reader wire_text) {
    if constexpr (kCopy) {
      return read_text(wire_text);
    } else {
      checked_text(wire_text);
      return std::string();
    }
  };
  const auto list = [](auto wire_list, auto decode) {
    if constexpr (kCopy) {
      return read_list(wire_list, decode);
    } else {
      for (const auto element : wire_list) decode(element);
      return decltype(read_list(wire_list, decode))();
    }
  };
  return ProfileStep{
      .local_index = in.getLocalIndex(),
      .phase = in.getPhase(),
      .epoch = in.getEpoch(),
      .operation = text(in.getOperation()),
      .kind = decode_kind(in.getKind()),
      .kernel = text(in.getKernel()),
      .metadata = list(
          in.getMetadata(),
          [&](auto m) { return ProfileMetadata{.name = text(m.getName()), .value = text(m.getValue())}; }),
      .exchange_activities = list(in.getExchangeActivities(),
                                  [](auto a) {
                                    return ProfileExchangeActivity{.kind = decode_kind(a.getKind()),
                                                                   .start_cycle = a.getStartCycle(),
                                                                   .end_cycle = a.getEndCycle()};
                                  }),
      .exchange_event_cycles = in.getExchangeEventCycles(),
  };
}

// The plain layout, read straight from a segment's words. Field places
// come from the compiled schema, so they cannot drift from the generated
// accessors.

constexpr std::uint64_t kWordBytes = 8;

// Thrown where stored words depart from the plain layout.
struct NotPlain {};

[[noreturn]] void not_plain() { throw NotPlain{}; }

struct StructLayout {
  std::uint64_t data_words;
  std::uint64_t pointers;
};

template <class Struct>
StructLayout layout_of() {
  const auto node = capnp::Schema::from<Struct>().getProto().getStruct();
  return {node.getDataWordCount(), node.getPointerCount()};
}

struct PlainLayout {
  StructLayout step = layout_of<wire::Step>();
  std::uint64_t local_index = field_slot<wire::Step>("localIndex");
  std::uint64_t phase = field_slot<wire::Step>("phase");
  std::uint64_t epoch = field_slot<wire::Step>("epoch");
  std::uint64_t operation = field_slot<wire::Step>("operation");
  std::uint64_t kind = field_slot<wire::Step>("kind");
  std::uint64_t kernel = field_slot<wire::Step>("kernel");
  std::uint64_t metadata = field_slot<wire::Step>("metadata");
  std::uint64_t activities = field_slot<wire::Step>("exchangeActivities");
  std::uint64_t event_cycles = field_slot<wire::Step>("exchangeEventCycles");
  StructLayout metadata_entry = layout_of<wire::Metadata>();
  std::uint64_t name = field_slot<wire::Metadata>("name");
  std::uint64_t value = field_slot<wire::Metadata>("value");
  StructLayout activity = layout_of<wire::ExchangeActivity>();
  std::uint64_t activity_kind = field_slot<wire::ExchangeActivity>("kind");
  std::uint64_t start_cycle = field_slot<wire::ExchangeActivity>("startCycle");
  std::uint64_t end_cycle = field_slot<wire::ExchangeActivity>("endCycle");
  StructLayout sample = layout_of<wire::CycleSample>();
  std::uint64_t sample_step = field_slot<wire::CycleSample>("step");
  std::uint64_t sample_start = field_slot<wire::CycleSample>("startCycle");
  std::uint64_t sample_end = field_slot<wire::CycleSample>("endCycle");
};

const PlainLayout& plain_layout() {
  static const PlainLayout layout;
  return layout;
}

// The words of a message, within which pointers are followed (near ones
// and far ones through a landing pad), and the traversal the message
// layer would count for what has been followed (an upper bound: one word
// more for each object).
class PlainWords {
 public:
  explicit PlainWords(std::span<const kj::ArrayPtr<const capnp::word>> segments) {
    segments_.reserve(segments.size());
    for (const auto& segment : segments) {
      segments_.push_back({reinterpret_cast<const std::uint8_t*>(segment.begin()), segment.size()});
    }
  }

  std::uint64_t spent() const { return spent_; }

  // The text a pointer stored at `at` points to.
  capnp::Text::Reader text(const std::uint8_t* at) {
    if (load_le64(at) == 0) return {};
    const Target target = resolve(at);
    if (!is_list(target.pointer, kByteElements)) not_plain();
    const std::uint64_t bytes = target.pointer >> 35;
    const std::uint8_t* text = object(target, (bytes + kWordBytes - 1) / kWordBytes);
    if (bytes == 0 || text[bytes - 1] != 0) not_plain();
    return capnp::Text::Reader(reinterpret_cast<const char*>(text), bytes - 1);
  }

  struct Place {
    const std::uint8_t* at;
    std::uint64_t data_bytes;  // where the struct's pointers begin
  };

  // The struct a pointer stored at `at` points to, holding at least
  // `layout`.
  Place structure(const std::uint8_t* at, StructLayout layout) {
    if (load_le64(at) == 0) not_plain();
    const Target target = resolve(at);
    const std::uint64_t data_words = (target.pointer >> 32) & 0xffff;
    const std::uint64_t pointers = target.pointer >> 48;
    if ((target.pointer & 3) != 0 || data_words < layout.data_words || pointers < layout.pointers)
      not_plain();
    return {object(target, data_words + pointers), data_words * kWordBytes};
  }

  struct Structs {
    const std::uint8_t* first = nullptr;
    std::uint32_t count = 0;
    std::uint64_t stride = 0;      // bytes from one element to the next
    std::uint64_t data_bytes = 0;  // where each element's pointers begin
  };

  // The struct list a pointer stored at `at` points to, stored inline
  // with a tag word, each element holding at least `layout`.
  Structs structs(const std::uint8_t* at, StructLayout layout) {
    if (load_le64(at) == 0) return {};
    const Target target = resolve(at);
    if (!is_list(target.pointer, kInlineStructs)) not_plain();
    const std::uint64_t words = target.pointer >> 35;
    const std::uint8_t* tag_at = object(target, words + 1);
    const std::uint64_t tag = load_le64(tag_at);
    const auto count = static_cast<std::uint32_t>((tag >> 2) & 0x3fffffff);
    const std::uint64_t data_words = (tag >> 32) & 0xffff;
    const std::uint64_t pointers = tag >> 48;
    if ((tag & 3) != 0 || data_words < layout.data_words || pointers < layout.pointers ||
        count * (data_words + pointers) > words) {
      not_plain();
    }
    return {tag_at + kWordBytes, count, (data_words + pointers) * kWordBytes, data_words * kWordBytes};
  }

 private:
  static constexpr std::uint64_t kByteElements = 2;
  static constexpr std::uint64_t kInlineStructs = 7;
  static constexpr std::uint64_t kFar = 2;

  struct Segment {
    const std::uint8_t* begin;
    std::uint64_t words;
  };

  // Where an object begins (a word of a segment, possibly out of its
  // bounds until checked), and the pointer that describes it.
  struct Target {
    std::size_t segment;
    std::int64_t word;
    std::uint64_t pointer;
  };

  static bool is_list(std::uint64_t pointer, std::uint64_t element_size) {
    return (pointer & 3) == 1 && ((pointer >> 32) & 7) == element_size;
  }

  static std::int64_t offset_of(std::uint64_t pointer) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(pointer)) >> 2;
  }

  // The segment holding `at`, which lies in one: the last one found first,
  // since a pointer mostly lies beside the one before.
  std::size_t segment_of(const std::uint8_t* at) {
    const auto holds = [at](const Segment& s) {
      return at >= s.begin && at < s.begin + s.words * kWordBytes;
    };
    if (holds(segments_[last_])) return last_;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
      if (holds(segments_[i])) return last_ = i;
    }
    not_plain();
  }

  // The `words` words of segment `segment` from word `word`, counted as
  // traversed; they must lie within it.
  const std::uint8_t* words_at(std::size_t segment, std::int64_t word, std::uint64_t words) {
    if (segment >= segments_.size()) not_plain();
    const Segment& s = segments_[segment];
    if (word < 0 || static_cast<std::uint64_t>(word) > s.words ||
        words > s.words - static_cast<std::uint64_t>(word)) {
      not_plain();
    }
    spent_ += words + 1;
    return s.begin + static_cast<std::uint64_t>(word) * kWordBytes;
  }

  const std::uint8_t* object(const Target& target, std::uint64_t words) {
    return words_at(target.segment, target.word, words);
  }

  // The object the pointer stored at `at` points to: beside it for a near
  // pointer, beside its landing pad for a far one. Builders lay out a
  // double landing pad only when a segment has no room left for a pad, so
  // such pointers are left to the accessors.
  Target resolve(const std::uint8_t* at) {
    const std::uint64_t pointer = load_le64(at);
    const std::size_t segment = segment_of(at);
    if ((pointer & 3) != kFar) {
      const auto word = static_cast<std::int64_t>((at - segments_[segment].begin) / kWordBytes);
      return {segment, word + 1 + offset_of(pointer), pointer};
    }
    if ((pointer & 4) != 0) not_plain();
    const std::size_t pad_segment = pointer >> 32;
    const std::int64_t pad_word = static_cast<std::uint32_t>(pointer) >> 3;
    const std::uint64_t landing = load_le64(words_at(pad_segment, pad_word, 1));
    if ((landing & 3) == kFar) not_plain();
    return {pad_segment, pad_word + 1 + offset_of(landing), landing};
  }

  std::vector<Segment> segments_;
  std::size_t last_ = 0;
  std::uint64_t spent_ = 0;
};

// A struct of the plain layout: its data section at `at`, its pointers
// `data_bytes` further on.
struct PlainStruct {
  PlainWords* segment;
  const std::uint8_t* at;
  std::uint64_t data_bytes;

  std::uint32_t u32(std::uint64_t slot) const { return load_le32(at + 4 * slot); }
  std::uint16_t u16(std::uint64_t slot) const { return load_le16(at + 2 * slot); }
  const std::uint8_t* pointer(std::uint64_t slot) const { return at + data_bytes + kWordBytes * slot; }
  capnp::Text::Reader text(std::uint64_t slot) const { return segment->text(pointer(slot)); }
};

// The elements of a struct list as `Element`s, for read_list and loops.
template <class Element>
class PlainList {
 public:
  PlainList(PlainWords* segment, PlainWords::Structs structs) : segment_(segment), structs_(structs) {}

  std::uint32_t size() const { return structs_.count; }
  Element operator[](std::uint32_t i) const {
    return Element{{segment_, structs_.first + i * structs_.stride, structs_.data_bytes}};
  }

  class iterator {
   public:
    iterator(const PlainList* list, std::uint32_t i) : list_(list), i_(i) {}
    Element operator*() const { return (*list_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const iterator& other) const { return i_ != other.i_; }

   private:
    const PlainList* list_;
    std::uint32_t i_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, structs_.count}; }

 private:
  PlainWords* segment_;
  PlainWords::Structs structs_;
};

// The plain counterparts of the generated readers walk_step uses.
struct PlainMetadata {
  PlainStruct in;
  capnp::Text::Reader getName() const { return in.text(plain_layout().name); }
  capnp::Text::Reader getValue() const { return in.text(plain_layout().value); }
};

struct PlainActivity {
  PlainStruct in;
  wire::ExchangeActivityKind getKind() const {
    return static_cast<wire::ExchangeActivityKind>(in.u16(plain_layout().activity_kind));
  }
  std::uint32_t getStartCycle() const { return in.u32(plain_layout().start_cycle); }
  std::uint32_t getEndCycle() const { return in.u32(plain_layout().end_cycle); }
};

struct PlainStep {
  PlainStruct in;
  std::uint32_t getLocalIndex() const { return in.u32(plain_layout().local_index); }
  std::uint32_t getPhase() const { return in.u32(plain_layout().phase); }
  std::uint32_t getEpoch() const { return in.u32(plain_layout().epoch); }
  capnp::Text::Reader getOperation() const { return in.text(plain_layout().operation); }
  wire::StepKind getKind() const { return static_cast<wire::StepKind>(in.u16(plain_layout().kind)); }
  capnp::Text::Reader getKernel() const { return in.text(plain_layout().kernel); }
  PlainList<PlainMetadata> getMetadata() const {
    return {in.segment,
            in.segment->structs(in.pointer(plain_layout().metadata), plain_layout().metadata_entry)};
  }
  PlainList<PlainActivity> getExchangeActivities() const {
    return {in.segment, in.segment->structs(in.pointer(plain_layout().activities), plain_layout().activity)};
  }
  std::uint32_t getExchangeEventCycles() const { return in.u32(plain_layout().event_cycles); }
};

struct PlainSample {
  PlainStruct in;
  PlainStep getStep() const {
    const auto step = in.segment->structure(in.pointer(plain_layout().sample_step), plain_layout().step);
    return PlainStep{{in.segment, step.at, step.data_bytes}};
  }
  std::uint32_t getStartCycle() const { return in.u32(plain_layout().sample_start); }
  std::uint32_t getEndCycle() const { return in.u32(plain_layout().sample_end); }
};

// The list of `Element`s the pointer at `pointer` points to, each decoded
// with `decode`; nullopt where the words depart from the plain layout or a
// decode fails.
template <class Element, class Decode>
auto read_plain_list(std::span<const kj::ArrayPtr<const capnp::word>> segments, const std::uint8_t* pointer,
                     std::uint64_t& spent, StructLayout layout, Decode decode)
    -> std::optional<decltype(read_list(std::declval<PlainList<Element>>(), decode))> {
  try {
    PlainWords words(segments);
    const PlainList<Element> elements(&words, words.structs(pointer, layout));
    auto records = read_list(elements, decode);
    spent += words.spent();
    return records;
  } catch (const NotPlain&) {
    return std::nullopt;
  } catch (const Failure&) {
    return std::nullopt;
  }
}

StepOutline outline(const ProfileStep& step) {
  return StepOutline{.local_index = step.local_index, .kind = step.kind};
}

}  // namespace

ProfileStep decode_step(wire::Step::Reader in) { return walk_step<true>(in); }

StepOutline check_step(wire::Step::Reader in) { return outline(walk_step<false>(in)); }

std::optional<std::vector<ProfileStep>> decode_plain_steps(
    std::span<const kj::ArrayPtr<const capnp::word>> segments, const std::uint8_t* pointer,
    std::uint64_t& spent) {
  return read_plain_list<PlainStep>(segments, pointer, spent, plain_layout().step,
                                    [](PlainStep in) { return walk_step<true>(in); });
}

std::optional<std::vector<StepOutline>> check_plain_steps(
    std::span<const kj::ArrayPtr<const capnp::word>> segments, const std::uint8_t* pointer,
    std::uint64_t& spent) {
  return read_plain_list<PlainStep>(segments, pointer, spent, plain_layout().step,
                                    [](PlainStep in) { return outline(walk_step<false>(in)); });
}

std::optional<std::vector<CycleSample>> decode_plain_samples(
    std::span<const kj::ArrayPtr<const capnp::word>> segments, const std::uint8_t* pointer,
    std::uint64_t& spent) {
  return read_plain_list<PlainSample>(segments, pointer, spent, plain_layout().sample, [](PlainSample in) {
    return CycleSample{.step = walk_step<true>(in.getStep()),
                       .start_cycle = in.getStartCycle(),
                       .end_cycle = in.getEndCycle()};
  });
}

}  // namespace morvex_package::detail
