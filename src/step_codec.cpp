#include "step_codec.hpp"

#include <capnp/schema.h>

#include "profile.capnp.h"
#include "profile_common.capnp.h"
#include "wire/plain_words.hpp"
#include "wire/words.hpp"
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

// The plain counterparts of the generated readers walk_step uses. Each
// looks the layout up once, not once per field: the walk over a plan's
// steps is the bulk of opening a package view.
struct PlainMetadata {
  PlainStruct in;
  const PlainLayout& layout = plain_layout();
  capnp::Text::Reader getName() const { return in.text(layout.name); }
  capnp::Text::Reader getValue() const { return in.text(layout.value); }
};

struct PlainActivity {
  PlainStruct in;
  const PlainLayout& layout = plain_layout();
  wire::ExchangeActivityKind getKind() const {
    return static_cast<wire::ExchangeActivityKind>(in.u16(layout.activity_kind));
  }
  std::uint32_t getStartCycle() const { return in.u32(layout.start_cycle); }
  std::uint32_t getEndCycle() const { return in.u32(layout.end_cycle); }
};

struct PlainStep {
  PlainStruct in;
  const PlainLayout& layout = plain_layout();
  std::uint32_t getLocalIndex() const { return in.u32(layout.local_index); }
  std::uint32_t getPhase() const { return in.u32(layout.phase); }
  std::uint32_t getEpoch() const { return in.u32(layout.epoch); }
  capnp::Text::Reader getOperation() const { return in.text(layout.operation); }
  wire::StepKind getKind() const { return static_cast<wire::StepKind>(in.u16(layout.kind)); }
  capnp::Text::Reader getKernel() const { return in.text(layout.kernel); }
  PlainList<PlainMetadata> getMetadata() const {
    return {in.words, in.words->structs(in.pointer(layout.metadata), layout.metadata_entry)};
  }
  PlainList<PlainActivity> getExchangeActivities() const {
    return {in.words, in.words->structs(in.pointer(layout.activities), layout.activity)};
  }
  std::uint32_t getExchangeEventCycles() const { return in.u32(layout.event_cycles); }
};

struct PlainSample {
  PlainStruct in;
  const PlainLayout& layout = plain_layout();
  PlainStep getStep() const {
    const auto step = in.words->structure(in.pointer(layout.sample_step), layout.step);
    return PlainStep{{in.words, step.at, step.data_bytes}};
  }
  std::uint32_t getStartCycle() const { return in.u32(layout.sample_start); }
  std::uint32_t getEndCycle() const { return in.u32(layout.sample_end); }
};

// What `read` makes of the list of `Element`s the pointer at `pointer`
// points to; nullopt where the words depart from the plain layout or a
// decode fails. Running out of the bound (OutOfBudget) and of memory pass
// on to the caller.
template <class Element, class Read>
auto read_plain(PlainWords& words, const std::uint8_t* pointer, StructLayout layout, Read read)
    -> std::optional<decltype(read(std::declval<PlainList<Element>>()))> {
  try {
    return read(PlainList<Element>(&words, words.structs(pointer, layout)));
  } catch (const NotPlain&) {
    return std::nullopt;
  } catch (const Failure&) {
    return std::nullopt;
  }
}

template <class Element, class Decode>
auto read_plain_list(PlainWords& words, const std::uint8_t* pointer, StructLayout layout, Decode decode) {
  return read_plain<Element>(words, pointer, layout,
                             [&](const PlainList<Element>& elements) { return read_list(elements, decode); });
}

StepOutline outline(const ProfileStep& step) {
  return StepOutline{.local_index = step.local_index, .kind = step.kind};
}

// Where the one-pass checker below finds a step's fields: the places of
// the stored format (the schema layout test pins every one), as constants
// for its inner loop, and held to the compiled schema once before use.
struct StepPlaces {
  // Bytes into a struct's data section.
  static constexpr std::uint64_t kLocalIndex = 0;
  static constexpr std::uint64_t kKind = 12;
  static constexpr std::uint64_t kActivityKind = 0;
  // Bytes into a struct's pointer section.
  static constexpr std::uint64_t kOperation = 0;
  static constexpr std::uint64_t kKernel = 8;
  static constexpr std::uint64_t kMetadata = 16;
  static constexpr std::uint64_t kActivities = 24;
  static constexpr std::uint64_t kName = 0;
  static constexpr std::uint64_t kValue = 8;
  // The sizes of a metadata entry and an exchange activity.
  static constexpr StructLayout kMetadataEntry{wire::Metadata::_capnpPrivate::dataWordSize,
                                               wire::Metadata::_capnpPrivate::pointerCount};
  static constexpr StructLayout kActivity{wire::ExchangeActivity::_capnpPrivate::dataWordSize,
                                          wire::ExchangeActivity::_capnpPrivate::pointerCount};

