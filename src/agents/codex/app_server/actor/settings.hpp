// Which news of a thread's model, effort and access is authoritative. The
// desktop writes requests and reads answers concurrently, so a response to an
// older request can arrive after a newer notification; an epoch clock decides.
// The clock is the actor's alone; the two settings maps are shared with the
// client handle, which reads them from any task.
#pragma once

#include "agents/codex/app_server/actor/pending.hpp"
#include "agents/codex/app_server/notifications/settings.hpp"
#include "agents/codex/app_server/types/notifications.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovalo::agents::codex::app_server::actor::settings {

using notifications::settings::CodexAppServerEffectiveThreadSettings;
using types::notifications::TurnRouteKey;

// A map safe for any number of tasks; every read is a copy.
template <class K>
class ConcurrentSettingsMap {
public:
    std::optional<CodexAppServerEffectiveThreadSettings> get(const K& key) const {
        std::lock_guard lock(mutex_);
        auto it = map_.find(key);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    void put(const K& key, CodexAppServerEffectiveThreadSettings value) {
        std::lock_guard lock(mutex_);
        map_.insert_or_assign(key, std::move(value));
    }
    // False when the key already had settings, which stay.
    bool put_if_absent(const K& key, CodexAppServerEffectiveThreadSettings value) {
        std::lock_guard lock(mutex_);
        return map_.try_emplace(key, std::move(value)).second;
    }
    void remove(const K& key) {
        std::lock_guard lock(mutex_);
        map_.erase(key);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        map_.clear();
    }
    std::vector<K> keys_where(const std::function<bool(const K&)>& keep) const {
        std::lock_guard lock(mutex_);
        std::vector<K> keys;
        for (const auto& [key, value] : map_) {
            if (keep(key)) keys.push_back(key);
        }
        return keys;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return map_.size();
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<K, CodexAppServerEffectiveThreadSettings> map_;
};

using EffectiveThreadSettings = ConcurrentSettingsMap<std::string>;
using EffectiveTurnSettings = ConcurrentSettingsMap<TurnRouteKey>;

// "thread/start", "thread/resume" and "thread/fork".
bool is_thread_request(std::string_view method);

class ThreadSettingsAuthorityClock {
public:
    std::uint64_t epoch() const { return epoch_; }
    std::uint64_t floor() const { return floor_; }
    const std::unordered_map<std::string, std::uint64_t>& events() const { return events_; }
    const std::unordered_map<std::string, std::uint64_t>& responses() const { return responses_; }

    // Adds one and returns the new epoch; never wraps.
    std::uint64_t advance();
    std::uint64_t thread_event(const std::string& thread_id);
    // An event that concerns every thread: the floor rises to it.
    std::uint64_t global_event();

    bool response_may_seed(const std::string& thread_id, std::uint64_t epoch) const;
    void record_thread_response(const std::string& thread_id, std::uint64_t epoch);
    // Forgets what can no longer refuse any pending or future response.
    void prune_resolved_events(const pending::PendingAppServerRequests& pending);

private:
    std::uint64_t epoch_ = 0;
    std::uint64_t floor_ = 0;
    std::unordered_map<std::string, std::uint64_t> events_;
    std::unordered_map<std::string, std::uint64_t> responses_;
};

// Every turn entry of the thread; an entry added meanwhile stays.
void remove_effective_turn_settings_for_thread(EffectiveTurnSettings& turns, const std::string& thread_id);

struct PreparedSettingsAuthority {
    std::uint64_t epoch = 0;
    std::optional<std::string> thread_id;
    bool operator==(const PreparedSettingsAuthority&) const = default;
};

// For every value request, before it is written: the epoch to file it with
// and the thread whose settings it affects.
PreparedSettingsAuthority prepare_value_request_settings_authority(std::string_view method,
                                                                   const nlohmann::json& params,
                                                                   ThreadSettingsAuthorityClock& clock,
                                                                   EffectiveThreadSettings& threads,
                                                                   EffectiveTurnSettings& turns);

void suspend_thread_settings_for_resume(EffectiveThreadSettings& threads, EffectiveTurnSettings& turns,
                                        const std::string& thread_id,
                                        const std::optional<std::string>& expected_turn_id);

// The thread a response spoke for, and its settings when they were usable.
struct AppliedThreadSettings {
    std::string thread_id;
    std::optional<CodexAppServerEffectiveThreadSettings> settings;
    bool operator==(const AppliedThreadSettings&) const = default;
};

std::optional<AppliedThreadSettings> apply_thread_settings_response(
    EffectiveThreadSettings& threads, ThreadSettingsAuthorityClock& clock, std::uint64_t filed_epoch,
    const std::optional<std::string>& expected_thread_id, std::string_view method, const nlohmann::json& response);

void reconcile_resumed_turn_settings(EffectiveThreadSettings& threads, EffectiveTurnSettings& turns,
                                     const TurnRouteKey& route, const AppliedThreadSettings& applied);

// True for every "thread/settings/updated" message, whatever its content.
bool apply_thread_settings_notification(EffectiveThreadSettings& threads, EffectiveTurnSettings& turns,
                                        ThreadSettingsAuthorityClock& clock, const nlohmann::json& message);
// "thread/closed" and "thread/deleted": the thread's settings go.
bool apply_thread_lifecycle_notification(EffectiveThreadSettings& threads, EffectiveTurnSettings& turns,
                                         ThreadSettingsAuthorityClock& clock, const nlohmann::json& message);
// "turn/started" copies the thread's settings for the turn.
void record_effective_turn_settings(const EffectiveThreadSettings& threads, EffectiveTurnSettings& turns,
                                    const nlohmann::json& message,
                                    const types::notifications::CodexAppServerNotification& parsed);

} // namespace tovalo::agents::codex::app_server::actor::settings
