// The "run" namespace as a mobile client reaches it: through the remote API's
// entry with the program's run dispatcher in its slot, on a real database,
// with the agent dispatch's timeline loaders, thread listing and existing
// conversations scripted where the real ones would need an agent.
#pragma once

#include "agents/dispatch/conversations.hpp"
#include "agents/dispatch/timeline.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/handlers/namespace_fixture.hpp"
#include "remote_api/handlers/run/dispatch.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"
#include "utils/ids/uuid.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::remote_api::handlers::run::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;
using agents::dispatch::timeline::AgentThreadListing;
using chat::presentation::messages::anchor::ChatTimelinePlace;
using chat::presentation::models::timeline_blocks::page::ChatLoadResult;
using chat::presentation::models::timeline_blocks::page::ChatTimelinePageResult;
using platform::async::Task;

// What a scripted agent was asked, in order, with the values it was given.
struct AgentCall {
    // A tag picked by the recording method, such as "window" or "thread-page"; the two
    // conversation reads add the agent to it, as in "list codex".
    std::string name;
    std::string session;
    std::optional<std::string> thread;
    std::uint64_t page_size = 0;
    // Not only a paging cursor: the protocol output read packs its turn, item and ordinal in here
    // and puts the offset in `token`, so those values are compared too.
    std::string cursor;
    std::string token;
    bool reset = false;
    std::optional<std::string> project_directory;
    // Set by the conversation listing alone, whose page size may be absent; nullopt here differs
    // from a page size of 0.
    std::optional<std::uint64_t> optional_page_size;

    // Tests compare whole call lists, so a new field takes part in every comparison and every
    // positional initializer has to keep the field order.
    bool operator==(const AgentCall&) const = default;
};

// One object answers for three interfaces, so calls made through any of them land in a single log
// in the order they were made.
class ScriptedAgents final : public agents::dispatch::timeline::TimelineLoaders,
                             public agents::dispatch::timeline::AgentThreadLister,
                             public agents::dispatch::conversations::ExistingConversations {
public:
    using AppPtr = agents::dispatch::timeline::AppPtr;

    Task<Result<ChatLoadResult>> load_window(AppPtr, std::string session, std::uint64_t page_size, bool reset) override {
        // Positional, in field order: name, session, thread, page_size, cursor, token, reset,
        // project_directory, optional_page_size.
        record({"window", session, std::nullopt, page_size, {}, {}, reset, {}, {}});
        co_return window_for(session, std::nullopt);
    }
    Task<Result<ChatLoadResult>> load_anchored_window(AppPtr, std::string session, ChatTimelinePlace,
                                                      std::optional<std::string> thread, std::uint64_t page_size) override {
        // The requested timeline place is left out of the record, so a test cannot tell two
        // anchored reads apart by their anchor.
        record({"anchored", session, thread, page_size, {}, {}, false, {}, {}});
        co_return window_for(session, thread);
    }
    Task<Result<ChatTimelinePageResult>> load_page_before(AppPtr, std::string session, std::string cursor,
                                                          std::string token, std::uint64_t page_size) override {
        record({"page", session, std::nullopt, page_size, cursor, token, false, {}, {}});
        // Taken only after record() has given the mutex back: it is not recursive, and holding it
        // across record() would deadlock.
        std::lock_guard lock(mutex_);
        co_return page;
    }
    Task<Result<ChatLoadResult>> load_child_thread(AppPtr, std::string session, std::string thread,
                                                   std::uint64_t page_size) override {
        record({"thread", session, thread, page_size, {}, {}, false, {}, {}});
        co_return window_for(session, thread);
    }
    Task<Result<ChatTimelinePageResult>> load_child_thread_page_before(AppPtr, std::string session, std::string thread,
                                                                       std::uint64_t page_size, std::string cursor,
                                                                       std::string token) override {
        record({"thread-page", session, thread, page_size, cursor, token, false, {}, {}});
        std::lock_guard lock(mutex_);
        co_return page;
    }
    Task<Result<chat::contracts::CommandOutputRangeResult>> read_protocol_command_output(
        AppPtr, std::string session, chat::contracts::ProtocolOutputSource source, std::uint64_t offset,
        std::uint64_t max_bytes) override {
        // With turn "t", item "i" and ordinal 7 the cursor reads "t/i/7"; the byte limit goes into
        // page_size and the offset, as text, into `token`.
        record({"protocol-output", session, source.thread_id, max_bytes,
                source.turn_id + "/" + source.item_id + "/" + std::to_string(source.updated_at_ordinal),
                std::to_string(offset), false, {}, {}});
        std::lock_guard lock(mutex_);
        co_return protocol_output;
    }
    Task<Result<AgentThreadListing>> list_agent_threads(AppPtr, std::string session) override {
        record({"threads", session, std::nullopt, 0, {}, {}, false, {}, {}});
        std::lock_guard lock(mutex_);
        const auto found = listings.find(session);
        // A session without a scripted listing has no threads; it is not an error.
        if (found == listings.end()) co_return AgentThreadListing{};
        co_return found->second;
    }
    Task<Result<chat::contracts::models::ExistingConversationList>> list_existing_conversations(
        AppPtr, runtime::ChatAgent agent, std::optional<std::string> project_directory,
        std::optional<std::uint64_t> page_size, std::optional<std::string> cursor) override {
        // An absent cursor is written "(none)" so that it differs from an empty one. The page size
        // goes to the last field, still optional, and the plain page_size stays 0.
        record({std::string("list ") + (agent == runtime::ChatAgent::Codex ? "codex" : "claude"), {}, std::nullopt, 0,
                cursor.value_or("(none)"), {}, false, project_directory, page_size});
        std::lock_guard lock(mutex_);
        co_return conversations;
    }
    Task<Result<ChatLoadResult>> preview_existing_conversation(AppPtr, runtime::ChatAgent agent,
                                                               std::optional<std::string> project_directory,
                                                               std::string conversation_id,
                                                               std::uint64_t page_size) override {
        // A preview has no session, so the conversation id takes the session's place in the
        // record.
        record({std::string("preview ") + (agent == runtime::ChatAgent::Codex ? "codex" : "claude"), conversation_id,
                std::nullopt, page_size, {}, {}, false, project_directory, {}});
        std::lock_guard lock(mutex_);
        co_return preview;
    }

    // Hands over the calls and empties the log, so a test can check one stretch of requests and
    // start the next from nothing.
    std::vector<AgentCall> take_calls() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }

    // The window of a session (or of one of its threads) by "session" or
    // "session/thread"; `window` for any other.
    std::map<std::string, Result<ChatLoadResult>> windows;
    // The answers start out as empty successes, so a test scripts only those it looks at.
    Result<ChatLoadResult> window = ChatLoadResult{};
    Result<ChatTimelinePageResult> page = ChatTimelinePageResult{};
    std::map<std::string, AgentThreadListing> listings;
    Result<chat::contracts::models::ExistingConversationList> conversations =
        chat::contracts::models::ExistingConversationList{};
    Result<ChatLoadResult> preview = ChatLoadResult{};
    // The one answer that starts as a failure: a test that reads command output has to script it
    // first.
    Result<chat::contracts::CommandOutputRangeResult> protocol_output = Err(AppError::internal_error("not scripted"));

