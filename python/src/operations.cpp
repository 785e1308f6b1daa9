/*
 * Gives the Python classes for packages and profile reports their operations, such as reading,
 * storing, checking and decoding, and adds a few module functions. Where the GIL is released here,
 * arguments are converted beforehand and a Result is unwrapped afterwards, since both may touch
 * Python objects. Sample tables take one pass over the tiles: rows are written straight into a
 * NumPy array's memory while NameCodes swaps operation and kernel names for numbers, and its name
 * lists turn those numbers back into names.
 */
#include "operations.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "convert.hpp"
#include "errors.hpp"
#include "events.hpp"
#include "streams.hpp"
#include "typed.hpp"

namespace morvex_package::python {
namespace {

// One row of a sample array; its layout is the NumPy dtype's.
struct SampleRow {
  std::uint32_t physical_tile;
  std::uint32_t local_index;
  std::uint32_t phase;
  std::uint32_t epoch;
  // The only 16-bit field. With the usual 4-byte alignment, two bytes of padding follow it, so
  // start_cycle lies at offset 20 and a row takes 40 bytes; this is why the dtype is given
  // explicit offsets.
  std::uint16_t kind;
  std::uint32_t start_cycle;
  std::uint32_t end_cycle;
  std::uint32_t exchange_event_cycles;
  std::uint32_t operation;  // a code: the position of its name in the name table
  std::uint32_t kernel;
};

// Codes for the names of operations or kernels, in order of first appearance.
class NameCodes {
 public:
  // Returns the name's code, giving out the next free one at first sight: "add", "mul", "add"
  // yield 0, 1, 0. It uses no Python object, so it can run without the GIL.
  std::uint32_t code(const std::string& name) {
    // A code is a u32 column: more names than that could not be told apart.
    if (names_.size() > UINT32_MAX) throw std::length_error("more than 2^32 distinct names");
    // The count of names so far is offered as the code; if the name is already known, try_emplace
    // changes nothing and `place` leads to its earlier code.
    const auto [place, added] = codes_.try_emplace(name, static_cast<std::uint32_t>(names_.size()));
    if (added) names_.push_back(&place->first);
    return place->second;
  }
  // Entry i is the name of code i. It creates Python strings, so the GIL must be held.
  py::list names() const {
    py::list out;
    for (const auto* name : names_) out.append(py::str(*name));
    return out;
  }

 private:
  // Owns the names that names_ points to. A copied NameCodes would still point into the first
  // one's map, so pass it by reference, as fill_rows does.
  std::unordered_map<std::string, std::uint32_t> codes_;
  std::vector<const std::string*> names_;  // point into codes_, whose nodes stay put
};

// Uses one token for both the column's name and its offset, so that the two cannot drift apart.
// The format is still written by hand and must match the field's type in SampleRow.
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
      MORVEX_PACKAGE_COLUMN(operation, "<u4"),     MORVEX_PACKAGE_COLUMN(kernel, "<u4"),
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
  // The full size of the struct, padding included, so that NumPy steps from row to row exactly as
  // a SampleRow pointer does.
  dtype_fields["itemsize"] = sizeof(SampleRow);
  return numpy.attr("dtype")(dtype_fields);
}

#undef MORVEX_PACKAGE_COLUMN

// Writes one row per sample from `row` on and returns the place after the last, where the next
// tile continues. It does not check for room, and it runs without the GIL, so it must stay free of
// Python calls.
SampleRow* fill_rows(const TileProfile& tile, SampleRow* row, NameCodes& operations, NameCodes& kernels) {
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
        .operation = operations.code(sample.step.operation),
        .kernel = kernels.code(sample.step.kernel),
    };
  }
  return row;
}

// The samples of `tiles` as one structured array, filled without the GIL,
// and the name tables of its operation and kernel codes.
py::tuple sample_table(Storage& storage, std::span<const TileProfile> tiles) {
  py::module_ numpy;
  try {
    numpy = py::module_::import("numpy");
  } catch (py::error_already_set& error) {
    // Only a failed import is turned into the message about NumPy; another exception raised while
    // NumPy loads passes through unchanged.
    if (!error.matches(PyExc_ImportError)) throw;
    throw py::import_error("sample_array() needs NumPy (Debian package python3-numpy)");
  }
  // The array is allocated once, so its rows are counted first: tiles with 3 and 5 samples make 8
  // rows.
  std::size_t count = 0;
  for (const auto& tile : tiles) count += tile.samples.size();
  const py::object array = numpy.attr("empty")(count, sample_dtype(numpy));
  // The argument asks for a writable buffer. `buffer` and `array` both live until the end of the
  // function, so the memory that `row` points to stays in place while it is filled.
  py::buffer_info buffer = py::buffer(array).request(true);
  auto* row = static_cast<SampleRow*>(buffer.ptr);
  // Shared by all tiles of the call, so a name has the same code in every row. Operations and
  // kernels are numbered apart: code 0 means a different name in each column.
  NameCodes operations, kernels;
  RunningOperation running(storage);
  {
    py::gil_scoped_release released;
    for (const auto& tile : tiles) row = fill_rows(tile, row, operations, kernels);
  }
  // The name lists are built here, after the block, because they need the GIL again.
  return py::make_tuple(array, operations.names(), kernels.names());
}

