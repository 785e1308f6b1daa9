#pragma once

/// \file
/// The application package: records, header constants and operations.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <kj/io.h>

#include <morvex_package/error.hpp>
#include <morvex_package/export.hpp>
#include <morvex_package/profile_report.hpp>
#include <morvex_package/profile_step.hpp>

namespace capnp {
struct ReaderOptions;  // <capnp/message.h>, through <morvex_package/reader_options.hpp>
}  // namespace capnp

namespace morvex_package {

/// Version of the package format, stored in every package header; a read
/// refuses any other.
inline constexpr std::uint32_t PACKAGE_SCHEMA_VERSION = 5;
/// Device architecture every package is built for, stored in the header; a
/// read refuses any other.
inline constexpr std::string_view PACKAGE_TARGET = "morvex21";
/// Lowest loadable tile address. Tile addresses from TILE_MEMORY_BASE up to,
/// not including, TILE_MEMORY_BASE + TILE_MEMORY_SIZE (0xE8000) are
/// loadable: segments and binding slices must lie there.
inline constexpr std::uint32_t TILE_MEMORY_BASE = 0x4C000;
/// Size in bytes of a tile's loadable memory, from TILE_MEMORY_BASE on.
inline constexpr std::uint32_t TILE_MEMORY_SIZE = 0x9C000;
/// The first tile address past the loadable memory: TILE_MEMORY_BASE +
/// TILE_MEMORY_SIZE.
inline constexpr std::uint32_t TILE_MEMORY_END = TILE_MEMORY_BASE + TILE_MEMORY_SIZE;
/// The name of the output binding that carries the cycle counters of a
/// profiled run (see Application::profile_report()).
inline constexpr std::string_view PROFILE_CYCLES_BINDING = "profile.cycles";

/// One loadable piece of a tile image.
struct MORVEX_PACKAGE_API Segment {
  std::uint32_t address = 0;       ///< Tile address of the first byte; within the tile memory window.
  std::uint32_t memory_size = 0;   ///< Bytes occupied; what `data` leaves is zero.
  std::vector<std::uint8_t> data;  ///< Bytes placed from `address` on; at most memory_size of them.
  std::uint32_t flags = 0;         ///< Attribute bits: carried, never interpreted.
  /// Every field equal, data byte for byte.
  bool operator==(const Segment&) const = default;
};

/// The loadable memory image of one tile.
struct MORVEX_PACKAGE_API TileImage {
  std::uint32_t physical_tile = 0;       ///< Physical tile the image belongs to; unique in a package.
  std::uint32_t entry_point = 0;         ///< Tile address at which the tile starts.
  std::uint32_t command_address = 0;     ///< Tile address of the tile's command location.
  std::uint32_t diagnostic_address = 0;  ///< Tile address of the tile's diagnostic location.
  /// The loadable pieces; those of nonzero size must not overlap.
  std::vector<Segment> segments;
  /// Every field equal, segments in order.
  bool operator==(const TileImage&) const = default;
};

/// One piece of a binding's bytes in one tile's memory.
struct MORVEX_PACKAGE_API RegionSlice {
  std::uint32_t tile = 0;          ///< Physical tile holding the piece; a tile of the package.
  std::uint32_t tile_address = 0;  ///< Tile address of the piece; within the tile memory window.
  std::uint64_t file_offset = 0;   ///< Offset within the binding's host-side bytes.
  std::uint64_t size = 0;          ///< Length in bytes; at most 2^32 - 1.
  /// Every field equal.
  bool operator==(const RegionSlice&) const = default;
};

/// A named tensor and where its bytes live in tile memory.
struct MORVEX_PACKAGE_API Binding {
  std::string name;   ///< Tensor name; unique across inputs, outputs and weights, and not empty.
  std::string dtype;  ///< Element type name, free text to the library.
  std::vector<std::uint32_t> shape;  ///< Dimension sizes.
  std::vector<RegionSlice> slices;   ///< The pieces of the tensor's bytes and their places.
  /// Every field equal, lists in order.
  bool operator==(const Binding&) const = default;
};

/// One host memory page.
struct MORVEX_PACKAGE_API HostPage {
  std::uint32_t index = 0;  ///< Index by which slices and the command location name the page; unique.
  std::uint64_t size = 0;   ///< Page size in bytes.
  /// Every field equal.
  bool operator==(const HostPage&) const = default;
};

/// One piece of a host call's input or output, placed in a host page.
struct MORVEX_PACKAGE_API HostSlice {
  std::uint32_t page = 0;         ///< Index of the host page holding the piece.
  std::uint64_t page_offset = 0;  ///< Offset of the piece within the page; the piece must end within it.
  std::uint64_t file_offset = 0;  ///< Offset within the call's input or output bytes; carried, not checked.
  std::uint64_t size = 0;         ///< Length in bytes.
  /// Every field equal.
  bool operator==(const HostSlice&) const = default;
};

/// One call through which the host feeds inputs to the device and takes
/// outputs from it.
struct MORVEX_PACKAGE_API HostCall {
  std::string name;                ///< Call name, used in error messages.
  std::uint32_t command = 0;       ///< Command number of the call.
  std::uint32_t phases = 0;        ///< Number of phases of the call.
  std::vector<HostSlice> inputs;   ///< Where the input bytes lie in host pages.
  std::vector<HostSlice> outputs;  ///< Where the output bytes lie in host pages.
  std::uint32_t invocations = 1;   ///< Number of invocations; not 0.
  /// Batch ends of the inputs. Each entry is one past the last slice of a
  /// batch; the last entry equals the side's slice count. Only a side
  /// without slices may list none (see validate_host_batch_ends).
  std::vector<std::uint32_t> input_batch_ends;
  std::vector<std::uint32_t> output_batch_ends;  ///< Batch ends of the outputs, as input_batch_ends.
  /// Every field equal, lists in order.
  bool operator==(const HostCall&) const = default;
};

/// The host side of the program's data and command exchange.
struct MORVEX_PACKAGE_API HostExchange {
  std::uint32_t startup_mark = 0;  ///< Mark value of the host startup protocol; carried, not interpreted.
  /// Index of the host page that holds the command location; with host calls
  /// present it must name a page.
  std::uint32_t command_page = 0;
  /// Offset of the command location within that page; with host calls
  /// present its 4 bytes must lie within the page.
  std::uint64_t command_offset = 0;
  std::vector<HostPage> pages;  ///< The host pages.
  /// Page indices in the order in which the pages are attached; each names a
  /// page, and entries may repeat.
  std::vector<std::uint32_t> attach_order;
  std::vector<HostCall> calls;  ///< The host calls.
  /// Every field equal, lists in order.
  bool operator==(const HostExchange&) const = default;
};

/// A named way to start the program.
struct MORVEX_PACKAGE_API EntryPoint {
  std::string name;                  ///< Entry point name.
  std::uint32_t command = 0;         ///< Command number that starts it.
  std::uint32_t external_syncs = 0;  ///< Number of external synchronisations it performs.
  /// Every field equal.
  bool operator==(const EntryPoint&) const = default;
};

/// One device configuration register write.
struct MORVEX_PACKAGE_API DeviceConfigWrite {
  std::uint32_t offset = 0;  ///< Register offset: a multiple of 4, unique in a package.
  std::uint32_t value = 0;   ///< Value to write.
  /// Every field equal.
  bool operator==(const DeviceConfigWrite&) const = default;
};

/// The steps whose boundaries one tile's cycle counters mark.
struct MORVEX_PACKAGE_API TileProfilePlan {
  std::uint32_t physical_tile = 0;  ///< The profiled tile: a tile of the package, with one plan at most.
  std::vector<ProfileStep> steps;   ///< In execution order; step i has local_index i.
  /// Every field equal, steps in order.
  bool operator==(const TileProfilePlan&) const = default;
};

/// A named address, for debugging.
struct MORVEX_PACKAGE_API DebugSymbol {
  std::string name;           ///< Symbol name; not empty.
  std::uint32_t address = 0;  ///< Its address; not checked against the tile memory window.
  /// Every field equal.
  bool operator==(const DebugSymbol&) const = default;
};

/// The physical_tile of a debug region tied to no tile.
inline constexpr std::uint32_t UNTIED_DEBUG_TILE = 0xFFFFFFFF;

/// A named region of memory, for debugging. A region is tied to one tile, or
/// to none (UNTIED_DEBUG_TILE).
struct MORVEX_PACKAGE_API DebugRegion {
  std::uint32_t physical_tile = 0;  ///< A tile of the package, or UNTIED_DEBUG_TILE.
  std::uint32_t address = 0;        ///< Address of the first byte; address + size must not overflow.
  std::uint32_t size = 0;           ///< Length in bytes; not 0.
  std::string name;                 ///< Region name; not empty.
  /// Every field equal.
  bool operator==(const DebugRegion&) const = default;
};

/// The package root: everything a host runtime needs to load and run one
/// compiled program. A plain value: copies are deep, and operations read the
/// package without changing it, so read-only calls may run concurrently.
/// `Application{}` is the default package (compiler_version "0.1.0", all
/// lists empty), which fails validation for lack of tiles.
struct MORVEX_PACKAGE_API Application {
  std::string compiler_version = "0.1.0";  ///< Version text of the compiler; stored and read back as is.
  std::vector<TileImage> tiles;            ///< The memory image of every tile the program uses; not empty.
  std::vector<Binding> inputs;             ///< Tensors the host supplies to the program.
  std::vector<Binding> outputs;            ///< Tensors the host collects; back to back, a run's output.
  std::vector<Binding> weights;            ///< Constant tensors of the program.
  HostExchange host_exchange;              ///< How the host exchanges data and commands.
  std::vector<EntryPoint> entry_points;    ///< Named program entry points.
  std::vector<DeviceConfigWrite> device_config_writes;  ///< Device configuration register writes.
  std::vector<TileProfilePlan> profile_tiles;           ///< Per-tile cycle-profiling plans.
  std::vector<DebugSymbol> debug_symbols;               ///< Named addresses for debugging.
  std::vector<DebugRegion> debug_regions;               ///< Named memory regions for debugging.

