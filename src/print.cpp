/*
 * Writes profile enums and records to a stream in their diagnostic form. A record operator hands
 * over to print_record, which goes through the record's field table and prints the values with
 * print_value. That leads back here: to print_quoted for texts, and to the operators below for
 * nested records and enums. The stream is the only state passed along.
 */
#include "print.hpp"

#include <morvex_package/application.hpp>

namespace morvex_package {
namespace detail {

// Quotes and backslashes get a backslash, so the closing quote can be told from one in the text.
// Line breaks and other control bytes are escaped, which keeps a text on one line; bytes from 0x80
// up pass unchanged, so UTF-8 stays readable.
void print_quoted(std::ostream& os, std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  os << '"';
  for (char c : text) {
    // Where char is signed, a byte such as 0xc3 is negative: compared as it is, it would count as
    // below 0x20 and then index the digits out of range.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      os << '\\' << c;
    } else if (c == '\n') {
      os << "\\n";
    } else if (byte < 0x20 || byte == 0x7f) {
      // Two digits, high half first: byte 0x1b gives \x1b.
      os << "\\x" << kHexDigits[byte >> 4] << kHexDigits[byte & 0xf];
    } else {
      os << c;
    }
  }
  os << '"';
}

}  // namespace detail

using detail::print_record;

// A value that matches no case leaves the switch and prints as its number, such as
// ProfileStepKind(9). The cast is needed: streaming the enum itself would call this operator again
// without end.
std::ostream& operator<<(std::ostream& os, ProfileStepKind kind) {
  switch (kind) {
    case ProfileStepKind::Exchange: return os << "Exchange";
    case ProfileStepKind::Compute: return os << "Compute";
    case ProfileStepKind::Synchronization: return os << "Synchronization";
    case ProfileStepKind::Idle: return os << "Idle";
  }
  return os << "ProfileStepKind(" << static_cast<unsigned>(kind) << ')';
}

std::ostream& operator<<(std::ostream& os, ProfileExchangeActivityKind kind) {
  switch (kind) {
    case ProfileExchangeActivityKind::Send: return os << "Send";
    case ProfileExchangeActivityKind::Receive: return os << "Receive";
    case ProfileExchangeActivityKind::PartnerBusy: return os << "PartnerBusy";
  }
  return os << "ProfileExchangeActivityKind(" << static_cast<unsigned>(kind) << ')';
}

// Every record prints the fields of its table.
std::ostream& operator<<(std::ostream& os, const ProfileMetadata& metadata) {
  return print_record(os, metadata);
}
std::ostream& operator<<(std::ostream& os, const ProfileExchangeActivity& activity) {
  return print_record(os, activity);
}
std::ostream& operator<<(std::ostream& os, const ProfileStep& step) { return print_record(os, step); }
std::ostream& operator<<(std::ostream& os, const CycleSample& sample) { return print_record(os, sample); }
std::ostream& operator<<(std::ostream& os, const TileProfile& profile) { return print_record(os, profile); }
std::ostream& operator<<(std::ostream& os, const ProfileReport& report) { return print_record(os, report); }
std::ostream& operator<<(std::ostream& os, const Segment& segment) { return print_record(os, segment); }
std::ostream& operator<<(std::ostream& os, const TileImage& tile) { return print_record(os, tile); }
std::ostream& operator<<(std::ostream& os, const RegionSlice& slice) { return print_record(os, slice); }
std::ostream& operator<<(std::ostream& os, const Binding& binding) { return print_record(os, binding); }
std::ostream& operator<<(std::ostream& os, const HostPage& page) { return print_record(os, page); }
std::ostream& operator<<(std::ostream& os, const HostSlice& slice) { return print_record(os, slice); }
std::ostream& operator<<(std::ostream& os, const HostCall& call) { return print_record(os, call); }
std::ostream& operator<<(std::ostream& os, const HostExchange& exchange) {
  return print_record(os, exchange);
}
std::ostream& operator<<(std::ostream& os, const EntryPoint& entry) { return print_record(os, entry); }
std::ostream& operator<<(std::ostream& os, const DeviceConfigWrite& write) { return print_record(os, write); }
std::ostream& operator<<(std::ostream& os, const TileProfilePlan& plan) { return print_record(os, plan); }
std::ostream& operator<<(std::ostream& os, const DebugSymbol& symbol) { return print_record(os, symbol); }
std::ostream& operator<<(std::ostream& os, const DebugRegion& region) { return print_record(os, region); }
std::ostream& operator<<(std::ostream& os, const Application& app) { return print_record(os, app); }

}  // namespace morvex_package
