// The long tables behind to_pandas(): a package's segments, bindings and
// binding slices; a report's samples placed on the run's time axis, their
// metadata and their exchange activities. Each is gathered without the GIL
// into a NumPy structured array, texts as codes into name lists (which
// _support.py turns into categoricals), in one pass over the records.

#include "tables.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "errors.hpp"

namespace morvex_package::python {
namespace {

// Codes for texts, in order of first appearance.
class TextCodes {
 public:
  // A text seen before gets its old code back, a new one gets the count so far: "a", "b", "a" give
  // 0, 1, 0. Codes therefore run without gaps and index the list that texts() returns.
  std::uint32_t code(const std::string& text) {
    // The next code is the current count, so a count of 2^32 - 1 still fits in 32 bits and a
    // larger one would wrap round to a code already in use.
    if (texts_.size() > UINT32_MAX) throw std::length_error("more than 2^32 distinct names");
    // try_emplace leaves a known text's entry alone, so the count passed here takes effect for new
    // texts only.
    const auto [place, added] = codes_.try_emplace(text, static_cast<std::uint32_t>(texts_.size()));
    if (added) texts_.push_back(&place->first);
    return place->second;
  }
  // Builds Python strings, so it needs the GIL, unlike code(), which touches C++ containers only
  // and runs while the GIL is released.
  py::list texts() const {
    py::list out;
    for (const auto* text : texts_) out.append(py::str(*text));
    return out;
  }

