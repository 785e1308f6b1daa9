// The fuzz targets' own mutations reach what the targets are for: valid
// packages and broken rules, steps and samples read straight from the words,
// messages of many segments, and pointers sharing targets until the
// traversal bound refuses them. Every input made on the way keeps the
// properties of its target.

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include <doctest/doctest.h>

#include "helpers.hpp"
#include "input_checks.hpp"
#include "input_mutations.hpp"
#include "random_package.hpp"
#include "wire/message_io.hpp"
#include "wire/plain_words.hpp"
#include "wire/words.hpp"

namespace morvex_package {
namespace {

using demo::SeededRandom;
using tests::InputKind;

// A byte changed, dropped or added: the fuzzer's own mutations, roughly.
tests::ByteMutator byte_changes(demo::SeededRandom& random) {
  // The returned function holds a reference to random, so the generator must outlive it. It works
  // in the caller's buffer and returns the new size, which the caller has to apply.
  return [&random](std::uint8_t* data, std::size_t size, std::size_t max_size) {
    // Needs n above zero, since n - 1 would wrap; the callers below test the size first or pass
    // size + 1.
    const auto at = [&](std::size_t n) { return static_cast<std::size_t>(random.uniform(0, n - 1)); };
    switch (random.uniform(0, 2)) {
      case 0:
        if (size > 0) data[at(size)] ^= static_cast<std::uint8_t>(1u << random.uniform(0, 7));
        return size;
      case 1:
        if (size > 1) {
          const std::size_t i = at(size);
          // Closes the gap by moving the tail down one byte. The size test above keeps at least
          // one byte, so dropping never empties the input.
          std::copy(data + i + 1, data + size, data + i);
          return size - 1;
        }
        return size;
      default:
        if (size < max_size) {
          // Drawn from size + 1 places, so the new byte can also land after the last one. The tail
          // moves up onto itself, hence copy_backward, and size < max_size leaves it the room.
          const std::size_t i = at(size + 1);
          std::copy_backward(data + i, data + size, data + size + 1);
          data[i] = static_cast<std::uint8_t>(random.next());
          return size + 1;
        }
        return size;
    }
  };
}

// Tallies for one kind of input. They are not exclusive: one message may be valid, have many
// segments and be read from the words at once.
struct Reached {
  int valid = 0;
  int broken_rule = 0;
  int from_the_words = 0;
  int beyond_the_bound = 0;
  int many_segments = 0;
};

template <class Record>
void tally(std::span<const std::uint8_t> input, Reached& reached) {
  const auto read = Record::read(input);
  reached.valid += read.has_value() ? 1 : 0;
  reached.broken_rule += !read && read.error().template get_if<PackageError::Invalid>() ? 1 : 0;
  reached.beyond_the_bound += !read && read.error() == detail::traversal_limit_error() ? 1 : 0;
  // A Cap'n Proto stream opens with its segment count less one, so a value above zero means two
  // segments or more.
  reached.many_segments += input.size() >= 4 && detail::load_le32(input.data()) > 0 ? 1 : 0;
  // The work count may throw on a damaged message. Such an input adds nothing here and the run
  // goes on.
  try {
    const auto work = std::is_same_v<Record, Application> ? detail::plain_work_of_package(input)
                                                          : detail::plain_work_of_report(input);
    reached.from_the_words += work.visited > 0 ? 1 : 0;
  } catch (...) {
  }
}

TEST_CASE(
    "the fuzz targets' mutations reach the rules, the words and shared targets, keeping every property") {
  constexpr std::size_t kMaxSize = 4096;
  constexpr int kInputs = 1500;
  for (const InputKind kind : {InputKind::Package, InputKind::Report}) {
    CAPTURE(static_cast<int>(kind));
    demo::SeededRandom random(7);
    const auto mutate_bytes = byte_changes(random);
    const auto start = [&] {
      return kind == InputKind::Package ? testing::stored(demo::random_package(random, 2))
                                        : testing::stored(demo::random_report(random, 2));
    };
    Reached reached;
    std::vector<std::uint8_t> input;
    for (int i = 0; i < kInputs; ++i) {
      // Starts afresh at inputs 0, 16, 32 and so on; in between, mutations pile up on the same
      // message.
      if (i % 16 == 0) input = start();
      const std::size_t used = std::min(input.size(), kMaxSize);
      // Gives the mutator its full room to grow in place. A fresh message over 4096 bytes is cut
      // by used above, and the outer resize below trims to the size the mutator returns.
      input.resize(kMaxSize);
      input.resize(tests::mutate_input(kind, input.data(), used, kMaxSize, random.next(), mutate_bytes));
      const auto problem =
          kind == InputKind::Package ? tests::check_package_input(input) : tests::check_report_input(input);
      REQUIRE_MESSAGE(!problem, problem.value_or(""));
      if (kind == InputKind::Package) {
        tally<Application>(input, reached);
      } else {
        tally<ProfileReport>(input, reached);
      }
    }
    CHECK(reached.valid > 0);
    if (kind == InputKind::Package) CHECK(reached.broken_rule > 0);
    CHECK(reached.from_the_words > 0);
    CHECK(reached.beyond_the_bound > 0);
    CHECK(reached.many_segments > 0);
  }
}

}  // namespace
}  // namespace morvex_package
