/*
 * Decides whether a relay event may pass, from its type and, for run events, its payload. Checks
 * on the name alone come first, then those on the payload, and the first failure logs a warning
 * and returns nothing. Events outside the run and job families pass with their payload unexamined.
 */
#include "services/device_link_client/core/protocol/normalization.hpp"

#include "platform/log/log.hpp"
#include "utils/content/run_payload.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

namespace tovalo::services::device_link_client::core::protocol::normalization {

namespace {
constexpr std::string_view kTarget = "app::services::device_link_client::core::protocol::normalization";
constexpr std::string_view kRunPrefix = "run:";
} // namespace

std::optional<types::EventPayload> normalize_relay_event(std::string event_type, nlohmann::json payload) {
    // A view into `event_type`, so the string may be moved from only after the last use of `type`,
    // in the final return.
    const std::string_view type = event_type;
    // Each prefix tested inside has at least four characters, so a shorter type could match none
    // of them.
    if (type.size() >= 4) {
        // "run:" and "run:  " both leave nothing after trimming and are dropped; "run:started"
        // goes on.
        if (type.starts_with(kRunPrefix) && utils::text::trim(type.substr(kRunPrefix.size())).empty()) {
            LOG_WARN(kTarget, "Dropping event with empty run event type");
            return std::nullopt;
        }
        if (type.starts_with("run.")) {
            LOG_WARN(kTarget, "Dropping event with non-canonical run event type: {}", type);
            return std::nullopt;
        }
        static constexpr std::array<std::string_view, 4> kJobPrefixes = {"job:", "job.", "jobs:", "jobs."};
        for (auto prefix : kJobPrefixes) {
            if (type.starts_with(prefix)) {
                LOG_WARN(kTarget, "Dropping event with unsupported run event type: {}", type);
                return std::nullopt;
            }
        }
    }
    if (type.starts_with(kRunPrefix)) {
        // Runs before the exemption below, so a list-invalidated event carrying this key is
        // dropped too.
        if (const auto path = utils::content::find_key_path(payload, "jobId")) {
            LOG_WARN(kTarget, "Dropping run event with non-canonical jobId key at {} (eventType={})", *path, type);
            return std::nullopt;
        }
        // This event is the only run event let through without a runId.
        if (type != "run:list-invalidated") {
            const auto run_id = payload.is_object() ? payload.find("runId") : payload.end();
            // `run_id` may be read only after the object and end tests. A number such as 42 or a
            // blank string counts as missing.
            const bool has_run_id = payload.is_object() && run_id != payload.end() && run_id->is_string() &&
                                    !utils::text::trim(run_id->get_ref<const std::string&>()).empty();
            if (!has_run_id) {
                LOG_WARN(kTarget, "Dropping run event without runId (eventType={})", type);
                return std::nullopt;
            }
        }
    }
    return types::EventPayload{std::move(event_type), std::move(payload)};
}

} // namespace tovalo::services::device_link_client::core::protocol::normalization
