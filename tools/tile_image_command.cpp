// `tile-image`: the memory image of one tile, as the library lays it out
// from the tile's segments, written to a file.

#include "tile_image_command.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "file_io.hpp"
#include "numbers.hpp"
#include "output_file.hpp"
#include "text_format.hpp"

namespace morvex_package::tool {
namespace {

struct TileImageOptions {
  std::string package;
  std::uint32_t physical_tile = 0;
  std::string image;  // the file to write
};

// Each failure returns at once with its error, so the summary line is printed only after the image
// has been stored.
Outcome<void> extract_tile_image(const TileImageOptions& options, std::ostream& out) {
  const auto view = view_package(options.package);
  if (!view) return tl::unexpected(view.error());
  const auto image = about(input_name(options.package), view->view.tile_image(options.physical_tile));
  if (!image) return tl::unexpected(image.error());
  if (auto stored = store_bytes(options.image, *image); !stored) return stored;
  // tile_image has found the tile and its lowest segment: both exist.
  const auto& segments = view->view.find_tile(options.physical_tile)->segments;
  // Searching for the lowest address makes the result independent of segment order: with segments
  // at 0x50000 and 0x4c000, the load base shown is 0x4c000.
  const auto lowest = std::min_element(segments.begin(), segments.end(),
                                       [](const auto& a, const auto& b) { return a.address < b.address; });
  out << "tile " << options.physical_tile << ": load base " << hex(lowest->address) << ", " << image->size()
      << " bytes written to " << output_name(options.image) << '\n';
  return {};
}

}  // namespace

void add_tile_image_command(CLI::App& app, CommandRegistry& commands) {
  // Parsing fills these options after this function has returned, and both lambdas below read them
  // later. Shared ownership keeps them alive for that long.
  auto options = std::make_shared<TileImageOptions>();
  auto command = add_subcommand(app, "tile-image", "Write the memory image of one tile");
  command.option("FILE", options->package, "Package file (-: standard input)").required();
  // The upper bound is the largest number physical_tile can hold.
  command.option("--tile", options->physical_tile, "Physical tile number")
      .required()
      .check(whole_number(0, UINT32_MAX));
  command.option("-o,--output", options->image, "Image file to write (-: standard output)").required();
  // Both lambdas read the options when called, not here, where the paths are still empty. The
  // second names the input and output files without running the command.
  commands.add({command.app(),
                [options](std::ostream& out) { return finish(extract_tile_image(*options, out)); },
                [options] {
                  return CommandFiles{.inputs = {{"FILE", options->package}},
                                      .outputs = {{"--output", options->image}}};
                }});
}

}  // namespace morvex_package::tool
