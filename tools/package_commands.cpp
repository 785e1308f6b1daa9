// The commands that read or write whole files and hand the work to the
// library: validate, tile-image, profile, profile-trace and example.

#include <algorithm>
#include <ostream>

#include "commands.hpp"
#include "demo_package.hpp"
#include "fixtures.hpp"
#include "output_file.hpp"
#include "text_format.hpp"

namespace morvex_package::tool {
namespace {

// Writing validates the package first; a failure names the file it was for.
Outcome<std::vector<std::uint8_t>> package_bytes(const std::string& file, const Application& app) {
  std::vector<std::uint8_t> bytes;
  if (auto written = about(output_name(file), app.write(bytes)); !written)
    return tl::unexpected(written.error());
  return bytes;
}

// The bytes a runtime output holds: the output bindings lie back to back.
std::uint64_t output_extent(const Application& app) {
  std::uint64_t extent = 0;
  for (const auto& binding : app.outputs) {
    const std::uint64_t size = binding_size(binding);
    extent = size > UINT64_MAX - extent ? UINT64_MAX : extent + size;
  }
  return extent;
}

// The one failure of decoding that is the runtime output's: too few bytes
// for the counters. Every other one is a fault of the package.
bool runtime_output_at_fault(const PackageError& error) {
  const auto* invalid = error.get_if<PackageError::Invalid>();
  return invalid && invalid->message == "profile binding exceeds runtime output";
}

}  // namespace

bool validate_files(const std::vector<std::string>& files, std::ostream& out, std::ostream& err) {
  bool all_valid = true;
  for (const auto& file : files) {
    const auto view = view_package(file);
    if (!view) {
      err << failure_line(view.error()) << '\n';
      all_valid = false;
      continue;
    }
    out << input_name(file) << ": valid package, compiler " << view->view.compiler_version() << ", "
        << counted(view->view.tiles().size(), "tile") << '\n';
  }
  return all_valid;
}

Outcome<void> extract_tile_image(const std::string& file, std::uint32_t physical_tile,
                                 const std::string& image_file, std::ostream& out) {
  const auto view = view_package(file);
  if (!view) return tl::unexpected(view.error());
  const auto image = about(input_name(file), view->view.tile_image(physical_tile));
  if (!image) return tl::unexpected(image.error());
  if (auto stored = store_bytes(image_file, *image); !stored) return stored;
  // tile_image has found the tile and its lowest segment: both exist.
  const auto& segments = view->view.find_tile(physical_tile)->segments;
  const auto lowest = std::min_element(segments.begin(), segments.end(),
                                       [](const auto& a, const auto& b) { return a.address < b.address; });
  out << "tile " << physical_tile << ": load base " << hex(lowest->address) << ", " << image->size()
      << " bytes written to " << output_name(image_file) << '\n';
  return {};
}

Outcome<void> decode_profile(const std::string& package_file, const std::string& runtime_output_file,
                             std::uint64_t clock_hz, const std::string& report_file, std::ostream& out) {
  const auto app = load_package(package_file);
  if (!app) return tl::unexpected(app.error());
  const std::uint64_t extent = output_extent(*app);
  const auto output = read_raw_input(runtime_output_file, extent);
  if (!output) return tl::unexpected(output.error());
  const std::string output_label = input_name(runtime_output_file);
  auto report = app->profile_report(output->bytes(), clock_hz);
  if (!report) {
    const auto& error = report.error();
    return tl::unexpected(
        library_failure(runtime_output_at_fault(error) ? output_label : input_name(package_file), error));
  }
  // A stream is read up to the extent only, so it can only turn out short.
  const std::uint64_t size = output->bytes().size() + output->bytes_after();
  if (size != extent) {
    warn(output_label, "the runtime output holds " + std::to_string(size) +
                           " bytes, but the package's output bindings cover " + std::to_string(extent) +
                           " bytes");
  }
  std::vector<std::uint8_t> bytes;
  if (auto written = about(output_name(report_file), report->write(bytes)); !written) return written;
  if (auto stored = store_bytes(report_file, bytes); !stored) return stored;
  std::size_t samples = 0;
  for (const auto& tile : report->tiles) samples += tile.samples.size();
  out << "profile of " << counted(report->tiles.size(), "tile") << ", " << counted(samples, "step")
      << " written to " << output_name(report_file) << '\n';
  return {};
}

Outcome<void> write_example(const ExampleRequest& request, std::ostream& out) {
  if (!request.profiled_tiles) {
    const auto bytes = package_bytes(request.package_file, tests::populated_sample());
    if (!bytes) return tl::unexpected(bytes.error());
    if (auto stored = store_bytes(request.package_file, *bytes); !stored) return stored;
    out << "reference package (" << bytes->size() << " bytes) written to "
        << output_name(request.package_file) << '\n';
    return {};
  }
  const tests::DemoRun demo = tests::demo_run(*request.profiled_tiles);
  const auto bytes = package_bytes(request.package_file, demo.package);
  if (!bytes) return tl::unexpected(bytes.error());
  const StoredFile files[] = {{request.package_file, *bytes},
                              {request.runtime_output_file, demo.runtime_output}};
  if (auto stored = store_all(files); !stored) return stored;
  out << "demo package of " << counted(*request.profiled_tiles, "profiled tile") << " (" << bytes->size()
      << " bytes) written to " << output_name(request.package_file) << "\nits runtime output ("
      << demo.runtime_output.size() << " bytes) written to " << output_name(request.runtime_output_file)
      << '\n';
  return {};
}

}  // namespace morvex_package::tool
