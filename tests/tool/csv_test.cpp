// The tool's one CSV writer: the bytes of every kind of field, pinned.

#include <doctest/doctest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "csv_writer.hpp"

namespace morvex_package::tool {
namespace {

// Expected fields are spelled out byte for byte, so needless quoting fails just as missing quoting
// does. Commas, double quotes, line breaks and blanks at either end bring quotes; an inner space,
// a semicolon or an apostrophe does not.
TEST_CASE("texts are quoted where a reader would take them apart or trim them") {
  struct Case {
    std::string_view text;
    std::string_view field;
  };
  const std::vector<Case> cases{
      {"matmul_f16_8x8", "matmul_f16_8x8"},
      {"", ""},
      {"layer0/matmul", "layer0/matmul"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {" lead", "\" lead\""},
      {"trail\t", "\"trail\t\""},
      {"in side", "in side"},
      {"'quote' ; semi", "'quote' ; semi"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const Case& entry : cases) {
    CAPTURE(entry.text);
    CHECK(csv_field(entry.text) == entry.field);
  }
}

TEST_CASE("numbers are plain: integers, signed changes and ratios with a decimal point") {
  std::ostringstream out;
  {
    CsvWriter csv(out);
    csv.header(
        {"n", "max", "fell", "rose", "same", "huge_fall", "ratio", "whole", "none", "nan", "tiny", "big"});
    // change takes a direction and an unsigned size: true with 2388 gives -2388, but true with 0
    // gives 0, not -0. The largest fall would not fit a signed 64-bit integer. 1e-7 and 3e20 are
    // written without an exponent, and a missing value and a NaN both leave the field empty.
    csv.number(0)
        .number(std::numeric_limits<std::uint64_t>::max())
        .change(true, 2388)
        .change(false, 7936)
        .change(true, 0)
        .change(true, std::numeric_limits<std::uint64_t>::max())
        .decimal(0.8933547695605574)
        .decimal(1.0)
        .decimal(std::nullopt)
        .decimal(std::nan(""))
        .decimal(1e-7)
        .decimal(3e20);
    csv.end_row();
  }
  // Read only after the writer's scope has closed, so the check does not depend on when rows reach
  // the stream.
  CHECK(out.str() ==
        "n,max,fell,rose,same,huge_fall,ratio,whole,none,nan,tiny,big\n"
        "0,18446744073709551615,-2388,7936,0,-18446744073709551615,0.8933547695605574,1.0,,,0.0000001,"
        "300000000000000000000.0\n");
}

TEST_CASE("rows go to the stream whole, however many there are") {
  std::ostringstream out;
  std::string expected = "run,name\n";
  {
    CsvWriter csv(out);
    csv.header({"run", "name"});
    // Rows alternate between 14 and 10 bytes, about 240,000 in all, so a row lost or split
    // anywhere shows in the one comparison.
    for (int row = 0; row < 20000; ++row) {
      csv.text("night 1").text(row % 2 == 0 ? "a,b" : "c").end_row();
      expected += row % 2 == 0 ? "night 1,\"a,b\"\n" : "night 1,c\n";
    }
    csv.empty().empty().end_row();
    expected += ",\n";
  }
  CHECK(out.str() == expected);
}

TEST_CASE("a run's name leads every row, its column the header") {
  std::ostringstream out;
  {
    // The name is quoted like other text, and the run column is added without being passed to
    // header.
    CsvWriter csv(out, "night 3, \"tuned\"");
    csv.header({"tile", "cycles"});
    csv.number(0).number(7).end_row();
    csv.empty().decimal(0.5).end_row();
  }
  CHECK(out.str() == "run,tile,cycles\n\"night 3, \"\"tuned\"\"\",0,7\n\"night 3, \"\"tuned\"\"\",,0.5\n");
}

}  // namespace
}  // namespace morvex_package::tool
