// Stands in for the agent dispatch's existing conversations and native
// conversation resolution until they are built: each answers NOT_IMPLEMENTED.
#pragma once

#include "agents/dispatch/conversations.hpp"

#include <string_view>

namespace tovalo::agents::dispatch::conversations {

inline constexpr std::string_view kExistingConversationsUnavailable =
    "Existing agent conversations are not available yet.";
inline constexpr std::string_view kNativeConversationResolutionUnavailable =
    "Resolving a session's agent conversation is not available yet.";

class PlaceholderExistingConversations final : public ExistingConversations {
public:
    platform::async::Task<Result<ExistingConversationList>> list_existing_conversations(
        AppPtr, runtime::ChatAgent, std::optional<std::string>, std::optional<std::uint64_t>,
        std::optional<std::string>) override;
    platform::async::Task<Result<ChatLoadResult>> preview_existing_conversation(AppPtr, runtime::ChatAgent,
                                                                                std::optional<std::string>,
                                                                                std::string, std::uint64_t) override;
};

class PlaceholderNativeConversationResolver final : public NativeConversationResolver {
public:
    platform::async::Task<Result<std::optional<std::string>>> resolve_native_conversation_id(AppPtr,
                                                                                             std::string) override;
};

} // namespace tovalo::agents::dispatch::conversations
