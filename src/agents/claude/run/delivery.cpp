#include "agents/claude/run/delivery.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tovalo::agents::claude::run::delivery {

namespace {

bool delivery_text_member_is(const nlohmann::json& message, const char* key, std::string_view value) {
    auto it = message.find(key);
    return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// Whether the host's message names this Claude message id as taken.
bool delivery_names_message(const nlohmann::json& message, std::string_view message_id) {
    if (delivery_text_member_is(message, "type", "command_lifecycle")) {
        if (!delivery_text_member_is(message, "command_uuid", message_id)) return false;
        return delivery_text_member_is(message, "state", "started") ||
               delivery_text_member_is(message, "state", "completed");
    }
    if (delivery_text_member_is(message, "subtype", "thinking_tokens")) return false;
    if (delivery_text_member_is(message, "user_message_uuid", message_id)) return true;
    auto many = message.find("user_message_uuids");
    if (many == message.end() || !many->is_array()) return false;
    return std::any_of(many->begin(), many->end(), [&](const nlohmann::json& id) {
        return id.is_string() && id.get_ref<const std::string&>() == message_id;
    });
}

bool delivery_is_lead_reply(const nlohmann::json& message) {
    if (!delivery_text_member_is(message, "type", "assistant")) return false;
    auto parent = message.find("parent_tool_use_id");
    return parent == message.end() || parent->is_null();
}

} // namespace

void Messages::push(Waiting entry) { entries_.push_back(std::move(entry)); }

void Messages::observe(const nlohmann::json& message, platform::async::Clock::MonoTime now) {
    if (!message.is_object()) return;
    const bool lead_reply = delivery_is_lead_reply(message);
    for (auto& entry : entries_) {
        if (entry.state == WaitingState::Cancelled) continue;
        const bool own_waiting = entry.state == WaitingState::Waiting && !entry.joined;
        if (own_waiting || delivery_names_message(message, entry.operation.native_message_id)) {
            entry.state = WaitingState::Seen;
            entry.check_at = now;
        } else if (lead_reply && entry.state == WaitingState::Waiting) {
            entry.check_at = now;
        }
    }
}

std::vector<runtime::storage::ClaudeOperation> Messages::take_joined() {
    std::vector<runtime::storage::ClaudeOperation> joined;
    std::vector<Waiting> kept;
    for (auto& entry : entries_) {
        if (entry.joined) joined.push_back(std::move(entry.operation));
        else kept.push_back(std::move(entry));
    }
    entries_ = std::move(kept);
    return joined;
}

std::optional<platform::async::Clock::MonoTime> Messages::next_check() const {
    std::optional<platform::async::Clock::MonoTime> earliest;
    for (const auto& entry : entries_) {
        if (entry.check_at && (!earliest || *entry.check_at < *earliest)) earliest = entry.check_at;
    }
    return earliest;
}

std::optional<std::string> Messages::take_due(platform::async::Clock::MonoTime now) {
    for (auto& entry : entries_) {
        if (entry.check_at && *entry.check_at <= now) {
            entry.check_at.reset();
            return entry.operation.operation_id;
        }
    }
    return std::nullopt;
}

void Messages::check_found_nothing(std::string_view operation_id, platform::async::Clock::MonoTime now) {
    auto* entry = find(operation_id);
    if (entry && entry->state == WaitingState::Seen && !entry->check_at) entry->check_at = now + kSeenMessageRecheck;
}

std::optional<Waiting> Messages::remove(std::string_view operation_id) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Waiting& entry) { return entry.operation.operation_id == operation_id; });
    if (it == entries_.end()) return std::nullopt;
    Waiting taken = std::move(*it);
    entries_.erase(it);
    return taken;
}

Waiting* Messages::find(std::string_view operation_id) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Waiting& entry) { return entry.operation.operation_id == operation_id; });
    return it == entries_.end() ? nullptr : &*it;
}

} // namespace tovalo::agents::claude::run::delivery
