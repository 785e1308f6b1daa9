/*
 * Decodes the table that opens a stored message and works out the sizes of table and message.
 * claimed_message_bytes checks the prefix length and the segment cap before parse runs, because
 * parse checks neither and would read past a short prefix.
 */
#include "wire/segment_table.hpp"

namespace morvex_package::detail {

SegmentTable SegmentTable::parse(const std::uint8_t* bytes, std::size_t count) {
  SegmentTable table;
  table.table_bytes = table_bytes_for(count);
  table.segment_words.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The first 4 skips the count word: segment 0's size lies at byte 4, segment 1's at byte 8.
    const std::uint32_t words = load_le32(bytes + 4 + 4 * i);
    table.segment_words.push_back(words);
    table.body_words += words;
  }
  return table;
}

std::optional<std::uint64_t> table_bytes_of(const std::uint8_t* first_word) {
  const std::uint64_t count = segment_count(first_word);
  // A first word of 511 gives 512 segments and passes; 512 gives 513 and is refused.
  if (count > kMaxSegments) return std::nullopt;
  return table_bytes_for(count);
}

std::optional<std::uint64_t> claimed_message_bytes(std::span<const std::uint8_t> prefix) {
  if (prefix.size() < kWordBytes) return std::nullopt;
  const auto table_bytes = table_bytes_of(prefix.data());
  if (!table_bytes || prefix.size() < *table_bytes) return std::nullopt;
  return SegmentTable::parse(prefix.data(), static_cast<std::size_t>(segment_count(prefix.data())))
      .message_bytes();
}

}  // namespace morvex_package::detail
