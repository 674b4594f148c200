// The two questions asked about Claude's saved conversations: one
// conversation of a workspace (its model and title), and a page of the
// conversations of a project directory as existing-conversation entries.
#pragma once

#include "agents/claude/conversations/native_conversation.hpp"
#include "agents/claude/runtime/process.hpp"
#include "chat/contracts/models/conversations.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::claude::conversations {

struct SavedConversation {
    std::optional<std::string> model;
    std::optional<std::string> title;

    bool operator==(const SavedConversation&) const = default;
};

struct ConversationPage {
    std::vector<chat::contracts::models::ExistingConversation> entries;  // in the host's order
    std::optional<std::string> next_cursor;                              // the next page's offset

    bool operator==(const ConversationPage&) const = default;
};

// The conversation `id` (any UUID form, sent as given) saved for
// `workspace`. VALIDATION_ERROR before any host starts when the id is not a
// UUID; NOT_FOUND_ERROR when the host does not know it there.
platform::async::Task<Result<SavedConversation>> inspect(std::shared_ptr<platform::shell::AppHandle> app,
                                                         std::string workspace, std::string id,
                                                         runtime::process::ClaudeHostOptions options = {});

// One page of the conversations saved for `project_directory`, each with the
// app session that owns it.
platform::async::Task<Result<ConversationPage>> list(std::shared_ptr<platform::shell::AppHandle> app,
                                                     std::string project_directory, std::uint64_t offset,
                                                     std::uint64_t page_size,
                                                     runtime::process::ClaudeHostOptions options = {});

// The entry of one saved conversation listed for `project_directory`.
chat::contracts::models::ExistingConversation existing(const NativeConversation& conversation,
                                                       std::string_view project_directory,
                                                       std::optional<std::string> owner);

} // namespace tovalo::agents::claude::conversations
