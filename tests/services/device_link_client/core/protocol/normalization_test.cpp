#include "services/device_link_client/core/protocol/normalization.hpp"

#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tovalo::services::device_link_client::core::protocol::normalization {
namespace {

using nlohmann::json;

TEST(NormalizeRelayEvent, DropsNonCanonicalRunAndJobEvents) {
    const struct {
        const char* type;
        json payload;
        const char* warning;  // nullptr: accepted unchanged
    } cases[] = {
        {"run:", json{{"runId", "r"}}, "Dropping event with empty run event type"},
        {"run:  \t", json{{"runId", "r"}}, "Dropping event with empty run event type"},
        {"run.started", json{{"runId", "r"}}, "Dropping event with non-canonical run event type: run.started"},
        {"job:x", json::object(), "Dropping event with unsupported run event type: job:x"},
        {"job.x", json::object(), "Dropping event with unsupported run event type: job.x"},
        {"jobs:x", json::object(), "Dropping event with unsupported run event type: jobs:x"},
        {"jobs.x", json::object(), "Dropping event with unsupported run event type: jobs.x"},
        {"jobsx", json::object(), nullptr},
        {"run", nullptr, nullptr},
        {"Run:x", nullptr, nullptr},
        {"runs:x", nullptr, nullptr},
        {"run:list-invalidated", nullptr, nullptr},
        {"run:updated", json{{"runId", " r "}}, nullptr},
        {"run:updated", nullptr, "Dropping run event without runId (eventType=run:updated)"},
        {"run:updated", json{{"runId", "  "}}, "Dropping run event without runId (eventType=run:updated)"},
        {"run:updated", json{{"runId", 5}}, "Dropping run event without runId (eventType=run:updated)"},
        {"run:updated", json{{"runId", "r"}, {"meta", {{"items", json::array({json{{"jobId", 1}}})}}}},
         "Dropping run event with non-canonical jobId key at meta.items[0].jobId (eventType=run:updated)"},
        {"run:list-invalidated", json{{"jobId", 1}},
         "Dropping run event with non-canonical jobId key at jobId (eventType=run:list-invalidated)"},
        {"chat:updated", json{{"jobId", 1}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        platform::log::capture_start();
        const auto event = normalize_relay_event(c.type, c.payload);
        const std::string log = platform::log::capture_take();
        if (c.warning) {
            EXPECT_FALSE(event.has_value());
            EXPECT_NE(log.find(std::string("WARN")), std::string::npos) << log;
            EXPECT_NE(log.find(c.warning), std::string::npos) << log;
        } else {
            ASSERT_TRUE(event.has_value());
            EXPECT_EQ(event->event_type, c.type);
            EXPECT_EQ(event->payload, c.payload);
            EXPECT_EQ(log, "");
        }
    }
}

} // namespace
} // namespace tovalo::services::device_link_client::core::protocol::normalization
