#include "agents/dispatch/conversations.hpp"

#include "agents/dispatch/conversations_placeholder.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::agents::dispatch::conversations {

using platform::async::Task;

namespace {

std::shared_ptr<ExistingConversations> existing_conversations_of(const platform::shell::AppHandle& app) {
    if (auto registered = app.try_state<ExistingConversations>()) return registered;
    return std::make_shared<PlaceholderExistingConversations>();
}

std::shared_ptr<NativeConversationResolver> native_conversation_resolver_of(const platform::shell::AppHandle& app) {
    if (auto registered = app.try_state<NativeConversationResolver>()) return registered;
    return std::make_shared<PlaceholderNativeConversationResolver>();
}

} // namespace

Task<Result<ExistingConversationList>> PlaceholderExistingConversations::list_existing_conversations(
    AppPtr, runtime::ChatAgent, std::optional<std::string>, std::optional<std::uint64_t>, std::optional<std::string>) {
    co_return Err(AppError::not_implemented(std::string(kExistingConversationsUnavailable)));
}

Task<Result<ChatLoadResult>> PlaceholderExistingConversations::preview_existing_conversation(
    AppPtr, runtime::ChatAgent, std::optional<std::string>, std::string, std::uint64_t) {
    co_return Err(AppError::not_implemented(std::string(kExistingConversationsUnavailable)));
}

Task<Result<std::optional<std::string>>> PlaceholderNativeConversationResolver::resolve_native_conversation_id(
    AppPtr, std::string) {
    co_return Err(AppError::not_implemented(std::string(kNativeConversationResolutionUnavailable)));
}

Task<Result<ExistingConversationList>> list_existing_conversations(AppPtr app, runtime::ChatAgent agent,
                                                                   std::optional<std::string> project_directory,
                                                                   std::optional<std::uint64_t> page_size,
                                                                   std::optional<std::string> cursor) {
    auto conversations = existing_conversations_of(*app);
    auto page = co_await conversations->list_existing_conversations(std::move(app), agent, std::move(project_directory),
                                                                    page_size, std::move(cursor));
    co_return page;
}

Task<Result<ChatLoadResult>> preview_existing_conversation(AppPtr app, runtime::ChatAgent agent,
                                                           std::optional<std::string> project_directory,
                                                           std::string conversation_id, std::uint64_t page_size) {
    auto conversations = existing_conversations_of(*app);
    auto preview = co_await conversations->preview_existing_conversation(
        std::move(app), agent, std::move(project_directory), std::move(conversation_id), page_size);
    co_return preview;
}

Task<Result<std::optional<std::string>>> resolve_native_conversation_id(AppPtr app, std::string app_session_id) {
    auto resolver = native_conversation_resolver_of(*app);
    auto resolved = co_await resolver->resolve_native_conversation_id(std::move(app), std::move(app_session_id));
    co_return resolved;
}

} // namespace tovalo::agents::dispatch::conversations
