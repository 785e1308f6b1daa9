// Failures told apart without their words: each rule's exact message gives
// its rule whatever values it carries, and running out of memory is known
// however the layer that ran out says it.

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <doctest/doctest.h>

#include <morvex_package/error_rule.hpp>

namespace morvex_package {
namespace {

// Wraps a bare text as the one kind of failure that broken_rule reads rules from.
PackageError invalid(std::string message) { return PackageError::Invalid{std::move(message)}; }

// The whole message has to fit a rule's wording, with only the values free. An added exclamation
// mark, or "unknown tile" without its number, gives None. An empty name still counts, which is why
// one binding message has two spaces in a row.
TEST_CASE("an Invalid failure names its rule, whatever the values in its message") {
  // In "host call has no invocations has invalid output batch boundary 4" the call's name is "has
  // no invocations", so the rule is the batch boundary. In "host call x exceeds page bounds has no
  // invocations" the name is "x exceeds page bounds", and the ending decides. A search for the
  // first familiar words would get both wrong.
  const struct {
    const char* message;
    ErrorRule rule;
  } cases[] = {
      {"application has no tiles", ErrorRule::NoTiles},
      {"duplicate physical tile 7", ErrorRule::DuplicateTile},
      {"invalid segment on tile 2: address=0x4c000 end=0x4c010 memory_size=16 data_size=20",
       ErrorRule::InvalidSegment},
      {"overlapping segments on tile 0: 0x4c000..0x4c008 and 0x4c004..0x4c00c",
       ErrorRule::OverlappingSegments},
      {"binding weights slice is too large", ErrorRule::BindingSliceTooLarge},
      {"binding  references invalid tile memory", ErrorRule::BindingOutsideTileMemory},
      {"empty or duplicate binding ", ErrorRule::DuplicateBinding},
      // Names that hold another rule's words stay their own rule's.
      {"host call has no invocations has invalid output batch boundary 4", ErrorRule::HostBatchBoundary},
      {"host call x exceeds page bounds has no invocations", ErrorRule::HostCallInvocations},
      {"host call c input batches cover 0 of 1 slices", ErrorRule::HostBatchCoverage},
      {"host call c references missing page", ErrorRule::HostCallMissingPage},
      {"incompatible package header", ErrorRule::IncompatibleHeader},
      {"not a profile report (it holds an application package)", ErrorRule::WrongMessageKind},
      {"not an application package (it holds a profile report)", ErrorRule::WrongMessageKind},
      {"unsupported profile schema version 9", ErrorRule::UnsupportedReportVersion},
      {"unknown tile 4294967295", ErrorRule::UnknownTile},
      {"segment data exceeds memory size on tile 1: address=0x4c000 memory_size=1 data_size=2",
       ErrorRule::SegmentDataExceedsMemory},
      {"cycle profile slice for tile 3 has size 8, expected 12", ErrorRule::ProfileSliceSize},
      {"profile binding exceeds runtime output", ErrorRule::ProfileBindingExceedsOutput},
      {"profile output range overflow", ErrorRule::ProfileSizeOverflow},
      {"profile cycle total overflow", ErrorRule::ProfileCycleTotalOverflow},
      // Texts the library does not make.
      {"application has no tiles!", ErrorRule::None},
      {"incompatible package header (in a tool's words)", ErrorRule::None},
      {"not a package or profile report", ErrorRule::None},
      {"unknown tile", ErrorRule::None},
      {"", ErrorRule::None},
  };
  for (const auto& c : cases) {
    CAPTURE(c.message);
    CHECK(broken_rule(invalid(c.message)) == c.rule);
  }
  // Only Invalid failures report rules.
  CHECK(broken_rule(PackageError::Capnp{kj::Exception::Type::FAILED, "application has no tiles"}) ==
        ErrorRule::None);
  // This kind carries a number and no message, so there is no wording to match.
  CHECK(broken_rule(PackageError::SchemaEnum{4}) == ErrorRule::None);
}

TEST_CASE("running out of memory is known however it is said") {
  using Type = kj::Exception::Type;
  // Built at run time because the system's text for ENOMEM differs between platforms and locales.
  const std::string failed_calloc = std::string("calloc failed: ") + std::strerror(ENOMEM);
  // A Cap'n Proto failure needs the right type together with the right text. OVERLOADED goes with
  // "out of memory", and FAILED with the system's ENOMEM text.
  CHECK(is_out_of_memory(PackageError::Capnp{Type::OVERLOADED, "out of memory"}));
  CHECK(is_out_of_memory(PackageError::Capnp{Type::FAILED, failed_calloc}));
  CHECK(is_out_of_memory(PackageError::Io{std::make_error_code(std::errc::not_enough_memory)}));
  // The same words under the other type do not count, nor does OVERLOADED with another message, as
  // a message that is too large has not used up memory.
  CHECK_FALSE(is_out_of_memory(PackageError::Capnp{Type::FAILED, "out of memory"}));
  CHECK_FALSE(is_out_of_memory(PackageError::Capnp{Type::OVERLOADED, "message too large"}));
  // A full device is a storage failure, so only the error code for memory counts among Io
  // failures.
  CHECK_FALSE(is_out_of_memory(PackageError::Io{std::make_error_code(std::errc::no_space_on_device)}));
  // An Invalid failure is about the content of a package, whatever its message says.
  CHECK_FALSE(is_out_of_memory(invalid("out of memory")));
}

}  // namespace
}  // namespace morvex_package
