// Stands in for the agent dispatch's existing conversations until they are
// built: the listing and the preview answer NOT_IMPLEMENTED.
#pragma once

#include "agents/dispatch/conversations.hpp"

#include <string_view>

namespace tovalo::agents::dispatch::conversations {

inline constexpr std::string_view kExistingConversationsUnavailable =
    "Existing agent conversations are not available yet.";

class PlaceholderExistingConversations final : public ExistingConversations {
public:
    platform::async::Task<Result<ExistingConversationList>> list_existing_conversations(
        AppPtr, runtime::ChatAgent, std::optional<std::string>, std::optional<std::uint64_t>,
        std::optional<std::string>) override;
    platform::async::Task<Result<ChatLoadResult>> preview_existing_conversation(AppPtr, runtime::ChatAgent,
                                                                                std::optional<std::string>,
                                                                                std::string, std::uint64_t) override;
};

} // namespace tovalo::agents::dispatch::conversations
