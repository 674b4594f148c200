/*
 * Checks what session and history events send, using an app handle that records each successful
 * emit in order. An event goes out first under its own name for the windows, then as
 * "device-link-event" for the relay, wrapped with its type and the same payload. The tests
 * therefore find window copies at even positions and relay copies right after them. Session events
 * stop at the first failed emit and return a text naming the step, while history events carry on
 * to the relay.
 */
#include "events/session_events.hpp"

#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::events {
namespace {

using testing::RecordingAppHandle;
using testing::TempDir;

// The project directory and its root differ so that a mix-up between them shows in the payload.
// Fields not set here, such as the task description, are expected as null.
runtime::Session sample_session() {
    runtime::Session s;
    s.id = "s1";
    s.name = "Fix \"quotes\" </script>";
    s.project_directory = "/p/wt";
    s.project_root_directory = "/p";
    s.project_hash = "h";
    s.created_at = 1;
    s.updated_at = 2;
    return s;
}

class SessionEventsTest : public ::testing::Test {
protected:
    // Declared before app, because members are initialised in order and the handle is built from
    // this directory's path.
    TempDir dir;
    std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>(dir.path());
};

TEST_F(SessionEventsTest, InvalidUtf8InASessionIsReplacedNotThrown) {
    auto session = sample_session();
    // The JSON library throws by default when it writes invalid UTF-8, so the bad bytes have to be
    // replaced before or during writing. 0xff is never valid, and the 0xc3 below is a lead byte
    // with nothing after it.
    session.name = "bad\xff name";
    session.project_directory = "/p/\xc3";
    ASSERT_TRUE(emit_session_created(*app, session));
    ASSERT_TRUE(emit_session_deleted(*app, session));
    const auto emitted = app->emitted();
    // Two emits for each call: the created pair is at 0 and 1, the deleted pair at 2 and 3.
    ASSERT_EQ(emitted.size(), 4u);
    const auto created = nlohmann::json::parse(emitted[0].payload_json);
    EXPECT_EQ(created["session"]["name"], "bad\uFFFD name");
    const auto deleted = nlohmann::json::parse(emitted[2].payload_json);
    EXPECT_EQ(deleted["projectDirectory"], "/p/\uFFFD");
}

TEST_F(SessionEventsTest, WindowCopyThenRelayCopyWithTheSamePayload) {
    std::vector<std::string> heard;
    // The payload arrives as a view that does not own its text, so it is copied into a string to
    // be compared later.
    app->listen("device-link-event", [&](std::string_view payload) { heard.emplace_back(payload); });

    ASSERT_TRUE(emit_session_created(*app, sample_session()));
    ASSERT_TRUE(emit_session_updated_from_model(*app, sample_session()));

    const auto emitted = app->emitted();
    ASSERT_EQ(emitted.size(), 4u);
    EXPECT_EQ(emitted[0].event, "session-created");
    EXPECT_EQ(emitted[1].event, "device-link-event");
    EXPECT_EQ(emitted[2].event, "session-updated");
    EXPECT_EQ(emitted[3].event, "device-link-event");

    const auto window = nlohmann::json::parse(emitted[0].payload_json);
    const auto relay = nlohmann::json::parse(emitted[1].payload_json);
    EXPECT_EQ(relay["type"], "session-created");
    // The relay wraps the window payload without changing it; a listener on the device side gets
    // the same data plus the type.
    EXPECT_EQ(relay["payload"], window);
    EXPECT_EQ(window["sessionId"], "s1");
    EXPECT_TRUE(window["session"]["taskDescription"].is_null());
    EXPECT_TRUE(window["session"]["videoAnalysisPrompt"].is_null());
    // Payloads are generic values: keys come out sorted.
    EXPECT_LT(emitted[0].payload_json.find("\"session\""), emitted[0].payload_json.find("\"sessionId\""));
    EXPECT_LT(emitted[1].payload_json.find("\"payload\""), emitted[1].payload_json.find("\"type\""));

    // One relay copy for each of the two events reaches the listener.
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0], emitted[1].payload_json);
}

TEST_F(SessionEventsTest, DeletedCarriesThreeKeys) {
    ASSERT_TRUE(emit_session_deleted(*app, sample_session()));
    const auto payload = nlohmann::json::parse(app->emitted()[0].payload_json);
    // Comparing the whole object also fails on an extra key, which checks of single keys would
    // miss.
    EXPECT_EQ(payload, (nlohmann::json{{"sessionId", "s1"}, {"projectRootDirectory", "/p"}, {"projectDirectory", "/p/wt"}}));
}

TEST_F(SessionEventsTest, FailedWindowEmitSuppressesTheRelayCopy) {
    app->fail_event("session-created", "window gone");
    const auto result = emit_session_created(*app, sample_session());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "local emit failed: " + AppError::shell_error("window gone").to_string());
    // The relay must not announce a change that the windows were not told about, so nothing at all
    // is recorded.
    EXPECT_TRUE(app->emitted().empty());
}

TEST_F(SessionEventsTest, FailedRelayEmitIsReportedAfterTheWindowsGotIt) {
    app->fail_event("device-link-event", "relay down");
    const auto result = emit_session_updated_from_model(*app, sample_session());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "relay emit failed: " + AppError::shell_error("relay down").to_string());
    // The window copy has already gone out and is not taken back, so an error here does not mean
    // that nothing was sent.
    ASSERT_EQ(app->event_names(), std::vector<std::string>{"session-updated"});
}

TEST_F(SessionEventsTest, HistoryStateChangedCopiesVersionAndChecksum) {
    models::TaskHistoryState state;
    state.current_index = 0;
    state.version = 3;
    state.checksum = std::string(64, 'a');
    // Version and checksum appear beside the state as well as inside it, so a receiver can read
    // them without opening the state.
    emit_history_state_changed(*app, "s1", "task", state);
    const auto emitted = app->emitted();
    ASSERT_EQ(emitted.size(), 2u);
    const auto payload = nlohmann::json::parse(emitted[0].payload_json);
    EXPECT_EQ(payload["kind"], "task");
    EXPECT_EQ(payload["version"], 3);
    EXPECT_EQ(payload["checksum"], std::string(64, 'a'));
    EXPECT_EQ(payload["state"]["version"], 3);
    EXPECT_EQ(nlohmann::json::parse(emitted[1].payload_json)["payload"], payload);
}

TEST_F(SessionEventsTest, HistoryStateFailuresNeverStopTheRelayCopy) {
    app->fail_event("history-state-changed");
    // Two things fail at once: the state arrives as an error instead of a value, and the window
    // emit is refused.
    emit_history_state_changed_value(*app, "s1", "task", Err(AppError::serialization_error("boom")));
    const auto emitted = app->emitted();
    // The single record is the relay copy, as the refused window emit is not recorded. Its state
    // falls back to an empty object, and with no state to read from, version and checksum are
    // null.
    ASSERT_EQ(emitted.size(), 1u);
    const auto wrapper = nlohmann::json::parse(emitted[0].payload_json);
    EXPECT_EQ(wrapper["type"], "history-state-changed");
    EXPECT_EQ(wrapper["payload"]["state"], nlohmann::json::object());
    EXPECT_TRUE(wrapper["payload"]["version"].is_null());
    EXPECT_TRUE(wrapper["payload"]["checksum"].is_null());
}

} // namespace
} // namespace tovalo::events
