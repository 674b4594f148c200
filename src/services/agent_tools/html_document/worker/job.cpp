/*
 * Runs one document worker from request to result. run_document prepares the drafts and prompt on
 * a blocking thread, starts the preview, and wraps both in a DocumentJob that the injected runner
 * drives. During the run the job routes tool calls by name to the browser, the diagram reference
 * or the shared DocumentWorkerTools, and reports progress after each call; finish() commits the
 * result. Drafts are discarded and the browser workspace is closed after the runner returns, and
 * JobCleanup does the same when the coroutine ends early.
 */
#include "services/agent_tools/html_document/worker/job.hpp"

#include "agents/reply_style/reply_style.hpp"
#include "db_utils/registered_settings.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/text/utf8.hpp"
#include "services/agent_tools/html_document/diagram_design/diagram_design.hpp"
#include "services/agent_tools/html_document/document/content_checks.hpp"
#include "services/agent_tools/html_document/worker/browser.hpp"
#include "services/agent_tools/html_document/worker/instructions.hpp"
#include "services/agent_tools/html_document/worker/preview.hpp"
#include "services/agent_tools/html_document/worker/tools.hpp"
#include "services/agent_tools/tool_calls/tool_calls.hpp"
#include "services/agent_tools/user_browser/tool_call.hpp"
#include "services/agent_tools/worker_core/saved/saved.hpp"
#include "utils/ids/uuid.hpp"
#include "utils/text/characters.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tovalo::services::agent_tools::html_document::worker {

namespace {

using nlohmann::json;
using platform::async::Task;
using worker_core::WorkerOutcome;

constexpr std::size_t kShortBriefChars = 200;
// Stands in for a tool call id when the job itself closes the workspace, since no call from the
// worker is behind that request.
constexpr std::string_view kCleanupCallId = "document-worker-cleanup";

using ToolAnswer = std::expected<std::string, std::string>;

// Turns either outcome of a tool into a reply for the worker. A failed save or edit therefore
// reaches the worker as an error response to this call_id and does not end the job.
json envelope(json call_id, ToolAnswer answer) {
    if (answer) return tool_success_response(std::move(call_id), std::move(*answer));
    return tool_error_response(std::move(call_id), std::move(answer).error());
}

// The state and callbacks of one worker run. It must be owned by a shared_ptr, because
// close_browser() calls shared_from_this(), which throws std::bad_weak_ptr for an object that no
// shared_ptr owns.
class DocumentJob final : public worker_core::WorkerJob, public std::enable_shared_from_this<DocumentJob> {
public:
    // The route is first copied into route_ and then moved into routing_. Members initialise in
    // declaration order, so route_ must stay declared before routing_, or it would copy a
    // moved-from route. The workspace id gets a fresh UUID, which keeps the browser workspaces of
    // parallel jobs apart.
    DocumentJob(std::shared_ptr<DocumentWorkerTools> tools, route::AppToolRoute route, std::string title,
                std::string brief, std::string instructions, std::string prompt, DocumentProgressReporter progress,
                std::optional<storage::DocumentExplains> explains, bool claude_worker)
        : tools_(std::move(tools)), route_(route), routing_(std::move(route), std::string(kCleanupCallId), std::nullopt),
          title_(std::move(title)), short_brief_(std::move(brief)),
          worker_tools_{DocumentWorkerTools::specs(), std::string(kWorkerToolNamespace),
                        std::string(kWorkerToolsDescription)},
          instructions_(std::move(instructions)), prompt_(std::move(prompt)),
          browser_("html-document-" + utils::ids::new_v4_uuid()), progress_(std::move(progress)),
          explains_(std::move(explains)), claude_worker_(claude_worker) {}

    const route::AppToolRoute& route() const override { return route_; }
    // This view and the one from prompt() point into the job's own strings, so they are valid only
    // while the job lives.
    std::string_view instructions() const override { return instructions_; }
    std::string_view prompt() const override { return prompt_; }
    const worker_core::WorkerTools& tools() const override { return worker_tools_; }

    // Progress goes out after the tool has run and before its reply is returned, so the snapshot
    // already reflects what the call changed. Failed calls take the same path.
    Task<json> handle_tool(json call_id, std::string tool_name, const json& arguments) override {
        json reply = co_await run_tool(std::move(call_id), tool_name, arguments);
        co_await publish_progress();
        co_return reply;
    }

    // Sets the flag before publishing, because publish_progress() reads started_ when it takes its
    // snapshot.
    Task<void> mark_started() override {
        started_.store(true);
        co_await publish_progress();
    }

