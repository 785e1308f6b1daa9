#pragma once

// Reading the bulk of a message straight from its words (see step_codec.hpp
// for the layout taken so), and the accessors for the rest.
//
// A read first takes the parts of the plain layout from the words. Every
// object it visits is counted against the message's one traversal bound,
// the bound the accessors apply, before anything of it is copied; should
// the bound run out, the words are left and the accessors alone read the
// message, so a shape that amplifies a small input (thousands of pointers
// sharing one object) costs the words of the bound twice at most. Where the
// words were read, the rest is decoded through the accessors with the bound
// lowered by an upper bound of what the accessors would have counted for
// the parts read. Should that lowered bound run out, the message is decoded
// again through the accessors alone: every error is then the one the
// accessors find, and a success under the lowered bound is a success under
// the full one. Running out of memory is never retried.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include <capnp/any.h>

#include <morvex_package/application.hpp>
#include <morvex_package/profile_report.hpp>

#include "failure.hpp"
#include "wire/message_io.hpp"
#include "wire/schema_layout.hpp"
#include "wire/words.hpp"

namespace morvex_package::detail {

// Whether a read may take parts straight from the words.
enum class PlainPath { WhereStored, AccessorsOnly };

// The reads with every part through the accessors: what the plain parts
// must match, value for value and error for error.
Result<Application> read_package_by_accessors(std::span<const std::uint8_t> input);
Result<ProfileReport> read_report_by_accessors(std::span<const std::uint8_t> input);

// The words of traversal the plain path visited in a message and the bound
// it was held to, for the tests that hold the one to the other.
struct PlainWork {
  std::uint64_t visited = 0;
  std::uint64_t bound = 0;
};
PlainWork plain_work_of_package(std::span<const std::uint8_t> input);
PlainWork plain_work_of_report(std::span<const std::uint8_t> input);

// Thrown where stored words depart from the plain layout: the list is left
// to the accessors.
struct NotPlain {};
// Thrown where the visits would pass the traversal bound: the whole message
// is left to the accessors.
struct OutOfBudget {};

[[noreturn]] inline void not_plain() { throw NotPlain{}; }

// The words of a message, within which pointers are followed (near ones
// and far ones through a landing pad), and the traversal spent on what has
// been followed, counted as the message layer would (an upper bound: one
// word more for each object) against one bound for every list read.
class PlainWords {
 public:
  PlainWords(std::span<const kj::ArrayPtr<const capnp::word>> segments, std::uint64_t bound);

  std::uint64_t visited() const { return visited_; }

  // The segment holding `at`, which lies in one: for walks that follow
  // near pointers within a segment themselves (see step_codec.cpp), with
  // the checks object() makes.
  struct Home {
    const std::uint8_t* begin;
    std::uint64_t words;
  };
  Home home_of(const std::uint8_t* at) {
    const Segment& s = segments_[segment_of(at)];
    return {s.begin, s.words};
  }

  // What is left of the bound, for a walk that counts its visits itself
  // as words_at() does (see step_codec.cpp), and gives back what it has
  // left with settle() before it calls anything else here.
  std::uint64_t left() const { return bound_ - visited_; }
  void settle(std::uint64_t left) { visited_ = bound_ - left; }

  // The text a pointer stored at `at` points to.
  capnp::Text::Reader text(const std::uint8_t* at) {
    if (load_le64(at) == 0) return {};
    const Target target = resolve(at);
    if (!is_list(target.pointer, pointer::ElementSize::Byte)) not_plain();
    const std::uint64_t bytes = pointer::element_count(target.pointer);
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
    const std::uint64_t data_words = pointer::data_words(target.pointer);
    const std::uint64_t pointers = pointer::pointer_count(target.pointer);
    if (pointer::kind(target.pointer) != pointer::Kind::Struct || data_words < layout.data_words ||
        pointers < layout.pointers) {
      not_plain();
    }
    return {object(target, data_words + pointers), data_words * kWordBytes};
  }

  struct Structs {
    const std::uint8_t* first = nullptr;
    std::uint32_t count = 0;
    std::uint64_t stride = 0;      // bytes from one element to the next
    std::uint64_t data_bytes = 0;  // where each element's pointers begin
  };

  // The struct list a pointer stored at `at` points to, stored inline
  // with a tag word, each element holding at least `layout`. The list's
  // words are counted before its elements are looked at, so a caller may
  // size records by `count`: every layout asked for holds at least one
  // word, which keeps `count` within the words counted.
  Structs structs(const std::uint8_t* at, StructLayout layout) {
    if (load_le64(at) == 0) return {};
    const Target target = resolve(at);
    if (!is_list(target.pointer, pointer::ElementSize::InlineComposite)) not_plain();
    const std::uint64_t words = pointer::element_count(target.pointer);
    return tagged_structs(object(target, words + 1), words, layout);
  }

