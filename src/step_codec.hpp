#pragma once

// The one wire form of a profiled step, shared by package profile plans and
// profile report samples.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <morvex_package/package_view.hpp>
#include <morvex_package/profile_report.hpp>
#include <morvex_package/profile_step.hpp>

#include "package_shape.hpp"
#include "profile_common.capnp.h"

namespace morvex_package::detail {

class PlainWords;

// Fills a freshly created wire step, field by field in the stored order.
void fill_step(wire::Step::Builder out, const ProfileStep& step);

// Copies a wire step into a record; throws (see failure.hpp) on a text that
// is not UTF-8, an enum value outside its table, or a malformed pointer.
ProfileStep decode_step(wire::Step::Reader in);

// What a check of a step keeps of it.
struct StepOutline {
  std::uint32_t local_index = 0;
  ProfileStepKind kind = ProfileStepKind::Exchange;
};

// Checks a wire step as decode_step does, failing alike, without copying
// its texts and lists.
StepOutline check_step(wire::Step::Reader in);

// A stored List(Step) read straight from the words of a message, without
// the message layer's accessors, where it has the plain layout our writers
// store: struct lists stored inline with at least the fields known here,
// pointers that stay within their segments. `pointer` is the list's
// pointer, within one of the message's segments. Nullopt where the list
// departs from that layout or a step would fail to decode: the message
// layer's read of the same list says exactly what is wrong. Every word
// visited is counted in `words`, which throws OutOfBudget before a visit
// would pass its bound (see plain_words.hpp).
std::optional<std::vector<ProfileStep>> decode_plain_steps(PlainWords& words, const std::uint8_t* pointer);
std::optional<StepSummary> check_plain_steps(PlainWords& words, const std::uint8_t* pointer);

// The same for a stored List(CycleSample) of a profile report.
std::optional<std::vector<CycleSample>> decode_plain_samples(PlainWords& words, const std::uint8_t* pointer);

}  // namespace morvex_package::detail
