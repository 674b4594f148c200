/*
 * Derives text ids for the file changes of a patch from what they do and to which path. Paths are
 * escaped first, so that the separators the ids are built with cannot come from a path.
 */
#include "chat/presentation/timeline/patches/patch_blocks/identity.hpp"

#include <fmt/format.h>

namespace tovalo::chat::presentation::timeline::patches::patch_blocks {

// "src/a-b.cpp" becomes "src%2Fa%2Db.cpp". The percent sign is escaped too, which keeps different
// texts apart: a literal "%2D" becomes "%252D", while "-" becomes "%2D".
std::string stable_id_segment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '%': out += "%25"; break;
        case '-': out += "%2D"; break;
        case '/': out += "%2F"; break;
        case ':': out += "%3A"; break;
        case '\\': out += "%5C"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// A move names its new path before the old one: a.cpp moved to b.cpp gives
// "update-to-b.cpp-a.cpp".
std::string stable_file_change_target(const contracts::ChatFileChange& change) {
    using Type = contracts::ChatFileChangeKind::Type;
    std::string kind;
    switch (change.kind.type) {
    case Type::Add: kind = "add"; break;
    case Type::Delete: kind = "delete"; break;
    case Type::Update:
        kind = change.kind.move_path ? "update-to-" + stable_id_segment(*change.kind.move_path) : "update";
        break;
    }
    return fmt::format("{}-{}", kind, stable_id_segment(change.path));
}

std::string patch_block_id(const contracts::ChatTimelineEntry& entry, const std::optional<std::string>& patch_call_id,
                           std::size_t index, const contracts::ChatFileChange& change) {
    // With a call id, neither the entry nor the index enters the result, so the same change
    // reported by another entry of that call gets the same id. Without one, the index separates
    // equal changes within an entry.
    if (patch_call_id) {
        return fmt::format("patch-call::{}::file-change::{}", *patch_call_id, stable_file_change_target(change));
    }
    return fmt::format("{}::file-change::{}-{}", entry.id, index, stable_file_change_target(change));
}

} // namespace tovalo::chat::presentation::timeline::patches::patch_blocks