  // The elements after the tag word at `tag_at` of a struct list of
  // `words` words, each holding at least `layout`.
  static Structs tagged_structs(const std::uint8_t* tag_at, std::uint64_t words, StructLayout layout) {
    const std::uint64_t tag = load_le64(tag_at);
    const auto count = static_cast<std::uint32_t>(pointer::tag_element_count(tag));
    const std::uint64_t data_words = pointer::data_words(tag);
    const std::uint64_t pointers = pointer::pointer_count(tag);
    if (pointer::kind(tag) != pointer::Kind::Struct || data_words < layout.data_words ||
        pointers < layout.pointers || count * (data_words + pointers) > words) {
      not_plain();
    }
    return {tag_at + kWordBytes, count, (data_words + pointers) * kWordBytes, data_words * kWordBytes};
  }

 private:
  struct Segment {
    const std::uint8_t* begin;
    std::uint64_t words;

    bool holds(const std::uint8_t* at) const { return at >= begin && at < begin + words * kWordBytes; }
  };

  // Where an object begins (a word of a segment, possibly out of its
  // bounds until checked), and the pointer that describes it.
  struct Target {
    std::size_t segment;
    std::int64_t word;
    std::uint64_t pointer;
  };

  static bool is_list(std::uint64_t word, pointer::ElementSize element_size) {
    return pointer::kind(word) == pointer::Kind::List && pointer::element_size(word) == element_size;
  }

  // The segment holding `at`, which lies in one: the last one found first,
  // since a pointer mostly lies beside the one before.
  std::size_t segment_of(const std::uint8_t* at) {
    if (segments_[last_].holds(at)) return last_;
    return last_ = find_segment(at);
  }
  std::size_t find_segment(const std::uint8_t* at) const;

  // The `words` words of segment `segment` from word `word`, counted as
  // traversed; they must lie within it, and within what is left of the
  // bound.
  const std::uint8_t* words_at(std::size_t segment, std::int64_t word, std::uint64_t words) {
    if (segment >= segments_.size()) not_plain();
    const Segment& s = segments_[segment];
    if (word < 0 || static_cast<std::uint64_t>(word) > s.words ||
        words > s.words - static_cast<std::uint64_t>(word)) {
      not_plain();
    }
    if (words >= bound_ - visited_) throw OutOfBudget{};  // visited_ never passes bound_
    visited_ += words + 1;
    return s.begin + static_cast<std::uint64_t>(word) * kWordBytes;
  }

  const std::uint8_t* object(const Target& target, std::uint64_t words) {
    return words_at(target.segment, target.word, words);
  }

  // The object the pointer stored at `at` points to: beside it for a near
  // pointer, beside its landing pad for a far one (land).
  Target resolve(const std::uint8_t* at) {
    const std::uint64_t word = load_le64(at);
    const std::size_t segment = segment_of(at);
    if (pointer::kind(word) == pointer::Kind::Far) return land(word);
    const auto from = static_cast<std::int64_t>((at - segments_[segment].begin) / kWordBytes);
    return {segment, from + 1 + pointer::offset(word), word};
  }
  Target land(std::uint64_t far);

  std::vector<Segment> segments_;
  std::vector<std::size_t> by_address_;  // segment indexes by where they begin
  std::size_t last_ = 0;
  std::uint64_t bound_;
  std::uint64_t visited_ = 0;
};

// A struct read straight from the words: its data section at `at`, its
// pointers `data_bytes` further on.
struct PlainStruct {
  PlainWords* words;
  const std::uint8_t* at;
  std::uint64_t data_bytes;

  std::uint32_t u32(std::uint64_t slot) const { return load_le32(at + 4 * slot); }
  std::uint16_t u16(std::uint64_t slot) const { return load_le16(at + 2 * slot); }
  const std::uint8_t* pointer(std::uint64_t slot) const { return at + data_bytes + kWordBytes * slot; }
  capnp::Text::Reader text(std::uint64_t slot) const { return words->text(pointer(slot)); }
};

// The elements of a struct list as `Element`s, for read_list and loops.
template <class Element>
class PlainList {
 public:
  PlainList(PlainWords* words, PlainWords::Structs structs) : words_(words), structs_(structs) {}

