/*
 * Turns one fuzz input into another by reading it as records, changing a few places in them,
 * storing them again without validation, and sometimes redirecting pointers or changing bytes in
 * the stored words. mutate_input makes these choices and falls back to the plain byte mutator when
 * the record route throws or its result is empty or too long. A change to records takes two walks
 * over the same tree: one counts the places, the next changes the one drawn. Sharing comes after
 * writing, because it edits pointers in the stored words.
 */
#include "input_mutations.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <type_traits>

#include <kj/io.h>

#include "input_checks.hpp"
#include "random_package.hpp"
#include "record_fields.hpp"
#include "unchecked_write.hpp"
#include "wire/stored_size.hpp"
#include "wire/words.hpp"

namespace morvex_package::tests {
namespace {

namespace pointer = detail::pointer;

// The places a record tree offers for a change, in the order of the field
// tables: a walk with no target counts them, a walk with a target changes
// the place of that number.
class RecordChange {
 public:
  // No tree reaches this many places, so here() stays false and the walk only counts, drawing
  // nothing from the generator.
  static constexpr std::size_t kCount = std::numeric_limits<std::size_t>::max();

  RecordChange(demo::SeededRandom& random, std::size_t target) : random_(random), target_(target) {}

  std::size_t places() const { return seen_; }

  template <fields::Tabled Record>
  void walk(Record& record) {
    fields::for_each_field<Record>([&](const auto& field) { walk(field.of(record)); });
  }

  template <class Element>
  void walk(std::vector<Element>& list) {
    // The list is a place of its own, ahead of its elements. It may change size here, so this must
    // come before the loop takes its iterators; the elements then have later numbers than the
    // target and stay as they are.
    if (here()) change_list(list);
    if constexpr (fields::Tabled<Element>) {
      for (auto& element : list) walk(element);
    }
  }

  // A non-template overload wins over the list template, so a blob counts as one place and gets
  // byte changes rather than list changes.
  void walk(std::vector<std::uint8_t>& bytes) {
    if (here()) change_bytes(bytes);
  }

  void walk(std::string& text) {
    if (here()) change_text(text);
  }

  template <class Number>
  requires std::is_integral_v<Number>
  void walk(Number& number) {
    if (here()) number = interesting(number);
  }

  // Out of the table as often as in it: the readers refuse such values.
  template <class Enum>
  requires std::is_enum_v<Enum>
  void walk(Enum& value) {
    if (here()) value = static_cast<Enum>(random_.uniform(0, 7));
  }

 private:
  // Numbers the places from 0 and moves on at each call, so a walk matches its target at most
  // once.
  bool here() { return seen_++ == target_; }

  template <class Number>
  Number interesting(Number value) {
    constexpr Number kMax = std::numeric_limits<Number>::max();
    const Number window_end = static_cast<Number>(TILE_MEMORY_BASE + TILE_MEMORY_SIZE);
    // Edge values around zero, the type's maximum and the tile window. The casts cut wide
    // constants down to a narrow Number, and for an unsigned type 0 - 1 wraps to the maximum.
    const Number choices[] = {0,
                              1,
                              static_cast<Number>(value + 1),
                              static_cast<Number>(value - 1),
                              kMax,
                              static_cast<Number>(kMax - 1),
                              static_cast<Number>(TILE_MEMORY_BASE),
                              window_end,
                              static_cast<Number>(window_end - 1),
                              static_cast<Number>(TILE_MEMORY_SIZE),
                              static_cast<Number>(std::uint64_t{1} << 31),
                              static_cast<Number>(random_.uniform(0, 16)),
                              static_cast<Number>(random_.uniform(0, kMax))};
    return choices[random_.uniform(0, std::size(choices) - 1)];
  }

