/*
 * Starts one app-server child and talks to it in JSON messages, one per line, over its standard
 * input and output. The start ends a leftover server, spawns the child, hands its error stream to
 * a background drain and runs the handshake; a failed handshake stops the child again. Requests,
 * notifications and answers all go out through one line writer, and everything that arrives comes
 * through one reader. While a direct request waits for its reply, it answers the server's own
 * requests and queues notifications for the later owner. A write abandoned midway and a closed
 * output are each remembered in a flag that is not reset.
 */
#include "agents/codex/app_server/transport/process.hpp"

#include "agents/codex/app_server/approvals/protocol/responses.hpp"
#include "agents/codex/app_server/notifications/turn_lifecycle.hpp"
#include "agents/codex/app_server/requests/command_resolution.hpp"
#include "agents/codex/app_server/sidecar_tools.hpp"
#include "agents/codex/app_server/transport/stderr.hpp"
#include "db_utils/error_log_writer.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/process/async_child.hpp"
#include "platform/text/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <optional>
#include <set>
#include <system_error>

namespace tovalo::agents::codex::app_server::transport::process {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;
using platform::async::Task;

namespace {

constexpr std::string_view kJsonRpcTarget = "app::agents::codex::app_server::transport::json_rpc";
constexpr std::string_view kProcessTarget = "app::agents::codex::app_server::transport::process";

std::atomic<std::uint64_t> NEXT_REQUEST_ID{1};

AppError external(std::string detail) { return AppError::external_service_error(std::move(detail)); }

// The result is a view into `text`, which has to outlive it. For " {} " the first kept index is 1
// and the last 2, so 2 - 1 + 1 = 2 characters remain.
std::string_view trim(std::string_view text) {
    auto b = text.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    return text.substr(b, text.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

// A cancelled pipe operation goes on up as the cancellation it is.
[[noreturn]] void throw_cancelled(const std::error_code& ec) { throw std::system_error(ec); }

} // namespace

// Returns the value before the addition, so the first id is 1. Relaxed order is enough: the atomic
// addition alone makes the ids distinct, and no other data is published through the counter.
std::uint64_t next_request_id() { return NEXT_REQUEST_ID.fetch_add(1, std::memory_order_relaxed); }

const std::vector<std::string_view>& required_protocol_extensions() {
    static const std::vector<std::string_view> names = {
        "threadItem.createdAtMs",          "threadItem.updatedAtOrdinal",     "threadItem.unsupportedItem",
        "threadItem.interAgentCommunication", "threadItem.threadRolledBack", "threadItem.commandOutputSource",
        "threadItemsList.turnSummaries",   "threadCommandOutput.read",        "threadResume.legacyItemTimings",
        "threadResume.rollbackEvents",     "threadItemsList.path",            "threadSourceRead",
        "threadResume.rolloutOnlyPath",    "threadUnload",                    "threadTurn.executionMetadata",
    };
    return names;
}

// A result that is no object, or whose "protocolExtensions" is absent or no array, counts as
// advertising nothing, so the error then names the whole list. Entries that are not strings are
// skipped, and names beyond the required ones do no harm.
Result<void> validate_required_protocol_extensions(const json& result) {
    std::set<std::string, std::less<>> advertised;
    if (result.is_object()) {
        auto it = result.find("protocolExtensions");
        if (it != result.end() && it->is_array()) {
            for (const json& name : *it) {
                if (name.is_string()) advertised.insert(name.get<std::string>());
            }
        }
    }
    std::string missing;
    for (std::string_view name : required_protocol_extensions()) {
        if (advertised.contains(name)) continue;
        if (!missing.empty()) missing += ", ";
        missing += name;
    }
    if (missing.empty()) return {};
    return std::unexpected(external(fmt::format(
        "Bundled codex app-server is incompatible with this Tovalo build; missing protocol extensions: {}. "
        "Reinstall the matching Tovalo build.",
        missing)));
}

// The path has to come out the same on the next run, or the server left behind is not found.
// Execution profiles that share one storage root get separate files: storage "a" run by execution
// "b" gives app-server-b.pid, while "a" run by "a" gives app-server.pid.
fs::path pid_file_path(const auth::owned_runtime::AppOwnedCodexRuntime& runtime) {
    if (runtime.storage_profile_id == runtime.execution_profile_id) {
        return runtime.storage_profile_root / "app-server.pid";
    }
    return runtime.storage_profile_root / fmt::format("app-server-{}.pid", runtime.execution_profile_id);
}

json client_request_message(std::uint64_t id, std::string_view method, const json& params) {
    json message = json::object();
    message["id"] = id;
    message["method"] = method;
    // An empty object is not null and is still sent as "params".
    if (!params.is_null()) message["params"] = params;
    return message;
}

struct CodexAppServer::PendingNotification {
    json message;
    bool terminal = false;
};

CodexAppServer::CodexAppServer(std::unique_ptr<platform::process::AsyncChild> child,
                               orphans::PidFileRecord pid_record, std::shared_ptr<stderr_drain::StderrTail> tail,
                               platform::async::Runtime& rt)
    : child_(std::move(child)), pid_record_(std::move(pid_record)), tail_(std::move(tail)), rt_(&rt) {}

// Defined here because destroying the members needs the complete AsyncChild and
// PendingNotification, which the header only declares.
CodexAppServer::~CodexAppServer() = default;

pid_t CodexAppServer::id() const { return child_->id(); }

std::string CodexAppServer::stderr_tail_text() const { return stderr_drain::stderr_tail_text(*tail_); }

// The pool thread gets the shared tail and the pid by value, not `this`, so it touches no server
// object that may be gone if this coroutine is abandoned. Whether the end was really seen is
// ignored, since the caller reports whatever the tail holds by then.
Task<void> CodexAppServer::stderr_ended() {
    // Counted in real time on a pool thread, whatever clock the runtime
    // follows: the child's last lines are on their way only while it exits.
    (void)co_await platform::async::spawn_blocking(*rt_, [tail = tail_, pid = id()] {
        return stderr_drain::wait_for_stderr_end(*tail, pid, kStderrExitGrace, kStderrEndWait);
    });
}

Task<Result<std::unique_ptr<CodexAppServer>>> CodexAppServer::spawn_with_runtime(
    auth::owned_runtime::AppOwnedCodexRuntime runtime, platform::async::Runtime* rt) {
    using namespace requests::command_resolution;
    platform::async::Runtime& runtime_ref = platform::async::Runtime::or_global(rt);

    const fs::path pid_file = pid_file_path(runtime);
    // Comes before the new child exists, because the record made for that child below uses the
    // same path. It takes effect even if a later step of the start fails.
    orphans::terminate_previous_app_server(pid_file);

    auto resolved = resolve_codex_app_server_command();
    if (!resolved) co_return std::unexpected(resolved.error());

    platform::process::Command command(resolved->program);
    command.args(resolved->arguments);
    apply_owned_codex_runtime_arguments(command, runtime);
    command.stdin_mode(platform::process::Stdio::Pipe)
        .stdout_mode(platform::process::Stdio::Pipe)
        .stderr_mode(platform::process::Stdio::Pipe)
        .process_group(true)
        .kill_on_drop(true);
    if (!resolved->tool_dirs.empty()) {
        auto path = sidecar_tools::path_with_prepended_dirs(resolved->tool_dirs);
        if (!path) co_return std::unexpected(path.error());
        command.env("PATH", *path);
    }
    // Removal comes before the two assignments below: CODEX_HOME and CODEX_SQLITE_HOME are in this
    // list as well, and the opposite order would take away the values meant for the child.
    for (const char* name :
         {"CODEX_HOME", "CODEX_SQLITE_HOME", "CODEX_CONFIG", "CODEX_CONFIG_HOME", "CODEX_DISABLE_SQLITE_LOGS"}) {
        command.env_remove(name);
    }
    command.env("CODEX_HOME", runtime.storage_home.string());
    command.env("CODEX_SQLITE_HOME", runtime.storage_home.string());
    command.current_dir(runtime.sidecar_cwd);
    apply_codex_app_server_log_environment(command);

    // A group of its own, ended with the child however the child ends: a
    // descendant that kept the child's output open would hold our reader and
    // the pipe for good.
    auto spawned = platform::process::AsyncChild::spawn(runtime_ref.executor(), command,
                                                        platform::process::AsyncChild::GroupAtEnd::Killed);
    if (!spawned) co_return std::unexpected(external(fmt::format("Failed to spawn codex app-server: {}", spawned.error().detail())));
    std::unique_ptr<platform::process::AsyncChild> child = std::move(*spawned);
    // From here a return that drops the record also clears the pid file. The record stays in this
    // frame until it is moved into the server.
    orphans::PidFileRecord record(pid_file, child->id());

    // Only input and output are indispensable; a missing error stream is dealt with further down.
    // The child is already running at this point, so giving up means killing it and waiting up to
    // 5 seconds for it to be reaped.
    const char* missing = !child->stdin_pipe() ? "Failed to capture codex app-server stdin"
                          : !child->stdout_pipe() ? "Failed to capture codex app-server stdout"
                                                  : nullptr;
    if (missing) {
        (void)child->signal(SIGKILL);
        (void)co_await platform::async::timeout(std::chrono::seconds(5), child->wait());
        record.clear();
        co_return std::unexpected(external(missing));
    }

    // The drain starts before the handshake: a child that fills an unread error pipe blocks in its
    // write and would never get to answer "initialize".
    auto tail = std::make_shared<stderr_drain::StderrTail>();
    if (child->stderr_pipe()) {
        stderr_drain::spawn_stderr_drain(std::move(*child->stderr_pipe()), tail);
        child->stderr_pipe().reset();
    } else {
        // With no drain running, nobody else would set this mark, and the report of a closed
        // output would wait for an end that cannot come.
        stderr_drain::mark_stderr_ended(*tail);
    }

    // Plain `new`, since make_unique cannot reach the private constructor. The child and its pid
    // record now belong to the server.
    std::unique_ptr<CodexAppServer> server(new CodexAppServer(std::move(child), std::move(record), tail, runtime_ref));
    auto introduced = co_await server->handshake();
    if (!introduced) {
        // The child is stopped before the error goes up, so the caller is not left with a process
        // it has no handle to.
        co_await shutdown(std::move(server));
        co_return std::unexpected(introduced.error());
    }
    co_return server;
}

// Sends "initialize", checks the extensions in its result and only then sends "initialized", so a
// server that lacks one is never told to go on. Any error is returned as it is; stopping the child
// is left to spawn_with_runtime.
Task<Result<void>> CodexAppServer::handshake() {
    json params = json::object();
    params["capabilities"] = json::object({{"experimentalApi", true}});
    params["clientInfo"] = json::object({{"name", "tovalo"}, {"version", std::string(db_utils::kAppVersion)}});
    auto result = co_await request("initialize", std::move(params));
    if (!result) co_return std::unexpected(result.error());
    auto compatible = validate_required_protocol_extensions(*result);
    if (!compatible) co_return std::unexpected(compatible.error());
    json initialized = json::object();
    initialized["method"] = "initialized";
    auto written = co_await write_message(std::move(initialized));
    if (!written) co_return std::unexpected(written.error());
    co_return Result<void>{};
}

Task<void> CodexAppServer::shutdown(std::unique_ptr<CodexAppServer> server) { co_await server->stop_child(); }

// The pid record goes first, because once the child is reaped the system may give its id to
// another process. Waiting takes at most 2 seconds of grace plus 5 after the kill.
Task<void> CodexAppServer::stop_child() {
    pid_record_.clear();
    // Standard input stays open while the child is given its time to end.
    auto ended = co_await platform::async::timeout(kShutdownGrace, child_->wait());
    // The outer value says whether the wait finished in time, the inner one whether it succeeded.
    // Only both together end the stop here; a failed wait is logged and, like a timeout, leads to
    // the kill.
    if (ended && *ended) co_return;
    if (ended && !*ended) {
        TOVALO_LOG(platform::log::Level::Warn, kProcessTarget, "Failed to wait for codex app-server shutdown: {}",
                   ended->error().to_string());
    }
    // Signals the whole group, so that descendants of the child end with it. The second wait is
    // there to reap the child.
    if (child_->signal_group(SIGKILL)) {
        (void)co_await platform::async::timeout(std::chrono::seconds(5), child_->wait());
    }
}

// The closure holds its own signaller and not the server, so calling it from another thread reads
// none of the owner's state. It neither waits for the child nor clears the pid record; that
// remains the work of stop_child.
std::function<void()> CodexAppServer::kill_switch() const {
    return [signaller = child_->signaller()] { (void)signaller.signal(SIGKILL); };
}

Task<Result<void>> CodexAppServer::write_line(std::string line) {
    auto& pipe = *child_->stdin_pipe();
    std::size_t written = 0;
    // A cancellation that lands between two writes is thrown by the next
    // co_await itself, before the loop can look at it: whichever way the
    // coroutine leaves, a line left half-written marks the input torn.
    struct TornOnExit {
        // References, so that the destructor sees the count as it stands on leaving. With 0 bytes
        // written the input still sits on a line boundary, and with all of them the line is
        // complete; only a count in between marks it torn.
        bool& torn;
        const std::size_t& written;
        std::size_t size;
        ~TornOnExit() {
            if (written > 0 && written < size) torn = true;
        }
    } torn_on_exit{input_torn_, written, line.size()};
    // One call may take just part of the line. If the first takes 4096 of 10000 bytes, the next
    // one starts at offset 4096 with 5904 left.
    while (written < line.size()) {
        auto [ec, n] = co_await pipe.async_write_some(asio::buffer(line.data() + written, line.size() - written),
                                                      asio::as_tuple(asio::use_awaitable));
        // Counted before the error is looked at, so that bytes which did get through are part of
        // the torn check.
        written += n;
        if (ec == asio::error::operation_aborted) throw_cancelled(ec);
        if (ec) co_return std::unexpected(external(fmt::format("Failed to write to codex app-server: {}", ec.message())));
    }
    co_return Result<void>{};
}

Task<Result<void>> CodexAppServer::write_message(json value) {
    std::string line;
    try {
        // Compact output escapes line breaks inside strings, so the newline added below is the
        // only one and ends the message. Strict handling throws on invalid UTF-8, and this happens
        // before a single byte reaches the pipe.
        line = value.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception& e) {
        co_return std::unexpected(
            AppError::internal_error(fmt::format("Failed to serialize app-server message: {}", e.what())));
    }
    line += '\n';
    co_return co_await write_line(std::move(line));
}

// Lines already buffered are handed out before the pipe is read again, so one read may serve
// several calls. Blank lines and lines that do not start like an object or array are passed over
// rather than returned as errors.
Task<Result<json>> CodexAppServer::read_message() {
    auto& pipe = *child_->stdout_pipe();
    while (true) {
        std::optional<std::string> raw = lines_.next_line();
        if (!raw) {
            // The flag stays set, so each later call ends here as well, without touching the pipe.
            if (stdout_closed_) {
                co_await stderr_ended();
                std::string tail = stderr_tail_text();
                if (tail.empty()) co_return std::unexpected(external("codex app-server closed stdout"));
                co_return std::unexpected(external(fmt::format("codex app-server closed stdout; stderr tail:\n{}", tail)));
            }
            // The bytes land in the server's own buffers at once, so a read
            // abandoned here resumes the same line next time.
            auto [ec, n] = co_await pipe.async_read_some(asio::buffer(read_buffer_), asio::as_tuple(asio::use_awaitable));
            lines_.append(std::string_view(read_buffer_.data(), n));
            if (ec == asio::error::eof) {
                // Only noted here; the error is built at the top of the loop, once the splitter
                // has no complete line left.
                stdout_closed_ = true;
            } else if (ec == asio::error::operation_aborted) {
                throw_cancelled(ec);
            } else if (ec) {
                co_return std::unexpected(external(fmt::format("Failed to read from codex app-server: {}", ec.message())));
            }
            continue;
        }
        // The splitter keeps one byte more than the limit: a line of 67108864 bytes passes, while
        // anything longer arrives as 67108865 and is refused.
        if (raw->size() > kStdoutLineBytes) {
            // The rest of the line is dropped as it arrives, so the next read
            // starts at the following message.
            co_return std::unexpected(
                external(fmt::format("codex app-server sent a message longer than {} bytes", kStdoutLineBytes)));
        }
        // `raw` is moved from here, and `line` is a view into `text`, so `text` has to stay alive
        // until the parse is done.
        std::string text = platform::text::from_utf8_lossy(std::move(*raw));
        std::string_view line = trim(text);
        if (line.empty()) continue;
        if (line.front() == '{' || line.front() == '[') {
            // The bounded reader: a message nested deeper than any the protocol
            // has must not cost a walk of its whole depth, and a repeated member
            // keeps its last value as the peer's own readers do.
            auto parsed = platform::json::parse(line, platform::json::Duplicates::LastWins);
            if (!parsed) {
                co_return std::unexpected(
                    external(fmt::format("Failed to parse codex app-server message: {}", parsed.error().detail())));
            }
            co_return std::move(*parsed);
        }
        TOVALO_LOG(platform::log::Level::Warn, kJsonRpcTarget, "Ignoring non-JSON codex app-server stdout line: {}",
                   error::cap_input(line));
    }
}

// Carries no id, so there is no reply to wait for: success means only that the line was written.
Task<Result<void>> CodexAppServer::notify(std::string method, json params) {
    json message = json::object();
    message["method"] = std::move(method);
    if (!params.is_null()) message["params"] = std::move(params);
    co_return co_await write_message(std::move(message));
}

namespace {

// How long a request whose write broke the pipe waits for the output to end.
constexpr auto kProcessBrokenPipeOutputWait = std::chrono::seconds(5);

// The error the server's output ends with, read up to that end; the messages
// on the way are dropped.
Task<AppError> process_output_end_error(CodexAppServer& server) {
    // Ends at the first read error of any kind, which may also be an overlong or unparsable
    // message. The caller therefore checks stdout_closed_ before it takes this as the end of the
    // output, and it also sets the time limit.
    while (true) {
        auto read = co_await server.read_message();
        if (!read) co_return std::move(read).error();
    }
}

} // namespace

// Reads until the reply with its own id arrives and handles whatever comes before it. The caller
// must be the only reader, since replies to other ids are dropped here.
Task<Result<json>> CodexAppServer::request(std::string method, json params) {
    const std::uint64_t id = next_request_id();
    auto written = co_await write_message(client_request_message(id, method, params));
    if (!written) {
        // A server that exited before it read its input breaks the pipe; why it
        // exited is in what its closed output reports (its standard error's tail).
        auto ended = co_await platform::async::timeout(
            std::chrono::duration_cast<platform::async::Duration>(kProcessBrokenPipeOutputWait), process_output_end_error(*this));
        // Both conditions count: the output must have ended within the wait, and the error must
        // come from that end. Otherwise the write error is the better report.
        if (ended && stdout_closed_) co_return std::unexpected(std::move(*ended));
        co_return std::unexpected(written.error());
    }
    const auto limit = std::chrono::duration_cast<platform::async::Duration>(kHandshakeTimeout);
    const std::string timed_out =
        fmt::format("codex app-server {} timed out after {} seconds", method, kHandshakeTimeout.count());
    // A fixed point in time, not a limit per read, so notifications do not prolong the wait: after
    // one at 20 seconds, the next read has 10 left.
    auto deadline = rt_->clock().monotonic_now() + limit;
    while (true) {
        auto now = rt_->clock().monotonic_now();
        if (now >= deadline) co_return std::unexpected(external(timed_out));
        auto read = co_await platform::async::timeout(deadline - now, read_message());
        if (!read) co_return std::unexpected(external(timed_out));
        if (!*read) co_return std::unexpected(read->error());
        json message = std::move(**read);
        // Passed by value, so `message` is still whole below when it turns out not to be a server
        // request.
        auto handled = co_await handle_server_request_if_needed(message);
        if (!handled) co_return std::unexpected(handled.error());
        if (*handled) {
            // Answering the server starts the limit afresh: a request answered 25 seconds in moves
            // the deadline to 55.
            deadline = rt_->clock().monotonic_now() + limit;
            continue;
        }
        if (!message.is_object()) continue;
        auto message_id = message.find("id");
        if (message_id == message.end()) {
            push_pending_notification(std::move(message));
            continue;
        }
        // The type is checked first, so that an id given as a string is skipped instead of making
        // get() throw.
        if (!message_id->is_number_unsigned() || message_id->get<std::uint64_t>() != id) continue;
        if (auto error = message.find("error"); error != message.end()) {
            // Only "thread/resume" gets an error of its own, which lets its caller tell a missing
            // thread from other failures. The type checks matter because "error" and "data" may
            // hold any JSON value.
            if (method == "thread/resume" && error->is_object()) {
                auto data = error->find("data");
                if (data != error->end() && data->is_object() && data->value("code", json()) == "threadNotFound") {
                    co_return std::unexpected(AppError::codex_app_server_thread_not_found());
                }
            }
            co_return std::unexpected(external(fmt::format("codex app-server {} failed: {}", method, error->dump())));
        }
        auto result = message.find("result");
        // A reply with neither "error" nor "result" counts as success with a null result.
        co_return result == message.end() ? json() : *result;
    }
}

// A server request has both an id and a method. A reply lacks the method and a notification the
// id, and both give false without a write.
Task<Result<bool>> CodexAppServer::handle_server_request_if_needed(json message) {
    if (!message.is_object() || !message.contains("id")) co_return false;
    auto method = message.find("method");
    if (method == message.end() || !method->is_string()) co_return false;
    const std::string name = method->get<std::string>();
    json answer;
    if (auto decline = approvals::protocol::responses::fail_closed_approval_response(message)) {
        TOVALO_LOG(platform::log::Level::Warn, kJsonRpcTarget,
                   "Declining codex app-server approval request '{}' because no approval UI is active", name);
        answer = std::move(*decline);
    } else {
        TOVALO_LOG(platform::log::Level::Warn, kJsonRpcTarget,
                   "Rejecting codex app-server request '{}'; desktop app cannot synthesize a response", name);
        answer = json::object();
        answer["error"] = {{"code", -32601},
                           {"message", fmt::format("Tovalo desktop does not handle app-server request '{}'", name)}};
        // The id goes back exactly as received, whatever its JSON type, so the server can match
        // the refusal to its request.
        answer["id"] = message["id"];
    }
    auto written = co_await write_app_server_message(*this, std::move(answer));
    if (!written) co_return std::unexpected(written.error());
    co_return true;
}

// At the limit the oldest non-terminal entry makes room. If only terminal ones are queued, a new
// non-terminal one is dropped, while a terminal one is still added and takes the queue past 4096:
// terminal notifications are never lost here.
void CodexAppServer::push_pending_notification(json message) {
    const bool terminal = notifications::turn_lifecycle::is_terminal_notification(message);
    if (pending_.size() >= kPendingNotificationLimit) {
        if (pending_non_terminal_ > 0) {
            // The counter equals the number of queued entries with `terminal` false, so the search
            // is sure to find one. Were it wrong, erase() would be given end().
            pending_.erase(std::ranges::find(pending_, false, &PendingNotification::terminal));
            --pending_non_terminal_;
        } else if (!terminal) {
            return;
        }
    }
    if (!terminal) ++pending_non_terminal_;
    pending_.push_back(PendingNotification{std::move(message), terminal});
}

std::vector<json> CodexAppServer::take_pending_notifications() {
    std::vector<json> taken;
    taken.reserve(pending_.size());
    for (PendingNotification& entry : pending_) taken.push_back(std::move(entry.message));
    pending_.clear();
    // Reset together with the queue, or a later push into a full queue could look for an entry
    // that is not there.
    pending_non_terminal_ = 0;
    return taken;
}

std::size_t CodexAppServer::pending_notification_count() const { return pending_.size(); }

// The outer result tells a timeout, the inner one how the write itself went. A timeout abandons
// the write, possibly in mid-line, so input_torn() decides whether another line may follow.
Task<Result<void>> write_app_server_message(CodexAppServer& server, json message) {
    auto written = co_await platform::async::timeout(kActorWriteTimeout, server.write_message(std::move(message)));
    if (!written) {
        co_return std::unexpected(external(fmt::format("Timed out writing to codex app-server after {} seconds",
                                                       kActorWriteTimeout.count())));
    }
    co_return *written;
}

} // namespace tovalo::agents::codex::app_server::transport::process
