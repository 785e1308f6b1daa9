#pragma once

// Where the compiled schemas put things: a struct's section sizes and a
// field's slot, asked of the schema itself so that hand-written word
// readers and size sums cannot drift from the generated accessors.

#include <cstdint>

#include <capnp/schema.h>

namespace morvex_package::detail {

struct StructLayout {
  std::uint64_t data_words;
  std::uint64_t pointers;

  std::uint64_t words() const { return data_words + pointers; }
};

// The layout the schema gives `Struct` (a generated struct type).
template <class Struct>
const StructLayout& layout_of() {
  static const StructLayout layout = [] {
    const auto node = capnp::Schema::from<Struct>().getProto().getStruct();
    return StructLayout{node.getDataWordCount(), node.getPointerCount()};
  }();
  return layout;
}

// A field's slot: a data offset in units of its size, or a pointer index.
template <class Struct>
std::uint64_t field_slot(const char* name) {
  return capnp::Schema::from<Struct>().getFieldByName(name).getProto().getSlot().getOffset();
}

}  // namespace morvex_package::detail
