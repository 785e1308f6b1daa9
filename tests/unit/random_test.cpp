/*
 * Pins down the seeded generator behind the randomized tests: its engine sequence, its range
 * limits and its repeatability, which lets a reported seed rebuild the same input.
 */
#include <random>

#include <doctest/doctest.h>

#include "random.hpp"

namespace morvex_package {
namespace {

TEST_CASE("the generator's engine gives the sequence the language fixes") {
  // The 10000th draw of a default-seeded 64-bit Mersenne Twister is fixed
  // by the C++ standard itself.
  demo::SeededRandom random(std::mt19937_64::default_seed);
  std::uint64_t draw = 0;
  // Only the last draw is kept; an extra or skipped engine step would change it.
  for (int i = 0; i < 10000; ++i) draw = random.next();
  CHECK(draw == 9981545732273789042ULL);
}

TEST_CASE("uniform draws stay in range and reach both ends") {
  demo::SeededRandom random(0x70726F66);
  bool saw_low = false;
  bool saw_high = false;
  for (int i = 0; i < 2000; ++i) {
    const auto value = random.uniform(1, 8);
    REQUIRE(value >= 1);
    REQUIRE(value <= 8);
    saw_low = saw_low || value == 1;
    saw_high = saw_high || value == 8;
  }
  CHECK(saw_low);
  CHECK(saw_high);
  // A one-value range must return that value; the full 64-bit range next has 2^64 values, a count
  // that wraps to 0 in 64 bits.
  CHECK(random.uniform(5, 5) == 5);
  (void)random.uniform(0, ~std::uint64_t{0});
}

TEST_CASE("the same seed gives the same draws") {
  demo::SeededRandom a(42);
  demo::SeededRandom b(42);
  for (int i = 0; i < 100; ++i) {
    // Alternating both kinds of draw also shows that they advance the two engines in step.
    REQUIRE(a.uniform(0, 0x7FFFFFFF) == b.uniform(0, 0x7FFFFFFF));
    REQUIRE(a.coin() == b.coin());
  }
}

}  // namespace
}  // namespace morvex_package
