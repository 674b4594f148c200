// Timeline loaders that build each window's rows in the load itself, as the
// agents' history loaders do (the presentation built on the coroutine's
// thread): one agent patch deleting the given paths of the session's
// project, each reported without its lines.
#pragma once

#include "agents/dispatch/conversations.hpp"
#include "agents/dispatch/timeline.hpp"
#include "chat/contracts/timeline_entry.hpp"
#include "chat/presentation/models/builders/build_chat_presentation.hpp"
#include "chat/presentation/models/timeline_blocks/blocks.hpp"
#include "chat/presentation/timeline/actions.hpp"
#include "platform/async/blocking_stop.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/seams/step_hook.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::testing {

// Each load takes its rows from rows(), which looks the session up in scripts_. One object
// implements both interfaces, so a single script() call decides what timelines and conversation
// previews show. A session nobody scripted still loads successfully, with no rows.
class DeletionLoaders final : public agents::dispatch::timeline::TimelineLoaders,
                              public agents::dispatch::conversations::ExistingConversations {
public:
    using AppPtr = agents::dispatch::timeline::AppPtr;
    using ChatLoadResult = chat::presentation::models::timeline_blocks::page::ChatLoadResult;
    using ChatTimelinePageResult = chat::presentation::models::timeline_blocks::page::ChatTimelinePageResult;
    using Place = chat::presentation::messages::anchor::ChatTimelinePlace;
    using Rows = std::vector<chat::presentation::models::timeline_blocks::ChatTimelineBlock>;

    // The project and the deleted paths of a session's patch.
    void script(const std::string& session, std::string project, std::vector<std::string> paths) {
        // Locked because a load may look up its script on another thread while the test sets one.
        std::lock_guard lock(mutex_);
        // Scripting a session again replaces its project and paths. Loads that already copied the
        // earlier script keep it.
        scripts_[session] = {std::move(project), std::move(paths)};
    }

    // The session comes by value, so the coroutine's frame owns it however late the body runs. The
    // rows are built in that body, on whichever thread runs the coroutine, not when the task is
    // made.
    platform::async::Task<Result<ChatLoadResult>> load_window(AppPtr, std::string session, std::uint64_t,
                                                              bool) override {
        ChatLoadResult window;
        window.boundary_token = "b-window";
        window.timeline = rows(session);
        co_return window;
    }
    platform::async::Task<Result<ChatLoadResult>> load_anchored_window(AppPtr, std::string session, Place,
                                                                       std::optional<std::string>,
                                                                       std::uint64_t) override {
        // Unlike load_window, this sets no boundary token, and the requested place has no effect
        // on the rows.
        ChatLoadResult window;
        window.timeline = rows(session);
        co_return window;
    }
    // The position asked for is ignored, so each page of a session brings the same rows again,
    // under the token "b-page" instead of the window's "b-window".
    platform::async::Task<Result<ChatTimelinePageResult>> load_page_before(AppPtr, std::string session, std::string,
                                                                           std::string, std::uint64_t) override {
        ChatTimelinePageResult page;
        page.boundary_token = "b-page";
        page.prepend_blocks = rows(session);
        co_return page;
    }
    // Only the first string is looked up: a child thread shows the rows scripted for the session
    // it is asked under, whatever the other arguments say.
    platform::async::Task<Result<ChatLoadResult>> load_child_thread(AppPtr, std::string session, std::string,
                                                                    std::uint64_t) override {
        ChatLoadResult window;
        window.timeline = rows(session);
        co_return window;
    }
    platform::async::Task<Result<ChatTimelinePageResult>> load_child_thread_page_before(AppPtr, std::string session,
                                                                                        std::string, std::uint64_t,
                                                                                        std::string,
                                                                                        std::string) override {
        // The child thread's page looks up the session in the same way, but leaves the boundary
        // token unset.
        ChatTimelinePageResult page;
        page.prepend_blocks = rows(session);
        co_return page;
    }
    platform::async::Task<Result<chat::contracts::CommandOutputRangeResult>> read_protocol_command_output(
        AppPtr, std::string, chat::contracts::ProtocolOutputSource, std::uint64_t, std::uint64_t) override {
        co_return Err(AppError::internal_error("not scripted"));
    }

    // An existing conversation's preview: the rows of the session of the
    // conversation's id, in the project the preview names.
    platform::async::Task<Result<chat::contracts::models::ExistingConversationList>> list_existing_conversations(
        AppPtr, runtime::ChatAgent, std::optional<std::string>, std::optional<std::uint64_t>,
        std::optional<std::string>) override {
        // The list stays empty even when conversations are scripted; a preview works without its
        // conversation being listed.
        co_return chat::contracts::models::ExistingConversationList{};
    }
    platform::async::Task<Result<ChatLoadResult>> preview_existing_conversation(AppPtr, runtime::ChatAgent,
                                                                                std::optional<std::string>,
                                                                                std::string conversation,
                                                                                std::uint64_t) override {
        // The conversation's id is the key into scripts_, so a test scripts a preview with
        // script() under that id. The project also comes from that script, not from the arguments
        // of the call.
        ChatLoadResult window;
        window.timeline = rows(conversation);
        co_return window;
    }

    // The rows a load of the session builds.
    Rows rows(const std::string& session) {
        // Copied out under the lock, so that the presentation is built without holding it and
        // other loads or script() calls need not wait for that.
        std::pair<std::string, std::vector<std::string>> script;
        {
            std::lock_guard lock(mutex_);
            const auto found = scripts_.find(session);
            if (found == scripts_.end()) return {};
            script = found->second;
        }
        chat::contracts::ChatTimelineEntry entry;
        entry.kind = chat::contracts::ChatTimelineEntryKind::Activity;
        // The entry and call ids are the same for every session and every load, so rows of two
        // loads cannot be told apart by them; the paths are what differs.
        entry.id = "patch-entry";
        chat::contracts::ChatTimelineActivity activity;
        activity.title = "Patch";
        chat::contracts::ChatActivityPatch patch;
        patch.call_id = "call-delete";
        // All paths go into one patch of one entry: a script of {"a.txt", "b.txt"} gives a single
        // activity with two Delete changes, in that order. The changes carry only path and kind,
        // with no diff set.
        for (const auto& path : script.second) {
            chat::contracts::ChatFileChange change;
            change.path = path;
            change.kind.type = chat::contracts::ChatFileChangeKind::Type::Delete;
            patch.changes.push_back(std::move(change));
        }
        activity.patch = std::move(patch);
        entry.activity = std::move(activity);
        // The scripted project is handed to the builder along with the entry, so the same paths
        // can be presented for different projects.
        return chat::presentation::models::builders::build_chat_presentation({entry}, script.first)
            .into_timeline_blocks(std::nullopt);
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::pair<std::string, std::vector<std::string>>> scripts_;
};

// `loaders` as the application's timeline loaders and its agents' conversations.
inline void serve_as_agents(platform::shell::AppHandle& app, const std::shared_ptr<DeletionLoaders>& loaders) {
    // The same object is registered under each interface, so code that asks for either one reaches
    // the same scripts.
    app.manage<agents::dispatch::timeline::TimelineLoaders>(loaders);
    app.manage<agents::dispatch::conversations::ExistingConversations>(loaders);
}

// While it lives, counts the Git views' commands made, and those made off
// the blocking pool (on a runtime worker): making one may run programs.
class ViewCommandPlaces {
public:
    ViewCommandPlaces()
        : hook_([this](std::string_view step) {
              // The hook is told of other steps too; only this exact name is counted.
              if (step != "git view: command made") return;
              std::lock_guard lock(mutex_);
              ++made_;
              // Without a current blocking stop the caller is taken to be off the blocking pool.
              // Both counts change under one lock, so off_pool_ never exceeds made_.
              if (!platform::async::current_blocking_stop()) ++off_pool_;
          }) {}
    std::size_t made() {
        std::lock_guard lock(mutex_);
        return made_;
    }
    std::size_t off_pool() {
        std::lock_guard lock(mutex_);
        return off_pool_;
    }

private:
    std::mutex mutex_;
    std::size_t made_ = 0;
    std::size_t off_pool_ = 0;
    // Declared last so that the mutex and counters exist before the hook can use them, and so that
    // the hook is destroyed before they are.
    utils::seams::ScopedStepHookForTests hook_;
};

// The diffs of the rows' patch actions by path.
template <class Json>
std::map<std::string, std::string> patch_diffs(const Json& rows) {
    // Rows are JSON objects. A path that appears in several rows keeps the diff of the last one,
    // so the size of the map counts distinct paths, not actions.
    std::map<std::string, std::string> diffs;
    for (const auto& row : rows) {
        // Rows without an activity or an action are ordinary and skipped. The checks come first
        // because reading a missing key of a const JSON object is not allowed.
        if (!row.contains("activity") || !row["activity"].contains("action")) continue;
        const auto& action = row["activity"]["action"];
        if (action["type"] != "show-patch") continue;
        // A show-patch action must carry both path and diff as strings; get<std::string>() throws
        // on another type, such as null.
        diffs[action["fileChange"]["path"].template get<std::string>()] =
            action["fileChange"]["diff"].template get<std::string>();
    }
    return diffs;
}

} // namespace tovalo::testing
