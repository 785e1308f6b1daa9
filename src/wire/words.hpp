#pragma once

// The words of a stored message: little-endian numbers and the fields of a
// pointer word, named rather than written as bit numbers where they are
// used.

#include <cstdint>

namespace morvex_package::detail {

inline constexpr std::uint64_t kWordBytes = 8;

// The unsigned 32-bit value stored least significant byte first at `p`.
inline std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::uint16_t load_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

inline std::uint64_t load_le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(load_le32(p)) | static_cast<std::uint64_t>(load_le32(p + 4)) << 32;
}

inline void store_le32(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void store_le64(std::uint8_t* p, std::uint64_t value) {
  store_le32(p, static_cast<std::uint32_t>(value));
  store_le32(p + 4, static_cast<std::uint32_t>(value >> 32));
}

// A pointer word. Its low two bits say what it is; the rest depends on
// that: a struct or list pointer holds a signed offset in words from the
// word after it to its object, then the object's shape; a far pointer
// names a landing pad in another segment.
namespace pointer {

enum class Kind : std::uint64_t { Struct = 0, List = 1, Far = 2, Other = 3 };

// How a list stores its elements.
enum class ElementSize : std::uint64_t {
  Void = 0,
  Bit = 1,
  Byte = 2,
  TwoBytes = 3,
  FourBytes = 4,
  EightBytes = 5,
  Pointer = 6,
  InlineComposite = 7,  // structs after a tag word shaped like a struct pointer
};

inline Kind kind(std::uint64_t word) { return static_cast<Kind>(word & 3); }

// Words from the end of the pointer to its object (struct and list
// pointers), sign-extended from 30 bits.
inline std::int64_t offset(std::uint64_t word) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(word)) >> 2;
}

// The same word pointing `words` from its end instead.
inline std::uint64_t with_offset(std::uint64_t word, std::int64_t words) {
  return (word & 0xFFFF'FFFF'0000'0003) | static_cast<std::uint32_t>(static_cast<std::uint64_t>(words) << 2);
}

// A struct pointer's (or a struct list tag's) section sizes.
inline std::uint64_t data_words(std::uint64_t word) { return (word >> 32) & 0xFFFF; }
inline std::uint64_t pointer_count(std::uint64_t word) { return word >> 48; }
// Everything above the offset: the shape of the object, which pointers to
// one object share.
inline std::uint64_t shape(std::uint64_t word) { return word >> 32; }

// A list pointer's element size, and its element count (its word count
// for InlineComposite).
inline ElementSize element_size(std::uint64_t word) { return static_cast<ElementSize>((word >> 32) & 7); }
inline std::uint64_t element_count(std::uint64_t word) { return word >> 35; }

// A struct list tag's element count, where a struct pointer has its offset.
inline std::uint64_t tag_element_count(std::uint64_t tag) { return (tag >> 2) & 0x3FFF'FFFF; }

// A far pointer's landing pad: whether it is a double one, its segment and
// its word within that segment.
inline bool double_far(std::uint64_t word) { return (word & 4) != 0; }
inline std::uint64_t far_segment(std::uint64_t word) { return word >> 32; }
inline std::uint64_t far_word(std::uint64_t word) { return static_cast<std::uint32_t>(word) >> 3; }

}  // namespace pointer
}  // namespace morvex_package::detail
