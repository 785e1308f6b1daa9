#include <morvex_package/error_rule.hpp>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace morvex_package {
namespace {

// Each rule's message as the library makes it, "{}" where a value goes in.
// A value can be any text (a binding's or a host call's name), so a message
// matches a pattern only when its fixed pieces come in order and the first
// and last sit at the message's ends; where two patterns could take one
// message, the longer fixed ends come first.
struct RulePattern {
  ErrorRule rule;
  std::string_view pattern;
};

constexpr RulePattern kRulePatterns[] = {
    {ErrorRule::NoTiles, "application has no tiles"},
    {ErrorRule::DuplicateTile, "duplicate physical tile {}"},
    {ErrorRule::SegmentAddressOverflow, "segment address overflow"},
    {ErrorRule::InvalidSegment,
     "invalid segment on tile {}: address=0x{} end=0x{} memory_size={} data_size={}"},
    {ErrorRule::OverlappingSegments, "overlapping segments on tile {}: 0x{}..0x{} and 0x{}..0x{}"},
    {ErrorRule::ConfigurationWrite, "unaligned or duplicate device configuration write"},
    {ErrorRule::ProfilePlan, "invalid tile profile plan"},
    {ErrorRule::DebugMap, "invalid package debug map"},
    {ErrorRule::BindingSliceTooLarge, "binding {} slice is too large"},
    {ErrorRule::BindingAddressOverflow, "binding address overflow"},
    {ErrorRule::BindingOutsideTileMemory, "binding {} references invalid tile memory"},
    {ErrorRule::DuplicateBinding, "empty or duplicate binding {}"},
    {ErrorRule::HostPageTable, "invalid host page table"},
    {ErrorRule::HostStartupProtocol, "invalid host startup protocol"},
    {ErrorRule::HostCallMissingPage, "host call {} references missing page"},
    {ErrorRule::HostCallPageBounds, "host call {} exceeds page bounds"},
    {ErrorRule::HostBatchIndexOverflow, "host batch index exceeds usize"},
    {ErrorRule::HostBatchBoundary, "host call {} has invalid {} batch boundary {}"},
    {ErrorRule::HostBatchCoverage, "host call {} {} batches cover {} of {} slices"},
    {ErrorRule::HostCallInvocations, "host call {} has no invocations"},
    {ErrorRule::IncompatibleHeader, "incompatible package header"},
    {ErrorRule::WrongMessageKind, "not an application package (it holds a profile report)"},
    {ErrorRule::WrongMessageKind, "not a profile report (it holds an application package)"},
    {ErrorRule::UnsupportedReportVersion, "unsupported profile schema version {}"},
    {ErrorRule::UnknownTile, "unknown tile {}"},
    {ErrorRule::NoLoadableSegments, "tile has no loadable segments"},
    {ErrorRule::SegmentDataExceedsMemory,
     "segment data exceeds memory size on tile {}: address=0x{} memory_size={} data_size={}"},
    {ErrorRule::TileImageSizeOverflow, "tile image size overflow on tile {}"},
    {ErrorRule::NoProfileBinding, "application has no cycle profile binding"},
    {ErrorRule::NoProfileSlice, "cycle profile has no slice for tile {}"},
    {ErrorRule::ProfileSliceSize, "cycle profile slice for tile {} has size {}, expected {}"},
    {ErrorRule::ProfileBindingExceedsOutput, "profile binding exceeds runtime output"},
    {ErrorRule::ProfileSizeOverflow, "output binding size overflow"},
    {ErrorRule::ProfileSizeOverflow, "profile sample count overflow"},
    {ErrorRule::ProfileSizeOverflow, "profile sample size overflow"},
    {ErrorRule::ProfileSizeOverflow, "profile output offset overflow"},
    {ErrorRule::ProfileSizeOverflow, "profile output size exceeds usize"},
    {ErrorRule::ProfileSizeOverflow, "profile output range overflow"},
    {ErrorRule::ProfileCycleTotalOverflow, "profile cycle total overflow"},
};

constexpr std::string_view kHole = "{}";

// Whether `text` is `pattern` with some text (none included) in each hole.
bool matches(std::string_view text, std::string_view pattern) noexcept {
  auto hole = pattern.find(kHole);
  if (hole == std::string_view::npos) return text == pattern;
  if (!text.starts_with(pattern.substr(0, hole))) return false;
  text.remove_prefix(hole);
  pattern.remove_prefix(hole + kHole.size());
  for (;;) {
    hole = pattern.find(kHole);
    if (hole == std::string_view::npos) return text.ends_with(pattern);
    const auto piece = pattern.substr(0, hole);
    const auto at = text.find(piece);
    if (at == std::string_view::npos) return false;
    text.remove_prefix(at + piece.size());
    pattern.remove_prefix(hole + kHole.size());
  }
}

}  // namespace

ErrorRule broken_rule(const PackageError& error) noexcept {
  const auto* invalid = error.get_if<PackageError::Invalid>();
  if (invalid == nullptr) return ErrorRule::None;
  for (const auto& [rule, pattern] : kRulePatterns) {
    if (matches(invalid->message, pattern)) return rule;
  }
  return ErrorRule::None;
}

bool is_out_of_memory(const PackageError& error) noexcept {
  if (const auto* io = error.get_if<PackageError::Io>()) return io->code == std::errc::not_enough_memory;
  const auto* capnp = error.get_if<PackageError::Capnp>();
  if (capnp == nullptr) return false;
  if (capnp->type == kj::Exception::Type::OVERLOADED && capnp->description == "out of memory") return true;
  // The message layer passes on a failed allocation of its own (calloc while
  // it builds a message) with the system's words for ENOMEM in its text.
  return std::string_view(capnp->description).find(std::strerror(ENOMEM)) != std::string_view::npos;
}

}  // namespace morvex_package