  static bool match_schema() {
    const PlainLayout& layout = plain_layout();
    return kLocalIndex == 4 * layout.local_index && kKind == 2 * layout.kind &&
           kActivityKind == 2 * layout.activity_kind && kOperation == kWordBytes * layout.operation &&
           kKernel == kWordBytes * layout.kernel && kMetadata == kWordBytes * layout.metadata &&
           kActivities == kWordBytes * layout.activities && kName == kWordBytes * layout.name &&
           kValue == kWordBytes * layout.value;
  }
};

// A plan's steps checked in one pass, in the order they are stored, from
// their fixed fields and pointers, building nothing: the same checks as
// walk_step over the plain layout, in the same order, with the same words
// counted against the bound. Near pointers within the segment that holds
// the list are followed here; far ones through PlainWords. Where a step
// would fail or departs from the plain layout, the walk throws NotPlain,
// and the general walk then says what is wrong.
class OnePassSteps {
 public:
  explicit OnePassSteps(PlainWords& words) : words_(words) {}

  StepSummary check(const PlainWords::Structs& steps) {
    StepSummary summary;
    if (steps.count == 0) return summary;
    Cursor at = cursor(steps.first, words_.left());
    const Settle settle{*this, at};
    const std::uint8_t* step = steps.first;
    for (std::uint32_t i = 0; i < steps.count; ++i, step += steps.stride) {
      const std::uint8_t* pointers = step + steps.data_bytes;
      const std::uint32_t local_index = load_le32(step + StepPlaces::kLocalIndex);
      text(at, pointers + StepPlaces::kOperation);
      const std::uint16_t kind = load_le16(step + StepPlaces::kKind);
      if (kind > static_cast<std::uint16_t>(ProfileStepKind::Idle)) not_plain();
      text(at, pointers + StepPlaces::kKernel);
      metadata(at, pointers + StepPlaces::kMetadata);
      activities(at, pointers + StepPlaces::kActivities);
      summary.add(local_index, static_cast<ProfileStepKind>(kind));
    }
    return summary;
  }

 private:
  // Where a walk stands: the segment of the list it is in, by address and
  // size, and what is left of the bound.
  struct Cursor {
    std::uintptr_t begin;
    std::uint64_t bytes;
    std::uint64_t left;
  };

  Cursor cursor(const std::uint8_t* in, std::uint64_t left) {
    const PlainWords::Home home = words_.home_of(in);
    return {reinterpret_cast<std::uintptr_t>(home.begin), home.words * kWordBytes, left};
  }

  // Gives the bound's remainder back to the words at the end of a walk,
  // however it ends.
  struct Settle {
    OnePassSteps& walk;
    const Cursor& at;
    ~Settle() {
      if (!walk.handed_over_) walk.words_.settle(at.left);
    }
  };

  // A pointer word's kind and element size: a list of bytes, or of
  // structs behind a tag.
  static constexpr std::uint64_t kShapeBits = 0x7'0000'0003;
  static constexpr std::uint64_t kByteList = 0x2'0000'0001;
  static constexpr std::uint64_t kStructList = 0x7'0000'0001;

  // The `words` words a near pointer `word`, stored at `from` in the
  // cursor's segment, points to, counted as traversed. An offset before
  // the segment wraps the place past its end.
  static const std::uint8_t* near_object(Cursor& at, const std::uint8_t* from, std::uint64_t word,
                                         std::uint64_t words) {
    const std::uint64_t start = reinterpret_cast<std::uintptr_t>(from) + kWordBytes - at.begin +
                                static_cast<std::uint64_t>(pointer::offset(word)) * kWordBytes;
    if (start > at.bytes || words > (at.bytes - start) / kWordBytes) not_plain();
    if (words >= at.left) throw OutOfBudget{};
    at.left -= words + 1;
    return reinterpret_cast<const std::uint8_t*>(at.begin + start);
  }

