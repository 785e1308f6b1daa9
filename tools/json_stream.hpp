#pragma once

// The JSON forms of records (see json_records.hpp) written as they are
// made, without building a JSON value first: the same text as
// `value_json(value).dump(2)`, character for character, at the speed of
// appending to a buffer that is handed to the stream in large pieces. This
// is how `dump --json` writes a package of any size in bounded memory.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "json_records.hpp"

namespace morvex_package::tool {

class JsonStream {
 public:
  explicit JsonStream(std::ostream& out);
  ~JsonStream();  // hands over what is left; a failed write shows on the stream
  JsonStream(const JsonStream&) = delete;
  JsonStream& operator=(const JsonStream&) = delete;

  // Text written as it is: punctuation the caller knows to be JSON.
  void raw(std::string_view text);
  // A line break and the indent of `depth` levels of two spaces.
  void newline(int depth);
  // A JSON string, escaped as the JSON library escapes it.
  void string(std::string_view text);
  void number(std::uint64_t value);
  // An object's key and the ": " after it, on a line of its own at
  // `depth`: after the object's "{" for its first key, else after a ",".
  void key(std::string_view name, int depth, bool first);

  // A value in its JSON form (value_json's), its lines after the first
  // indented by `depth` levels.
  template <class T>
  void value(const T& value, int depth, bool with_data);

  // A list of `count` items at `depth`, `item(i)` writing the i-th at
  // depth + 1.
  template <class Item>
  void list(std::size_t count, int depth, Item&& item);

  // A document: `{"header": header, ...}` with the root record's fields,
  // `field_value(field)` writing each field's value at depth 1.
  template <class Root, class FieldValue>
  void document(const Json& header, FieldValue&& field_value);

  void flush();

 private:
  void indented(const Json& json, int depth);
  void data(const Bytes& bytes, int depth, bool with_data);
  template <class Enum>
  void enumerant(Enum value) {
    const std::string_view name = enumerant_name(value);
    string(name.empty() ? std::string_view(printed(value)) : name);
  }
  void spill_when_full() {
    if (buffer_.size() >= kSpillBytes) flush();
  }

  static constexpr std::size_t kSpillBytes = std::size_t{1} << 20;
  std::ostream& out_;
  std::string buffer_;
};

template <class T>
void JsonStream::value(const T& value, int depth, bool with_data) {
  if constexpr (std::is_same_v<T, Bytes>) {
    data(value, depth, with_data);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    raw("\"");
    number(value);
    raw("\"");
  } else if constexpr (std::is_enum_v<T>) {
    enumerant(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    string(value);
  } else if constexpr (fields::Tabled<T>) {
    bool first = true;
    fields::for_each_field<T>([&](const auto& field) {
      key(field.name, depth + 1, first);
      this->value(field.of(value), depth + 1, with_data);
      first = false;
    });
    if (first) {
      raw("{}");
    } else {
      newline(depth);
      raw("}");
    }
  } else if constexpr (is_list<T>) {
    list(value.size(), depth, [&](std::size_t i) { this->value(value[i], depth + 1, with_data); });
  } else {
    static_assert(std::is_unsigned_v<T>, "the records hold unsigned integers, texts, lists and records");
    number(value);
  }
  spill_when_full();
}

template <class Item>
void JsonStream::list(std::size_t count, int depth, Item&& item) {
  if (count == 0) {
    raw("[]");
    return;
  }
  raw("[");
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) raw(",");
    newline(depth + 1);
    item(i);
    spill_when_full();
  }
  newline(depth);
  raw("]");
}

template <class Root, class FieldValue>
void JsonStream::document(const Json& header, FieldValue&& field_value) {
  key("header", 1, true);
  indented(header, 1);
  fields::for_each_field<Root>([&](const auto& field) {
    key(field.name, 1, false);
    field_value(field);
  });
  newline(0);
  raw("}\n");
}

}  // namespace morvex_package::tool
