#include "agents/dispatch/conversations.hpp"

#include "agents/claude/pool.hpp"
#include "agents/claude/runtime/storage.hpp"
#include "agents/codex/session/root_mapping.hpp"
#include "agents/dispatch/conversations_placeholder.hpp"
#include "agents/dispatch/session.hpp"
#include "db_utils/registered_settings.hpp"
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

class AgentNativeConversations final : public NativeConversationResolver {
public:
    Task<Result<std::optional<std::string>>> resolve_native_conversation_id(AppPtr app,
                                                                            std::string app_session_id) override {
        auto stored = co_await session(app, app_session_id);
        if (!stored) co_return Err(std::move(stored).error());
        switch (stored->agent) {
        case runtime::ChatAgent::Codex: {
            auto settings = db_utils::registered_settings(*app);
            if (!settings) co_return Err(std::move(settings).error());
            auto root = co_await codex::session::root_mapping::resolve_root_codex_session_mapping(
                std::move(app), std::move(*settings), std::move(app_session_id));
            if (!root) co_return Err(std::move(root).error());
            co_return std::move(root->codex_thread_id);
        }
        case runtime::ChatAgent::Claude: {
            auto database = claude::pool(*app);
            if (!database) co_return Err(std::move(database).error());
            auto bound = co_await claude::runtime::storage::binding(std::move(*database), std::move(app_session_id));
            if (!bound) co_return Err(std::move(bound).error());
            co_return std::optional<std::string>(std::move(*bound));
        }
        }
        co_return Err(unknown_session_agent());
    }
};

std::shared_ptr<NativeConversationResolver> native_conversation_resolver_of(const platform::shell::AppHandle& app) {
    if (auto registered = app.try_state<NativeConversationResolver>()) return registered;
    static const auto own = std::make_shared<AgentNativeConversations>();
    return own;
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
