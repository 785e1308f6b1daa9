#pragma once

// Copying values between records and generated wire accessors. Reading
// helpers throw (see failure.hpp) on the first value they cannot accept.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <capnp/blob.h>
#include <capnp/list.h>
#include <capnp/message.h>

#include "failure.hpp"
#include "message_text.hpp"
#include "utf8.hpp"

namespace morvex_package::detail {

inline capnp::Text::Reader wire_text(const std::string& text) {
  return capnp::Text::Reader(text.c_str(), text.size());
}

inline capnp::Data::Reader wire_data(const std::vector<std::uint8_t>& bytes) {
  return capnp::Data::Reader(bytes.data(), bytes.size());
}

// The generated getters do not check UTF-8; every stored text passes here.
inline std::string read_text(capnp::Text::Reader text) {
  const std::string_view view(text.begin(), text.size());
  if (auto error = find_utf8_error(view)) fail(*error);
  return std::string(view);
}

inline std::vector<std::uint8_t> read_data(capnp::Data::Reader data) {
  return std::vector<std::uint8_t>(data.begin(), data.end());
}

template <class Element>
std::vector<Element> read_scalars(typename capnp::List<Element>::Reader list) {
  std::vector<Element> out;
  out.reserve(list.size());
  for (const auto value : list) out.push_back(value);
  return out;
}

// Turns into the record `make` returns where the record is needed, so that
// emplace_back builds it straight in the vector's storage, not in a
// temporary moved there afterwards.
template <class Make>
struct Built {
  Make make;
  operator decltype(make())() const { return make(); }
};
template <class Make>
Built(Make) -> Built<Make>;

// Decodes every element of a wire list, in order, with `decode`.
template <class WireList, class Decode>
auto read_list(WireList list, Decode decode) {
  using Record = decltype(decode(list[0]));
  std::vector<Record> out;
  out.reserve(list.size());
  for (const auto element : list) {
    out.emplace_back(Built{[&] { return decode(element); }});
  }
  return out;
}

// Throws (see failure.hpp) when a list of `count` elements cannot be stored
// in a message, instead of letting the count be narrowed; otherwise returns
// it as the element count type of the generated initialisers.
inline unsigned int list_size(std::size_t count) {
  constexpr std::size_t kMaxListElements = (std::size_t{1} << capnp::LIST_ELEMENT_COUNT_BITS) - 1;
  if (count > kMaxListElements) {
    fail_capnp(concat("a list of ", count, " elements exceeds the ", kMaxListElements,
                      " elements a message list can hold"));
  }
  return static_cast<unsigned int>(count);
}

// Fills a freshly created wire list of records.size() elements with `fill`,
// element by element in order: the mirror of read_list.
template <class WireList, class Record, class Fill>
void write_list(WireList list, const std::vector<Record>& records, Fill fill) {
  for (unsigned int i = 0; i < list.size(); ++i) fill(list[i], records[i]);
}

template <class WireList, class Records>
void write_scalars(WireList list, const Records& records) {
  for (unsigned int i = 0; i < records.size(); ++i) list.set(i, records[i]);
}

}  // namespace morvex_package::detail
