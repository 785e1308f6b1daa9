#include "operations.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "convert.hpp"
#include "errors.hpp"
#include "events.hpp"
#include "streams.hpp"

namespace morvex_package::python {
namespace {

// One row of a sample array; its layout is the NumPy dtype's.
struct SampleRow {
  std::uint32_t physical_tile;
  std::uint32_t local_index;
  std::uint32_t phase;
  std::uint32_t epoch;
  std::uint16_t kind;
  std::uint32_t start_cycle;
  std::uint32_t end_cycle;
  std::uint32_t exchange_event_cycles;
};

#define MORVEX_PACKAGE_COLUMN(name, format)                     \
  std::pair<const char*, std::pair<const char*, std::size_t>> { \
#name, { format, offsetof(SampleRow, name) }                \
  }

py::object sample_dtype(const py::module_& numpy) {
  const std::vector columns{
      MORVEX_PACKAGE_COLUMN(physical_tile, "<u4"), MORVEX_PACKAGE_COLUMN(local_index, "<u4"),
      MORVEX_PACKAGE_COLUMN(phase, "<u4"),         MORVEX_PACKAGE_COLUMN(epoch, "<u4"),
      MORVEX_PACKAGE_COLUMN(kind, "<u2"),          MORVEX_PACKAGE_COLUMN(start_cycle, "<u4"),
      MORVEX_PACKAGE_COLUMN(end_cycle, "<u4"),     MORVEX_PACKAGE_COLUMN(exchange_event_cycles, "<u4"),
  };
  py::list names, formats, offsets;
  for (const auto& [name, layout] : columns) {
    names.append(name);
    formats.append(layout.first);
    offsets.append(layout.second);
  }
  py::dict dtype_fields;
  dtype_fields["names"] = names;
  dtype_fields["formats"] = formats;
  dtype_fields["offsets"] = offsets;
  dtype_fields["itemsize"] = sizeof(SampleRow);
  return numpy.attr("dtype")(dtype_fields);
}

#undef MORVEX_PACKAGE_COLUMN

SampleRow* fill_rows(const TileProfile& tile, SampleRow* row) {
  for (const auto& sample : tile.samples) {
    *row++ = SampleRow{
        .physical_tile = tile.physical_tile,
        .local_index = sample.step.local_index,
        .phase = sample.step.phase,
        .epoch = sample.step.epoch,
        .kind = static_cast<std::uint16_t>(sample.step.kind),
        .start_cycle = sample.start_cycle,
        .end_cycle = sample.end_cycle,
        .exchange_event_cycles = sample.step.exchange_event_cycles,
    };
  }
  return row;
}

// The samples of `tiles` as one structured array, filled without the GIL.
py::object sample_array(Storage& storage, std::span<const TileProfile> tiles) {
  py::module_ numpy;
  try {
    numpy = py::module_::import("numpy");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    throw py::import_error("sample_array() needs NumPy (Debian package python3-numpy)");
  }
  std::size_t count = 0;
  for (const auto& tile : tiles) count += tile.samples.size();
  const py::object array = numpy.attr("empty")(count, sample_dtype(numpy));
  py::buffer_info buffer = py::buffer(array).request(true);
  auto* row = static_cast<SampleRow*>(buffer.ptr);
  RunningOperation running(storage);
  {
    py::gil_scoped_release released;
    for (const auto& tile : tiles) row = fill_rows(tile, row);
  }
  return array;
}

constexpr const char* kSampleArrayDoc =
    "The samples as a NumPy structured array, one row per sample in report order, with the columns "
    "physical_tile, local_index, phase, epoch, kind (a ProfileStepKind value), start_cycle, end_cycle and "
    "exchange_event_cycles. A step's length is end_cycle - start_cycle in uint32 arithmetic, which stays "
    "right across a counter wrap.";

}  // namespace

void add_application_operations(py::class_<Ref<Application>>& cls) {
  cls.def_static(
      "read",
      [](py::handle source) {
        follow_logging();
        return Ref<Application>::owned(read_from<Application>(source));
      },
      py::arg("source"),
      "Reads one package from a bytes-like object, a path or a binary file object, and validates it. A file "
      "object is left just after the package.");
  cls.def(
      "write",
      [](const Ref<Application>& self, py::handle file) {
        follow_logging();
        return write_to(self, file);
      },
      py::arg("file") = py::none(),
      "Validates the package and stores it: returns the bytes, or writes them to a binary file object.");
  cls.def(
      "validate",
      [](const Ref<Application>& self) {
        const Application& app = self.get();
        RunningOperation running(self.storage());
        Result<void> result;
        {
          py::gil_scoped_release released;
          result = app.validate();
        }
        unwrap(std::move(result));
      },
      "Applies the package rules in their order; raises InvalidError for the first one broken.");
  cls.def(
      "tile_image",
      [](const Ref<Application>& self, py::handle physical_tile) {
        const auto tile = from_python<std::uint32_t>(physical_tile);
        follow_logging();
        return owned_bytes_view(unwrap(self.get().tile_image(tile)));
      },
      py::arg("physical_tile"),
      "The tile's memory from its lowest segment address to its highest segment end, as a read-only "
      "memoryview of bytes that the view owns.");
  cls.def(
      "profile_report",
      [](const Ref<Application>& self, py::handle output, py::handle clock_hz) {
        const auto clock = from_python<std::uint64_t>(clock_hz);
        InputBuffer bytes(output);
        const Application& app = self.get();
        RunningOperation running(self.storage());
        Result<ProfileReport> result;
        {
          py::gil_scoped_release released;
          result = app.profile_report(bytes.bytes(), clock);
        }
        return Ref<ProfileReport>::owned(unwrap(std::move(result)));
      },
      py::arg("output"), py::arg("clock_hz"),
      "Decodes the cycle counters of a runtime output (a bytes-like object) into a ProfileReport.");
}

void add_report_operations(py::class_<Ref<ProfileReport>>& report, py::class_<Ref<TileProfile>>& tile) {
  report.def_static(
      "read", [](py::handle source) { return Ref<ProfileReport>::owned(read_from<ProfileReport>(source)); },
      py::arg("source"),
      "Reads one report from a bytes-like object, a path or a binary file object (format versions 1 to 5).");
  report.def(
      "write", [](const Ref<ProfileReport>& self, py::handle file) { return write_to(self, file); },
      py::arg("file") = py::none(),
      "Stores the report: returns the bytes, or writes them to a binary file object.");
  report.def(
      "sample_array",
      [](const Ref<ProfileReport>& self) {
        const auto& tiles = self.get().tiles;
        return sample_array(self.storage(), tiles);
      },
      kSampleArrayDoc);
  tile.def(
      "sample_array",
      [](const Ref<TileProfile>& self) {
        return sample_array(self.storage(), std::span<const TileProfile>(&self.get(), 1));
      },
      kSampleArrayDoc);
}

void add_functions(py::module_& module) {
  module.def(
      "validate_host_batch_ends",
      [](const Ref<HostCall>& call, py::handle side, py::handle batch_ends, py::handle slice_count) {
        const auto ends = from_python<std::vector<std::uint32_t>>(batch_ends);
        const auto count = from_python<std::uint64_t>(slice_count);
        unwrap(validate_host_batch_ends(call.get(), from_python<std::string>(side), ends,
                                        static_cast<std::size_t>(count)));
      },
      py::arg("call"), py::arg("side"), py::arg("batch_ends"), py::arg("slice_count"),
      "Checks one side (\"input\" or \"output\") of a host call: the batch ends rise strictly and the last "
      "equals slice_count.");
  module.def(
      "binding_size", [](const Ref<Binding>& binding) { return binding_size(binding.get()); },
      py::arg("binding"),
      "The extent of a binding in a runtime output: its largest slice end, or 0 without slices.");
}

}  // namespace morvex_package::python