constexpr const char* kSampleArrayDoc =
    "The samples as a NumPy structured array, one row per sample in report order, with the columns "
    "physical_tile, local_index, phase, epoch, kind (a ProfileStepKind value), start_cycle, end_cycle, "
    "exchange_event_cycles, operation and kernel (codes into the lists sample_names() gives). A step's "
    "length is end_cycle - start_cycle in uint32 arithmetic, which stays right across a counter wrap.";

constexpr const char* kSampleNamesDoc =
    "The names behind the operation and kernel codes of sample_array(), in order of first appearance: "
    "SampleNames(operations, kernels), so that names.kernels[row['kernel']] is a row's kernel.";

// The element of `list` whose physical_tile is `tile`, as a view bound to it.
template <class T>
Ref<T> by_physical_tile(const Ref<std::vector<T>>& list, IntArg physical_tile) {
  const auto tile = from_python<std::uint32_t>(physical_tile);
  const auto& items = list.get();
  for (std::size_t at = 0; at < items.size(); ++at) {
    // A plain search from the front: of several elements with the same number the first is
    // returned, and its position, not the number, selects the view.
    if (items[at].physical_tile == tile) return list.element(at);
  }
  throw py::key_error("no tile " + std::to_string(tile));
}

// sample_names(): the name tables alone, without NumPy.
SampleNamesResult sample_names(Storage& storage, std::span<const TileProfile> tiles) {
  // Visits tiles and samples in the same order as fill_rows, so an unchanged report gets the same
  // codes here as in its sample_array().
  NameCodes operations, kernels;
  {
    // Declared before `released`, so it is destroyed after the GIL has been taken back.
    RunningOperation running(storage);
    py::gil_scoped_release released;
    for (const auto& tile : tiles) {
      for (const auto& sample : tile.samples) {
        operations.code(sample.step.operation);
        kernels.code(sample.step.kernel);
      }
    }
  }
  return SampleNamesResult(support_attribute("SampleNames")(operations.names(), kernels.names()));
}

}  // namespace

void add_application_operations(py::class_<Ref<Application>>& cls) {
  cls.def_static(
      "read",
      [](SourceArg source) {
        // Comes before the read, so that events emitted during it follow the logging configuration
        // as it is now.
        follow_logging();
        return Ref<Application>::owned(read_from<Application>(source));
      },
      py::arg("source"),
      "Reads one package from a bytes-like object, a path or a binary file object, and validates it. A file "
      "object is left just after the package.");
  cls.def(
      "write",
      [](const Ref<Application>& self, TargetArg file) {
        follow_logging();
        return BytesOrNone(write_to(self, file));
      },
      py::arg("file") = py::none(),
      "Validates the package and stores it: returns the bytes when no file is given, else writes them to the "
      "file at a path or to a binary file object. A package that breaks a rule writes nothing.");
  cls.def(
      "__bytes__",
      [](const Ref<Application>& self) {
        follow_logging();
        return py::bytes(write_to(self, py::none()));
      },
      "The stored package, as write() returns it.");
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
        // Kept outside the block because a broken rule is raised here as a Python exception, which
        // needs the GIL.
        unwrap(std::move(result));
      },
      "Applies the package rules in their order; raises InvalidError for the first one broken.");
  cls.def(
      "tile_image",
      [](const Ref<Application>& self, IntArg physical_tile) {
        // Converted before any work starts, so a number that does not fit 32 unsigned bits fails
        // without touching the package.
        const auto tile = from_python<std::uint32_t>(physical_tile);
        follow_logging();
        return py::memoryview(owned_bytes_view(unwrap(self.get().tile_image(tile))));
      },
      py::arg("physical_tile"),
      "The memory of the tile with this physical tile number, from its lowest segment address to its highest "
      "segment end, as a read-only memoryview of bytes that the view owns.");
  cls.def(
      "tile",
      [](const Ref<Application>& self, IntArg physical_tile) {
        return by_physical_tile(self.member(&Application::tiles), physical_tile);
      },
      py::arg("physical_tile"),
      "The tile image with this physical tile number (tiles[i] counts positions in the list), as a view "
      "bound to it; KeyError when there is none.");
  cls.def(
      "profile_report",
      [](const Ref<Application>& self, SourceArg output, IntArg clock_hz) {
        const auto clock = from_python<std::uint64_t>(clock_hz);
        // No more than the output bindings span is read from a path or file.
        RawInput bytes(output, runtime_output_size(self.get()));
        const Application& app = self.get();
        RunningOperation running(self.storage());
        Result<ProfileReport> result;
        {
          // `bytes`, `clock` and `app` were all prepared above, so the decoding needs no Python
          // object while other threads run.
          py::gil_scoped_release released;
          result = app.profile_report(bytes.bytes(), clock);
        }
        return Ref<ProfileReport>::owned(unwrap(std::move(result)));
      },
      py::arg("output"), py::arg("clock_hz"),
      "Decodes the cycle counters of a runtime output (a bytes-like object, a path or a binary file object, "
      "of which as many bytes are read as the output bindings span) into a ProfileReport.");
}