  /// Applies the structural rules in their fixed order; the first broken
  /// rule decides the error, PackageError::Invalid with the rule's message
  /// (numbers in decimal, or in lower-case hexadecimal after "0x"):
  /// 1. there is a tile: "application has no tiles";
  /// 2. device configuration write offsets are multiples of 4 and distinct:
  ///    "unaligned or duplicate device configuration write";
  /// 3. tile by tile: the physical tile is not used before ("duplicate
  ///    physical tile N"); each segment's end does not overflow ("segment
  ///    address overflow"), and the segment lies in the tile memory window
  ///    and holds no more data than memory_size ("invalid segment on tile N:
  ///    address=0x.. end=0x.. memory_size=.. data_size=.."); segments of
  ///    nonzero size do not overlap ("overlapping segments on tile N:
  ///    0x....0x.. and 0x....0x..");
  /// 4. each profile plan names a tile, no tile twice, and numbers its steps
  ///    from 0: "invalid tile profile plan";
  /// 5. debug symbols have names; debug regions have a name, a nonzero size,
  ///    an end that does not overflow, and a tile of the package or
  ///    UNTIED_DEBUG_TILE: "invalid package debug map";
  /// 6. inputs, outputs, then weights: names are non-empty and distinct
  ///    ("empty or duplicate binding NAME"); each slice is below 2^32 bytes
  ///    ("binding NAME slice is too large"), its end does not overflow
  ///    ("binding address overflow") and it lies in the tile memory window of
  ///    a tile of the package ("binding NAME references invalid tile memory");
  /// 7. host page indices are distinct and the attach order names pages only:
  ///    "invalid host page table";
  /// 8. with host calls, the 4 bytes at command_offset lie within
  ///    command_page: "invalid host startup protocol";
  /// 9. call by call: invocations is not 0 ("host call NAME has no
  ///    invocations"); the input, then the output batch ends pass
  ///    validate_host_batch_ends; each input, then output slice lies in a
  ///    page ("host call NAME references missing page") within its bounds
  ///    ("host call NAME exceeds page bounds").
  [[nodiscard]] Result<void> validate() const;

