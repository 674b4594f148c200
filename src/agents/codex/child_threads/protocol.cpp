/*
 * Converts loosely typed protocol JSON into the typed agent thread. Small readers fetch one nested
 * value each and report a missing or wrongly typed one as absent, so protocol_agent_thread can
 * choose a fallback per field. Only a missing id or parent id rejects the whole thread. Status
 * names are translated separately, in two accepted shapes, and the thread conversion supplies the
 * default for names that are not recognised.
 */
#include "agents/codex/child_threads/protocol.hpp"

#include "agents/codex/history/string_field.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::child_threads {

using chat::contracts::models::AgentThread;
using chat::contracts::models::AgentThreadAttention;
using chat::contracts::models::AgentThreadStatus;
using history::string_field;

namespace {

// Walks object members only: any other value on the way means nothing is there.
const nlohmann::json* protocol_member_at(const nlohmann::json& root, std::initializer_list<std::string_view> keys) {
    // The result points into `root` and must not outlive it. For {"source": "cli"} and the keys
    // source, subAgent, the walk reaches the string "cli" and returns null, as it is no object.
    const nlohmann::json* at = &root;
    for (std::string_view key : keys) {
        if (!at->is_object()) return nullptr;
        auto found = at->find(key);
        if (found == at->end()) return nullptr;
        at = &*found;
    }
    return at;
}

std::optional<std::string> protocol_string_at(const nlohmann::json& root, std::initializer_list<std::string_view> keys) {
    const nlohmann::json* value = protocol_member_at(root, keys);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// A missing, negative, fractional or non-numeric depth counts as 1: a stored 3 gives 3, while -2
// and "3" both give 1.
std::uint64_t protocol_depth(const nlohmann::json& thread) {
    const nlohmann::json* depth = protocol_member_at(thread, {"source", "subAgent", "thread_spawn", "depth"});
    if (depth == nullptr) return 1;
    // Tested first because is_number_integer is also true for unsigned values, and reading a large
    // one as signed would not keep its value.
    if (depth->is_number_unsigned()) return depth->get<std::uint64_t>();
    if (depth->is_number_integer() && depth->get<std::int64_t>() >= 0) return depth->get<std::uint64_t>();
    return 1;
}

// Seconds as a signed 64-bit integer; anything else (a float, a number above
// the signed range, another type) is absent.
std::optional<std::int64_t> protocol_seconds(const nlohmann::json& thread, std::string_view key) {
    auto found = thread.find(key);
    if (found == thread.end()) return std::nullopt;
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        // Above this limit the cast below would yield a negative time.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (found->is_number_integer()) return found->get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::int64_t> protocol_millis(const nlohmann::json& thread, std::string_view key) {
    auto seconds = protocol_seconds(thread, key);
    if (!seconds) return std::nullopt;
    std::int64_t millis = 0;
    // The product is checked because signed overflow is undefined. 9223372036854775 seconds still
    // fits as milliseconds; one second more does not and gives none.
    if (__builtin_mul_overflow(*seconds, std::int64_t{1000}, &millis)) return std::nullopt;
    return millis;
}

// Derives a readable role from the last path segment: "/root/code-reviewer" gives "code reviewer".
// "/root" and a path ending in a slash give none.
std::optional<std::string> role_from_agent_path(std::string_view path) {
    std::string_view trimmed = utils::text::trim(path);
    const auto slash = trimmed.rfind('/');
    std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    last = utils::text::trim(last);
    if (last.empty() || last == "root") return std::nullopt;
    std::string role(last);
    for (char& c : role) {
        if (c == '-' || c == '_') c = ' ';
    }
    return role;
}

std::optional<AgentThreadAttention> attention_of(const nlohmann::json& status) {
    const nlohmann::json* flags = protocol_member_at(status, {"activeFlags"});
    if (flags == nullptr || !flags->is_array()) return std::nullopt;
    std::optional<AgentThreadAttention> attention;
    for (const auto& flag : *flags) {
        if (!flag.is_string()) continue;
        const auto& text = flag.get_ref<const std::string&>();
        // Approval outranks input whatever the order of the flags, so it returns at once, while
        // input is only remembered until the rest has been seen.
        if (text == "waitingOnApproval") return AgentThreadAttention::Approval;
        if (text == "waitingOnUserInput") attention = AgentThreadAttention::Input;
    }
    return attention;
}

} // namespace

std::optional<AgentThread> protocol_agent_thread(const nlohmann::json& thread) {
    auto id = string_field(thread, "id");
    auto parent = string_field(thread, "parentThreadId");
    if (!id || !parent) return std::nullopt;
    AgentThread out;
    out.thread_id = std::move(*id);
    out.parent_thread_id = std::move(*parent);
    out.depth = protocol_depth(thread);
    auto name = string_field(thread, "name");
    out.task = string_field(thread, "preview");
    // Falls back from the name to the preview and then to the thread id, so a title is set for
    // every accepted thread. The preview is copied, not moved, because `task` keeps it; both
    // fallbacks must be assigned before this line.
    out.title = name ? std::move(*name) : out.task ? *out.task : out.thread_id;
    out.agent_nickname = string_field(thread, "agentNickname");
    out.agent_path = protocol_string_at(thread, {"source", "subAgent", "thread_spawn", "agent_path"});
    out.agent_role = string_field(thread, "agentRole");
    // The protocol's own role wins; the path is only a substitute for it.
    if (!out.agent_role && out.agent_path) out.agent_role = role_from_agent_path(*out.agent_path);
    out.model = string_field(thread, "model");
    out.reasoning = string_field(thread, "reasoningEffort");
    out.branch = protocol_string_at(thread, {"gitInfo", "branch"});
    out.cwd = string_field(thread, "cwd");
    out.status = AgentThreadStatus::Completed;
    if (const nlohmann::json* protocol_status = protocol_member_at(thread, {"status"})) {
        // A status that is not recognised reads as completed, the same as a missing one, so it
        // does not show the thread as running.
        out.status = status::agent_thread_status_from_protocol(*protocol_status).value_or(AgentThreadStatus::Completed);
        out.attention = attention_of(*protocol_status);
    }
    if (const nlohmann::json* steer = protocol_member_at(thread, {"canAcceptDirectInput"}); steer && steer->is_boolean()) {
        out.can_steer = steer->get<bool>();
    }
    out.started_at = protocol_millis(thread, "createdAt");
    // An absent or overflowing time becomes 0 here, whereas started_at stays empty.
    out.last_activity = protocol_millis(thread, "updatedAt").value_or(0);
    return out;
}

// Accepts an object with a "type", whose names must match exactly, or a plain string, which is
// trimmed and normalised first.
std::optional<AgentThreadStatus> status::agent_thread_status_from_protocol(const nlohmann::json& status) {
    if (status.is_object()) {
        auto type = status.find("type");
        if (type == status.end() || !type->is_string()) return std::nullopt;
        const auto& name = type->get_ref<const std::string&>();
        if (name == "active") return AgentThreadStatus::Running;
        if (name == "idle" || name == "notLoaded") return AgentThreadStatus::Completed;
        if (name == "systemError") return AgentThreadStatus::Errored;
        return std::nullopt;
    }
    if (!status.is_string()) return std::nullopt;
    std::string name(utils::text::trim(status.get_ref<const std::string&>()));
    // Folds ASCII case and underscores: "Not_Found" becomes "not-found", while "NotFound" becomes
    // "notfound". That is why the names of two words are compared in both spellings.
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '_') c = '-';
    }
    if (name == "pending-init" || name == "pendinginit") return AgentThreadStatus::PendingInit;
    if (name == "running") return AgentThreadStatus::Running;
    if (name == "interrupted") return AgentThreadStatus::Interrupted;
    if (name == "complete" || name == "completed") return AgentThreadStatus::Completed;
    if (name == "error" || name == "errored" || name == "failed") return AgentThreadStatus::Errored;
    if (name == "shutdown") return AgentThreadStatus::Shutdown;
    if (name == "not-found" || name == "notfound") return AgentThreadStatus::NotFound;
    return std::nullopt;
}

} // namespace tovalo::agents::codex::child_threads
