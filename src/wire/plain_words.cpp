/*
 * Maps an address back to its segment by binary search over an address-sorted index, and resolves
 * single far pointers through their landing pads; whatever does not fit is thrown as NotPlain.
 */
#include "wire/plain_words.hpp"

namespace morvex_package::detail {

PlainWords::PlainWords(std::span<const kj::ArrayPtr<const capnp::word>> segments, std::uint64_t bound)
    : bound_(bound) {
  segments_.reserve(segments.size());
  for (const auto& segment : segments) {
    segments_.push_back({reinterpret_cast<const std::uint8_t*>(segment.begin()), segment.size()});
  }
  by_address_.resize(segments_.size());
  for (std::size_t i = 0; i < by_address_.size(); ++i) by_address_[i] = i;
  // Segments that begin at the same address go shorter first, so an empty one never hides the one
  // with words: find_segment takes the last of them.
  std::sort(by_address_.begin(), by_address_.end(), [&](std::size_t a, std::size_t b) {
    return segments_[a].begin != segments_[b].begin ? segments_[a].begin < segments_[b].begin
                                                    : segments_[a].words < segments_[b].words;
  });
}

std::size_t PlainWords::find_segment(const std::uint8_t* at) const {
  const auto after =
      std::upper_bound(by_address_.begin(), by_address_.end(), at,
                       [&](const std::uint8_t* p, std::size_t i) { return p < segments_[i].begin; });
  if (after == by_address_.begin() || !segments_[*(after - 1)].holds(at)) not_plain();
  return *(after - 1);
}

// Builders lay out a double landing pad only when a segment has no room
// left for a pad, so such pointers are left to the accessors.
PlainWords::Target PlainWords::land(std::uint64_t far) {
  if (pointer::double_far(far)) not_plain();
  const std::size_t pad_segment = pointer::far_segment(far);
  const auto pad_word = static_cast<std::int64_t>(pointer::far_word(far));
  // words_at refuses an unknown segment or a pad outside it, and charges two words for this
  // one-word read.
  const std::uint64_t landing = load_le64(words_at(pad_segment, pad_word, 1));
  if (pointer::kind(landing) == pointer::Kind::Far) not_plain();
  // Offsets count from the word after the pad: a pad at word 5 with offset 3 lands at word 9,
  // which is checked only when object() takes it.
  return {pad_segment, pad_word + 1 + pointer::offset(landing), landing};
}

}  // namespace morvex_package::detail