    // Gathers the title, the shortened brief and the route's session, run and project data for the
    // commit. What tools_->commit() returns, success or error, becomes the outcome of the whole
    // job.
    WorkerOutcome finish() override {
        CommitDetails details;
        details.title = title_;
        details.brief = short_brief_;
        details.session_id = route_.session_id;
        details.run_id = route_.active_run_id;
        details.project_directory = route_.project_directory;
        if (explains_) {
            details.explains = *explains_;
        }
        details.engine = engine();
        return tools_->commit(details);
    }

    // Reports a snapshot only when it differs from the last one, so a tool call that changes
    // nothing visible sends nothing. The async lock covers the comparison, the store and the
    // callback, which keeps two overlapping calls from both reporting the same snapshot. The
    // snapshot is remembered even when no reporter is set.
    Task<void> publish_progress() {
        auto snapshot = tools_->progress(engine(), started_.load());
        if (!snapshot) co_return;
        auto guard = co_await last_published_lock_.lock();
        if (last_published_ && *last_published_ == *snapshot) co_return;
        last_published_ = *snapshot;
        if (progress_) progress_(*snapshot);
    }

    // Once, whoever asks first; the outcome is of no interest.
    Task<void> close_browser() {
        // exchange() reads and clears the flag in one step, so of several callers just one sends
        // the close request, and a job that never opened a browser sends none.
        if (!browser_.opened.exchange(false)) co_return;
        json arguments = {{"action", "close"}, {"browserWorkspaceId", browser_.workspace_id}, {"closeWorkspace", true}};
        (void)co_await platform::async::timeout(kCloseBrowserLimit,
                                                close_workspace(shared_from_this(), std::move(arguments)));
    }

    bool browser_opened() const { return browser_.opened.load(); }
    runtime::ChatAgent engine() const { return claude_worker_ ? runtime::ChatAgent::Claude : runtime::ChatAgent::Codex; }
    DocumentWorkerTools& document_tools() { return *tools_; }

private:
    // Holds the job: a close that outlives its time limit, or whose waiter is
    // aborted, still reads the job's route.
    static Task<Result<json>> close_workspace(std::shared_ptr<DocumentJob> self, json arguments) {
        // `self` lives in this coroutine's frame and keeps routing_ alive, which the call takes
        // from the job rather than from a copy.
        co_return co_await user_browser::handle_tool_call(json(kCleanupCallId), std::move(arguments), self->routing_);
    }

    // Compares the tool name with each known tool in turn; an unknown name gets an error reply,
    // not an exception. call_id is moved in whichever branch matches, and each of those branches
    // returns, so it is never used after the move.
    Task<json> run_tool(json call_id, const std::string& tool_name, const json& arguments) {
        if (tool_name == user_browser::spec::kToolName) {
            co_return co_await handle_browser_call(browser_, *tools_, routing_, std::move(call_id), arguments);
        }
        if (tool_name == diagram_design::kToolName) co_return envelope(std::move(call_id), diagram_design::read(arguments));
        // Saves, edits and commits write files under the state lock.
        auto tools = tools_;
        // The lambda copies the tools pointer and the arguments, so the blocking work owns what it
        // reads even if this coroutine is destroyed before it ends. Capturing `arguments` by
        // reference would tie it to the caller's object.
        if (tool_name == kSaveToolName) {
            co_return envelope(std::move(call_id), co_await platform::async::spawn_blocking(
                                                       [tools, arguments] { return tools->save(arguments); }));
        }
        if (tool_name == kEditToolName) {
            co_return envelope(std::move(call_id), co_await platform::async::spawn_blocking(
                                                       [tools, arguments] { return tools->edit(arguments); }));
        }
        // Runs inline, unlike save and edit. It handles the worker's finish call; the commit
        // happens separately, in DocumentJob::finish().
        if (tool_name == kFinishToolName) co_return envelope(std::move(call_id), tools_->finish(arguments));
        co_return tool_error_response(std::move(call_id), std::string(kUnsupportedWorkerTool));
    }

