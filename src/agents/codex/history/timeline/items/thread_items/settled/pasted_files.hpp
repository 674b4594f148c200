// The pass every caller runs over a finished list of projected Codex entries:
// files that lie in the session's own storage (what the user pasted, images an
// agent viewed from there) are shown as such.
#pragma once

#include "chat/contracts/timeline_entry.hpp"
#include "chat/presentation/content/files/path_resolver/app_storage.hpp"

#include <optional>
#include <vector>

namespace tovalo::agents::codex::history::timeline::items::thread_items::settled {

// In place: the attachments of user messages that lie in the storage get their
// pasted names; an agent message whose one attachment came from a tool result
// and lies in the storage becomes a completed "view_image" activity with the
// message's id, time, order, item id and turn. Nothing without a storage.
void pasted_files(std::vector<chat::contracts::ChatTimelineEntry>& entries,
                  const std::optional<chat::presentation::content::files::path_resolver::SessionStorage>& storage);

} // namespace tovalo::agents::codex::history::timeline::items::thread_items::settled
