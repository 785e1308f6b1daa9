#pragma once

// Building a message straight into the vector it is appended to, so that
// the stored bytes are written once, in their final place, instead of being
// built in memory of their own and copied out.

#include <cstdint>
#include <vector>

#include <capnp/message.h>
#include <kj/function.h>

namespace morvex_package::detail {

// Appends the message that `build` creates, in stream framing, to `output`.
// `message_words` is what the message takes (see stored_size.hpp). The
// first segment is 1024 words as in a default builder, so a message that
// fits in it is stored byte for byte as one built on its own; a larger one
// gets a second segment holding the rest. When the output cannot hold the
// segments this way, the message is built on its own and copied. On failure
// `output` is unchanged. Fresh pages of the output are mapped in one call
// before they are zero-filled (see prefault.hpp).
void append_built_message(std::vector<std::uint8_t>& output, std::uint64_t message_words,
                          kj::FunctionParam<void(capnp::MessageBuilder&)> build);

}  // namespace morvex_package::detail