  /// Validates, then stores the package as one unpacked, framed message whose
  /// header holds PACKAGE_SCHEMA_VERSION, PACKAGE_TARGET and the tile memory
  /// window. Fails with validate()'s error before anything is written, or
  /// with PackageError::Capnp when a list is longer than a message list can
  /// hold, memory runs out or the stream refuses a write (bytes written
  /// before stay written). Two writes of one package give the same bytes.
  [[nodiscard]] Result<void> write(kj::OutputStream& output) const;
  /// As write(kj::OutputStream&), appending the message to `output`, where it
  /// is built in place; on failure `output` is left as it was.
  [[nodiscard]] Result<void> write(std::vector<std::uint8_t>& output) const;

  /// Reads one message, checks its header and returns the package once it
  /// passes validation. Bytes after the message are not looked at, and a
  /// stream is left just after the message. Fails with PackageError::Capnp
  /// for input that is not a well-formed package message (empty, cut short,
  /// a pointer of the wrong kind, or past the bounds a read sets on segment
  /// count and on decoding work for the message's size),
  /// PackageError::Invalid "incompatible package header" for a header that is
  /// not this format's, PackageError::Utf8 for a text that is not UTF-8,
  /// PackageError::SchemaEnum for an unknown step or activity kind, and with
  /// validate()'s error for a package that breaks a rule.
  [[nodiscard]] static Result<Application> read(kj::InputStream& input);
  /// As read(kj::InputStream&), from the start of `input`, which need not be
  /// aligned.
  [[nodiscard]] static Result<Application> read(std::span<const std::uint8_t> input);
  /// As read(std::span<const std::uint8_t>), of a message taken in once
  /// (input.hpp).
  [[nodiscard]] static Result<Application> read(const StoredMessage& message);
  /// Reads the package stored at the start of a file, as a stream: exactly
  /// the message's bytes are read into memory of the library's own, with the
  /// rules, limits and errors of reading bytes. Whatever another process
  /// does to the file meanwhile (shrink, grow, rewrite), the result is the
  /// verdict on the bytes read; a file that cannot be opened or read is a
  /// PackageError::Io error.
  [[nodiscard]] static Result<Application> read_file(const std::filesystem::path& path);
  /// Stores the package as the file at `path`, as write_file() in
  /// output.hpp stores bytes: written beside the file and renamed over it
  /// once synced to storage, so that the file is the old one or the whole
  /// new one, never a part. The package is built and validated before the
  /// file is touched; fails with write()'s errors, or PackageError::Io.
  [[nodiscard]] Result<void> write_file(const std::filesystem::path& path) const;

