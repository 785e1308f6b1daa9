#pragma once

// Reading the bulk of a message straight from its words (see step_codec.hpp
// for the layout taken so), and the accessors for the rest.
//
// A read first takes the parts of the plain layout from the words, counting
// an upper bound of the traversal the accessors would have spent on them.
// The rest is then decoded through the accessors with the message's
// traversal bound lowered by that much. Should anything fail, the message is
// decoded again through the accessors alone: every error is then the one the
// accessors find, and a success under the lowered bound is a success under
// the full one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <capnp/any.h>
#include <capnp/schema.h>

#include <morvex_package/application.hpp>
#include <morvex_package/profile_report.hpp>

#include "failure.hpp"
#include "message_io.hpp"

namespace morvex_package::detail {

// Whether a read may take parts straight from the words.
enum class PlainPath { WhereStored, AccessorsOnly };

// The reads with every part through the accessors: what the plain parts
// must match, value for value and error for error.
Result<Application> read_package_by_accessors(std::span<const std::uint8_t> input);
Result<ProfileReport> read_report_by_accessors(std::span<const std::uint8_t> input);

// Where a struct stores its pointer field of index `slot`, or null when the
// struct does not reach it or its data is not whole words.
inline const std::uint8_t* plain_pointer(capnp::AnyStruct::Reader in, std::uint64_t slot) {
  const auto data = in.getDataSection();
  if (data.size() % sizeof(capnp::word) != 0 || in.getPointerSection().size() <= slot) return nullptr;
  return data.begin() + data.size() + sizeof(capnp::word) * slot;
}

// A field's slot: a data offset in units of its size, or a pointer index.
template <class Struct>
std::uint64_t field_slot(const char* name) {
  return capnp::Schema::from<Struct>().getFieldByName(name).getProto().getSlot().getOffset();
}

// Lists read straight from the words, one for each element of an outer
// list (none where that element's list is not plain), and an upper bound of
// the traversal they took.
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

// For each struct of the list `outer` finds in a fresh reader of the
// message, the list its pointer field `slot` points to, read by
// `read_plain` (see step_codec.hpp). Nullopt when the outer list cannot be
// read: the accessors then say why.
template <class List, class Outer, class ReadPlain>
std::optional<PlainLists<List>> read_plain_lists(const ReceivedMessage& message, Outer outer,
                                                 std::uint64_t slot, ReadPlain read_plain) {
  try {
    const auto reader = message.fresh_reader();
    const auto elements = outer(*reader);
    PlainLists<List> plain;
    plain.lists.reserve(elements.size());
    for (const auto element : elements) {
      const auto* pointer = plain_pointer(element, slot);
      plain.lists.push_back(pointer == nullptr ? std::nullopt
                                               : read_plain(message.segments(), pointer, plain.spent));
    }
    return plain;
  } catch (...) {
    return std::nullopt;
  }
}

// `decode(&*plain)` under the lowered bound where the plain parts were read
// (`plain->spent` words of traversal), else or on failure `decode(nullptr)`.
// The last decode may throw, for the caller's guarded to catch.
template <class Plain, class Decode>
auto decode_plain_first(ReceivedMessage& message, std::optional<Plain>& plain, Decode decode)
    -> decltype(decode(nullptr)) {
  if (plain && message.spend_work(plain->spent)) {
    auto decoded = guarded([&] { return decode(&*plain); });
    if (decoded) return decoded;
    message.spend_work(0);
  }
  return decode(nullptr);
}

}  // namespace morvex_package::detail