private:
    // The lock ends with this function, which lets the callers take the same mutex for their
    // answer right after.
    void record(AgentCall call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    Result<ChatLoadResult> window_for(const std::string& session, const std::optional<std::string>& thread) {
        std::lock_guard lock(mutex_);
        // Session "s" with thread "t" is looked up as "s/t". A thread without an entry gets
        // `window`, not the entry of its session.
        const auto found = windows.find(thread ? session + "/" + *thread : session);
        return found == windows.end() ? window : found->second;
    }
    // Guards the call log and the methods' reads of the scripted answers. Tests assign the answers
    // without it, so they should do that between requests, not during one.
    std::mutex mutex_;
    std::vector<AgentCall> calls_;
};

class RunNamespaceTest : public handlers::testing::RemoteNamespaceTest {
protected:
    void SetUp() override {
        RemoteNamespaceTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the setup would go on with members that may not be ready.
        if (HasFatalFailure()) return;
        std::filesystem::create_directories(project_);
        std::filesystem::create_directories(other_project_);
        // The remote API reaches the "run" methods through this slot; it is filled before any test
        // sends a request.
        dispatchers_->run = &dispatch;
        // Outbox lists are cached for the whole process: ids of this test alone.
        s1_ = "s1-" + utils::ids::new_v4_uuid();
        s2_ = "s2-" + utils::ids::new_v4_uuid();
        elsewhere_ = "elsewhere-" + utils::ids::new_v4_uuid();
        // Two sessions share one project and the third lives in the other, which gives the tests
        // both a match and a mismatch of session and project.
        add_session(s1_, project_);
        add_session(s2_, project_);
        add_session(elsewhere_, other_project_);
    }

    // The agent dispatch's reads answered by `agents_` from here on.
    void script_agents() {
        // The same object is registered once per interface, since each one is looked up by its own
        // type. SetUp does not do this; a test or fixture that needs the scripted reads calls it.
        app_->manage<agents::dispatch::timeline::TimelineLoaders>(agents_);
        app_->manage<agents::dispatch::timeline::AgentThreadLister>(agents_);
        app_->manage<agents::dispatch::conversations::ExistingConversations>(agents_);
    }

    void add_session(const std::string& id, const std::filesystem::path& project, std::string_view agent = "codex") {
        // $2 is used twice: the project directory is also its root directory. The fixed times make
        // every session equally old.
        exec("INSERT INTO sessions (id, name, project_directory, project_root_directory, project_hash, created_at, "
             "updated_at, chat_agent) VALUES ($1, 'n', $2, $2, 'h', 500, 1000, $3)",
             {id, project.string(), std::string(agent)});
    }

    std::string dir() const { return project_.string(); }

    // Only the path is formed here, from the base fixture's directory, which exists by then
    // because base members are built first; SetUp creates the folder.
    std::filesystem::path project_ = dir_.path() / "project";
    std::filesystem::path other_project_ = dir_.path() / "other";
    // Kept by the fixture as well as the app handle, so a test can script answers and read calls
    // on the very object that serves the requests.
    std::shared_ptr<ScriptedAgents> agents_ = std::make_shared<ScriptedAgents>();
    std::string s1_;
    std::string s2_;
    std::string elsewhere_;
};

} // namespace tovalo::remote_api::handlers::run::testing
