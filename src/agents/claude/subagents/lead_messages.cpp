/*
 * Keeps, per subagent, a count of lead messages still to be found in its saved history.
 * observe_lead opens or extends a wait, wants_read spends one of its reads on a later message of
 * that subagent, and take_new filters the answer and closes the wait once enough messages turned
 * up. `seen` outlives the waits, so a later wait does not return the same uuid for that subagent
 * again.
 */
#include "agents/claude/subagents/lead_messages.hpp"

#include "agents/claude/subagents/live.hpp"
#include "utils/dates/parsing.hpp"
#include "utils/text/unicode.hpp"

#include <algorithm>

namespace tovalo::agents::claude::subagents::lead_messages {

namespace {

using nlohmann::json;

// A coordinator message saved this long before the first lead message of the
// wait still counts: the two clocks need not agree.
constexpr std::int64_t kLeadClockSlackMs = 60'000;

// The pointer reaches into `object` and is valid only while that JSON stays unchanged. A member
// that is present but null gives a non-null pointer.
const json* lead_member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool lead_is(const json* value, std::string_view text) {
    return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

} // namespace

void LeadMessages::observe_lead(const json& message, const live::RunSubagents& subagents, std::int64_t now) {
    if (!lead_is(lead_member(message, "type"), "assistant")) return;
    const json* parent = lead_member(message, "parent_tool_use_id");
    if (parent && !parent->is_null()) return;
    const json* inner = lead_member(message, "message");
    const json* content = inner ? lead_member(*inner, "content") : nullptr;
    if (!content || !content->is_array()) return;
    for (const auto& block : *content) {
        if (!lead_is(lead_member(block, "type"), "tool_use") || !lead_is(lead_member(block, "name"), "SendMessage")) {
            continue;
        }
        const json* input = lead_member(block, "input");
        const json* to = input ? lead_member(*input, "to") : nullptr;
        if (!to || !to->is_string()) continue;
        const std::string agent_id(utils::text::trim(to->get_ref<const std::string&>()));
        const auto& calls = subagents.calls();
        // Agent ids are the values of calls(); its keys are tool use ids.
        const bool of_this_turn = std::ranges::any_of(calls, [&](const auto& call) { return call.second == agent_id; });
        if (agent_id.empty() || !of_this_turn) continue;
        // A further message to a subagent that already waits keeps the first `since`, but raises
        // `sent` and restores all three reads.
        auto [entry, created] = waiting.try_emplace(agent_id, Waiting{.sent = 0, .since = now});
        entry->second.sent += 1;
        entry->second.reads_left = kReadsPerLeadMessage;
    }
}

bool LeadMessages::wants_read(const std::string& agent_id, const json& message) {
    // Returns before the counter is touched, so streamed partial output uses up no reads.
    if (lead_is(lead_member(message, "type"), "stream_event")) return false;
    const auto entry = waiting.find(agent_id);
    if (entry == waiting.end()) return false;
    // Three messages each start a read; the fourth finds the counter at 0 and drops the wait.
    if (entry->second.reads_left == 0) {
        waiting.erase(entry);
        return false;
    }
    entry->second.reads_left -= 1;
    return true;
}

std::vector<json> LeadMessages::take_new(const std::string& agent_id, const json& answer) {
    const auto entry = waiting.find(agent_id);
    if (entry == waiting.end()) return {};
    const std::int64_t since = entry->second.since;
    auto& known = seen[agent_id];
    std::vector<json> kept;
    const json* messages = lead_member(answer, "messages");
    if (messages && messages->is_array()) {
        for (const auto& message : *messages) {
            if (!lead_is(lead_member(message, "type"), "user")) continue;
            const json* origin = lead_member(message, "origin");
            if (!origin || !lead_is(lead_member(*origin, "kind"), "coordinator")) continue;
            const auto at = saved_at(message);
            // With `since` at 100000, a message saved at 40000 still passes and one saved at 39999
            // does not.
            if (!at || *at < since - kLeadClockSlackMs) continue;
            const json* uuid = lead_member(message, "uuid");
            // The insert is the last test, so a message refused above is not marked as seen.
            if (!uuid || !uuid->is_string() || !known.insert(uuid->get<std::string>()).second) continue;
            kept.push_back(message);
        }
    }
    // With 3 sent and 2 kept, 1 stays open for a later read. The comparison also keeps the
    // unsigned subtraction below from wrapping when more were kept than sent.
    if (kept.size() >= entry->second.sent) {
        waiting.erase(entry);
    } else {
        entry->second.sent -= kept.size();
    }
    return kept;
}

std::optional<std::int64_t> saved_at(const json& message) {
    const json* timestamp = lead_member(message, "timestamp");
    if (!timestamp || !timestamp->is_string()) return std::nullopt;
    return utils::dates::parse_rfc3339_millis(timestamp->get_ref<const std::string&>());
}

} // namespace tovalo::agents::claude::subagents::lead_messages