  // The text a pointer stored at `from` points to: bytes within the
  // segment closed by a NUL, the rest UTF-8. Texts of up to two words,
  // most of them, are looked at a word at a time: where no byte of those
  // words has its high bit set, the text is ASCII.
  void text(Cursor& at, const std::uint8_t* from) {
    const std::uint64_t word = load_le64(from);
    if ((word & kShapeBits) != kByteList) {
      at.left = other_text(at.left, from);
      return;
    }
    const std::uint64_t bytes = pointer::element_count(word);
    const std::uint8_t* text = near_object(at, from, word, (bytes + kWordBytes - 1) / kWordBytes);
    if (bytes - 1 >= 2 * kWordBytes) return long_text(text, bytes);
    const std::uint64_t high = load_le64(text) | (bytes > kWordBytes ? load_le64(text + kWordBytes) : 0);
    if (text[bytes - 1] != 0) not_plain();
    if ((high & 0x8080'8080'8080'8080) != 0) utf8(text, bytes - 1);
  }

  // A text of no bytes (no room for its NUL), or of more than two words.
  [[gnu::noinline]] static void long_text(const std::uint8_t* text, std::uint64_t bytes) {
    if (bytes == 0 || text[bytes - 1] != 0) not_plain();
    utf8(text, bytes - 1);
  }

  // A null text, one behind a far pointer, or a pointer that is no text;
  // what is left of the bound after it.
  [[gnu::noinline]] std::uint64_t other_text(std::uint64_t left, const std::uint8_t* from) {
    if (load_le64(from) == 0) return left;
    hand_over(left);
    const auto text = words_.text(from);
    utf8(reinterpret_cast<const std::uint8_t*>(text.begin()), text.size());
    return take_back();
  }

  // Whether `size` bytes are UTF-8.
  [[gnu::noinline]] static void utf8(const std::uint8_t* text, std::uint64_t size) {
    if (find_utf8_error(std::string_view(reinterpret_cast<const char*>(text), size))) not_plain();
  }

  // The struct list a pointer stored at `from` points to, as
  // PlainWords::structs reads it; `at` moves to its segment.
  PlainWords::Structs structs(Cursor& at, const std::uint8_t* from, StructLayout layout) {
    const std::uint64_t word = load_le64(from);
    if ((word & kShapeBits) != kStructList) return other_structs(at, from, layout);
    const std::uint64_t words = pointer::element_count(word);
    const std::uint8_t* tag_at = near_object(at, from, word, words + 1);
    const std::uint64_t tag = load_le64(tag_at);
    if (tag == (layout.pointers << 48 | layout.data_words << 32)) return {};  // empty, as most are
    return PlainWords::tagged_structs(tag_at, words, layout);
  }

  // A null list, one behind a far pointer, or a pointer that is no list.
  PlainWords::Structs other_structs(Cursor& at, const std::uint8_t* from, StructLayout layout) {
    if (load_le64(from) == 0) return {};
    const auto [list, moved] = other_list(at.left, from, layout);
    if (list.count != 0) at = moved;
    at.left = moved.left;
    return list;
  }
  [[gnu::noinline]] std::pair<PlainWords::Structs, Cursor> other_list(std::uint64_t left,
                                                                      const std::uint8_t* from,
                                                                      StructLayout layout) {
    hand_over(left);
    const PlainWords::Structs list = words_.structs(from, layout);
    left = take_back();
    return {list, list.count != 0 ? cursor(list.first, left) : Cursor{0, 0, left}};
  }

  // The count of visits goes to the words while they follow a pointer, and
  // stays there should they throw.
  void hand_over(std::uint64_t left) {
    words_.settle(left);
    handed_over_ = true;
  }
  std::uint64_t take_back() {
    handed_over_ = false;
    return words_.left();
  }

  // The lists of a step may lie in another segment than the step: the
  // cursor is back in the step's segment when they have been walked.
  void metadata(Cursor& at, const std::uint8_t* from) {
    const Cursor step = at;
    const PlainWords::Structs entries = structs(at, from, StepPlaces::kMetadataEntry);
    const std::uint8_t* entry = entries.first;
    for (std::uint32_t i = 0; i < entries.count; ++i, entry += entries.stride) {
      text(at, entry + entries.data_bytes + StepPlaces::kName);
      text(at, entry + entries.data_bytes + StepPlaces::kValue);
    }
    at = {step.begin, step.bytes, at.left};
  }

  void activities(Cursor& at, const std::uint8_t* from) {
    const Cursor step = at;
    const PlainWords::Structs list = structs(at, from, StepPlaces::kActivity);
    const std::uint8_t* activity = list.first;
    for (std::uint32_t i = 0; i < list.count; ++i, activity += list.stride) {
      if (load_le16(activity + StepPlaces::kActivityKind) >
          static_cast<std::uint16_t>(ProfileExchangeActivityKind::PartnerBusy)) {
        not_plain();
      }
    }
    at = {step.begin, step.bytes, at.left};
  }

  PlainWords& words_;
  bool handed_over_ = false;
};

}  // namespace

ProfileStep decode_step(wire::Step::Reader in) { return walk_step<true>(in); }

StepOutline check_step(wire::Step::Reader in) { return outline(walk_step<false>(in)); }

std::optional<std::vector<ProfileStep>> decode_plain_steps(PlainWords& words, const std::uint8_t* pointer) {
  return read_plain_list<PlainStep>(words, pointer, plain_layout().step,
                                    [](PlainStep in) { return walk_step<true>(in); });
}

std::optional<StepSummary> check_plain_steps(PlainWords& words, const std::uint8_t* pointer) {
  static const bool places_match = StepPlaces::match_schema();
  if (!places_match) return std::nullopt;
  try {
    return OnePassSteps(words).check(words.structs(pointer, plain_layout().step));
  } catch (const NotPlain&) {
    return std::nullopt;
  }
}

std::optional<std::vector<CycleSample>> decode_plain_samples(PlainWords& words, const std::uint8_t* pointer) {
  return read_plain_list<PlainSample>(words, pointer, plain_layout().sample, [](PlainSample in) {
    return CycleSample{.step = walk_step<true>(in.getStep()),
                       .start_cycle = in.getStartCycle(),
                       .end_cycle = in.getEndCycle()};
  });
}

}  // namespace morvex_package::detail