    std::shared_ptr<DocumentWorkerTools> tools_;
    route::AppToolRoute route_;
    // The job's own route, so that browser calls need no thread lookup.
    route::ClaudeAppToolRouting routing_;
    std::string title_;
    std::string short_brief_;
    worker_core::WorkerTools worker_tools_;
    std::string instructions_;
    std::string prompt_;
    // Holds the workspace id and the atomic `opened` flag that decides whether there is anything
    // to close at the end.
    WorkerBrowser browser_;
    DocumentProgressReporter progress_;
    std::optional<storage::DocumentExplains> explains_;
    platform::async::AsyncMutex last_published_lock_;
    // Empty until the first snapshot, so that one is always reported. Read and written only under
    // last_published_lock_.
    std::optional<chat::contracts::ChatHtmlDocumentProgress> last_published_;
    bool claude_worker_;
    // Atomic because mark_started() writes it without taking a lock, while any publish_progress()
    // call may read it.
    std::atomic<bool> started_{false};
};

// Takes the shared_ptr by value so that the coroutine frame owns the job. The spawned task can
// then finish after JobCleanup and run_document are gone.
Task<void> close_abandoned_browser(std::shared_ptr<DocumentJob> job) { co_await job->close_browser(); }

// Drops the drafts and closes the worker's browser however the job ends; a
// job abandoned midway closes its workspace in the background.
class JobCleanup {
public:
    explicit JobCleanup(std::shared_ptr<DocumentJob> job) : job_(std::move(job)) {}
    JobCleanup(const JobCleanup&) = delete;
    JobCleanup& operator=(const JobCleanup&) = delete;
    // A destructor cannot co_await, so the close is spawned and nobody waits for it. On the normal
    // path run_document has already closed the browser and cleared the flag, so nothing is
    // spawned; discard() does run a second time there and has to tolerate that.
    ~JobCleanup() {
        job_->document_tools().discard();
        if (job_->browser_opened()) platform::async::spawn(close_abandoned_browser(job_));
    }

private:
    std::shared_ptr<DocumentJob> job_;
};

// Names the saved file by path for the worker to read, and passes the full brief, not the
// shortened one kept for the commit. The path goes through a lossy UTF-8 conversion because the
// prompt has to be text even if the file name is not valid UTF-8.
std::string revision_prompt(const std::filesystem::path& saved_file, const DocumentRequest& request) {
    return fmt::format(
        "Revise the saved HTML document {}. Read that file with your file tools first. Its charset meta, policy meta, "
        "style#tvo-document-base, and script#tvo-document-runtime are parts that the host adds; never write them. "
        "Change what the brief asks and keep the rest. Use edit_html_document for targeted changes, or "
        "save_html_document to replace the whole document.\n\nDocument title: {}\n\nChange brief:\n{}",
        platform::text::from_utf8_lossy(saved_file.string()), request.title, request.brief);
}

std::string new_document_prompt(const DocumentRequest& request) {
    return fmt::format("Document title: {}\n\nDocument brief:\n{}", request.title, request.brief);
}

// Binary mode keeps line endings as stored. errno is used directly after the failed open, before
// another call can overwrite it. The UTF-8 check turns a damaged file into an error here, before
// its text becomes the starting HTML.
std::expected<std::string, std::string> read_saved_document(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("Could not read the saved document: {}", std::strerror(errno)));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(std::string("Could not read the saved document: the file could not be read"));
    if (!platform::text::is_valid_utf8(text)) {
        return std::unexpected(std::string("Could not read the saved document: stream did not contain valid UTF-8"));
    }
    return text;
}

agents::reply_style::ReplyStyle current_reply_style(const platform::shell::AppHandle& app) {
    auto settings = db_utils::registered_settings(app);
    // Without a settings table the style is the one an empty table gives.
    if (!settings || !*settings) return agents::reply_style::ReplyStyle::Ste;
    return agents::reply_style::current(**settings);
}

// What the job needs before the worker runs; every failure has no facts.
struct PreparedJob {
    storage::DocumentDrafts drafts;
    std::string prompt;
    // Set only for a revision; a new document starts with no HTML.
    std::optional<std::string> starting_html;
    agents::reply_style::ReplyStyle style;
};

// Does the file work that must precede the worker: it finds the documents root, opens or creates
// the draft storage, chooses the prompt, and loads the current HTML for a revision. The first
// failing step returns its message, and no job exists yet.
std::expected<std::unique_ptr<PreparedJob>, std::string> prepare_job(const DocumentRequest& request, const route::AppToolRoute& route,
                                                    const platform::shell::AppHandle& app) {
    auto root = worker_core::saved::documents_root(app);
    if (!root) return std::unexpected(std::move(root).error());
    const auto style = current_reply_style(app);
    auto drafts = std::visit(
        [&](const auto& target) -> std::expected<storage::DocumentDrafts, std::string> {
            using Target = std::decay_t<decltype(target)>;
            // A saved document is found by its path alone, while a new one needs the session, the
            // caller's UUID and the title. The explicit return type gives both branches one type,
            // as std::visit requires.
            if constexpr (std::is_same_v<Target, DocumentRequest::SavedDocument>) {
                return storage::open_saved(*root, target.document_path);
            } else {
                return storage::new_document(*root, route.session_id, target.document_id, request.title);
            }
        },
        request.target);
    if (!drafts) return std::unexpected(std::move(drafts).error());
    // The stored revisions decide this, not the kind of target: a saved document with an empty
    // revision list gets the new-document prompt and no starting HTML.
    const bool revision = drafts->saved && !drafts->saved->revisions.empty();
    // Must be computed before the next statement moves *drafts away.
    const auto saved_file = drafts->folder / drafts->html_file;
    auto prepared = std::make_unique<PreparedJob>(
        std::move(*drafts), revision ? revision_prompt(saved_file, request) : new_document_prompt(request),
        std::nullopt, style);
    if (revision) {
        auto saved = read_saved_document(saved_file);
        if (!saved) return std::unexpected(std::move(saved).error());
        prepared->starting_html = document::authored_html(*saved);
    }
    return prepared;
}

} // namespace