  template <class Element>
  void change_list(std::vector<Element>& list) {
    // The bounds of uniform are both included. On an empty list size() - 1 would wrap, so each use
    // below checks the size first.
    const auto at = [&] { return static_cast<std::ptrdiff_t>(random_.uniform(0, list.size() - 1)); };
    switch (random_.uniform(0, 4)) {
      case 0:  // a copy of an element: duplicates break the rules on unique ids
        if (!list.empty()) list.insert(list.begin() + at(), list[static_cast<std::size_t>(at())]);
        break;
      case 1:
        if (!list.empty()) list.erase(list.begin() + at());
        break;
      case 2:
        if (list.size() >= 2)
          std::swap(list[static_cast<std::size_t>(at())], list[static_cast<std::size_t>(at())]);
        break;
      case 3: list.clear(); break;
      default:
        if constexpr (std::is_integral_v<Element>) {
          list.push_back(interesting(Element{}));
        } else {
          list.push_back(Element{});
        }
    }
  }

  void change_bytes(std::vector<std::uint8_t>& bytes) {
    switch (random_.uniform(0, 2)) {
      case 0: bytes.clear(); break;
      case 1:
        // A blob of 8 bytes becomes one of 0 to 32: a shorter one keeps its front, a longer one is
        // padded with one random byte repeated. The 16 lets an empty blob grow.
        bytes.resize(random_.uniform(0, 2 * bytes.size() + 16), static_cast<std::uint8_t>(random_.next()));
        break;
      default:
        if (!bytes.empty()) bytes[random_.uniform(0, bytes.size() - 1)] ^= 0x80;
    }
  }

  void change_text(std::string& text) {
    // Cut short, overlong, a surrogate, beyond U+10FFFF, a stray byte.
    static const char* const kBroken[] = {"\xe2\x82", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"};
    static const char* const kNamed[] = {"profile.cycles", "x", "", "\xf0\x9f\x98\x80"};
    switch (random_.uniform(0, 3)) {
      case 0:
        text.insert(random_.uniform(0, text.size()), kBroken[random_.uniform(0, std::size(kBroken) - 1)]);
        break;
      case 1: text = kNamed[random_.uniform(0, std::size(kNamed) - 1)]; break;
      case 2: text += text; break;
      default: text.resize(random_.uniform(0, text.size()));
    }
  }

  demo::SeededRandom& random_;
  std::size_t target_;
  std::size_t seen_ = 0;
};

template <class Record>
void change_somewhere(Record& record, demo::SeededRandom& random) {
  RecordChange count(random, RecordChange::kCount);
  // This pass leaves the record untouched, so the next walk meets the same places in the same
  // order. A record must offer at least one place, or places() - 1 would wrap.
  count.walk(record);
  RecordChange change(random, random.uniform(0, count.places() - 1));
  change.walk(record);
}

// Segment sizes for writing: many small segments joined by far pointers,
// or one segment that holds everything.
template <class Record>
unsigned one_segment(const Record& record) {
  return static_cast<unsigned>(std::min<std::uint64_t>(detail::stored_words(record), 1u << 30));
}

template <class Record>
unsigned segment_words(const Record& record, demo::SeededRandom& random) {
  constexpr unsigned kSizes[] = {8, 32, 128, 1024};
  // Draws 0 to 4, where 4 is one past the last size and stands for a single segment.
  const auto pick = random.uniform(0, std::size(kSizes));
  return pick == std::size(kSizes) ? one_segment(record) : kSizes[pick];
}

template <class Record>
std::vector<std::uint8_t> written(const Record& record, unsigned words) {
  kj::VectorOutputStream stream;
  detail::write_unchecked(record, words, stream);
  const auto bytes = stream.getArray();
  return {bytes.begin(), bytes.end()};
}

// The records of a stored message, where it reads; otherwise random ones.
template <class Record, class Fresh>
Record records_of(std::span<const std::uint8_t> bytes, Fresh fresh) {
  if (auto read = Record::read(bytes)) return std::move(*read);
  return fresh();
}

// A message stored from `record` after a few changes, its pointers shared
// now and then.
template <class Record>
std::vector<std::uint8_t> changed_message(Record record, demo::SeededRandom& random) {
  const auto changes = random.uniform(0, 3);
  for (std::uint64_t i = 0; i < changes; ++i) mutate_records(record, random);
  // True one time in three. Sharing needs a single segment, because share_a_target turns down a
  // message of several.
  const bool share = random.uniform(0, 2) == 0;
  auto bytes = written(record, share ? one_segment(record) : segment_words(record, random));
  if (share) share_a_target(bytes, random);
  return bytes;
}

std::uint32_t random_scale(demo::SeededRandom& random) {
  return static_cast<std::uint32_t>(random.uniform(0, 3));
}

std::vector<std::uint8_t> changed_input(InputKind kind, std::span<const std::uint8_t> input,
                                        demo::SeededRandom& random, bool fresh) {
  switch (kind) {
    case InputKind::Package: {
      const auto make = [&] { return demo::random_package(random, random_scale(random)); };
      return changed_message(fresh ? make() : records_of<Application>(input, make), random);
    }
    case InputKind::Report: {
      const auto make = [&] { return demo::random_report(random, random_scale(random)); };
      return changed_message(fresh ? make() : records_of<ProfileReport>(input, make), random);
    }
    case InputKind::ProfiledRun: {
      // The package of the frame is changed, its runtime output kept; or
      // a new run with the output its package expects.
      const std::size_t length =
          input.size() < 4 ? 0 : std::min<std::size_t>(detail::load_le32(input.data()), input.size() - 4);
      // With 10 bytes and a stored length of 4, the package is bytes 4 to 7 and the output bytes 8
      // and 9; a stored length of 100 is clamped to 6. Under 4 bytes, the whole input is taken as
      // the package.
      const auto package = input.size() < 4 ? input : input.subspan(4, length);
      const auto output = input.size() < 4 ? input.subspan(0, 0) : input.subspan(4 + length);
      if (fresh || !Application::read(package)) {
        const auto run = demo::random_profiled_run(random, random_scale(random));
        return frame_profile_input(changed_message(run.app, random), run.output);
      }
      return frame_profile_input(
          changed_message(records_of<Application>(package, [] { return Application{}; }), random), output);
    }
  }
  return {};
}

// A pointer found in a message, by its word within the segment.
struct FoundPointer {
  std::size_t word;
  std::uint64_t kind;  // what a pointer must be to share its target
  std::size_t target;  // the word its object starts at
};

// The pointers of a one-segment message of near pointers, from the root.
class PointerWalk {
 public:
  explicit PointerWalk(std::span<const std::uint8_t> words) : words_(words) {}

