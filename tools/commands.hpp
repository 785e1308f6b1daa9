#pragma once

// The subcommands of morvex-package. Each returns the failure that ended it
// instead of printing it, so that main.cpp turns every failure into the same
// "FILE: message" line and exit status.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "profile_views.hpp"
#include "trace_writers.hpp"

namespace morvex_package::tool {

// Prints one line per file and every failure as it comes; false when any
// file is not a valid package.
bool validate_files(const std::vector<std::string>& files, std::ostream& out, std::ostream& err);

Outcome<void> show_info(const std::string& file, std::ostream& out);

// A package or a profile report.
enum class DumpFormat { Records, Json };
Outcome<void> dump_package(const std::string& file, DumpFormat format, bool with_data, std::ostream& out);

// The JSON of `dump --json --data` ("-": standard input) back into a file.
Outcome<void> pack_document(const std::string& json_file, const std::string& output_file, std::ostream& out);

// Prints the differences between two packages or two reports; true when
// there are none.
Outcome<bool> diff_documents(const std::string& file_a, const std::string& file_b, bool json,
                             std::ostream& out);

Outcome<void> extract_tile_image(const std::string& file, std::uint32_t physical_tile,
                                 const std::string& image_file, std::ostream& out);

Outcome<void> decode_profile(const std::string& package_file, const std::string& runtime_output_file,
                             std::uint64_t clock_hz, const std::string& report_file, std::ostream& out);

// The order of the tiles that `profile-show` details: most cycles in all,
// or of one step kind, first; or by tile number.
enum class TileOrder { Cycles, Exchange, Compute, Synchronization, Idle, Tile };
struct ShowRequest {
  std::string report_file;
  TileSelection tiles;        // detail for these tiles (all: only with top_tiles)
  std::size_t top_tiles = 0;  // detail for the first N tiles in `order` (0: no limit)
  TileOrder order = TileOrder::Cycles;
  std::size_t top_operations = 10;  // rows of the busiest operations and kernels
};
Outcome<void> show_profile(const ShowRequest& request, std::ostream& out);

enum class TraceFormat { Chrome, Svg };
struct TraceRequest {
  std::string report_file;
  std::string trace_file;
  TraceFormat format = TraceFormat::Chrome;
  ViewSelection view;
  std::uint32_t svg_width = kDefaultSvgWidth;
};
Outcome<void> write_trace(const TraceRequest& request, std::ostream& out);

struct ExampleRequest {
  std::string package_file;
  std::optional<std::uint32_t> profiled_tiles;  // the demo package instead of the reference one
  std::string runtime_output_file;              // required with profiled_tiles
};
Outcome<void> write_example(const ExampleRequest& request, std::ostream& out);

}  // namespace morvex_package::tool
