// The admission input digest: a fixed-length fingerprint of what a send gives
// the agent (the text with its line endings unified, then each local image
// attachment in order), so that a later attempt of the same operation can tell
// whether it carries the same input. SHA-256 over framed fields.
#pragma once

#include "utils/content/hashing.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::operation_ledger::digest {

// 64 lower-case hexadecimal characters. Cannot fail.
std::string canonical_chat_input_digest_with_attachments(std::string_view text,
                                                         const std::vector<std::string>& attachments);

// One field: the label's length in 8 bytes, the label, the value's length as
// an unsigned 64-bit big-endian integer, the value.
void digest_frame(utils::content::Sha256Stream& state, std::string_view label, std::string_view value);

} // namespace tovalo::chat::operation_ledger::digest
