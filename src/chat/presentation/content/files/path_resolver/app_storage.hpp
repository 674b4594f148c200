// A session's own pasted-files folder, to tell the files a user pasted from
// other attachments and to name them "Pasted image", "Pasted video" or
// "Pasted file".
#pragma once

#include "chat/contracts/timeline.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::presentation::content::files::path_resolver {

class SessionStorage {
public:
    enum class Place { Inside, Elsewhere };

    // The pasted-files folder of the session's base session, under the local
    // data directory of the running program's application handle; none
    // without a handle or a local data directory.
    static std::optional<SessionStorage> of_session(std::string_view session_id);
    static std::optional<SessionStorage> of_session(const platform::shell::AppHandle* app,
                                                    std::string_view session_id);

    const std::filesystem::path& folder() const { return folder_; }

    // Inside for an absolute path below the folder (not the folder itself),
    // compared component by component; a relative path or one with ".." is
    // elsewhere, wherever it would lead.
    Place place(std::string_view path) const;

    // Attachments inside the folder get the pasted name of their kind.
    void name_pasted_attachments(std::vector<contracts::ChatTimelineAttachment>& attachments) const;

private:
    explicit SessionStorage(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path folder_;
};

} // namespace tovalo::chat::presentation::content::files::path_resolver
