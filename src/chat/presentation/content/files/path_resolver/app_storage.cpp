/*
 * Locates the folder that holds a session's pasted files and tells by path components whether an
 * attachment lies in it. An object exists only when the application handle and its local data
 * directory do, so the later calls need no check for a missing folder. Renaming attachments rests
 * entirely on the answer of the place test.
 */
#include "chat/presentation/content/files/path_resolver/app_storage.hpp"

#include "commands/media/images/pasted_files.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

namespace tovalo::chat::presentation::content::files::path_resolver {

using contracts::ChatTimelineAttachmentKind;

std::optional<SessionStorage> SessionStorage::of_session(std::string_view session_id) {
    // The local keeps hold of the handle during the call, because the overload takes a bare
    // pointer.
    const auto app = platform::shell::global_app_handle();
    return of_session(app.get(), session_id);
}

std::optional<SessionStorage> SessionStorage::of_session(const platform::shell::AppHandle* app,
                                                         std::string_view session_id) {
    if (app == nullptr) return std::nullopt;
    const std::filesystem::path& local_data = app->directories().local_data;
    if (local_data.empty()) return std::nullopt;
    return SessionStorage(commands::media::images::session_pasted_files_dir(
        local_data, utils::sessions::base_session_id(session_id)));
}

namespace {

// Components without empty ones (a trailing "/") and without "." ones.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> out;
    for (const auto& component : path) {
        // The count of components matters to place(): with its trailing empty component kept,
        // "/d/pasted/" would be one longer than "/d/pasted" and pass as a file inside it.
        if (!component.empty() && component != ".") out.push_back(component);
    }
    return out;
}

} // namespace

SessionStorage::Place SessionStorage::place(std::string_view path) const {
    const std::filesystem::path candidate{std::string(utils::text::trim(path))};
    if (!candidate.is_absolute()) return Place::Elsewhere;
    const auto parts = components(candidate);
    for (const auto& part : parts) {
        // "/d/pasted/../x" begins with the folder's components yet leads out of it, so any ".."
        // refuses the path.
        if (part == "..") return Place::Elsewhere;
    }
    const auto folder_parts = components(folder_);
    // Refuses the folder itself and also keeps parts[i] in range in the loop below. Comparing
    // whole components keeps "/d/pasted-old/a" out of "/d/pasted".
    if (parts.size() <= folder_parts.size()) return Place::Elsewhere;
    for (std::size_t i = 0; i < folder_parts.size(); ++i) {
        if (parts[i] != folder_parts[i]) return Place::Elsewhere;
    }
    return Place::Inside;
}

void SessionStorage::name_pasted_attachments(std::vector<contracts::ChatTimelineAttachment>& attachments) const {
    for (auto& attachment : attachments) {
        // Attachments from elsewhere keep the name they came with.
        if (place(attachment.path) != Place::Inside) continue;
        switch (attachment.kind) {
        case ChatTimelineAttachmentKind::Image: attachment.name = "Pasted image"; break;
        case ChatTimelineAttachmentKind::Video: attachment.name = "Pasted video"; break;
        case ChatTimelineAttachmentKind::File: attachment.name = "Pasted file"; break;
        }
    }
}

} // namespace tovalo::chat::presentation::content::files::path_resolver
