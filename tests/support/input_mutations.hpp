#pragma once

// Mutations that know what the fuzz targets' inputs hold, so that the
// inputs a fuzzer tries reach the rules, the steps and samples read straight
// from the words, and pointers that share their targets, instead of dying
// at the segment table. An input is taken as records where it reads (a
// seeded random package, report or profiled run where it does not), changed
// as records, written without validation in segments of a random size, and
// then possibly changed again as words: pointers pointed at one another's
// targets, or bytes changed by the fuzzer's own mutations.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <morvex_package/morvex_package.hpp>

#include "random.hpp"

namespace morvex_package::tests {

// What the input of a fuzz target holds (see input_checks.hpp).
enum class InputKind { Package, Report, ProfiledRun };

// Changes bytes in place: (data, size, max_size) to the new size. The fuzz
// targets hand in the fuzzer's own mutations.
using ByteMutator = std::function<std::size_t(std::uint8_t*, std::size_t, std::size_t)>;

// The input `data[0, size)` changed in place into another one of at most
// `max_size` bytes, drawn from `seed`; returns its size.
std::size_t mutate_input(InputKind kind, std::uint8_t* data, std::size_t size, std::size_t max_size,
                         std::uint64_t seed, const ByteMutator& mutate_bytes);

// One change to a field, text, list or number somewhere in the records.
void mutate_records(Application& app, demo::SeededRandom& random);
void mutate_records(ProfileReport& report, demo::SeededRandom& random);

// The records stored without validation, in segments of `segment_words`
// words (or the one object that needs more), joined by far pointers.
std::vector<std::uint8_t> stored_in_segments(const Application& app, unsigned segment_words);
std::vector<std::uint8_t> stored_in_segments(const ProfileReport& report, unsigned segment_words);

// Points one or more pointers of a stored message at the target of another
// pointer of the same kind, as no writer does; false where the message has
// no two such pointers (or is not one segment of near pointers).
bool share_a_target(std::vector<std::uint8_t>& message, demo::SeededRandom& random);

}  // namespace morvex_package::tests
