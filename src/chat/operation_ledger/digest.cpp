/*
 * Hashes a domain tag, the text and the attachments as framed fields; changing the tag, a label or
 * the field order changes the digest of the same input.
 */
#include "chat/operation_ledger/digest.hpp"

#include <array>
#include <cstdint>

namespace tovalo::chat::operation_ledger::digest {

namespace {

// Most significant byte first: a length of 258 gives six zero bytes, then 1 and 2.
void length_field(utils::content::Sha256Stream& state, std::uint64_t length) {
    std::array<std::uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[7 - i] = static_cast<std::uint8_t>(length >> (8 * i));
    state.update(bytes);
}

// CR LF and then every lone CR become LF; nothing else changes.
std::string normalized_line_endings(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out.push_back(text[i]);
            continue;
        }
        out.push_back('\n');
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    return out;
}

} // namespace

// The lengths keep field borders apart: without them "ab" with "c" would hash like "a" with "bc".
void digest_frame(utils::content::Sha256Stream& state, std::string_view label, std::string_view value) {
    length_field(state, label.size());
    state.update(label);
    length_field(state, value.size());
    state.update(value);
}

std::string canonical_chat_input_digest_with_attachments(std::string_view text,
                                                         const std::vector<std::string>& attachments) {
    // The explicit 18 counts 17 characters and the zero byte, which a view made from the bare
    // literal would leave out.
    static constexpr std::string_view kDomain{"tovalo-chat-input\0", 18};
    utils::content::Sha256Stream state;
    state.update(kDomain);
    digest_frame(state, "text", normalized_line_endings(text));
    for (const auto& attachment : attachments) digest_frame(state, "local-image", attachment);
    return state.finish_hex();
}

} // namespace tovalo::chat::operation_ledger::digest
