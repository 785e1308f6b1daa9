#pragma once

// The segment table that begins every stored message: the number of
// segments less one, then each segment's size in words, all 32-bit
// little-endian, padded to whole words; the segments follow it in order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "wire/words.hpp"

namespace morvex_package::detail {

// A reader refuses tables of more segments.
inline constexpr std::size_t kMaxSegments = 512;

// Bytes of a table of `segments` segments, padding included.
inline constexpr std::uint64_t table_bytes_for(std::uint64_t segments) {
  return (segments + 2) / 2 * kWordBytes;
}

inline constexpr std::size_t kMaxTableBytes = table_bytes_for(kMaxSegments);

// The number of segments a table's first word gives (at least one).
inline std::uint64_t segment_count(const std::uint8_t* first_word) {
  return std::uint64_t{load_le32(first_word)} + 1;
}

// A whole table, read.
struct SegmentTable {
  std::vector<std::uint32_t> segment_words;
  std::uint64_t table_bytes = 0;  // padding included
  std::uint64_t body_words = 0;   // at most 512 * 2^32: cannot overflow

  std::uint64_t message_bytes() const { return table_bytes + body_words * kWordBytes; }

  // The table held in `bytes`, which hold at least table_bytes_for(count)
  // bytes; `count` is at most kMaxSegments.
  static SegmentTable parse(const std::uint8_t* bytes, std::size_t count);
};

// Bytes of the table that `first_word` begins; nullopt for more segments
// than a reader accepts.
std::optional<std::uint64_t> table_bytes_of(const std::uint8_t* first_word);

// Bytes of the whole message whose table `prefix` begins, as the table
// claims them; nullopt when `prefix` holds no whole table or the table is
// refused.
std::optional<std::uint64_t> claimed_message_bytes(std::span<const std::uint8_t> prefix);

}  // namespace morvex_package::detail
