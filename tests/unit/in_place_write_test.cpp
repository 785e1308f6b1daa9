// Writing into a vector builds the message inside the vector: sized by a
// pass over the records, first segment as a default builder's, the rest in
// one second segment. These tests hold the size pass to the words a message
// really takes and the result to the bytes a default builder stores.

#include <cstring>
#include <vector>

#include <capnp/any.h>
#include <capnp/serialize.h>
#include <doctest/doctest.h>

#include "application.capnp.h"
#include "fixtures.hpp"
#include "helpers.hpp"
#include "random_package.hpp"
#include "wire/in_place_message.hpp"
#include "wire/stored_size.hpp"

namespace morvex_package {
namespace {

using testing::ok;
using testing::stored;
using testing::streamed;

std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The words the stored message's objects take when copied into one
// segment that has room for them all: no far pointers, no unused tail.
std::uint64_t words_in_one_segment(const std::vector<std::uint8_t>& bytes, std::uint64_t room) {
  auto words = testing::aligned_words(bytes);
  capnp::FlatArrayMessageReader reader(words, capnp_reader_options());
  capnp::MallocMessageBuilder copy(static_cast<unsigned int>(room + 1));
  copy.setRoot(reader.getRoot<capnp::AnyPointer>().getAs<capnp::AnyStruct>());
  const auto segments = copy.getSegmentsForOutput();
  REQUIRE(segments.size() == 1);
  return segments[0].size();
}

// What every write into a vector must meet: the size pass is exact; a
// message of up to 1024 words is stored as a default builder stores it
// (the stream write still uses one); a larger one has its first segment of
// 1024 words stored whole and the rest in a second segment.
template <class Records>
void check_written_in_place(const Records& records) {
  const std::uint64_t words = detail::stored_words(records);
  const auto bytes = stored(records);
  CHECK(words_in_one_segment(bytes, words) == words);
  if (words <= 1024) {
    CHECK(u32_at(bytes, 0) == 0);
    CHECK(bytes == streamed(records));
  } else {
    REQUIRE(u32_at(bytes, 0) == 1);
    CHECK(u32_at(bytes, 4) == 1024);
    CHECK(u32_at(bytes, 8) <= words);
    CHECK(bytes.size() == 16 + (1024 + std::size_t{u32_at(bytes, 8)}) * 8);
  }
}

TEST_CASE("random packages and reports are written in place, sized exactly") {
  bool small = false;
  bool large = false;
  for (std::uint64_t seed = 0; seed < 120; ++seed) {
    CAPTURE(seed);
    demo::SeededRandom random(seed);
    const std::uint32_t scale = seed % 4 == 3 ? 24 : static_cast<std::uint32_t>(seed % 6);
    const Application app = demo::random_package(random, scale);
    check_written_in_place(app);
    CHECK(ok(Application::read(stored(app))) == app);
    const ProfileReport report = demo::random_report(random, scale);
    check_written_in_place(report);
    CHECK(ok(ProfileReport::read(stored(report))) == report);
    small = small || detail::stored_words(app) <= 1024;
    large = large || detail::stored_words(app) > 1024;
  }
  CHECK(small);
  CHECK(large);
}

// A large output is mapped in ahead of writing: what the vector held
// before must survive that too.
TEST_CASE("a message is appended in place after aligned bytes and copied after others") {
  for (const std::uint32_t data_bytes : {0x4000u, 0x50000u})
    for (const std::size_t before : {std::size_t{8}, std::size_t{3}}) {
      CAPTURE(data_bytes);
      CAPTURE(before);
      Application app = tests::sample();
      app.tiles[0].segments = {Segment{.address = 0x4C000,
                                       .memory_size = data_bytes,
                                       .data = std::vector<std::uint8_t>(data_bytes, 0x5A)}};
      const auto alone = stored(app);
      std::vector<std::uint8_t> bytes(before, 0xAA);
      ok(app.write(bytes));
      REQUIRE(bytes.size() > before);
      const std::vector<std::uint8_t> appended(bytes.begin() + static_cast<std::ptrdiff_t>(before),
                                               bytes.end());
      CHECK(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(before)) ==
            std::vector<std::uint8_t>(before, 0xAA));
      if (before % 8 == 0) CHECK(appended == alone);
      CHECK(ok(Application::read(appended)) == app);
    }
}

// A size pass that is wrong either way still stores a correct message: too
// few words make the builder run out of the segments laid out, and the
// message is built again on its own; too many leave room unused.
TEST_CASE("a message sized wrongly is still stored as a default builder stores it") {
  const auto build = [](std::size_t text_bytes) {
    return [text_bytes](capnp::MessageBuilder& message) {
      const std::string text(text_bytes, 'x');
      message.initRoot<wire::Application>().setCompilerVersion(
          capnp::Text::Reader(text.c_str(), text.size()));
    };
  };
  const auto copied = [](auto fill) {
    capnp::MallocMessageBuilder message;
    fill(message);
    const auto flat = capnp::messageToFlatArray(message);
    return std::vector<std::uint8_t>(flat.asBytes().begin(), flat.asBytes().end());
  };
  struct Case {
    const char* name;
    std::size_t text_bytes;
    std::uint64_t claimed_words;
  };
  const std::vector<Case> cases = {
      {"small, claimed right", 100, 40},
      {"small, claimed larger than one segment", 100, 5000},
      {"large, claimed to fit one segment", 20000, 100},
      {"large, claimed too small for the second segment", 20000, 1100},
  };
  for (const auto& c : cases) {
    CAPTURE(c.name);
    std::vector<std::uint8_t> bytes;
    detail::append_built_message(bytes, c.claimed_words, build(c.text_bytes));
    CHECK(bytes == copied(build(c.text_bytes)));
  }
}

}  // namespace
}  // namespace morvex_package
