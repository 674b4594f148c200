// Stands in for the agent dispatch's timeline loaders until they are built:
// every load answers NOT_IMPLEMENTED.
#pragma once

#include "agents/dispatch/timeline.hpp"

namespace tovalo::agents::dispatch::timeline {

inline constexpr std::string_view kTimelineLoadersUnavailable = "The agent timeline loaders are not available yet.";

class PlaceholderTimelineLoaders final : public TimelineLoaders {
public:
    platform::async::Task<Result<ChatLoadResult>> load_window(AppPtr, std::string, std::uint64_t, bool) override;
    platform::async::Task<Result<ChatLoadResult>> load_anchored_window(AppPtr, std::string, ChatTimelinePlace,
                                                                       std::optional<std::string>,
                                                                       std::uint64_t) override;
    platform::async::Task<Result<ChatTimelinePageResult>> load_page_before(AppPtr, std::string, std::string,
                                                                           std::string, std::uint64_t) override;
    platform::async::Task<Result<ChatLoadResult>> load_child_thread(AppPtr, std::string, std::string,
                                                                    std::uint64_t) override;
    platform::async::Task<Result<ChatTimelinePageResult>> load_child_thread_page_before(AppPtr, std::string,
                                                                                        std::string, std::uint64_t,
                                                                                        std::string,
                                                                                        std::string) override;
    platform::async::Task<Result<CommandOutputRangeResult>> read_protocol_command_output(AppPtr, std::string,
                                                                                         ProtocolOutputSource,
                                                                                         std::uint64_t,
                                                                                         std::uint64_t) override;
};

} // namespace tovalo::agents::dispatch::timeline