 private:
  std::unordered_map<std::string, std::uint32_t> codes_;
  std::vector<const std::string*> texts_;  // point into codes_, whose nodes stay put
};

// One field of a NumPy structured dtype: `format` is the NumPy type string and `offset` the byte
// position of the member within its row struct.
struct Column {
  const char* name;
  const char* format;
  std::size_t offset;
};

// The member's own name becomes the column name, so renaming a member renames the column that
// Python sees. The format is written by hand and must agree with the member's width and
// signedness.
#define MORVEX_PACKAGE_COLUMN(row, name, format) \
  Column { #name, format, offsetof(row, name) }

// The rows as a NumPy structured array with these columns.
template <class Row>
py::object structured_array(const std::vector<Row>& rows, std::initializer_list<Column> columns) {
  const py::module_ numpy = py::module_::import("numpy");
  py::list names, formats, offsets;
  for (const auto& column : columns) {
    names.append(column.name);
    formats.append(column.format);
    offsets.append(column.offset);
  }
  py::dict fields;
  fields["names"] = names;
  fields["formats"] = formats;
  fields["offsets"] = offsets;
  // The whole struct size, padding included, so that NumPy steps from row to row as C++ does.
  // ActivityRow, for instance, has two padding bytes after `kind` and four at its end where 64-bit
  // integers are 8-byte aligned: its members end at byte 28 but its rows are 32 bytes apart.
  fields["itemsize"] = sizeof(Row);
  // numpy.empty leaves the memory unset; the copy below fills each row.
  const py::object array = numpy.attr("empty")(rows.size(), numpy.attr("dtype")(fields));
  if (!rows.empty()) {
    // Asks for a writable buffer. The new array is one-dimensional and contiguous with the layout
    // of Row, so the rows can be copied over as they are, with no conversion per field.
    py::buffer_info buffer = py::buffer(array).request(true);
    std::copy(rows.begin(), rows.end(), static_cast<Row*>(buffer.ptr));
  }
  return array;
}

// --- A report's steps -------------------------------------------------------

// Rows keyed by `sample`, the position of their sample in the samples'
// table (report order), with its tile and step for reading.
struct MetadataRow {
  std::uint64_t sample;
  std::uint32_t physical_tile;
  std::uint32_t local_index;
  // `name` and `value` are codes into two separate lists, so equal numbers in the two columns do
  // not mean equal texts.
  std::uint32_t name;  // codes
  std::uint32_t value;
};

struct ActivityRow {
  std::uint64_t sample;
  std::uint32_t physical_tile;
  std::uint32_t local_index;
  std::uint16_t kind;
  std::uint32_t start_cycle;
  std::uint32_t end_cycle;
};

// Walks tiles, then samples, then each sample's entries, so both tables come out ordered by
// `sample`. Rows are gathered in C++ vectors first because no Python object may be made until the
// GIL is back.
py::tuple step_tables(Storage& storage, std::span<const TileProfile> tiles) {
  std::vector<MetadataRow> metadata;
  std::vector<ActivityRow> activities;
  TextCodes names, values;
  {
    // Declared before the GIL is released, so at the end of the block it is destroyed after the
    // GIL has been taken again. The other gathering blocks keep the same order.
    RunningOperation running(storage);
    py::gil_scoped_release released;
    // Runs on across tiles rather than restarting: with tiles of 3 and 2 samples, the second
    // tile's first sample is number 3.
    std::uint64_t sample = 0;
    for (const auto& tile : tiles) {
      for (const auto& measured : tile.samples) {
        const ProfileStep& step = measured.step;
        for (const auto& entry : step.metadata) {
          metadata.push_back({sample, tile.physical_tile, step.local_index, names.code(entry.name),
                              values.code(entry.value)});
        }
        for (const auto& activity : step.exchange_activities) {
          activities.push_back({sample, tile.physical_tile, step.local_index,
                                static_cast<std::uint16_t>(activity.kind), activity.start_cycle,
                                activity.end_cycle});
        }
        // Counted even for a sample that added no row; otherwise later numbers would no longer
        // match the rows of sample_places().
        ++sample;
      }
    }
  }
  return py::make_tuple(
      structured_array(metadata, {MORVEX_PACKAGE_COLUMN(MetadataRow, sample, "<u8"),
                                  MORVEX_PACKAGE_COLUMN(MetadataRow, physical_tile, "<u4"),
                                  MORVEX_PACKAGE_COLUMN(MetadataRow, local_index, "<u4"),
                                  MORVEX_PACKAGE_COLUMN(MetadataRow, name, "<u4"),
                                  MORVEX_PACKAGE_COLUMN(MetadataRow, value, "<u4")}),
      names.texts(), values.texts(),
      structured_array(activities, {MORVEX_PACKAGE_COLUMN(ActivityRow, sample, "<u8"),
                                    MORVEX_PACKAGE_COLUMN(ActivityRow, physical_tile, "<u4"),
                                    MORVEX_PACKAGE_COLUMN(ActivityRow, local_index, "<u4"),
                                    MORVEX_PACKAGE_COLUMN(ActivityRow, kind, "<u2"),
                                    MORVEX_PACKAGE_COLUMN(ActivityRow, start_cycle, "<u4"),
                                    MORVEX_PACKAGE_COLUMN(ActivityRow, end_cycle, "<u4")}));
}

// Where each sample starts on the run's time axis (profile_timeline.hpp), in
// report order: the places of the tool's CSV rows. A tile profile alone is
// its own run.
struct Place {
  std::uint64_t start;
};

// Callers pass either a report or a tile and null for the other. `tile` is tested first, and
// `report` is dereferenced only when `tile` is null.
py::object sample_places(Storage& storage, const ProfileReport* report, const TileProfile* tile) {
  std::vector<Place> places;
  Result<void> placed;
  {
    RunningOperation running(storage);
    py::gil_scoped_release released;
    const auto add = [&](const TimedSample& timed) { places.push_back({timed.start}); };
    if (tile) {
      // As a report's time axis refuses a tile whose time line could pass
      // 2^64 - 1.
      if (tile->samples.size() >= (std::size_t{1} << 30)) {
        // Kept in `placed` instead of raised here, since a Python exception cannot be set without
        // the GIL.
        placed = tl::unexpected(PackageError(PackageError::Invalid{"profile cycle total overflow"}));
      } else {
        ProfileTimeline::walk_samples(tile->samples, 0, add);
      }
    } else if (auto timeline = ProfileTimeline::of(*report); timeline) {
      // Tiles are walked in index order, the order in which step_tables() numbers samples, so row
      // n here is the sample that its rows call n.
      for (std::size_t t = 0; t < report->tiles.size(); ++t) timeline->walk(t, add);
    } else {
      placed = tl::unexpected(std::move(timeline.error()));
    }
  }
  // Raises a stored failure now that the GIL is held, before an array is made from `places`.
  unwrap(std::move(placed));
  return structured_array(places, {MORVEX_PACKAGE_COLUMN(Place, start, "<u8")});
}

// --- A package's segments and bindings --------------------------------------

struct SegmentRow {
  std::uint32_t physical_tile;
  std::uint32_t segment;  // its place in the tile's list
  std::uint32_t address;
  std::uint32_t memory_size;
  // The number of bytes the segment's data holds, kept apart from `memory_size`, which is copied
  // from the segment's own field.
  std::uint64_t data_size;
  std::uint32_t flags;
};

// The binding kinds, as the memory map names its owners.
constexpr const char* kBindingKinds[] = {"input", "output", "weight"};

struct BindingRow {
  std::uint16_t kind;  // into kBindingKinds
  // The code of the binding's name, not a row number: bindings of the same name share it, even
  // across kinds.
  std::uint32_t binding;
  std::uint32_t dtype;
  std::uint64_t slices;
  std::uint64_t size;  // binding_size()
};

// A slice carries both `kind` and `binding` because an input and an output may share a name and so
// a code; the pair leads back to the binding's row.
struct SliceRow {
  std::uint16_t kind;
  std::uint32_t binding;
  std::uint32_t slice;  // its place in the binding's list
  std::uint32_t physical_tile;
  std::uint32_t tile_address;
  std::uint64_t file_offset;
  std::uint64_t size;
};

// Goes over the bindings twice: once without the GIL for the fixed-width rows, then with it for
// the shapes, which are Python tuples.
py::tuple package_tables(Storage& storage, const Application& app) {
  std::vector<SegmentRow> segments;
  std::vector<BindingRow> bindings;
  std::vector<SliceRow> slices;
  TextCodes names, dtypes;
  {
    RunningOperation running(storage);
    py::gil_scoped_release released;
    for (const auto& tile : app.tiles) {
      // Restarts at 0 for each tile, so a segment is identified by tile and place together.
      std::uint32_t place = 0;
      for (const auto& segment : tile.segments) {
        segments.push_back({tile.physical_tile, place++, segment.address, segment.memory_size,
                            segment.data.size(), segment.flags});
      }
    }
    // Counts the lists in the order inputs, outputs, weights, which must stay the order of
    // kBindingKinds, where Python looks the number up.
    std::uint16_t kind = 0;
    for (const auto* list : {&app.inputs, &app.outputs, &app.weights}) {
      for (const auto& binding : *list) {
        // Taken once and used for the binding's row and all its slice rows, which ties them
        // together.
        const std::uint32_t name = names.code(binding.name);
        bindings.push_back(
            {kind, name, dtypes.code(binding.dtype), binding.slices.size(), binding_size(binding)});
        std::uint32_t place = 0;
        for (const auto& slice : binding.slices) {
          slices.push_back(
              {kind, name, place++, slice.tile, slice.tile_address, slice.file_offset, slice.size});
        }
      }
      // Advances past an empty list too, so the weights are kind 2 even in a package without
      // outputs.
      ++kind;
    }
  }
  // Shapes differ in length and so do not fit a fixed-width column. Visiting the lists in the same
  // order as above makes shapes[i] belong to row i of the bindings.
  py::list shapes;
  for (const auto* list : {&app.inputs, &app.outputs, &app.weights}) {
    for (const auto& binding : *list) {
      py::tuple shape(binding.shape.size());
      // A binding without dimensions skips this loop and gives an empty tuple, which keeps its
      // place in the list.
      for (std::size_t i = 0; i < binding.shape.size(); ++i) shape[i] = py::int_(binding.shape[i]);
      shapes.append(shape);
    }
  }
  py::list kinds;
  for (const char* kind : kBindingKinds) kinds.append(kind);
  // The result is unpacked by position, so its order has to agree with the docstring of
  // _package_tables.
  return py::make_tuple(structured_array(segments, {MORVEX_PACKAGE_COLUMN(SegmentRow, physical_tile, "<u4"),
                                                    MORVEX_PACKAGE_COLUMN(SegmentRow, segment, "<u4"),
                                                    MORVEX_PACKAGE_COLUMN(SegmentRow, address, "<u4"),
                                                    MORVEX_PACKAGE_COLUMN(SegmentRow, memory_size, "<u4"),
                                                    MORVEX_PACKAGE_COLUMN(SegmentRow, data_size, "<u8"),
                                                    MORVEX_PACKAGE_COLUMN(SegmentRow, flags, "<u4")}),
                        structured_array(bindings, {MORVEX_PACKAGE_COLUMN(BindingRow, kind, "<u2"),
                                                    MORVEX_PACKAGE_COLUMN(BindingRow, binding, "<u4"),
                                                    MORVEX_PACKAGE_COLUMN(BindingRow, dtype, "<u4"),
                                                    MORVEX_PACKAGE_COLUMN(BindingRow, slices, "<u8"),
                                                    MORVEX_PACKAGE_COLUMN(BindingRow, size, "<u8")}),
                        shapes,
                        structured_array(slices, {MORVEX_PACKAGE_COLUMN(SliceRow, kind, "<u2"),
                                                  MORVEX_PACKAGE_COLUMN(SliceRow, binding, "<u4"),
                                                  MORVEX_PACKAGE_COLUMN(SliceRow, slice, "<u4"),
                                                  MORVEX_PACKAGE_COLUMN(SliceRow, physical_tile, "<u4"),
                                                  MORVEX_PACKAGE_COLUMN(SliceRow, tile_address, "<u4"),
                                                  MORVEX_PACKAGE_COLUMN(SliceRow, file_offset, "<u8"),
                                                  MORVEX_PACKAGE_COLUMN(SliceRow, size, "<u8")}),
                        kinds, names.texts(), dtypes.texts());
}

#undef MORVEX_PACKAGE_COLUMN

}  // namespace

// Two names are registered twice, once for a report and once for a tile profile; pybind11 picks
// the overload by the argument's type.
void add_table_functions(py::module_& module) {
  // Functions of the module rather than methods, which help() of the record
  // classes would show: to_pandas() is their public face.
  module.def(
      "_step_tables",
      [](const Ref<ProfileReport>& report) { return step_tables(report.storage(), report.get().tiles); },
      py::arg("report"), "(metadata rows, their names, their values, exchange activity rows).");
  module.def(
      "_step_tables",
      [](const Ref<TileProfile>& tile) {
        // Views the one tile as a span of length 1 without copying it, so its samples are numbered
        // from 0.
        return step_tables(tile.storage(), std::span<const TileProfile>(&tile.get(), 1));
      },
      py::arg("tile"), "The same of one tile profile.");
  module.def(
      "_sample_places",
      [](const Ref<ProfileReport>& report) {
        return sample_places(report.storage(), &report.get(), nullptr);
      },
      py::arg("report"), "Each sample's start on the run's time axis, in report order.");
  module.def(
      "_sample_places",
      [](const Ref<TileProfile>& tile) { return sample_places(tile.storage(), nullptr, &tile.get()); },
      py::arg("tile"), "The same of one tile profile, as a run of its own.");
  module.def(
      "_package_tables", [](const Ref<Application>& app) { return package_tables(app.storage(), app.get()); },
      py::arg("app"),
      "(segment rows, binding rows, binding shapes, slice rows, binding kinds, binding names, dtypes).");
}

}  // namespace morvex_package::python
