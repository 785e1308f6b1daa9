/*
 * Builds JSON text in one in-memory buffer and passes it to the output stream in large pieces.
 * Numbers and plain ASCII texts are appended directly; other texts and ready-made JSON values go
 * through the JSON library, so their escaping is its own. An object's first key writes the opening
 * brace, and whoever wrote the keys adds the closing one, so calls must come in document order.
 */
#include "json_stream.hpp"

#include <charconv>

#include <kj/encoding.h>

namespace morvex_package::tool {
namespace {

// A text the fast path may copy between quotes: printable ASCII without a
// quote or backslash. Anything else (control characters, UTF-8 beyond
// ASCII, which the JSON library checks) is escaped by the JSON library.
bool plain_ascii(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

// The extra quarter leaves room for what crosses the threshold, since the buffer is emptied only
// after a value or list item has been appended.
JsonStream::JsonStream(std::ostream& out) : out_(out) { buffer_.reserve(kSpillBytes + kSpillBytes / 4); }

JsonStream::~JsonStream() { flush(); }

void JsonStream::flush() {
  out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
  buffer_.clear();
}

void JsonStream::raw(std::string_view text) { buffer_.append(text); }

void JsonStream::newline(int depth) {
  buffer_.push_back('\n');
  buffer_.append(static_cast<std::size_t>(2 * depth), ' ');
}

void JsonStream::string(std::string_view text) {
  if (plain_ascii(text)) {
    buffer_.push_back('"');
    buffer_.append(text);
    buffer_.push_back('"');
  } else {
    // The replace handler turns invalid UTF-8 into U+FFFD, where the library's default would
    // throw.
    buffer_.append(Json(text).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

void JsonStream::number(std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  buffer_.append(digits, end);
}

void JsonStream::key(std::string_view name, int depth, bool first) {
  buffer_.push_back(first ? '{' : ',');
  newline(depth);
  string(name);
  buffer_.append(": ");
}

void JsonStream::indented(const Json& json, int depth) {
  const std::string text = json.dump(2, ' ', false, Json::error_handler_t::replace);
  for (const char c : text) {
    buffer_.push_back(c);
    if (c == '\n') buffer_.append(static_cast<std::size_t>(2 * depth), ' ');
  }
}

void JsonStream::data(const Bytes& bytes, int depth, bool with_data) {
  key("size", depth + 1, true);
  number(bytes.size());
  key("xxh3_64", depth + 1, false);
  string(data_digest(bytes));
  if (with_data) {
    key("base64", depth + 1, false);
    const kj::String base64 = kj::encodeBase64(kj::arrayPtr(bytes.data(), bytes.size()));
    string(base64.cStr());
  }
  newline(depth);
  buffer_.push_back('}');
}

}  // namespace morvex_package::tool
