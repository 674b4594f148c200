#include "agents/dispatch/timeline.hpp"

#include "agents/dispatch/timeline_placeholder.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

namespace tovalo::agents::dispatch::timeline {

using platform::async::Task;

namespace {

std::shared_ptr<TimelineLoaders> timeline_loaders(const platform::shell::AppHandle& app) {
    if (auto registered = app.try_state<TimelineLoaders>()) return registered;
    static const auto placeholder = std::make_shared<PlaceholderTimelineLoaders>();
    return placeholder;
}

AppError timeline_loaders_unavailable() { return AppError::not_implemented(std::string(kTimelineLoadersUnavailable)); }

} // namespace

Task<Result<ChatLoadResult>> PlaceholderTimelineLoaders::load_window(AppPtr, std::string, std::uint64_t, bool) {
    co_return Err(timeline_loaders_unavailable());
}

Task<Result<ChatLoadResult>> PlaceholderTimelineLoaders::load_anchored_window(AppPtr, std::string, ChatTimelinePlace,
                                                                              std::optional<std::string>,
                                                                              std::uint64_t) {
    co_return Err(timeline_loaders_unavailable());
}

Task<Result<ChatTimelinePageResult>> PlaceholderTimelineLoaders::load_page_before(AppPtr, std::string, std::string,
                                                                                  std::string, std::uint64_t) {
    co_return Err(timeline_loaders_unavailable());
}

Task<Result<ChatLoadResult>> PlaceholderTimelineLoaders::load_child_thread(AppPtr, std::string, std::string,
                                                                           std::uint64_t) {
    co_return Err(timeline_loaders_unavailable());
}

Task<Result<ChatTimelinePageResult>> PlaceholderTimelineLoaders::load_child_thread_page_before(AppPtr, std::string,
                                                                                               std::string,
                                                                                               std::uint64_t,
                                                                                               std::string,
                                                                                               std::string) {
    co_return Err(timeline_loaders_unavailable());
}

Task<Result<CommandOutputRangeResult>> PlaceholderTimelineLoaders::read_protocol_command_output(AppPtr, std::string,
                                                                                                ProtocolOutputSource,
                                                                                                std::uint64_t,
                                                                                                std::uint64_t) {
    co_return Err(timeline_loaders_unavailable());
}

Task<Result<ChatLoadResult>> load_window(AppPtr app, std::string app_session_id, std::uint64_t page_size,
                                         bool reset_window) {
    auto loaders = timeline_loaders(*app);
    auto window = co_await loaders->load_window(std::move(app), std::move(app_session_id), page_size, reset_window);
    co_return window;
}

Task<Result<ChatLoadResult>> load_anchored_window(AppPtr app, std::string app_session_id, ChatTimelinePlace place,
                                                  std::optional<std::string> thread_id, std::uint64_t page_size) {
    auto loaders = timeline_loaders(*app);
    auto window = co_await loaders->load_anchored_window(std::move(app), std::move(app_session_id), std::move(place),
                                                         std::move(thread_id), page_size);
    co_return window;
}

Task<Result<ChatTimelinePageResult>> load_page_before(AppPtr app, std::string app_session_id,
                                                      std::string before_cursor, std::string expected_boundary_token,
                                                      std::uint64_t page_size) {
    auto loaders = timeline_loaders(*app);
    auto page = co_await loaders->load_page_before(std::move(app), std::move(app_session_id), std::move(before_cursor),
                                                   std::move(expected_boundary_token), page_size);
    co_return page;
}

Task<Result<ChatLoadResult>> load_child_thread(AppPtr app, std::string app_session_id, std::string thread_id,
                                               std::uint64_t page_size) {
    auto loaders = timeline_loaders(*app);
    auto window =
        co_await loaders->load_child_thread(std::move(app), std::move(app_session_id), std::move(thread_id), page_size);
    co_return window;
}

Task<Result<ChatTimelinePageResult>> load_child_thread_page_before(AppPtr app, std::string app_session_id,
                                                                   std::string thread_id, std::uint64_t page_size,
                                                                   std::string before_cursor,
                                                                   std::string expected_boundary_token) {
    auto loaders = timeline_loaders(*app);
    auto page = co_await loaders->load_child_thread_page_before(std::move(app), std::move(app_session_id),
                                                                std::move(thread_id), page_size,
                                                                std::move(before_cursor),
                                                                std::move(expected_boundary_token));
    co_return page;
}

Task<Result<CommandOutputRangeResult>> read_protocol_command_output(AppPtr app, std::string app_session_id,
                                                                    ProtocolOutputSource source, std::uint64_t offset,
                                                                    std::uint64_t max_bytes) {
    auto loaders = timeline_loaders(*app);
    auto range = co_await loaders->read_protocol_command_output(std::move(app), std::move(app_session_id),
                                                                std::move(source), offset, max_bytes);
    co_return range;
}

Task<Result<AgentThreadListing>> PlaceholderAgentThreadLister::list_agent_threads(AppPtr, std::string) {
    co_return Err(AppError::not_implemented(std::string(kAgentThreadListingUnavailable)));
}

Task<Result<AgentThreadListing>> list_agent_threads(AppPtr app, std::string app_session_id) {
    std::shared_ptr<AgentThreadLister> lister = app->try_state<AgentThreadLister>();
    if (!lister) lister = std::make_shared<PlaceholderAgentThreadLister>();
    auto listing = co_await lister->list_agent_threads(std::move(app), std::move(app_session_id));
    co_return listing;
}

} // namespace tovalo::agents::dispatch::timeline
