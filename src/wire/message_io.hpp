#pragma once

// Moving whole messages between the library and its callers' streams and
// buffers, in the standard unpacked stream framing.
//
// Reading guards against hostile input in two ways, beside the reader
// options the library publishes:
//  - memory for a streamed message follows the bytes actually received,
//    not what its segment table claims (see body_buffer in the source);
//  - the work of decoding is bounded by the size of the message received:
//    a read may traverse at most kWorkPerWord words for each word of the
//    message plus kWorkSlackWords, so a few bytes that claim a huge list of
//    empty structs are refused instead of decoded.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <capnp/message.h>
#include <kj/io.h>

#include <morvex_package/error.hpp>
#include <morvex_package/input.hpp>

#include "word_buffer.hpp"

namespace morvex_package::detail {

inline constexpr std::uint64_t kWorkPerWord = 2;
inline constexpr std::uint64_t kWorkSlackWords = 1024;

// The reader options of a message of `message_words` words.
capnp::ReaderOptions bounded_reader_options(std::uint64_t message_words);

// The error of a read whose traversal bound runs out, as the message layer
// gives it.
const PackageError& traversal_limit_error();

// How a read takes a message that ends before its table says it does.
enum class Framing {
  Strict,   // fails as the message layer would
  Lenient,  // gives the bytes that arrived, for a later read to judge
};

// The bytes of one message, its table and its body, in one word-aligned
// buffer of at least `size` bytes.
struct MessageBytes {
  WordBuffer storage;
  std::size_t size = 0;
};

// Reads the message at the start of `input`: its segment table, then the
// bytes the table claims, with memory that follows the bytes received (see
// message_buffer in the source). `held` is how many bytes the input is
// known to hold (a regular file's size), 0 when unknown. Nothing after the
// message is read.
MessageBytes read_message_bytes(kj::InputStream& input, std::uint64_t held, Framing framing);

// Reads into `storage` from byte `filled` until it holds `total` bytes or
// the input ends, doubling a full buffer only as bytes arrive; the bytes it
// then holds.
std::size_t fill(kj::InputStream& input, WordBuffer& storage, std::size_t filled, std::size_t total);

// One message read in full, ready to decode. Failures throw (see failure.hpp).
class ReceivedMessage {
 public:
  static std::unique_ptr<ReceivedMessage> from_stream(kj::InputStream& input);
  static std::unique_ptr<ReceivedMessage> from_bytes(std::span<const std::uint8_t> input);
  // The message of an input taken in (see input.hpp), read in place; the
  // message keeps the input's bytes alive.
  static std::unique_ptr<ReceivedMessage> from_input(InputBytes input);

  ReceivedMessage(const ReceivedMessage&) = delete;
  ReceivedMessage& operator=(const ReceivedMessage&) = delete;
  ~ReceivedMessage();

  template <class Root>
  typename Root::Reader root() {
    return reader_->getRoot<Root>();
  }

  // Another reader of the same message, with the bounds of a fresh read:
  // for going back to parts of a message that has read in full once.
  std::unique_ptr<capnp::MessageReader> fresh_reader() const;

  // Remakes the reader with its traversal bound lowered by `words`, the
  // work spent on parts of the message read without it (0 restores the
  // bound). False, with the reader unchanged, when `words` exceeds the
  // bound.
  bool spend_work(std::uint64_t words);

  // The words of traversal a read of the message may spend in all.
  std::uint64_t traversal_bound() const;

  std::span<const kj::ArrayPtr<const capnp::word>> segments() const { return segments_; }

 private:
  ReceivedMessage(WordBuffer storage, std::vector<kj::ArrayPtr<const capnp::word>> segments);
  kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segment_array() const;
  std::uint64_t words() const;

  WordBuffer storage_;  // empty when the message is read in place
  InputBytes input_;    // the input a message is read from in place, if any
  std::vector<kj::ArrayPtr<const capnp::word>> segments_;
  std::optional<capnp::SegmentArrayMessageReader> reader_;
};

// Writes the builder's message to `output`.
void write_message(capnp::MessageBuilder& message, kj::OutputStream& output);
// Appends the builder's message to `output`; on failure `output` is unchanged.
void append_message(capnp::MessageBuilder& message, std::vector<std::uint8_t>& output);

}  // namespace morvex_package::detail
