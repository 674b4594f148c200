// The scripted-host fixture of the Claude history tests: a real database with
// a Claude session bound to a native conversation, the fake Claude runtime,
// the host's records, and rules that answer history requests.
#pragma once

#include "agents/claude/history/cursor.hpp"
#include "agents/claude/history/history.hpp"
#include "agents/claude/history/latest.hpp"
#include "agents/claude/history/links.hpp"
#include "agents/claude/history/reconcile.hpp"
#include "agents/claude/history/repair.hpp"

#include "agents/claude/subagents/live.hpp"
#include "agents/claude/subagents/saved.hpp"
#include "chat/presentation/models/timeline_blocks/ordering.hpp"
#include "chat/runs/live_timeline/overlay/live_rows.hpp"
#include "chat/runs/live_timeline/overlay/recording/overlay_fixture.hpp"
#include "db_utils/session_repository.hpp"
#include "support/fake_claude_runtime.hpp"
#include "support/hang_guard.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace tovalo::agents::claude::history {

namespace fs = std::filesystem;
namespace lr = tovalo::testing::live_rows;
using nlohmann::json;
using namespace std::chrono_literals;
using chat::presentation::models::timeline_blocks::timeline_block_identity_key;

// The ids have UUID form because the code under test checks for it: the preview refuses
// "conversation-1" as an invalid conversation id before it starts a host.
constexpr std::string_view kHostNative = "5d0f8c1e-7a2b-4c3d-8e9f-0a1b2c3d4e5f";
// The two page boundaries form a chain: newest_page hands out this one, and the older page
// requested with it answers with kHostOlderBefore.
constexpr std::string_view kHostBefore = "0b7e8e6c-3c3f-4d2a-9a53-8f0f7c2d1e10";
constexpr std::string_view kHostOlderBefore = "1c8f9f7d-4d40-4e3b-8b64-9a1a8d3e2f21";

// Stands in for the real repair and keeps the arguments of each call, so a test can count the
// calls and compare the blocks with those the window returned.
class RecordingEndedRunRepair final : public settlement::EndedRunRepair {
public:
    struct Call {
        std::string app_session_id;
        std::vector<json> blocks;
        std::optional<std::string> active_run_id;
    };
    // Copies the arguments, since they arrive as references that may be gone when the test looks.
    // Tests take the same mutex before they read calls.
    void repair_ended_runs(const std::shared_ptr<platform::shell::AppHandle>&, const std::string& app_session_id,
                           const std::vector<json>& blocks, const std::optional<std::string>& active_run_id) override {
        std::lock_guard lock(mutex);
        calls.push_back({app_session_id, blocks, active_run_id});
    }
    std::mutex mutex;
    std::vector<Call> calls;
};

