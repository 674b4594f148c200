// The lead agent's messages to its running subagents ("SendMessage"): which
// subagents wait for them to show up in their saved history, which of their
// messages should trigger a history read, and which coordinator messages of a
// read are new. Used by the turn's task only.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tovalo::agents::claude::subagents::live {
class RunSubagents;
}

namespace tovalo::agents::claude::subagents::lead_messages {

inline constexpr std::uint8_t kReadsPerLeadMessage = 3;

struct Waiting {
    std::uint64_t sent = 0;   // lead messages not yet found
    std::int64_t since = 0;   // epoch milliseconds of the first lead message of this wait
    std::uint8_t reads_left = kReadsPerLeadMessage;

    bool operator==(const Waiting&) const = default;
};

// One history read's outcome, handed back to the turn.
struct LeadRead {
    std::string agent_id;
    Result<nlohmann::json> answer;
};

struct LeadMessages {
    std::map<std::string, Waiting> waiting;            // by agent id
    std::map<std::string, std::set<std::string>> seen;  // agent id to coordinator message uuids shown

    // Records the lead's "SendMessage" calls to subagents of this turn.
    void observe_lead(const nlohmann::json& message, const live::RunSubagents& subagents, std::int64_t now);
    // Whether this message of the subagent should start a history read.
    bool wants_read(const std::string& agent_id, const nlohmann::json& message);
    // The new, recent coordinator messages of a "subagentHistory" answer.
    std::vector<nlohmann::json> take_new(const std::string& agent_id, const nlohmann::json& answer);
};

// A transcript message's "timestamp" (RFC 3339 with an offset) in epoch milliseconds.
std::optional<std::int64_t> saved_at(const nlohmann::json& message);

} // namespace tovalo::agents::claude::subagents::lead_messages
