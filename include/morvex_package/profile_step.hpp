#pragma once

/// \file
/// A profiled step: planned in a package's per-tile profile plan and measured
/// in a profile report's cycle samples.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include <morvex_package/export.hpp>

namespace morvex_package {

/// What a tile does during a profiled step. Stored by value; reading any
/// other value fails with PackageError::SchemaEnum.
enum class ProfileStepKind : std::uint16_t {
  Exchange = 0,         ///< Moving data between tiles, or to and from the host.
  Compute = 1,          ///< Running computation.
  Synchronization = 2,  ///< Waiting for other tiles at a synchronisation point.
  Idle = 3,             ///< Doing none of these.
};

/// How many step kinds there are; ProfileStepKind values run from 0 to
/// STEP_KIND_COUNT - 1, and per-kind figures are arrays of this size,
/// indexed by the kind's value.
inline constexpr std::size_t STEP_KIND_COUNT = static_cast<std::size_t>(ProfileStepKind::Idle) + 1;

/// What an exchange activity within a step is. Stored by value; reading any
/// other value fails with PackageError::SchemaEnum.
enum class ProfileExchangeActivityKind : std::uint16_t {
  Send = 0,         ///< Sending data.
  Receive = 1,      ///< Receiving data.
  PartnerBusy = 2,  ///< Waiting for an exchange partner that is busy.
};

/// One free name and value pair of a step.
struct MORVEX_PACKAGE_API ProfileMetadata {
  std::string name;   ///< Key.
  std::string value;  ///< Value.
  /// Both texts equal.
  bool operator==(const ProfileMetadata&) const = default;
};

/// One exchange activity of a step. Cycle values are carried as they are: an
/// activity may end before it starts, and activities need not be in cycle
/// order.
struct MORVEX_PACKAGE_API ProfileExchangeActivity {
  ProfileExchangeActivityKind kind = ProfileExchangeActivityKind::Send;  ///< What the activity is.
  std::uint32_t start_cycle = 0;                                         ///< Cycle at which it starts.
  std::uint32_t end_cycle = 0;                                           ///< Cycle at which it ends.
  /// Every field equal.
  bool operator==(const ProfileExchangeActivity&) const = default;
};

/// One profiled step of a tile. The library carries a step unchanged from a
/// plan into the samples of a profile report; of its fields only
/// `local_index` is checked, by validation.
struct MORVEX_PACKAGE_API ProfileStep {
  std::uint32_t local_index = 0;                     ///< Position of the step in its tile's plan, from 0.
  std::uint32_t phase = 0;                           ///< Phase number of the step.
  std::uint32_t epoch = 0;                           ///< Epoch number of the step.
  std::string operation;                             ///< Name of the operation the step belongs to.
  ProfileStepKind kind = ProfileStepKind::Exchange;  ///< What the tile does during the step.
  std::string kernel;                                ///< Name of the kernel the step runs.
  std::vector<ProfileMetadata> metadata;             ///< Free name and value pairs, in stored order.
  std::vector<ProfileExchangeActivity> exchange_activities;  ///< Exchange activities within the step.
  std::uint32_t exchange_event_cycles = 0;  ///< Number of cycles of the step's exchange events.
  /// Every field equal, lists element by element.
  bool operator==(const ProfileStep&) const = default;
};

/// \name Diagnostic form
/// @{

/// Prints an enum value as its enumerant name (`PartnerBusy`), and a record
/// as its type name and its fields in declared order
/// (`ProfileMetadata { name: "n", value: "v" }`). For diagnostics only.
MORVEX_PACKAGE_API std::ostream& operator<<(std::ostream& os, ProfileStepKind kind);
MORVEX_PACKAGE_API std::ostream& operator<<(std::ostream& os, ProfileExchangeActivityKind kind);
MORVEX_PACKAGE_API std::ostream& operator<<(std::ostream& os, const ProfileMetadata& metadata);
MORVEX_PACKAGE_API std::ostream& operator<<(std::ostream& os, const ProfileExchangeActivity& activity);
MORVEX_PACKAGE_API std::ostream& operator<<(std::ostream& os, const ProfileStep& step);
/// @}

}  // namespace morvex_package