  /// The first tile with this id, or null.
  [[nodiscard]] const TileImage* find_tile(std::uint32_t physical_tile) const noexcept;

  /// The tile's memory from its lowest segment address (the load base) to
  /// its highest segment end: segment data in place, zero everywhere else.
  /// Fails with PackageError::Invalid "unknown tile N" when no tile has the
  /// id, and "tile has no loadable segments" for a tile without segments; a
  /// tile that breaks the segment rules is refused rather than read out of
  /// bounds.
  [[nodiscard]] Result<std::vector<std::uint8_t>> tile_image(std::uint32_t physical_tile) const;

  /// Pairs each profiled tile's planned steps with adjacent cycle counters
  /// from the "profile.cycles" output binding of a runtime output. `output`
  /// holds the output bindings back to back in `outputs` order, each
  /// binding_size() bytes long; a planned tile's slice of the profile
  /// binding holds steps + 1 little-endian 32-bit counters, and step i runs
  /// from counter i to counter i + 1. `clock_hz` is stored unchanged. The
  /// package is not validated; every failure is PackageError::Invalid:
  /// "application has no cycle profile binding", "cycle profile has no slice
  /// for tile N", "cycle profile slice for tile N has size S, expected E",
  /// "profile binding exceeds runtime output", or an overflow of offsets or
  /// sizes ("output binding size overflow", "profile output range overflow",
  /// ...).
  [[nodiscard]] Result<ProfileReport> profile_report(std::span<const std::uint8_t> output,
                                                     std::uint64_t clock_hz) const;

