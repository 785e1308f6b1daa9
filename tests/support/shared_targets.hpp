#pragma once

// Stored messages whose pointers share one target, as no writer of ours lays
// them out. A few pointers may honestly share an object of any size; many
// sharing a large one amplify a small input into a huge decode, which every
// read must refuse within its traversal bound. Shared by the read-limit
// tests, the benchmarks and the fuzz seeds.

#include <cstdint>
#include <string>
#include <vector>

namespace morvex_package::testing {

// A package of one tile whose `segments` segments, 0x10000 bytes apart from
// the start of the tile window, all point at one blob of `blob_words` words
// (byte i of the blob is i * 7).
std::vector<std::uint8_t> segments_sharing_data(unsigned segments, unsigned blob_words);

// A package of one tile and one profile plan whose `steps` steps (local
// indexes 0, 1, ...) all name one operation of `text_words` words ('o's and
// the terminating zero).
std::vector<std::uint8_t> steps_sharing_text(unsigned steps, unsigned text_words);

// A package like the above whose steps all point at one metadata list of
// `entries` entries, whose names all point at one text of `text_words` words.
std::vector<std::uint8_t> steps_sharing_metadata(unsigned steps, unsigned entries, unsigned text_words);

// A report of one tile whose `samples` samples all point at one step, which
// names an operation of `text_words` words.
std::vector<std::uint8_t> samples_sharing_step(unsigned samples, unsigned text_words);

// The amplifying shapes at `scale` times the size at which they were first
// seen to cost seconds and gigabytes: each is refused at the traversal bound.
struct SharedTargetShape {
  std::string name;
  std::vector<std::uint8_t> bytes;
  bool is_report;
};
std::vector<SharedTargetShape> amplifying_shapes(unsigned scale);

}  // namespace morvex_package::testing