  std::uint32_t size() const { return structs_.count; }
  Element operator[](std::uint32_t i) const {
    return Element{{words_, structs_.first + i * structs_.stride, structs_.data_bytes}};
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
  PlainWords* words_;
  PlainWords::Structs structs_;
};

// Where a struct stores its pointer field of index `slot`, or null when the
// struct does not reach it or its data is not whole words.
inline const std::uint8_t* plain_pointer(capnp::AnyStruct::Reader in, std::uint64_t slot) {
  const auto data = in.getDataSection();
  if (data.size() % sizeof(capnp::word) != 0 || in.getPointerSection().size() <= slot) return nullptr;
  return data.begin() + data.size() + sizeof(capnp::word) * slot;
}

// Lists read straight from the words, one for each element of an outer
// list (none where that element's list is not plain), and an upper bound of
// the traversal the accessors would have counted for them.
template <class List>
struct PlainLists {
  std::vector<std::optional<List>> lists;
  std::uint64_t spent = 0;
};

// The plain list of element `index`, or else (also with no plain lists at
// all) what `decode` reads.
template <class List, class Decode>
List take_plain(PlainLists<List>* plain, std::size_t index, Decode decode) {
  if (plain != nullptr && index < plain->lists.size() && plain->lists[index]) {
    return std::move(*plain->lists[index]);
  }
  return decode();
}

// Adds to `plain`, for each struct of `elements`, the list its pointer
// field `slot` points to, read by `read_plain(words, pointer)` (see
// step_codec.hpp). Throws OutOfBudget where the bound runs out.
template <class List, class Elements, class ReadPlain>
void add_plain_lists(PlainWords& words, Elements elements, std::uint64_t slot, ReadPlain read_plain,
                     PlainLists<List>& plain) {
  plain.lists.reserve(elements.size());
  for (const auto element : elements) {
    const auto* pointer = plain_pointer(element, slot);
    const std::uint64_t before = words.visited();
    auto list = pointer == nullptr ? std::nullopt : read_plain(words, pointer);
    if (list) plain.spent += words.visited() - before;
    plain.lists.push_back(std::move(list));
  }
}

// What `read(words, *outer)` takes straight from the words, from one
// PlainWords for the whole message, where `outer` is what `find` finds
// through the accessors of a fresh reader of the message (the outer lists
// whose elements point to the parts). Nullopt when `find` finds nothing (a
// foreign header), when the message layer refuses what it asks for (the
// accessors then say why) or when the bound runs out. `work`, if given,
// receives the words visited.
template <class Find, class Read>
auto read_plain_parts(const ReceivedMessage& message, Find find, Read read, PlainWork* work = nullptr) {
  using Outer = std::invoke_result_t<Find, capnp::MessageReader&>;  // an optional
  std::optional<std::invoke_result_t<Read, PlainWords&, typename Outer::value_type&>> parts;
  std::unique_ptr<capnp::MessageReader> reader;
  Outer outer;
  try {
    reader = message.fresh_reader();
    outer = find(*reader);
  } catch (const kj::Exception&) {
    return parts;
  } catch (const Failure&) {
    return parts;
  }
  if (!outer) return parts;
  PlainWords words(message.segments(), message.traversal_bound());
  if (work != nullptr) *work = {.visited = 0, .bound = message.traversal_bound()};
  try {
    parts.emplace(read(words, *outer));
  } catch (const OutOfBudget&) {
    parts.reset();
  }
  if (work != nullptr) work->visited = words.visited();
  return parts;
}

// For each struct of the list `outer` finds in a fresh reader of the
// message, the list its pointer field `slot` points to, read by
// `read_plain(words, pointer)`, as read_plain_parts reads them.
template <class List, class Outer, class ReadPlain>
std::optional<PlainLists<List>> read_plain_lists(const ReceivedMessage& message, Outer outer,
                                                 std::uint64_t slot, ReadPlain read_plain,
                                                 PlainWork* work = nullptr) {
  return read_plain_parts(
      message, outer,
      [&](PlainWords& words, auto elements) {
        PlainLists<List> plain;
        add_plain_lists(words, elements, slot, read_plain, plain);
        return plain;
      },
      work);
}

// `decode(&*plain)` under the lowered bound where the plain parts were read
// (`plain->spent` words of traversal), else or when the lowered bound runs
// out `decode(nullptr)`. A bound that was not lowered ran out for the
// accessors too. The last decode may throw, for the caller's guarded to
// catch.
template <class Plain, class Decode>
auto decode_plain_first(ReceivedMessage& message, std::optional<Plain>& plain, Decode decode)
    -> decltype(decode(nullptr)) {
  if (plain && message.spend_work(plain->spent)) {
    auto decoded = guarded([&] { return decode(&*plain); });
    if (decoded || plain->spent == 0 || decoded.error() != traversal_limit_error()) return decoded;
    plain.reset();  // what the first decode left of the lists, before the second one
    message.spend_work(0);
  }
  return decode(nullptr);
}

}  // namespace morvex_package::detail