// For "\n  Add a chart \nMore", the first newline is at 0, so that line is empty and start becomes
// 1. The next newline is at 15, and the trimmed text between them, "Add a chart", is returned.
std::string short_brief(std::string_view brief) {
    std::size_t start = 0;
    while (start <= brief.size()) {
        const std::size_t end = brief.find('\n', start);
        // When the brief ends in a newline, start can equal size(); substr() accepts that and
        // gives an empty line, after which the loop breaks. start never goes beyond size(), where
        // substr() would throw.
        const std::string_view line = brief.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const std::string_view trimmed = utils::text::trim(line);
        if (!trimmed.empty()) return std::string(utils::text::first_chars(trimmed, kShortBriefChars));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return {};
}

WorkerRunner private_worker_runner() {
    // A plain lambda that returns the task from worker_core::run. `settings` is passed on by
    // reference, so the caller must keep it alive until the task ends; run_document does so by
    // holding it in its own frame.
    return [](std::shared_ptr<platform::shell::AppHandle> app, const worker_core::WorkerSettings& settings,
              std::shared_ptr<worker_core::WorkerJob> job, worker_core::StopSignal stop) {
        return worker_core::run(std::move(app), settings, std::move(job), std::move(stop));
    };
}

// Parameters are taken by value so that they live in the coroutine frame across each suspension.
Task<std::expected<std::string, DocumentFailure>> run_document(DocumentRequest request, route::AppToolRoute route,
                                                               DocumentProgressReporter progress,
                                                               worker_core::WorkerSettings settings,
                                                               std::shared_ptr<platform::shell::AppHandle> app,
                                                               worker_core::StopSignal stop, WorkerRunner runner) {
    auto prepared = co_await platform::async::spawn_blocking(
        [request, route, app] { return prepare_job(request, route, *app); });
    // Failures up to the start of the preview carry no facts, because no worker has run.
    if (!prepared) co_return std::unexpected(DocumentFailure{std::move(prepared).error(), std::nullopt});

    auto preview = DocumentPreview::start();
    if (!preview) {
        const char* wording = preview.error().step == PreviewStartError::Step::Address
                                  ? "Could not read the document preview address: {}"
                                  : "Could not start the document preview: {}";
        co_return std::unexpected(DocumentFailure{fmt::format(fmt::runtime(wording), preview.error().message), std::nullopt});
    }
    // Moves single members out of the prepared job, not the whole object; its style and prompt are
    // still needed below.
    auto tools = std::make_shared<DocumentWorkerTools>(std::move(*preview), std::move((*prepared)->drafts),
                                                       std::move((*prepared)->starting_html));
    const auto& voice = (*prepared)->style == agents::reply_style::ReplyStyle::Ste
                            ? agents::reply_style::ste_document_voice()
                            : agents::reply_style::default_document_voice();
    const bool claude_worker = std::holds_alternative<worker_core::WorkerSettings::Claude>(settings.agent);
    auto job = std::make_shared<DocumentJob>(tools, route, request.title, short_brief(request.brief),
                                             worker_instructions(voice), std::move((*prepared)->prompt),
                                             std::move(progress), request.explains, claude_worker);
    // Drops the local share, so that the tools, and the preview they were given, are not kept
    // alive by this frame once the job releases them.
    tools.reset();
    // Created before the first suspension after the job exists, so an exception or a destroyed
    // coroutine frame still triggers the cleanup.
    JobCleanup cleanup(job);

    // Offers a first snapshot with started_ still false, before the runner begins.
    co_await job->publish_progress();
    WorkerOutcome outcome = co_await runner(app, settings, job, std::move(stop));
    std::expected<std::string, DocumentFailure> result;
    // The facts for a failure are collected here, ahead of the discard() below that drops the
    // drafts.
    if (outcome) {
        result = std::move(*outcome);
    } else {
        result = std::unexpected(
            DocumentFailure{std::move(outcome).error(), job->document_tools().failure_facts(job->engine())});
    }
    job->document_tools().discard();
    // Waits for the close, at most kCloseBrowserLimit, so on this path the result is returned
    // after the attempt. A timeout or failed close does not change the result.
    co_await job->close_browser();
    co_return result;
}

} // namespace tovalo::services::agent_tools::html_document::worker