  // Records the pointer at `word`, then goes into its object. A null or far pointer, a word or
  // target outside the segment, or a depth over 16 ends the branch without an error.
  void from(std::size_t word, unsigned depth) {
    if (depth > 16 || found.size() >= kMaxPointers || word >= count()) return;
    const std::uint64_t at_word = load(word);
    const auto kind = pointer::kind(at_word);
    if (at_word == 0 || (kind != pointer::Kind::Struct && kind != pointer::Kind::List)) return;
    // Offsets count from the word after the pointer: at word 3, an offset of 2 leads to word 6,
    // and a negative one leads back.
    const auto target = static_cast<std::int64_t>(word) + 1 + pointer::offset(at_word);
    if (target < 0 || static_cast<std::size_t>(target) >= count()) return;
    const auto at = static_cast<std::size_t>(target);
    if (kind == pointer::Kind::Struct) {
      found.push_back({word, pointer::shape(at_word), at});
      // The pointer is recorded even when its object has been seen, but the object is entered only
      // once, which ends cycles and avoids repeated work on shared objects.
      if (!visited_.insert(at).second) return;
      for (std::uint64_t i = 0; i < pointer::pointer_count(at_word); ++i) {
        from(at + pointer::data_words(at_word) + i, depth + 1);
      }
      return;
    }
    const auto element_size = pointer::element_size(at_word);
    // Lists without a tag word are recorded but not entered, so pointers held directly in a
    // pointer list are not found.
    if (element_size != pointer::ElementSize::InlineComposite) {
      // Lists of one element size may share whatever their length.
      found.push_back({word, (std::uint64_t{1} << 63) | static_cast<std::uint64_t>(element_size), at});
      return;
    }
    const std::uint64_t tag = load(at);
    found.push_back({word, (std::uint64_t{3} << 62) | pointer::shape(tag), at});  // by element layout
    if (!visited_.insert(at).second) return;
    const std::uint64_t data = pointer::data_words(tag);
    const std::uint64_t pointers = pointer::pointer_count(tag);
    for (std::uint64_t e = 0; e < pointer::tag_element_count(tag) && found.size() < kMaxPointers; ++e) {
      // With the tag at word 10 and elements of 2 data words and 1 pointer, the pointer of element
      // 1 is at 10 + 1 + 3 + 2 = 16.
      for (std::uint64_t i = 0; i < pointers; ++i) from(at + 1 + e * (data + pointers) + data + i, depth + 1);
    }
  }

