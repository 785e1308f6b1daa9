#pragma once

// The output side of the trace writers: text gathered in a buffer of a
// megabyte and handed to the stream in large pieces, with numbers written
// by std::to_chars. A device-scale trace is millions of small pieces, and
// formatting each through the stream would cost more than everything else.

#include <charconv>
#include <concepts>
#include <cstring>
#include <memory>
#include <ostream>
#include <string_view>

namespace morvex_package::tool {

class TraceOutput {
 public:
  explicit TraceOutput(std::ostream& out) : out_(out), buffer_(std::make_unique<char[]>(kSize)) {}
  ~TraceOutput() { flush(); }
  TraceOutput(const TraceOutput&) = delete;
  TraceOutput& operator=(const TraceOutput&) = delete;

  TraceOutput& operator<<(std::string_view text) {
    if (text.size() > kSize - used_) {
      flush();
      if (text.size() > kSize) {
        out_.write(text.data(), static_cast<std::streamsize>(text.size()));
        return *this;
      }
    }
    if (text.empty()) return *this;  // its pointer may be null
    std::memcpy(buffer_.get() + used_, text.data(), text.size());
    used_ += text.size();
    return *this;
  }
  TraceOutput& operator<<(char c) { return *this << std::string_view(&c, 1); }
  template <std::integral T>
  TraceOutput& operator<<(T value) {
    if (kSize - used_ < kNumberRoom) flush();
    used_ = static_cast<std::size_t>(std::to_chars(buffer_.get() + used_, buffer_.get() + kSize, value).ptr -
                                     buffer_.get());
    return *this;
  }

  void flush() {
    out_.write(buffer_.get(), static_cast<std::streamsize>(used_));
    used_ = 0;
  }

 private:
  static constexpr std::size_t kSize = std::size_t{1} << 20;
  static constexpr std::size_t kNumberRoom = 24;  // any integer's digits and sign
  std::ostream& out_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

}  // namespace morvex_package::tool
