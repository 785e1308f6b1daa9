// The memory map for Python. A map is a result to read, not a record to
// change: its classes are read-only views of one map held by all of them,
// and its lists are sequences over the map's own vectors, so that taking
// map.tiles[i] costs the same at any size.

#include "memory_map.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "convert.hpp"
#include "errors.hpp"
#include "streams.hpp"
#include "typed.hpp"

namespace morvex_package::python {
namespace {

using MapPtr = std::shared_ptr<const MemoryMap>;

// The map as Python holds it: shared with every item taken from it.
struct MapHandle {
  // Each Shared and SharedList made from this handle copies this pointer, so the map is freed only
  // when the handle and the last item or list taken from it are gone.
  MapPtr map;
  // Lets the getters below write m->used_bytes for a field of the map itself; the handle's own
  // pointer is still reached as m.map.
  const MemoryMap* operator->() const { return map.get(); }
};

// One item of a map, keeping the map alive.
template <class T>
struct Shared {
  // Holds the whole map rather than the one item: `item` points into one of its vectors, and some
  // getters follow an owner number back into map->owners.
  MapPtr map;
  // Not owned. It stays valid because the map is const, so its vectors do not grow or move while
  // `map` keeps them alive.
  const T* item;
};

// One list of a map, keeping the map alive.
template <class T>
struct SharedList {
  MapPtr map;
  // Points at a vector inside the map, so making a list view copies no elements, whatever its
  // length.
  const std::vector<T>* items;
};

// Registers one sequence class for a vector of T. There is no __iter__: Python then iterates by
// calling __getitem__ with 0, 1, 2 and so on until it raises IndexError, so that exception type is
// part of what makes a for loop end.
template <class T>
void bind_list(py::module_& module, const char* name, const char* item_name) {
  py::class_<SharedList<T>> cls(module, name,
                                (std::string("A read-only sequence of ") + item_name + ".").c_str());
  name_in_package(cls);
  cls.def("__len__", [](const SharedList<T>& list) { return list.items->size(); })
      .def("__getitem__",
           [](const SharedList<T>& list, py::ssize_t index) {
             // Signed, so that it can be added to a negative index and compared with it without
             // turning either into a huge unsigned number.
             const auto size = static_cast<py::ssize_t>(list.items->size());
             // Counts from the end as Python does: in a list of 5, -1 becomes 4, while -6 becomes
             // -1 and is refused by the next test.
             if (index < 0) index += size;
             if (index < 0 || index >= size) throw py::index_error("index out of range");
             // The item gets its own hold on the map, so it may outlive the list it was taken
             // from.
             return Shared<T>{list.map, &(*list.items)[static_cast<std::size_t>(index)]};
           })
      .def("__repr__", [name](const SharedList<T>& list) {
        // `name` was captured as a bare pointer, so callers must pass text that lasts as long as
        // the module, as the string literals in bind_items do.
        return "<" + std::string(name) + ", " + std::to_string(list.items->size()) + " items>";
      });
}

// Gives one decimal, so 1 of 3 reads "33.3 %". A whole of 0, such as a map without tiles has for
// its window, gives "-" instead of a division by zero.
std::string percent_text(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

// Makes a getter for a plain data member. The lambda's deduced return type is a value, so the
// member is copied at each read; that suits numbers and names, while the vectors go through
// SharedList to avoid copying them.
template <class T, class Member>
auto field(Member T::*member) {
  return [member](const Shared<T>& shared) { return shared.item->*member; };
}

// NO_MEMORY_OWNER is the mark for bytes without an owner and not a place in the owners list, so it
// must reach Python as None and not as a number that could be used as an index.
py::object owner_or_none(std::uint32_t owner) {
  return owner == NO_MEMORY_OWNER ? py::object(py::none()) : py::object(py::int_(owner));
}

// Registers the item classes, then a list class for each. None defines a constructor, so Python
// code can obtain these objects only from a map, and the getters can rely on `map` and `item`
// being set.
void bind_items(py::module_& module) {
  using Owner = Shared<MemoryOwner>;
  py::class_<Owner>(module, "MemoryOwner",
                    "An owner of tile memory and what it owns over the device: debug regions of one name, a "
                    "binding, or the segments at one place in their tiles' lists with one value of flags.")
      .def_property_readonly(
          "kind", [](const Owner& o) { return std::string(memory_owner_kind_name(o.item->kind)); },
          "'region', 'input', 'output', 'weight' or 'segment'.")
      .def_property_readonly("name", field(&MemoryOwner::name),
                             "The region's or binding's name; for segments '1 (flags 0x6)'.")
      .def_property_readonly(
          "label", [](const Owner& o) { return o.item->label(); }, "kind and name: 'weight w'.")
      .def_property_readonly("segment_index", field(&MemoryOwner::segment_index))
      .def_property_readonly("segment_flags", field(&MemoryOwner::segment_flags))
      .def_property_readonly("bytes", field(&MemoryOwner::bytes), "Bytes it owns over the device.")
      .def_property_readonly("stored_bytes", field(&MemoryOwner::stored_bytes),
                             "Of them, bytes a segment's data fills.")
      .def_property_readonly("zero_filled_bytes", field(&MemoryOwner::zero_filled_bytes),
                             "Of them, bytes of a segment past its data.")
      .def_property_readonly("tiles", field(&MemoryOwner::tiles), "Tiles on which it owns a byte.")
      .def("__repr__", [](const Owner& o) {
        return "<MemoryOwner " + o.item->label() + ": " + std::to_string(o.item->bytes) + " bytes on " +
               std::to_string(o.item->tiles) + " tiles>";
      });

  using Entry = Shared<TileOwnerBytes>;
  py::class_<Entry>(module, "TileOwnerBytes", "One owner's bytes on one tile.")
      .def_property_readonly("owner", field(&TileOwnerBytes::owner), "The owner's place in MemoryMap.owners.")
      .def_property_readonly("bytes", field(&TileOwnerBytes::bytes))
      .def_property_readonly("stored_bytes", field(&TileOwnerBytes::stored_bytes))
      .def_property_readonly("zero_filled_bytes", field(&TileOwnerBytes::zero_filled_bytes))
      .def("__repr__", [](const Entry& e) {
        // `owner` is a place in the map's owners list, not a pointer, so the label has to be
        // looked up through the map that the entry shares.
        return "<TileOwnerBytes " + e.map->owners[e.item->owner].label() + ": " +
               std::to_string(e.item->bytes) + " bytes>";
      });

  using Span = Shared<MemorySpan>;
  py::class_<Span>(module, "MemorySpan", "A run of a tile's address map with one owner and one fill.")
      .def_property_readonly("start", field(&MemorySpan::start))
      .def_property_readonly("end", field(&MemorySpan::end))
      .def_property_readonly(
          "owner", [](const Span& s) { return owner_or_none(s.item->owner); },
          "The owner's place in MemoryMap.owners, or None for free bytes.")
      .def_property_readonly(
          "fill", [](const Span& s) { return std::string(memory_fill_name(s.item->fill)); },
          "What the package loads there: 'stored', 'zero-filled' or '-'.");

  using Overlap = Shared<MemoryOverlap>;
  py::class_<Overlap>(module, "MemoryOverlap",
                      "Bytes that more than one claim of one rank covers, counted for `owner` only.")
      .def_property_readonly(
          "kind", [](const Overlap& o) { return std::string(memory_overlap_kind_name(o.item->kind)); },
          "'regions', 'slices' or 'slice over stored data'.")
      .def_property_readonly("start", field(&MemoryOverlap::start))
      .def_property_readonly("end", field(&MemoryOverlap::end))
      .def_property_readonly("owner", field(&MemoryOverlap::owner))
      .def_property_readonly("other", field(&MemoryOverlap::other))
      .def_property_readonly("claims", field(&MemoryOverlap::claims));

  using Apart = Shared<RegionApart>;
  py::class_<Apart>(module, "RegionApart",
                    "A debug region that owns none, or not all, of its bytes: tied to no tile, or reaching "
                    "outside the window.")
      .def_property_readonly("region", field(&RegionApart::region), "Its place in Application.debug_regions.")
      .def_property_readonly("physical_tile", field(&RegionApart::physical_tile))
      .def_property_readonly("address", field(&RegionApart::address))
      .def_property_readonly("size", field(&RegionApart::size))
      .def_property_readonly("name", field(&RegionApart::name))
      .def_property_readonly("bytes_apart", field(&RegionApart::bytes_apart));

  using Tile = Shared<TileMemory>;
  py::class_<Tile>(module, "TileMemory", "One tile's memory.")
      .def_property_readonly("physical_tile", field(&TileMemory::physical_tile))
      .def_property_readonly("used_bytes", field(&TileMemory::used_bytes))
      .def_property_readonly("free_bytes", field(&TileMemory::free_bytes))
      .def_property_readonly("largest_gap_address", field(&TileMemory::largest_gap_address))
      .def_property_readonly("largest_gap_bytes", field(&TileMemory::largest_gap_bytes))
      .def_property_readonly(
          "occupancy", [](const Tile& t) { return t.item->occupancy(); }, "used_bytes / TILE_MEMORY_SIZE.")
      .def_property_readonly(
          "owners",
          [](const Tile& t) {
            // The vector belongs to the tile and the tile to the map, so sharing the map is enough
            // to keep the list valid after the tile object is gone.
            return SharedList<TileOwnerBytes>{t.map, &t.item->owners};
          },
          "Owners with bytes on the tile, in the order of their lowest address on it.")
      .def_property_readonly(
          "largest_owner",
          [](const Tile& t) -> py::object {
            // This test has to come before the lookup below, because the mark for "no owner" would
            // index far outside the owners list.
            if (t.item->largest_owner == NO_MEMORY_OWNER) return py::none();
            // The tile stores only the owner's place; the object returned is the same element that
            // MemoryMap.owners shows, with its totals over the device and not just this tile's
            // share.
            return py::cast(Shared<MemoryOwner>{t.map, &t.map->owners[t.item->largest_owner]});
          },
          "The MemoryOwner with the most bytes on the tile (of several, the one lowest in memory), or None.")
      .def_property_readonly("largest_owner_bytes", field(&TileMemory::largest_owner_bytes),
                             "The largest owner's bytes on the tile.")
      .def_property_readonly("overlaps",
                             [](const Tile& t) {
                               return SharedList<MemoryOverlap>{t.map, &t.item->overlaps};
                             })
      .def_property_readonly(
          "spans",
          [](const Tile& t) {
            // Without a stored address map this is a view of an empty vector, so callers get a
            // sequence of length 0 and not None.
            return SharedList<MemorySpan>{t.map, &t.item->spans};
          },
          "The address map, when asked for (all_spans, spans_of_tile); else empty.")
      .def("__repr__", [](const Tile& t) {
        return "<TileMemory tile " + std::to_string(t.item->physical_tile) + ": " +
               std::to_string(t.item->used_bytes) + " bytes used (" +
               percent_text(t.item->used_bytes, TILE_MEMORY_SIZE) + ")>";
      });

  // Keep these names in step with the classes above: module.attr raises AttributeError for a name
  // that was not registered, and that would make the import fail.
  for (const char* name :
       {"MemoryOwner", "TileOwnerBytes", "MemorySpan", "MemoryOverlap", "RegionApart", "TileMemory"})
    name_in_package(module.attr(name));
  // The getters above already return some of these list types. pybind11 looks a type up when it
  // converts a value, so it is enough that all of them are registered before Python first reads a
  // map.
  bind_list<MemoryOwner>(module, "MemoryOwnerList", "MemoryOwner");
  bind_list<TileOwnerBytes>(module, "TileOwnerBytesList", "TileOwnerBytes");
  bind_list<MemorySpan>(module, "MemorySpanList", "MemorySpan");
  bind_list<MemoryOverlap>(module, "MemoryOverlapList", "MemoryOverlap");
  bind_list<RegionApart>(module, "RegionApartList", "RegionApart");
  bind_list<TileMemory>(module, "TileMemoryList", "TileMemory");
}

// Turns places in map->tiles into tile objects and keeps their order, which is how "fullest first"
// reaches Python. The places are list positions, not physical tile numbers: place 0 is the first
// tile of the map, whatever its number.
py::list tiles_at(const MapPtr& map, const std::vector<std::size_t>& places) {
  py::list out;
  for (const auto place : places) out.append(py::cast(Shared<TileMemory>{map, &map->tiles[place]}));
  return out;
}

// The columns of MemoryMap.to_pandas(): one row per tile and owner, then
// the tile's free bytes as a row of kind 'free'; as the tool's --csv.
py::dict owner_rows(const MemoryMap& map) {
  py::list tile, kind, owner, bytes, stored, zero_filled;
  // Appends to all six lists at once, so the columns stay equally long and entry i of each belongs
  // to the same row. A new column needs its append here and its key in the dict below.
  const auto row = [&](std::uint32_t t, std::string_view k, std::string_view o, std::uint64_t b,
                       std::uint64_t s, std::uint64_t z) {
    tile.append(t);
    // Built from pointer and length, because a string_view need not end in a NUL.
    kind.append(py::str(k.data(), k.size()));
    owner.append(py::str(o.data(), o.size()));
    bytes.append(b);
    stored.append(s);
    zero_filled.append(z);
  };
  for (const auto& t : map.tiles) {
    for (const auto& entry : t.owners) {
      const MemoryOwner& o = map.owners[entry.owner];
      row(t.physical_tile, memory_owner_kind_name(o.kind), o.name, entry.bytes, entry.stored_bytes,
          entry.zero_filled_bytes);
    }
    // Written for every tile, even when it has no free bytes, so a tile with two owners gives
    // three rows and a tile with none still gives one.
    row(t.physical_tile, "free", "", t.free_bytes, 0, 0);
  }
  py::dict columns;
  // A Python dict keeps insertion order, so the order of these assignments is the order of the
  // columns.
  columns["physical_tile"] = tile;
  columns["kind"] = kind;
  columns["owner"] = owner;
  columns["bytes"] = bytes;
  columns["stored"] = stored;
  columns["zero_filled"] = zero_filled;
  return columns;
}

// Reads the Python arguments, so it must run while the GIL is held; both memory_map bindings call
// it before they release it. Without a tile number the option keeps its default, which leaves tile
// 0 distinct from "no tile asked for".
MemoryMapOptions map_options(bool all_spans, const OptionalIntArg& spans_of_tile) {
  MemoryMapOptions options{.all_spans = all_spans};
  if (!spans_of_tile.is_none()) options.spans_of_tile = from_python<std::uint32_t>(spans_of_tile);
  return options;
}

py::dict change_dict(const ByteChange& change) {
  py::dict dict;
  dict["a"] = change.a;
  dict["b"] = change.b;
  // The size of the change is made a Python integer before a sign is applied, because an unsigned
  // 64-bit difference may not fit a signed 64-bit number. With a = 10 and b = 4 the magnitude is
  // 6, fell() holds and "change" becomes -6.
  const py::int_ magnitude(change.magnitude());
  dict["change"] = change.fell() ? py::int_(-magnitude) : magnitude;
  return dict;
}

// Copies the whole comparison into plain dicts and lists, so the result keeps neither map alive
// and can be changed freely. The order of owners and tiles is taken over from the library's
// result; nothing is sorted here.
py::dict comparison_dict(const MemoryMapComparison& diff) {
  py::dict device;
  device["tiles"] = change_dict(diff.tiles);
  device["window_bytes"] = change_dict(diff.window_bytes);
  device["used_bytes"] = change_dict(diff.used_bytes);
  device["free_bytes"] = change_dict(diff.free_bytes);
  device["stored_bytes"] = change_dict(diff.stored_bytes);
  device["zero_filled_bytes"] = change_dict(diff.zero_filled_bytes);
  device["overlap_bytes"] = change_dict(diff.overlap_bytes);
  py::list bands;
  // One change dict per band, in the same order as MemoryMap.occupancy_bands, so the two can be
  // matched by position.
  for (const auto& band : diff.occupancy_bands) bands.append(change_dict(band));
  device["occupancy_bands"] = bands;
  py::list owners;
  for (const auto& owner : diff.owners) {
    py::dict dict;
    dict["kind"] = std::string(memory_owner_kind_name(owner.kind));
    dict["name"] = owner.name;
    dict["label"] = owner.label();
    dict["presence"] = presence_name(owner.presence);
    dict["bytes"] = change_dict(owner.bytes);
    dict["tiles"] = change_dict(owner.tiles);
    owners.append(std::move(dict));
  }
  py::list tiles;
  for (const auto& tile : diff.tile_changes) {
    py::dict dict;
    dict["physical_tile"] = tile.physical_tile;
    dict["presence"] = presence_name(tile.presence);
    dict["used_bytes"] = change_dict(tile.used);
    tiles.append(std::move(dict));
  }
  py::dict result;
  result["device"] = device;
  result["owners"] = owners;
  result["tiles"] = tiles;
  return result;
}

}  // namespace

// Needs the Application class already bound, since it adds a method to it. The method and the
// module function of the same name differ in their source, records in memory or a stored package,
// but both end in a MapHandle around one const map.
void add_memory_map(py::module_& module, py::class_<Ref<Application>>& application) {
  bind_items(module);
  py::class_<MapHandle>(
      module, "MemoryMap",
      "Where each tile's memory goes: every byte of every tile's window given to one owner or left "
      "free (see Application.memory_map).")
      .def_property_readonly("used_bytes", [](const MapHandle& m) { return m->used_bytes; })
      .def_property_readonly("free_bytes", [](const MapHandle& m) { return m->free_bytes; })
      .def_property_readonly("stored_bytes", [](const MapHandle& m) { return m->stored_bytes; })
      .def_property_readonly("zero_filled_bytes", [](const MapHandle& m) { return m->zero_filled_bytes; })
      .def_property_readonly("overlap_bytes", [](const MapHandle& m) { return m->overlap_bytes; })
      .def_property_readonly(
          "window_bytes", [](const MapHandle& m) { return m->window_bytes(); },
          "TILE_MEMORY_SIZE times the tiles.")
      .def_property_readonly(
          "occupancy_bands",
          [](const MapHandle& m) {
            // A new list at each read, so changing it in Python does not touch the map.
            py::list bands;
            for (const auto count : m->occupancy_bands) bands.append(count);
            return bands;
          },
          "Tiles per tenth of the window used: [0-10 %, 10-20 %, ..., 90-100 %].")
      .def_property_readonly(
          "owners",
          [](const MapHandle& m) {
            return SharedList<MemoryOwner>{m.map, &m->owners};
          },
          "Every owner of the package, the most bytes first.")
      .def_property_readonly(
          "tiles",
          [](const MapHandle& m) {
            return SharedList<TileMemory>{m.map, &m->tiles};
          },
          "The tiles, in the package's order.")
      .def_property_readonly("regions_apart",
                             [](const MapHandle& m) {
                               return SharedList<RegionApart>{m.map, &m->regions_apart};
                             })
      .def(
          "fullest_tiles",
          [](const MapHandle& m, OptionalIntArg count) {
            // None becomes the largest count there is, which stands for no limit. A given count
            // goes through from_python as an unsigned number.
            const std::size_t n = count.is_none() ? SIZE_MAX : from_python<std::uint64_t>(count);
            return tiles_at(m.map, m->fullest_tiles(n));
          },
          py::arg("count") = py::none(), "The `count` fullest tiles (all by default), fullest first.")
      .def(
          "tiles_above",
          [](const MapHandle& m, double percent) {
            // Written as a negated range test so that NaN is refused too: each comparison with NaN
            // is false, whereas testing percent < 0 || percent > 100 would let it through to the
            // integer cast below.
            if (!(percent >= 0 && percent <= 100)) throw py::value_error("percent must be from 0 to 100");
            // Rounds to the nearest millionth of a percent by adding a half before the cast cuts
            // off the fraction: 12.5 becomes 12500000. From here on the limit is an integer, so
            // the comparison with used bytes does not depend on floating-point error.
            const auto millionths = static_cast<std::uint64_t>(percent * 1e6 + 0.5);
            return tiles_at(m.map, m->tiles_above(window_share_bytes(millionths)));
          },
          py::arg("percent"), "The tiles that use more than `percent` of their window, fullest first.")
      .def(
          "tile",
          [](const MapHandle& m, IntArg physical_tile) {
            // Searches by the tile's number, unlike tiles[i], which counts positions. A null
            // result means the map has no such tile; otherwise the pointer leads into the map and
            // can be shared like any other item.
            const auto* tile = m->find_tile(from_python<std::uint32_t>(physical_tile));
            if (!tile) throw py::key_error(std::to_string(from_python<std::uint32_t>(physical_tile)));
            return Shared<TileMemory>{m.map, tile};
          },
          py::arg("physical_tile"), "The tile with this number; KeyError when there is none.")
      .def(
          "_owner_rows", [](const MapHandle& m) { return owner_rows(*m.map); },
          "The columns of to_pandas(), as lists.")
      .def("__repr__", [](const MapHandle& m) {
        return "<MemoryMap " + std::to_string(m->tiles.size()) + " tiles, " + std::to_string(m->used_bytes) +
               " of " + std::to_string(m->window_bytes()) + " bytes used (" +
               percent_text(m->used_bytes, m->window_bytes()) + ")>";
      });

  application.def(
      "memory_map",
      [](const Ref<Application>& self, bool all_spans, OptionalIntArg spans_of_tile) {
        // Done first, because the arguments are Python objects and the calculation below runs
        // without the GIL.
        const MemoryMapOptions options = map_options(all_spans, spans_of_tile);
        const Application& app = self.get();
        // Declared outside the inner block, so it spans the whole calculation and is destroyed
        // only after the GIL has been taken back.
        RunningOperation running(self.storage());
        Result<MemoryMap> result;
        {
          py::gil_scoped_release released;
          result = memory_map(app, options);
        }
        // Outside the block above because unwrap may raise a Python exception, which needs the
        // GIL. On success the map is moved, not copied, into the const object that all views will
        // share.
        return MapHandle{std::make_shared<const MemoryMap>(unwrap(std::move(result)))};
      },
      py::arg("all_spans") = false, py::arg("spans_of_tile") = py::none(),
      "Where each tile's memory goes: every byte of each tile's window given to the smallest debug region "
      "covering it, else to the binding of the first slice covering it, else to its segment, else left free. "
      "A MemoryMap; with all_spans (or spans_of_tile) each tile (that tile) keeps its address map. A package "
      "that breaks a rule raises what validate() raises.");
  name_in_package(module.attr("MemoryMap"));
  module.def(
      "memory_map",
      [](SourceArg source, bool all_spans, OptionalIntArg spans_of_tile) {
        const MemoryMapOptions options = map_options(all_spans, spans_of_tile);
        refuse_text_file(source, "rb");
        Result<MemoryMap> result;
        // Runs without the GIL in each branch below, so it must touch no Python object. The view
        // reads from `message`, and both are gone by the time the result is handed to Python, so a
        // MemoryMap must hold its own data and not refer to the package bytes.
        const auto map_in_place = [&](const StoredMessage& message) -> Result<MemoryMap> {
          auto view = PackageView::open(message);
          // Passes the opening error on as this function's own result; it becomes a Python
          // exception only at the unwrap at the end, where the GIL is held again.
          if (!view) return tl::unexpected(std::move(view.error()));
          return memory_map(*view, options);
        };
        // The kinds are tried in order and the first match decides: an object that offers the
        // buffer protocol and file methods as well is read through its buffer, from the start and
        // without moving a file position.
        if (is_path(source)) {
          // The path is taken out of the Python object before the GIL is released on the next
          // line.
          const auto path = file_path(source);
          py::gil_scoped_release released;
          // Read into memory first: a file changed meanwhile gives a verdict
          // on the bytes read, not a bus error.
          auto message = StoredMessage::open_file(path, FileAccess::Read);
          result = message ? map_in_place(*message) : Result<MemoryMap>(tl::unexpect, message.error());
        } else if (PyObject_CheckBuffer(source.ptr()) != 0) {
          // Must stay declared before `released`: locals are destroyed in reverse order, so the
          // GIL is back before the hold on the Python buffer is given up.
          InputBuffer buffer(source);
          py::gil_scoped_release released;
          result = map_in_place(StoredMessage::from_bytes(buffer.bytes()));
        } else if (is_file_object(source)) {
          // Taken in to its end: a view reads the message from memory.
          const RawInput input(source, UINT64_MAX);
          py::gil_scoped_release released;
          result = map_in_place(StoredMessage::from_bytes(input.bytes()));
        } else {
          raise_unreadable_source(source);
        }
        return MapHandle{std::make_shared<const MemoryMap>(unwrap(std::move(result)))};
      },
      py::arg("source"), py::arg("all_spans") = false, py::arg("spans_of_tile") = py::none(),
      "The memory map of the package in a bytes-like object, at a path or in a binary file object (read to "
      "its end), read in place (no records are built): equal to Application.read(source).memory_map().");
  module.def(
      "compare_memory_maps",
      [](const MapHandle& a, const MapHandle& b) {
        // The order of the arguments sets the sign: a change is b - a, so growth from the first
        // map to the second is positive. The GIL is held throughout, and a failed comparison
        // raises instead of returning a dict.
        return comparison_dict(unwrap(compare_memory_maps(*a.map, *b.map)));
      },
      py::arg("a"), py::arg("b"),
      "Compares two MemoryMaps, a of the earlier build and b of the later: a dict with 'device' (tiles, "
      "window_bytes, used_bytes, free_bytes, stored_bytes, zero_filled_bytes, overlap_bytes, "
      "occupancy_bands) "
      "and the lists 'owners' (by kind and name) and 'tiles', every entry of either map, the largest change "
      "first. Each count is a dict of a, b and change (b - a); 'presence' is 'both', 'first only' or "
      "'second only'.");
}

}  // namespace morvex_package::python
