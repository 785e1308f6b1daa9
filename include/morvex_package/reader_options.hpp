#pragma once

/// \file
/// capnp_reader_options() with its return type complete, for callers that
/// read messages through Cap'n Proto themselves. application.hpp declares
/// the function without pulling in Cap'n Proto's message header.

#include <capnp/message.h>

#include <morvex_package/application.hpp>