// Builds one assistant record with a single text part. The message id follows from the uuid, so
// "a1" gives "msg-a1". Passing nullopt as the timestamp leaves the key out altogether, which is
// how the preview test gets an undated row.
inline json host_assistant(const std::string& uuid, const std::string& text, std::optional<std::string> timestamp =
                                                                           std::string("2026-01-01T00:00:00Z")) {
    json record{{"type", "assistant"},
                {"uuid", uuid},
                {"message", {{"id", "msg-" + uuid}, {"model", "claude"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}}};
    if (timestamp) record["timestamp"] = *timestamp;
    return record;
}

class ClaudeHistoryHost : public tovalo::testing::OverlayTest {
protected:
    // The three resets clear state that lives outside the fixture object. Without them an entry
    // remembered by one test could serve a load in the next and throw off the counted host starts.
    void SetUp() override {
        OverlayTest::SetUp();
        latest::reset_for_tests();
        subagents::reset_saved_for_tests();
        subagents::live::reset_for_tests();
        // The loads receive nothing but app, so the session repository and the recording repair
        // have to be registered there before a test calls them.
        app->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
        app->manage<settlement::EndedRunRepair>(repair);
        // Binds the app session to the native conversation. A session without such a row is
        // refused by the reconcile as not being a Claude session.
        exec("INSERT INTO claude_sessions (app_session_id, native_session_id) VALUES ($1, $2)",
             {session, std::string(kHostNative)});
        files_dir = dir_.path() / "transcripts";
        fs::create_directories(files_dir);
    }
    void TearDown() override {
        latest::reset_for_tests();
        subagents::reset_saved_for_tests();
        subagents::live::reset_for_tests();
        OverlayTest::TearDown();
    }

    template <class T>
    T await(platform::async::Task<T> task) {
        auto r = platform::async::block_on(*rt, std::move(task), tovalo::testing::kHangGuard);
        if (!r) throw std::runtime_error("the task did not finish");
        return std::move(*r);
    }
    // The request limit is a parameter so that a test with a silent host can time out quickly. The
    // runtime is a raw pointer borrowed from rt, so the options must not outlive the fixture.
    ClaudeHostOptions options(std::chrono::milliseconds request_limit = 10s) {
        ClaudeHostOptions o;
        o.request_limit = request_limit;
        o.close_limit = 1s;
        o.exit_limit = 2s;
        o.runtime = rt.get();
        return o;
    }
    // Appends, so a first call creates the file and a second call with the same name makes it
    // grow, which the memo must notice. The temporary stream closes at the end of its statement,
    // so the text is written before the path is returned.
    std::string transcript(const std::string& name, const std::string& text = "{}\n") {
        const fs::path path = files_dir / name;
        std::ofstream(path, std::ios::app) << text;
        return path.string();
    }

    // Answers the history requests that carry `match` with `result`, and
    // every "subagents" request with an empty fleet.
    static json history_rule(json match, json result) {
        return {{"match", std::move(match)}, {"actions", json::array({{{"answer", {{"result", std::move(result)}}}}})}};
    }
    static json subagents_rule() {
        return history_rule(json{{"method", "subagents"}}, json{{"ids", json::array()},
                                                               {"files", json::array()},
                                                               {"runIds", json::array()},
                                                               {"subagents", json::array()},
                                                               {"workflows", json::array()}});
    }
    // Adds the subagents rule itself, so tests list just the rules they care about. A later call
    // in the same test replaces the earlier answers, while the recorded requests go on
    // accumulating.
    void scenario(std::vector<json> rules) {
        rules.push_back(subagents_rule());
        fake.host_scenario({{"rules", rules}});
    }
    std::size_t host_starts() const {
        std::size_t n = 0;
        for (const auto& record : fake.host_records()) n += record.value("kind", "") == "start" ? 1 : 0;
        return n;
    }
    std::vector<json> requests(std::string_view method) const { return fake.host_requests(method); }
    // No row, a null status and a failed query all come back as nullopt.
    std::optional<std::string> ledger_status(const std::string& operation_id = "op-1") {
        auto row = pool_->query_optional(
            "SELECT status FROM chat_operation_ledger WHERE app_session_id = $1 AND operation_id = $2",
            {session, operation_id});
        if (!row || !*row) return std::nullopt;
        auto status = (*row)->text("status");
        return status ? std::optional(*status) : std::nullopt;
    }
    // The chat stream's payloads of this "event", in order.
    std::vector<json> stream_events(std::string_view kind) const {
        std::vector<json> found;
        for (const auto& emit : app->emitted()) {
            if (emit.event != "chat:stream") continue;
            auto payload = json::parse(emit.payload_json);
            if (payload.value("event", "") == kind) found.push_back(std::move(payload));
        }
        return found;
    }
    // Without an agent this loads the main conversation. The default page size equals the default
    // limit of entry(), so a plain load() and a plain entry() concern the same memo key.
    Result<ChatLoadResult> load(std::optional<std::string> agent = std::nullopt, std::uint64_t page_size = 50) {
        return await(load_timeline(app, session, std::move(agent), page_size, options()));
    }
    // Looks the memo up by directory, native conversation, agent and limit, with an empty agent
    // for the main conversation. It returns a copy, so the guard is released before the test goes
    // on to another load.
    std::optional<latest::LatestRead> entry(std::uint64_t limit = 50, std::string agent = {}) {
        auto guard = latest::latest();
        auto found = guard.entries.find(latest::Key{"/p", std::string(kHostNative), std::move(agent), limit});
        if (found == guard.entries.end()) return std::nullopt;
        return found->second;
    }
    // A page of two rows that has older ones before it. The files argument names the transcripts
    // whose state decides whether the memo may reuse the answer.
    json newest_page(json files) {
        return json{{"messages", json::array({host_assistant("a1", "first"), host_assistant("a2", "second")})},
                    {"start", 10},
                    {"hasOlder", true},
                    {"before", kHostBefore},
                    {"files", std::move(files)}};
    }

    // Created with the fixture and shared with app, so the test can still read the calls after the
    // load has finished.
    std::shared_ptr<RecordingEndedRunRepair> repair = std::make_shared<RecordingEndedRunRepair>();
    tovalo::testing::FakeClaudeRuntime fake{app->directories().resources, dir_.path() / "fake"};
    // Held as a member so that the override lasts for the whole test, and the setting of the
    // machine running it does not reach the code under test.
    tovalo::testing::ScopedEnv no_config{"CLAUDE_CONFIG_DIR", nullptr};
    fs::path files_dir;
};

} // namespace tovalo::agents::claude::history
