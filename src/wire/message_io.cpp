#include "wire/message_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <sys/stat.h>
#include <unistd.h>

#include <capnp/any.h>
#include <capnp/serialize.h>

#include <morvex_package/application.hpp>

#include "checked_math.hpp"
#include "failure.hpp"
#include "message_text.hpp"
#include "prefault.hpp"
#include "wire/segment_table.hpp"

namespace morvex_package {

namespace detail {
namespace {

// Memory for a streamed message follows the bytes that arrive, not the size
// its segment table claims, so that a few bytes claiming gigabytes cost next
// to nothing:
//  - a claim of up to kWholeClaimBytes is taken at once from the allocator,
//    which may recycle memory the process already has;
//  - a larger claim of up to kReservedClaimBytes is reserved as address
//    space whose memory is committed only as the bytes are written;
//  - a larger claim, or one the system will not reserve (a limited address
//    space), gets mapped pages that start at kFirstMappedBytes and double
//    only once the bytes received fill them. Growing them remaps rather
//    than copies, but moved pages can be slower to reach on some virtual
//    machines, which is why reserving comes first.
constexpr std::size_t kWholeClaimBytes = std::size_t{32} << 20;
constexpr std::size_t kReservedClaimBytes = std::size_t{1} << 30;
constexpr std::size_t kFirstMappedBytes = std::size_t{1} << 20;

// Number of segments from the table's first four bytes, refusing tables
// longer than a reader accepts.
std::size_t checked_segment_count(const std::uint8_t* first_word) {
  const std::uint64_t count = segment_count(first_word);
  if (count > kMaxSegments) fail_capnp(concat("message has too many segments (", count, ")"));
  return static_cast<std::size_t>(count);
}

std::vector<kj::ArrayPtr<const capnp::word>> carve_segments(const SegmentTable& table,
                                                            const capnp::word* body) {
  std::vector<kj::ArrayPtr<const capnp::word>> segments;
  segments.reserve(table.segment_words.size());
  for (const auto words : table.segment_words) {
    segments.emplace_back(body, words);
    body += words;
  }
  return segments;
}

// `held` is how many bytes the source is known to hold (a regular file's
// size): a claim within it is taken at once, whatever its size.
WordBuffer message_buffer(std::size_t total, std::uint64_t held) {
  if (total <= kWholeClaimBytes || total <= held) {
    auto buffer = WordBuffer::allocated(total);
    prefault_for_writing(buffer.bytes(), total);
    return buffer;
  }
  if (total <= kReservedClaimBytes) {
    if (auto reserved = WordBuffer::reserved(total)) return std::move(*reserved);
  }
  return WordBuffer::mapped(kFirstMappedBytes);
}

// Reads `bytes` bytes into `into`, or fewer where the input ends.
std::size_t read_up_to(kj::InputStream& input, std::uint8_t* into, std::size_t bytes) {
  return bytes == 0 ? 0 : input.tryRead(into, bytes, bytes);
}

// A message that ends within its segment table.
MessageBytes table_only(Framing framing, const std::uint8_t* table, std::size_t size) {
  if (framing == Framing::Strict) fail_capnp("message ends prematurely in segment table");
  auto storage = WordBuffer::allocated(size);
  std::memcpy(storage.bytes(), table, size);
  return {std::move(storage), size};
}

}  // namespace

capnp::ReaderOptions bounded_reader_options(std::uint64_t message_words) {
  auto options = capnp_reader_options();
  options.traversalLimitInWords =
      saturating_add(message_words * kWorkPerWord, kWorkSlackWords);  // 2^41 at most: no overflow
  return options;
}

const PackageError& traversal_limit_error() {
  // Taken from the message layer itself, so that it cannot drift from the
  // text the accessors give: a root read with no traversal left.
  static const PackageError error = [] {
    // One segment of two words: a root pointer to a struct of one data word.
    const std::uint64_t stored[3] = {std::uint64_t{2} << 32, std::uint64_t{1} << 32, 0};
    capnp::word words[3];
    std::memcpy(words, stored, sizeof words);
    capnp::ReaderOptions options;
    options.traversalLimitInWords = 0;
    capnp::FlatArrayMessageReader reader(kj::arrayPtr(words, 3), options);
    try {
      reader.getRoot<capnp::AnyStruct>();
    } catch (const kj::Exception& exception) {
      return PackageError(exception);
    }
    return PackageError(PackageError::Capnp{kj::Exception::Type::FAILED, "traversal limit not reached"});
  }();
  return error;
}

MessageBytes read_message_bytes(kj::InputStream& input, std::uint64_t held, Framing framing) {
  std::uint8_t table[kMaxTableBytes];
  std::size_t got = read_up_to(input, table, kWordBytes);
  if (got < kWordBytes) return table_only(framing, table, got);
  const std::uint64_t count = segment_count(table);
  if (count > kMaxSegments) {
    if (framing == Framing::Strict) fail_capnp(concat("message has too many segments (", count, ")"));
    return table_only(framing, table, got);
  }
  const auto table_size = static_cast<std::size_t>(table_bytes_for(count));
  got += read_up_to(input, table + got, table_size - got);
  if (got < table_size) return table_only(framing, table, got);

  const std::uint64_t claimed = SegmentTable::parse(table, static_cast<std::size_t>(count)).message_bytes();
  if (claimed > std::numeric_limits<std::size_t>::max()) fail_capnp("message is too large");
  const auto total = static_cast<std::size_t>(claimed);
  WordBuffer storage = message_buffer(total, held);
  std::memcpy(storage.bytes(), table, got);
  const std::size_t filled = fill(input, storage, got, total);
  if (filled < total && framing == Framing::Strict) fail_capnp("message ends prematurely in segment data");
  return {std::move(storage), filled};
}

std::size_t fill(kj::InputStream& input, WordBuffer& storage, std::size_t filled, std::size_t total) {
  while (filled < total) {
    if (filled == storage.capacity()) storage.grow(std::min(total, filled * 2));
    const std::size_t asked = storage.capacity() - filled;
    const std::size_t arrived = read_up_to(input, storage.bytes() + filled, asked);
    filled += arrived;
    if (arrived < asked) break;
  }
  return filled;
}

ReceivedMessage::ReceivedMessage(WordBuffer storage, std::vector<kj::ArrayPtr<const capnp::word>> segments)
    : storage_(std::move(storage)), segments_(std::move(segments)) {
  reader_.emplace(segment_array(), bounded_reader_options(words()));
}

kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> ReceivedMessage::segment_array() const {
  return {segments_.data(), segments_.size()};
}

std::uint64_t ReceivedMessage::words() const {
  std::uint64_t words = 0;
  for (const auto& segment : segments_) words += segment.size();
  return words;
}

std::unique_ptr<capnp::MessageReader> ReceivedMessage::fresh_reader() const {
  return std::make_unique<capnp::SegmentArrayMessageReader>(segment_array(), bounded_reader_options(words()));
}

std::uint64_t ReceivedMessage::traversal_bound() const {
  return bounded_reader_options(words()).traversalLimitInWords;
}

bool ReceivedMessage::spend_work(std::uint64_t words) {
  auto options = bounded_reader_options(this->words());
  if (words > options.traversalLimitInWords) return false;
  options.traversalLimitInWords -= words;
  reader_.emplace(segment_array(), options);
  return true;
}

ReceivedMessage::~ReceivedMessage() = default;

std::unique_ptr<ReceivedMessage> ReceivedMessage::from_bytes(std::span<const std::uint8_t> input) {
  if (input.size() < kWordBytes) fail_capnp("message ends prematurely in segment table");
  const std::size_t count = checked_segment_count(input.data());
  if (input.size() < table_bytes_for(count)) fail_capnp("message ends prematurely in segment table");
  const SegmentTable table = SegmentTable::parse(input.data(), count);
  if (input.size() < table.message_bytes()) fail_capnp("message ends prematurely in segment data");

  const auto message_bytes = static_cast<std::size_t>(table.message_bytes());
  const std::uint8_t* message = input.data();
  WordBuffer storage;
  if (reinterpret_cast<std::uintptr_t>(message) % alignof(capnp::word) != 0) {
    // Words must be aligned: take one aligned copy of the message alone.
    storage = WordBuffer::allocated(message_bytes);
    std::memcpy(storage.bytes(), message, message_bytes);
    message = storage.bytes();
  }
  auto segments = carve_segments(table, reinterpret_cast<const capnp::word*>(message + table.table_bytes));
  return std::unique_ptr<ReceivedMessage>(new ReceivedMessage(std::move(storage), std::move(segments)));
}

std::unique_ptr<ReceivedMessage> ReceivedMessage::from_stream(kj::InputStream& input) {
  MessageBytes read = read_message_bytes(input, 0, Framing::Strict);
  const std::uint8_t* bytes = read.storage.bytes();
  const SegmentTable table = SegmentTable::parse(bytes, static_cast<std::size_t>(segment_count(bytes)));
  auto segments = carve_segments(table, read.storage.words() + table.table_bytes / kWordBytes);
  return std::unique_ptr<ReceivedMessage>(new ReceivedMessage(std::move(read.storage), std::move(segments)));
}

std::unique_ptr<ReceivedMessage> ReceivedMessage::from_input(InputBytes input) {
  auto message = from_bytes(input.bytes());
  message->input_ = std::move(input);
  return message;
}

void write_message(capnp::MessageBuilder& message, kj::OutputStream& output) {
  capnp::writeMessage(output, message);
}

namespace {

// Appends what is written to a vector whose capacity is already reserved, so
// every byte is copied exactly once, straight into its final place.
class AppendingStream final : public kj::OutputStream {
 public:
  explicit AppendingStream(std::vector<std::uint8_t>& output) : output_(output) {}
  void write(const void* buffer, size_t size) override {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    output_.insert(output_.end(), bytes, bytes + size);
  }

 private:
  std::vector<std::uint8_t>& output_;
};

}  // namespace

void append_message(capnp::MessageBuilder& message, std::vector<std::uint8_t>& output) {
  const auto segments = message.getSegmentsForOutput();
  const std::size_t bytes = capnp::computeSerializedSizeInWords(segments) * kWordBytes;
  const std::size_t old_size = output.size();
  if (bytes > output.max_size() - old_size) throw std::bad_alloc();
  output.reserve(old_size + bytes);
  AppendingStream stream(output);
  capnp::writeMessage(stream, segments);  // cannot fail: the capacity is there
}

}  // namespace detail
}  // namespace morvex_package
