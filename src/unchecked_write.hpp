#pragma once

// Storing records as the writers do, but without validating them first and
// in segments of the caller's size, so that the checks of hostile input can
// lay out messages that break rules or span many segments joined by far
// pointers. Failures throw (see failure.hpp).

#include <cstdint>

#include <kj/io.h>

#include <morvex_package/application.hpp>
#include <morvex_package/profile_report.hpp>

namespace morvex_package::detail {

// Every segment holds `segment_words` words, or the one object that needs more.
void write_unchecked(const Application& app, unsigned segment_words, kj::OutputStream& output);
void write_unchecked(const ProfileReport& report, unsigned segment_words, kj::OutputStream& output);

}  // namespace morvex_package::detail