void add_report_operations(py::class_<Ref<ProfileReport>>& report, py::class_<Ref<TileProfile>>& tile) {
  report.def_static(
      "read", [](SourceArg source) { return Ref<ProfileReport>::owned(read_from<ProfileReport>(source)); },
      py::arg("source"),
      "Reads one report from a bytes-like object, a path or a binary file object (format versions 1 to 5).");
  report.def(
      "write",
      [](const Ref<ProfileReport>& self, TargetArg file) { return BytesOrNone(write_to(self, file)); },
      py::arg("file") = py::none(),
      "Stores the report: returns the bytes when no file is given, else writes them to the file at a path or "
      "to a binary file object.");
  report.def(
      "__bytes__", [](const Ref<ProfileReport>& self) { return py::bytes(write_to(self, py::none())); },
      "The stored report, as write() returns it.");
  report.def(
      "tile",
      [](const Ref<ProfileReport>& self, IntArg physical_tile) {
        return by_physical_tile(self.member(&ProfileReport::tiles), physical_tile);
      },
      py::arg("physical_tile"),
      "The first tile profile with this physical tile number, as a view bound to it; KeyError when there is "
      "none.");
  report.def(
      "sample_array",
      [](const Ref<ProfileReport>& self) {
        // Keeps only the array of the three results. The codes in it are decoded with
        // sample_names(), which numbers the names in the same order.
        return Array(py::object(sample_table(self.storage(), self.get().tiles)[0]));
      },
      kSampleArrayDoc);
  report.def(
      "sample_names",
      [](const Ref<ProfileReport>& self) { return sample_names(self.storage(), self.get().tiles); },
      kSampleNamesDoc);
  tile.def(
      "sample_array",
      [](const Ref<TileProfile>& self) {
        // A span of length 1 over this profile lets one tile use the same code as a whole report.
        // The codes are then numbered for this tile alone and need not equal those in the report's
        // array.
        return Array(
            py::object(sample_table(self.storage(), std::span<const TileProfile>(&self.get(), 1))[0]));
      },
      kSampleArrayDoc);
  tile.def(
      "sample_names",
      [](const Ref<TileProfile>& self) {
        return sample_names(self.storage(), std::span<const TileProfile>(&self.get(), 1));
      },
      kSampleNamesDoc);
}

void add_functions(py::module_& module) {
  // For to_pandas(); a function of the module rather than a method, which
  // help() of the record classes would show.
  module.def(
      "_sample_table",
      [](const Ref<ProfileReport>& report) { return sample_table(report.storage(), report.get().tiles); },
      py::arg("report"), "sample_array() and sample_names() of one pass: (array, operations, kernels).");
  // A second overload under the same name: pybind11 picks between them by whether the argument is
  // a report or a tile profile.
  module.def(
      "_sample_table",
      [](const Ref<TileProfile>& tile) {
        return sample_table(tile.storage(), std::span<const TileProfile>(&tile.get(), 1));
      },
      py::arg("tile"), "The same of one tile profile.");
  module.def(
      "validate_host_batch_ends",
      [](const Ref<HostCall>& call, const std::string& side, IntsArg batch_ends, IntArg slice_count) {
        // Both arguments become unsigned integers before the check, so a negative number is
        // refused by the conversion. With slice_count 5, the ends [2, 5] pass, while [2, 2, 5] do
        // not rise strictly and [2, 4] stop short.
        const auto ends = from_python<std::vector<std::uint32_t>>(batch_ends);
        const auto count = from_python<std::uint64_t>(slice_count);
        unwrap(validate_host_batch_ends(call.get(), side, ends, static_cast<std::size_t>(count)));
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
