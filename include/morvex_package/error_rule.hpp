#pragma once

/// @file
/// Telling failures apart without reading their words: which rule of the
/// library a PackageError::Invalid failure reports, and whether a failure
/// is the system running out of memory. A program that acts on a failure
/// (blames one of its inputs, retries with less, tries the other kind of
/// message) asks these rather than matching the display text, which is
/// meant for people.

#include <cstdint>
#include <string_view>

#include <morvex_package/error.hpp>
#include <morvex_package/export.hpp>

namespace morvex_package {

/// The rule a PackageError::Invalid failure of the library reports. Rules
/// whose message carries values (a tile number, a binding name) are one
/// rule whatever the values.
enum class ErrorRule : std::uint8_t {
  None,  ///< not a rule's failure: another alternative, or an Invalid text the library does not make

  /// \name Package rules, in the order validation applies them
  /// @{
  NoTiles,                   ///< "application has no tiles"
  DuplicateTile,             ///< "duplicate physical tile N"
  SegmentAddressOverflow,    ///< "segment address overflow"
  InvalidSegment,            ///< "invalid segment on tile N: ..."
  OverlappingSegments,       ///< "overlapping segments on tile N: ..."
  ConfigurationWrite,        ///< "unaligned or duplicate device configuration write"
  ProfilePlan,               ///< "invalid tile profile plan"
  DebugMap,                  ///< "invalid package debug map"
  BindingSliceTooLarge,      ///< "binding NAME slice is too large"
  BindingAddressOverflow,    ///< "binding address overflow"
  BindingOutsideTileMemory,  ///< "binding NAME references invalid tile memory"
  DuplicateBinding,          ///< "empty or duplicate binding NAME"
  HostPageTable,             ///< "invalid host page table"
  HostStartupProtocol,       ///< "invalid host startup protocol"
  HostCallMissingPage,       ///< "host call NAME references missing page"
  HostCallPageBounds,        ///< "host call NAME exceeds page bounds"
  HostBatchIndexOverflow,    ///< "host batch index exceeds usize"
  HostBatchBoundary,         ///< "host call NAME has invalid SIDE batch boundary B"
  HostBatchCoverage,         ///< "host call NAME SIDE batches cover C of S slices"
  HostCallInvocations,       ///< "host call NAME has no invocations"
  /// @}

  /// \name Reading
  /// @{
  IncompatibleHeader,  ///< "incompatible package header": a package header that is not this format's
  WrongMessageKind,    ///< "not KIND (it holds KIND)": a report where a package is wanted, or the reverse
  UnsupportedReportVersion,  ///< "unsupported profile schema version N"
  /// @}

  /// \name Tile images
  /// @{
  UnknownTile,               ///< "unknown tile N"
  NoLoadableSegments,        ///< "tile has no loadable segments"
  SegmentDataExceedsMemory,  ///< "segment data exceeds memory size on tile N: ..."
  TileImageSizeOverflow,     ///< "tile image size overflow on tile N"
  /// @}

  /// \name Profiles
  /// @{
  NoProfileBinding,             ///< "application has no cycle profile binding"
  NoProfileSlice,               ///< "cycle profile has no slice for tile N"
  ProfileSliceSize,             ///< "cycle profile slice for tile N has size S, expected E"
  ProfileBindingExceedsOutput,  ///< "profile binding exceeds runtime output": the runtime output is too short
  ProfileSizeOverflow,          ///< an offset or size of the profile binding that overflows
  ProfileCycleTotalOverflow,    ///< "profile cycle total overflow"
  /// @}
};

/// The rule `error` reports; ErrorRule::None for any other failure.
MORVEX_PACKAGE_API [[nodiscard]] ErrorRule broken_rule(const PackageError& error) noexcept;

/// Whether `error` is the system running out of memory, however the layer
/// that ran out says it: PackageError::Capnp of type OVERLOADED "out of
/// memory" as the library reports it, a failed allocation passed on by the
/// message layer, or PackageError::Io `ENOMEM`.
MORVEX_PACKAGE_API [[nodiscard]] bool is_out_of_memory(const PackageError& error) noexcept;

}  // namespace morvex_package
