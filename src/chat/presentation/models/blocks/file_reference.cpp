/*
 * Writes a file reference as JSON, with one build for both the plain and the ordered JSON type;
 * the path and name are always present.
 */
#include "chat/presentation/models/blocks/file_reference.hpp"

#include "chat/contracts/writer.hpp"
#include "platform/json/json.hpp"

namespace tovalo::chat::presentation::models::blocks {

namespace {

using contracts::writer::put_optional;

template <class J>
J build(const ChatPresentationFileReference& reference) {
    J out = J::object();
    out["path"] = reference.path;
    out["name"] = reference.name;
    put_optional(out, "displayFolder", reference.display_folder);
    // Each position is tested by itself, so an end line can be sent without a start line, and no
    // order between them is checked.
    put_optional(out, "lineNumber", reference.line_number);
    put_optional(out, "columnNumber", reference.column_number);
    put_optional(out, "endLineNumber", reference.end_line_number);
    put_optional(out, "endColumnNumber", reference.end_column_number);
    return out;
}

} // namespace

TOVALO_CHAT_RECORD_WRITERS(ChatPresentationFileReference)
TOVALO_CHAT_ORDERED_WRITER(ChatPresentationFileReference)

} // namespace tovalo::chat::presentation::models::blocks
