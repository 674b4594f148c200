/*
 * Keeps the cached thread and turn settings in step with requests, responses and notifications
 * that may arrive out of order. Requests and notifications that affect settings advance the epoch
 * clock, and a response is judged by the epoch its request was filed with: it may write only if
 * nothing newer has spoken for that thread. News that cannot be read removes cached settings
 * instead of leaving old ones in place. Turn settings are copies, taken when a turn starts or is
 * resumed, so a later change to the thread does not alter them.
 */
#include "agents/codex/app_server/actor/settings.hpp"

#include "agents/codex/app_server/json_members.hpp"
#include "platform/log/log.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <limits>

namespace tovalo::agents::codex::app_server::actor::settings {

using json = nlohmann::json;
using json_members::member;
using json_members::string_member;

namespace {

constexpr std::string_view kTarget = "app::agents::codex::app_server::actor::settings";

// A blank id counts as missing, which makes prepare_value_request_settings_authority treat the
// request as touching every thread.
std::optional<std::string> trimmed_thread_id(const json& object) {
    const std::string* id = string_member(object, "threadId");
    if (!id || utils::text::is_blank(*id)) return std::nullopt;
    return std::string(utils::text::trim(*id));
}

std::optional<std::string> result_thread_id(const json& result) {
    const json* thread = member(result, "thread");
    const std::string* id = thread ? string_member(*thread, "id") : nullptr;
    if (!id || utils::text::is_blank(*id)) return std::nullopt;
    return std::string(utils::text::trim(*id));
}

// Does not touch the clock. Callers record the event first, so that a response filed earlier
// cannot bring the removed settings back.
void forget_thread(EffectiveThreadSettings& threads, EffectiveTurnSettings& turns, const std::string& thread_id) {
    threads.remove(thread_id);
    remove_effective_turn_settings_for_thread(turns, thread_id);
}

// Empty when the response is too old, and then nothing changes. A result without settings means
// the response was accepted but unusable, and the cached entry is gone.
std::optional<AppliedThreadSettings> seed(EffectiveThreadSettings& threads, ThreadSettingsAuthorityClock& clock,
                                          const std::string& thread_id, std::uint64_t epoch, std::string_view method,
                                          const json& result) {
    if (!clock.response_may_seed(thread_id, epoch)) return std::nullopt;
    // Recorded before parsing, so even a malformed response outranks older ones: after a bad
    // answer filed at 8, a good one filed at 6 is still refused.
    clock.record_thread_response(thread_id, epoch);
    auto parsed = notifications::settings::parse_effective_thread_settings(result, "reasoningEffort");
    if (!parsed) {
        threads.remove(thread_id);
        LOG_WARN(kTarget, "Removed cached settings for thread '{}' after malformed {} response", thread_id, method);
        return AppliedThreadSettings{thread_id, std::nullopt};
    }
    // Stores a copy, because the parsed value is also returned, for use in
    // reconcile_resumed_turn_settings.
    threads.put(thread_id, *parsed);
    return AppliedThreadSettings{thread_id, std::move(parsed)};
}

} // namespace

bool is_thread_request(std::string_view method) {
    return method == "thread/start" || method == "thread/resume" || method == "thread/fork";
}

// Aborts at the maximum because a wrapped epoch would compare as older than every recorded event,
// and stale responses would win.
std::uint64_t ThreadSettingsAuthorityClock::advance() {
    if (epoch_ == std::numeric_limits<std::uint64_t>::max()) {
        LOG_ERROR(kTarget, "settings epoch overflow");
        std::abort();
    }
    return ++epoch_;
}

std::uint64_t ThreadSettingsAuthorityClock::thread_event(const std::string& thread_id) {
    const auto epoch = advance();
    events_.insert_or_assign(thread_id, epoch);
    return epoch;
}

std::uint64_t ThreadSettingsAuthorityClock::global_event() {
    floor_ = advance();
    return floor_;
}

// Ties are accepted in all three checks; only something strictly newer refuses. A response filed
// at 6 passes with a thread event at 5 or 6, but not with one at 7, a floor of 7 or an already
// recorded response of 7.
bool ThreadSettingsAuthorityClock::response_may_seed(const std::string& thread_id, std::uint64_t epoch) const {
    if (epoch < floor_) return false;
    if (auto event = events_.find(thread_id); event != events_.end() && event->second > epoch) return false;
    if (auto response = responses_.find(thread_id); response != responses_.end()) return epoch >= response->second;
    return true;
}

// Overwrites without comparing, so call it only after response_may_seed has agreed; otherwise the
// recorded epoch could go down.
void ThreadSettingsAuthorityClock::record_thread_response(const std::string& thread_id, std::uint64_t epoch) {
    responses_.insert_or_assign(thread_id, epoch);
}

void ThreadSettingsAuthorityClock::prune_resolved_events(const pending::PendingAppServerRequests& pending) {
    std::optional<std::uint64_t> oldest;
    for (const auto& [id, request] : pending) {
        // Other methods cannot seed settings, so their pending entries need no history kept for
        // them.
        if (!is_thread_request(request.method)) continue;
        if (!oldest || request.settings_epoch < *oldest) oldest = request.settings_epoch;
    }
    // With no thread request waiting, no old response can arrive to be refused. The epoch itself
    // is not reset, so later requests are still numbered after everything that has happened.
    if (!oldest) {
        floor_ = 0;
        events_.clear();
        responses_.clear();
        return;
    }
    // A mark at or below the oldest waiting epoch can refuse none of the waiting responses. With
    // the oldest at 8, marks of 8 go and marks of 9 stay, since 9 still refuses the response filed
    // at 8.
    if (floor_ <= *oldest) floor_ = 0;
    std::erase_if(events_, [&](const auto& entry) { return entry.second <= *oldest; });
    std::erase_if(responses_, [&](const auto& entry) { return entry.second <= *oldest; });
}

void remove_effective_turn_settings_for_thread(EffectiveTurnSettings& turns, const std::string& thread_id) {
    // The keys are copied out first and removed afterwards, each under its own lock. Removing from
    // inside the predicate would lock the map's non-recursive mutex twice.
    for (const TurnRouteKey& key : turns.keys_where([&](const TurnRouteKey& k) { return k.thread_id == thread_id; })) {
        turns.remove(key);
    }
}

// Example: at epoch 4, a "thread/resume" for thread A records event 5, drops A's thread and turn
// settings, advances to 6 and returns 6 with A. A "thread/start" or "thread/fork" only advances
// and names no thread; an unrelated method returns the current epoch unchanged.
PreparedSettingsAuthority prepare_value_request_settings_authority(std::string_view method, const json& params,
                                                                   ThreadSettingsAuthorityClock& clock,
                                                                   EffectiveThreadSettings& threads,
                                                                   EffectiveTurnSettings& turns) {
    std::optional<std::string> kept;
    if (method == "thread/settings/update" || method == "thread/unsubscribe" || method == "thread/resume" ||
        method == "thread/unload") {
        const bool update = method == "thread/settings/update";
        if (auto thread_id = trimmed_thread_id(params)) {
            clock.thread_event(*thread_id);
            threads.remove(*thread_id);
            // A settings update leaves before the turn entries are touched, so turns already
            // recorded keep the settings they have.
            if (update) return {clock.epoch(), std::move(thread_id)};
            remove_effective_turn_settings_for_thread(turns, *thread_id);
            kept = std::move(thread_id);
        } else {
            clock.global_event();
            threads.clear();
            if (update) return {clock.epoch(), std::nullopt};
            turns.clear();
        }
    }
    // The request's own epoch lies after its thread event, so its response may seed.
    if (is_thread_request(method)) clock.advance();
    return {clock.epoch(), std::move(kept)};
}

void suspend_thread_settings_for_resume(EffectiveThreadSettings& threads, EffectiveTurnSettings& turns,
                                        const std::string& thread_id,
                                        const std::optional<std::string>& expected_turn_id) {
    threads.remove(thread_id);
    // With an expected turn only that entry is dropped and the thread's other turns keep theirs;
    // without one, any of them might be the turn resumed, so all go.
    if (expected_turn_id) {
        turns.remove(TurnRouteKey{thread_id, *expected_turn_id});
    } else {
        remove_effective_turn_settings_for_thread(turns, thread_id);
    }
}

// An empty return means the response had no say and the cache is as before. A returned thread
// without settings means its cached entry was removed.
std::optional<AppliedThreadSettings> apply_thread_settings_response(
    EffectiveThreadSettings& threads, ThreadSettingsAuthorityClock& clock, std::uint64_t filed_epoch,
    const std::optional<std::string>& expected_thread_id, std::string_view method, const json& response) {
    if (!is_thread_request(method) || member(response, "error")) return std::nullopt;
    const json* result = member(response, "result");
    if (!result) return std::nullopt;
    auto returned = result_thread_id(*result);
    if (!expected_thread_id) {
        if (!returned) return std::nullopt;
        return seed(threads, clock, *returned, filed_epoch, method, *result);
    }
    const std::string& expected = *expected_thread_id;
    if (returned && *returned == expected) return seed(threads, clock, expected, filed_epoch, method, *result);
    // The answer names another thread or none, so it proves nothing about the expected one. Its
    // entry is dropped, unless newer news already covers it, and the settings in the answer are
    // not stored under the returned id.
    if (!clock.response_may_seed(expected, filed_epoch)) return std::nullopt;
    threads.remove(expected);
    clock.record_thread_response(expected, filed_epoch);
    if (returned) {
        LOG_WARN(kTarget, "Removed cached settings for thread '{}' after {} returned mismatched thread '{}'", expected,
                 method, *returned);
    } else {
        LOG_WARN(kTarget, "Removed cached settings for thread '{}' after {} returned no thread id", expected, method);
    }
    return AppliedThreadSettings{expected, std::nullopt};
}

// Gives the resumed turn the settings its response carried. If the response spoke for a different
// thread, neither the route's thread nor its turn can be relied on, and both entries go.
void reconcile_resumed_turn_settings(EffectiveThreadSettings& threads, EffectiveTurnSettings& turns,
                                     const TurnRouteKey& route, const AppliedThreadSettings& applied) {
    if (applied.thread_id == route.thread_id) {
        if (applied.settings) {
            turns.put(route, *applied.settings);
        } else {
            turns.remove(route);
        }
        return;
    }
    threads.remove(route.thread_id);
    turns.remove(route);
    LOG_WARN(kTarget, "Removed cached settings for resumed turn '{}:{}' after thread identity mismatch",
             route.thread_id, route.turn_id);
}

bool apply_thread_settings_notification(EffectiveThreadSettings& threads, EffectiveTurnSettings& turns,
                                        ThreadSettingsAuthorityClock& clock, const json& message) {
    using namespace notifications::settings;
    auto parsed = parse_thread_settings_notification(message);
    if (std::holds_alternative<NotSettingsNotification>(parsed)) return false;
    if (auto* valid = std::get_if<ValidThreadSettings>(&parsed)) {
        clock.thread_event(valid->thread_id);
        // Only the thread's entry is replaced; turns already recorded keep their own copy.
        threads.put(valid->thread_id, std::move(valid->settings));
        return true;
    }
    if (auto* malformed = std::get_if<MalformedWithThread>(&parsed)) {
        clock.thread_event(malformed->thread_id);
        forget_thread(threads, turns, malformed->thread_id);
    } else {
        // The message does not say which thread changed, so any cached entry may be outdated.
        // Raising the floor also refuses the responses to all requests filed before it.
        clock.global_event();
        threads.clear();
        turns.clear();
    }
    LOG_WARN(kTarget, "Ignored malformed Codex thread settings notification");
    return true;
}

bool apply_thread_lifecycle_notification(EffectiveThreadSettings& threads, EffectiveTurnSettings& turns,
                                         ThreadSettingsAuthorityClock& clock, const json& message) {
    auto thread_id = notifications::settings::lifecycle_notification_thread_id(message);
    if (!thread_id) return false;
    // The event blocks late answers: a resume filed at 6 cannot restore the settings of a thread
    // closed at 7.
    clock.thread_event(*thread_id);
    forget_thread(threads, turns, *thread_id);
    return true;
}

void record_effective_turn_settings(const EffectiveThreadSettings& threads, EffectiveTurnSettings& turns,
                                    const json& message,
                                    const types::notifications::CodexAppServerNotification& parsed) {
    const std::string* method = string_member(message, "method");
    const auto* activity = parsed.get_if<types::notifications::TurnActivity>();
    // Both the method and the parsed type must match, so other turn activity does not overwrite
    // the copy taken at the start.
    if (!method || *method != "turn/started" || !activity) return;
    // When the thread has no cached settings, nothing is written and an existing entry for the
    // turn stays.
    if (auto settings = threads.get(activity->thread_id)) {
        turns.put(TurnRouteKey{activity->thread_id, activity->turn_id}, std::move(*settings));
    }
}

} // namespace tovalo::agents::codex::app_server::actor::settings
