#include "step_codec.hpp"

#include <capnp/schema.h>

#include "profile.capnp.h"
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

}  // namespace

ProfileStep decode_step(wire::Step::Reader in) { return walk_step<true>(in); }

StepOutline check_step(wire::Step::Reader in) { return outline(walk_step<false>(in)); }

std::optional<std::vector<ProfileStep>> decode_plain_steps(PlainWords& words, const std::uint8_t* pointer) {
  return read_plain_list<PlainStep>(words, pointer, plain_layout().step,
                                    [](PlainStep in) { return walk_step<true>(in); });
}

std::optional<StepSummary> check_plain_steps(PlainWords& words, const std::uint8_t* pointer) {
  return read_plain<PlainStep>(words, pointer, plain_layout().step, [](const PlainList<PlainStep>& steps) {
    StepSummary summary;
    for (const auto step : steps) {
      const ProfileStep checked = walk_step<false>(step);
      summary.add(checked.local_index, checked.kind);
    }
    return summary;
  });
}

std::optional<std::vector<CycleSample>> decode_plain_samples(PlainWords& words, const std::uint8_t* pointer) {
  return read_plain_list<PlainSample>(words, pointer, plain_layout().sample, [](PlainSample in) {
    return CycleSample{.step = walk_step<true>(in.getStep()),
                       .start_cycle = in.getStartCycle(),
                       .end_cycle = in.getEndCycle()};
  });
}

}  // namespace morvex_package::detail