  /// Every field equal, lists in order.
  bool operator==(const Application&) const = default;
};

/// Checks one side ("input" or "output") of a host call: the batch ends rise
/// strictly, none exceeds `slice_count`, and the last one equals it, so only a
/// side without slices may list none. Only `call.name` is read, for messages;
/// `side` is inserted into them. Fails with PackageError::Invalid "host call
/// NAME has invalid SIDE batch boundary B" at the first bad entry, or "host
/// call NAME SIDE batches cover C of S slices" when the ends stop short.
MORVEX_PACKAGE_API [[nodiscard]] Result<void> validate_host_batch_ends(
    const HostCall& call, std::string_view side, std::span<const std::uint32_t> batch_ends,
    std::size_t slice_count);

/// Extent of a binding in a runtime output: the largest slice end
/// (file_offset + size, saturating at 2^64 - 1), or 0 without slices.
MORVEX_PACKAGE_API std::uint64_t binding_size(const Binding& binding);

/// Bytes a runtime output of `app` holds: the binding_size() of every
/// output binding, back to back, saturating at 2^64 - 1. Application::
/// profile_report reads no further.
MORVEX_PACKAGE_API std::uint64_t runtime_output_size(const Application& app);

/// Reader options of every read: no traversal limit, nesting limit 64. Each
/// read adds bounds of its own beside them, sized by the message it reads.
/// The return type is declared here only; to call the function, include
/// <morvex_package/reader_options.hpp> or <morvex_package/morvex_package.hpp>.
MORVEX_PACKAGE_API capnp::ReaderOptions capnp_reader_options();

/// \name Diagnostic form
/// @{

/// Prints a record as its type name and its fields in declared order, lists
/// element by element
/// (`Segment { address: 311296, memory_size: 8, data: [1, 2, 3, 4], flags: 5 }`).
/// For diagnostics only.
MORVEX_PACKAGE_API std::ostream& operator<<(std::ostream& os, const Segment& segment);
MORVEX_PACKAGE_API std::ostream& operator<<(std::ostream& os, const TileImage& tile);
MORVEX_PACKAGE_API std::ostream& operator<<(std::ostream& os, const RegionSlice& slice);
MORVEX_PACKAGE_API std::ostream& operator<<(std::ostream& os, const Binding& binding);
MORVEX_PACKAGE_API std::ostream& operator<<(std::ostream& os, const HostPage& page);
MORVEX_PACKAGE_API std::ostream& operator<<(std::ostream& os, const HostSlice& slice);
MORVEX_PACKAGE_API std::ostream& operator<<(std::ostream& os, const HostCall& call);
MORVEX_PACKAGE_API std::ostream& operator<<(std::ostream& os, const HostExchange& exchange);
MORVEX_PACKAGE_API std::ostream& operator<<(std::ostream& os, const EntryPoint& entry);
MORVEX_PACKAGE_API std::ostream& operator<<(std::ostream& os, const DeviceConfigWrite& write);
MORVEX_PACKAGE_API std::ostream& operator<<(std::ostream& os, const TileProfilePlan& plan);
MORVEX_PACKAGE_API std::ostream& operator<<(std::ostream& os, const DebugSymbol& symbol);
MORVEX_PACKAGE_API std::ostream& operator<<(std::ostream& os, const DebugRegion& region);
MORVEX_PACKAGE_API std::ostream& operator<<(std::ostream& os, const Application& application);
/// @}

}  // namespace morvex_package
