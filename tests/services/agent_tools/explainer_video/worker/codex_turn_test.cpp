// One whole video on the scripted Codex app-server: the worker thread is
// offered the three private tools, the script saves, reviews and finishes
// through "item/tool/call" requests, and the production saves the MP4.
#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "services/agent_tools/explainer_video/worker/video_fixture.hpp"
#include "services/agent_tools/worker_core/codex_worker.hpp"

namespace tovalo::services::agent_tools::explainer_video::worker {
namespace {

using agents::codex::app_server::testing_support::FakeClientTest;
using agents::codex::app_server::testing_support::rule;
using testing_support::scene_json;
using testing_support::ScriptedMedia;
using nlohmann::json;
using namespace std::chrono_literals;

// Builds a request that the server sends to the client. The thread and turn ids must equal those
// in the scripted replies to "thread/start" and "turn/start", and the number also makes the call
// id, so 601 gives "c601".
json tool_call(int id, std::string tool, json arguments) {
    return {{"request", "item/tool/call"},
            {"id", id},
            {"params", {{"threadId", "wt"}, {"turnId", "turn-1"}, {"callId", "c" + std::to_string(id)},
                        {"namespace", "explainer_video"}, {"tool", std::move(tool)}, {"arguments", std::move(arguments)}}}};
}
// Runs its actions once the client has answered the request with this id, which is how the script
// waits for one tool before it calls the next.
json response_rule(int id, json actions) { return {{"response_id", id}, {"actions", std::move(actions)}}; }
json answered() { return {{"reply", json::object()}}; }

class VideoWorkerTurn : public FakeClientTest {
protected:
    tovalo::testing::TempDir documents_;
    std::shared_ptr<ScriptedMedia> media_ = std::make_shared<ScriptedMedia>();
};

TEST_F(VideoWorkerTurn, TheScriptedWorkerMakesAVideo) {
    json still_a = scene_json("a", 15000);
    json still_b = scene_json("b", 15000);
    still_a["animations"] = json::array();
    still_b["animations"] = json::array();
    // The turn starts with two calls: 601 tries to finish before any scenes exist and must be
    // refused, and 602 saves the draft. The answer to 602 triggers 603, its answer triggers 604,
    // and the answer to that ends the turn. The still times fit two scenes of 15 seconds: 0 and
    // 14.5 lie in the first, 15 and 29.5 in the second.
    scenario(json::array({
        rule("thread/start", json::array({{{"reply", {{"thread", {{"id", "wt"}}}, {"model", "gpt-test"}}}}})),
        rule("turn/start", json::array({{{"reply", {{"turn", {{"id", "turn-1"}, {"status", "inProgress"}}}}}},
                                        tool_call(601, "finish_explainer_video", {{"checks", {"c"}}, {"limitations", json::array()}}),
                                        tool_call(602, "save_scenes", {{"scenes", {still_a, still_b}}})})),
        response_rule(602, json::array({tool_call(603, "render_stills", {{"times", {0, 14.5, 15, 29.5}}})})),
        response_rule(603, json::array({tool_call(604, "finish_explainer_video", {{"checks", {"Both scenes read well."}},
                                                                                  {"limitations", {"No chart axis."}}})})),
        response_rule(604, json::array({{{"notify", "turn/completed"},
                                         {"params", {{"threadId", "wt"}, {"turn", {{"id", "turn-1"}, {"status", "completed"}}}}}}})),
        rule("thread/unload", json::array({answered()})),
    }));
    // Each narration gets 15000 * 48 = 720000, which is 48 for each millisecond of its scene.
    media_->speak("Narration of a.", 15000 * 48);
    media_->speak("Narration of b.", 15000 * 48);
    auto client = start_client();
    ASSERT_TRUE(client);
    auto drafts = storage::VideoDrafts::new_video(documents_.path(), "session-1", testing_support::kDocumentId, "Turn");
    ASSERT_TRUE(drafts);
    // The drafts move into the job, which holds the folder from here on. The media object is
    // shared, so the narration set above is what the job uses.
    auto job = std::make_shared<VideoJob>(route::AppToolRoute{"session-1", std::nullopt, "/work/project"},
                                          VideoCall{"Turn", "Explain the turn.", std::nullopt}, std::move(*drafts),
                                          tovalo::runtime::ChatAgent::Codex, agents::reply_style::ReplyStyle::Ste,
                                          worker_core::tool_row::ToolRow{worker_core::tool_row::ClaudeToolRow{"call"}},
                                          media_);
    // On the global runtime, whose clock is the system's: the turn's reader
    // waits out a short drain after the turn has ended.
    auto running = tovalo::testing::start(
        platform::async::Runtime::global(), worker_core::codex::run_worker(client, std::make_unique<agents::codex::app_server::registry::CodexAppServerLease>(),
                                                 job, worker_core::codex::worker_request(*job)));
    // The script ends the turn once the worker answered its finishing call.
    ASSERT_TRUE(running.wait());
    auto ran = running.take();
    ASSERT_TRUE(ran) << ran.error();

    const json start = received_params("thread/start").at(0);
    // One entry with the tools inside it, not three entries. Its name is the namespace that
    // tool_call sends.
    ASSERT_EQ(start["dynamicTools"].size(), 1u);
    EXPECT_EQ(start["dynamicTools"][0]["name"], "explainer_video");
    EXPECT_EQ(start["dynamicTools"][0]["tools"].size(), 3u);
    // The job's prompt reaches the server unchanged as the first input of the turn.
    EXPECT_EQ(received_params("turn/start").at(0)["input"][0]["text"], std::string(job->prompt()));
    // Gives a fixed text when no reply came, so a missing answer shows up as a plain mismatch.
    auto text_of = [&](int id) {
        auto reply = fake_read_reply_to(id);
        return reply ? (*reply)["result"]["contentItems"][0]["text"].get<std::string>() : std::string("no reply");
    };
    // The early finish gets an answer that tells the worker what to do, and the turn goes on.
    EXPECT_EQ(text_of(601), "Review real start and end frames for every scene of the latest draft before finishing.");
    // The first draft lasts 30000 ms, the sum of both scenes. The rest of the reply is not
    // compared.
    EXPECT_EQ(text_of(602).rfind(R"({"draft":1,"durationMs":30000,)", 0), 0u);
    EXPECT_EQ(fake_read_reply_to(603)->at("result")["contentItems"].size(), 9u);
    EXPECT_EQ(text_of(604), "Video frame review recorded. The narration is 31.2 seconds.");
    // Asked after the turn has ended and before production starts.
    EXPECT_EQ(*job->finish(), "Frame review and narration complete.");

    // The flag starts as false and nothing here sets it, so the production runs to its end.
    auto producing = tovalo::testing::start(platform::async::Runtime::global(),
                                            job->produce(std::make_shared<encoding::CancelFlag>(false)));
    ASSERT_TRUE(producing.wait());
    auto made = producing.take();
    ASSERT_TRUE(made) << made.error();
    const json result = json::parse(*made);
    EXPECT_EQ(result["revision"], 1);
    EXPECT_EQ(result["explainerVideo"]["engine"], "codex");
    // The list comes from the accepted call 604. The refused call 601 had sent an empty one.
    EXPECT_EQ(result["explainerVideo"]["review"]["limitations"], json::array({"No chart axis."}));
    // Checks the disk as well as the reply, while documents_ still keeps the temporary folder
    // alive.
    EXPECT_TRUE(std::filesystem::exists(result["path"].get<std::string>()));
}

} // namespace
} // namespace tovalo::services::agent_tools::explainer_video::worker