  std::vector<FoundPointer> found;

 private:
  static constexpr std::size_t kMaxPointers = 4096;

  std::size_t count() const { return words_.size() / 8; }
  std::uint64_t load(std::size_t word) const { return detail::load_le64(words_.data() + 8 * word); }

  std::span<const std::uint8_t> words_;
  std::set<std::size_t> visited_;
};

}  // namespace

std::vector<std::uint8_t> stored_in_segments(const Application& app, unsigned segment_words) {
  return written(app, segment_words);
}

std::vector<std::uint8_t> stored_in_segments(const ProfileReport& report, unsigned segment_words) {
  return written(report, segment_words);
}

void mutate_records(Application& app, demo::SeededRandom& random) { change_somewhere(app, random); }

void mutate_records(ProfileReport& report, demo::SeededRandom& random) { change_somewhere(report, random); }

bool share_a_target(std::vector<std::uint8_t>& message, demo::SeededRandom& random) {
  // The first four bytes hold the segment count less one. With one segment the table takes 8
  // bytes, and 16 is that plus a root pointer.
  if (message.size() < 16 || detail::load_le32(message.data()) != 0) return false;  // one segment only
  const std::span<std::uint8_t> segment(message.data() + 8, message.size() - 8);
  PointerWalk walk(segment);
  walk.from(0, 0);
  if (walk.found.size() < 2) return false;
  const FoundPointer donor = walk.found[random.uniform(0, walk.found.size() - 1)];
  std::vector<const FoundPointer*> takers;
  for (const auto& p : walk.found) {
    if (p.kind == donor.kind && p.word != donor.word) takers.push_back(&p);
  }
  if (takers.empty()) return false;
  // One other pointer, or every one: thousands of sharers make the
  // decode amplify the input.
  if (random.coin()) takers = {takers[random.uniform(0, takers.size() - 1)]};
  const std::uint64_t donor_word = detail::load_le64(segment.data() + 8 * donor.word);
  for (const FoundPointer* taker : takers) {
    // The copied pointer needs an offset of its own: for a target at word 20, a taker at word 5
    // gets 14; for a target at word 3, a taker at word 9 gets -7.
    const auto offset = static_cast<std::int64_t>(donor.target) - static_cast<std::int64_t>(taker->word) - 1;
    detail::store_le64(segment.data() + 8 * taker->word, pointer::with_offset(donor_word, offset));
  }
  return true;
}

std::size_t mutate_input(InputKind kind, std::uint8_t* data, std::size_t size, std::size_t max_size,
                         std::uint64_t seed, const ByteMutator& mutate_bytes) {
  demo::SeededRandom random(seed);
  // 0 to 4 change only bytes, 5 to 8 start from the input's own records where they read, and 9
  // starts from fresh random ones.
  const auto choice = random.uniform(0, 9);
  if (choice < 5) return mutate_bytes(data, size, max_size);
  std::vector<std::uint8_t> input;
  try {
    input = changed_input(kind, std::span<const std::uint8_t>(data, size), random, choice == 9);
  } catch (...) {
    return mutate_bytes(data, size, max_size);  // records the writer cannot store
  }
  if (random.uniform(0, 3) == 0) {
    const std::size_t used = input.size();
    // Gives the mutator room to grow in; the next line cuts the buffer to the size it returns. The
    // max keeps a result that is already over max_size whole.
    input.resize(std::max(used, max_size));
    input.resize(mutate_bytes(input.data(), used, input.size()));
  }
  // `data` still holds the original input here, so the fallback mutates that and drops the
  // unusable result.
  if (input.empty() || input.size() > max_size) return mutate_bytes(data, size, max_size);
  // The buffer behind `data` must have room for max_size bytes, as the result may be longer than
  // `size`.
  std::memcpy(data, input.data(), input.size());
  return input.size();
}

}  // namespace morvex_package::tests
