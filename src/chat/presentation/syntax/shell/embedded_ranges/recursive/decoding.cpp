#include "chat/presentation/syntax/shell/embedded_ranges/recursive/decoding.hpp"

#include "chat/contracts/writer.hpp"
#include "platform/json/json.hpp"

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive {

namespace {

template <class J>
J build(const DecodedEmbeddedCode& decoded) {
    J out = J::object();
    out["text"] = decoded.text;
    out["sourceBreaks"] = decoded.source_breaks;
    return out;
}

} // namespace

TOVALO_CHAT_RECORD_WRITERS(DecodedEmbeddedCode)
TOVALO_CHAT_ORDERED_WRITER(DecodedEmbeddedCode)

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive
