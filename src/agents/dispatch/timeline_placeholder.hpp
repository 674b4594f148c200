// Stands in for the agent dispatch's timeline loaders and agent thread listing
// until they are built: every load and listing answers NOT_IMPLEMENTED.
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

inline constexpr std::string_view kAgentThreadListingUnavailable = "The agent thread listing is not available yet.";

class PlaceholderAgentThreadLister final : public AgentThreadLister {
public:
    platform::async::Task<Result<AgentThreadListing>> list_agent_threads(AppPtr, std::string) override;
};

} // namespace tovalo::agents::dispatch::timeline
