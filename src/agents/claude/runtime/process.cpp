#include "agents/claude/runtime/process.hpp"

#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/process/async_child.hpp"
#include "platform/text/utf8.hpp"
#include "utils/ids/uuid.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <csignal>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

namespace tovalo::agents::claude::runtime::process {

namespace asio = boost::asio;
using json = nlohmann::json;
using platform::async::Task;

namespace {

constexpr std::string_view kTarget = "app::agents::claude::runtime::process";
constexpr std::size_t kReadBufferBytes = 8192;
// The longest output line the router holds while it waits for the line's end.
constexpr std::size_t kHostLineBytes = 64 * 1024 * 1024;

AppError external(std::string text) { return AppError::external_service_error(std::move(text)); }

// An answer as the router hands it to its request: the "result", or the
// "error" text.
using Reply = std::variant<json, std::string>;

struct PendingRequests {
    std::mutex mutex;
    std::unordered_map<std::string, platform::async::OneshotSender<Reply>> slots;

    void insert(const std::string& id, platform::async::OneshotSender<Reply> slot) {
        std::lock_guard lock(mutex);
        slots.insert_or_assign(id, std::move(slot));
    }
    void remove(const std::string& id) {
        std::optional<platform::async::OneshotSender<Reply>> removed;
        std::lock_guard lock(mutex);
        if (auto it = slots.find(id); it != slots.end()) {
            removed.emplace(std::move(it->second));
            slots.erase(it);
        }
    }
    std::optional<platform::async::OneshotSender<Reply>> take(const std::string& id) {
        std::lock_guard lock(mutex);
        auto it = slots.find(id);
        if (it == slots.end()) return std::nullopt;
        std::optional<platform::async::OneshotSender<Reply>> slot(std::move(it->second));
        slots.erase(it);
        return slot;
    }
    // Fails every waiting request with `reason`.
    void fail_all(const std::string& reason) {
        std::unordered_map<std::string, platform::async::OneshotSender<Reply>> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(slots);
        }
        for (auto& [id, slot] : taken) slot.send(Reply(reason));
    }
};

std::string_view without_carriage_return(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Routes one output line; the router's ending reason when the line ends it.
Task<std::optional<std::string>> route_line(std::string_view raw, PendingRequests& pending,
                                            platform::async::Sender<json>& events) {
    const std::string_view line = without_carriage_return(raw);
    if (!platform::text::is_valid_utf8(line)) {
        co_return std::string("Claude host read failed: stream did not contain valid UTF-8");
    }
    // The frame (id, result, error, event) is read leniently; a record inside
    // it that names a member twice reaches its reader as a repeat mark, which
    // a record reader refuses and a lenient one passes over. Such a line is
    // JSON all the same and does not end the host.
    auto parsed = platform::json::parse(line, platform::json::Duplicates::MarkRepeats);
    if (!parsed) co_return fmt::format("Invalid Claude host response: {}", parsed.error().detail());
    json value = std::move(*parsed);
    if (value.is_object()) {
        auto id = value.find("id");
        if (id != value.end() && id->is_string()) {
            // An answer nobody waits for any more is dropped without notice.
            if (auto slot = pending.take(id->get<std::string>())) {
                auto error = value.find("error");
                auto result = value.find("result");
                if (error != value.end() && error->is_string()) {
                    slot->send(Reply(error->get<std::string>()));
                } else {
                    slot->send(Reply(result != value.end() ? std::move(*result) : json()));
                }
            }
            co_return std::nullopt;
        }
    }
    // A full queue holds the reading back (answers wait too); a receiver that
    // is gone drops the event.
    (void)co_await events.send(std::move(value));
    co_return std::nullopt;
}

// Reads the host's output to its end; returns why routing ended.
Task<std::string> route_lines(asio::posix::stream_descriptor& output, PendingRequests& pending,
                              platform::async::Sender<json>& events) {
    std::array<char, kReadBufferBytes> buffer{};
    std::string bytes;
    // The unended line's bytes already searched for its end: only what a read
    // adds is searched again, so a long line costs time linear in its length.
    std::size_t searched = 0;
    while (true) {
        auto [ec, n] = co_await output.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        bytes.append(buffer.data(), n);
        std::size_t start = 0;
        for (std::size_t nl; (nl = bytes.find('\n', std::max(start, searched))) != std::string::npos; start = nl + 1) {
            auto ended = co_await route_line(std::string_view(bytes).substr(start, nl - start), pending, events);
            if (ended) co_return std::move(*ended);
        }
        bytes.erase(0, start);
        searched = bytes.size();
        if (bytes.size() > kHostLineBytes) {
            co_return fmt::format("Claude host read failed: an output line is longer than {} bytes", kHostLineBytes);
        }
        if (ec == asio::error::eof) {
            if (!bytes.empty()) {
                auto ended = co_await route_line(bytes, pending, events);
                if (ended) co_return std::move(*ended);
            }
            co_return std::string("The Claude host closed its output.");
        }
        if (ec) co_return fmt::format("Claude host read failed: {}", ec.message());
    }
}

Task<void> route_output(asio::posix::stream_descriptor output, std::shared_ptr<PendingRequests> pending,
                        platform::async::Sender<json> events) {
    const std::string reason = co_await route_lines(output, *pending, events);
    pending->fail_all(reason);
    json failed = json::object();
    failed["event"] = "failed";
    failed["error"] = reason;
    (void)co_await events.send(std::move(failed));
    // Dropping the sender closes the queue.
}

// Logs the host's standard error at debug level. After a line that is not
// UTF-8 nothing more is logged, but the stream is still read to its end so
// the host never blocks on a full pipe.
Task<void> log_error_output(asio::posix::stream_descriptor errors) {
    std::array<char, kReadBufferBytes> buffer{};
    std::string bytes;
    bool logging = true;
    auto log_line = [&logging](std::string_view raw) {
        if (!logging) return;
        const std::string_view line = without_carriage_return(raw);
        if (!platform::text::is_valid_utf8(line)) {
            logging = false;
            return;
        }
        LOG_DEBUG(kTarget, "Claude runtime: {}", line);
    };
    while (true) {
        auto [ec, n] = co_await errors.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        bytes.append(buffer.data(), n);
        std::size_t start = 0;
        for (std::size_t nl; (nl = bytes.find('\n', start)) != std::string::npos; start = nl + 1) {
            log_line(std::string_view(bytes).substr(start, nl - start));
        }
        bytes.erase(0, start);
        if (!logging) bytes.clear();
        if (ec) {
            if (ec == asio::error::eof && !bytes.empty()) log_line(bytes);
            co_return;
        }
    }
}

Task<void> drop_all(ClaudeHostEvents events) {
    while (true) {
        auto event = co_await events.recv();
        if (!event) co_return;
    }
}

#ifdef TOVALO_TEST_SEAMS
struct ScriptedStopFailure {
    std::mutex mutex;
    std::optional<std::string> text;
};
ScriptedStopFailure& scripted_stop_failure() {
    static ScriptedStopFailure failure;
    return failure;
}
#endif

#ifdef TOVALO_TEST_SEAMS
// The scripted failure of a stop, if any.
std::optional<AppError> stop_failure_for_tests() {
    auto& scripted = scripted_stop_failure();
    std::lock_guard lock(scripted.mutex);
    if (scripted.text) return AppError::io_error(*scripted.text);
    return std::nullopt;
}
#endif

} // namespace

#ifdef TOVALO_TEST_SEAMS
ScopedClaudeHostStopFailureForTests::ScopedClaudeHostStopFailureForTests(std::string text) {
    auto& scripted = scripted_stop_failure();
    std::lock_guard lock(scripted.mutex);
    scripted.text = std::move(text);
}
ScopedClaudeHostStopFailureForTests::~ScopedClaudeHostStopFailureForTests() {
    auto& scripted = scripted_stop_failure();
    std::lock_guard lock(scripted.mutex);
    scripted.text.reset();
}
#endif

// ---- events -------------------------------------------------------------------

struct ClaudeHostEvents::Impl {
    explicit Impl(platform::async::Receiver<json> r) : receiver(std::move(r)) {}
    platform::async::Receiver<json> receiver;
};

ClaudeHostEvents::ClaudeHostEvents(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Task<std::optional<json>> ClaudeHostEvents::recv() {
    auto impl = impl_;
    auto event = co_await impl->receiver.recv();
    co_return event;
}

std::optional<json> ClaudeHostEvents::try_recv() { return impl_->receiver.try_recv(); }

void ClaudeHostEvents::close() { impl_->receiver.close(); }

platform::async::Receiver<json>& ClaudeHostEvents::receiver() { return impl_->receiver; }

Task<ClaudeHostEvents> discard_events(ClaudeHostEvents events) {
    auto executor = co_await asio::this_coro::executor;
    ClaudeHostEvents handle = events;
    asio::co_spawn(executor, drop_all(std::move(events)), asio::detached);
    co_return handle;
}

// ---- host ---------------------------------------------------------------------

struct ClaudeHost::Shared {
    ClaudeHostOptions options;
    pid_t pid = -1;
    // Held by a shutdown from start to end.
    platform::async::AsyncMutex child_lock;
    std::unique_ptr<platform::process::AsyncChild> child;
    // Whole lines are written under it; empty once a shutdown took it.
    platform::async::AsyncMutex input_lock;
    std::optional<asio::posix::stream_descriptor> input;
    // Set under the input lock when a shutdown starts: from then on only its
    // "close" is written.
    bool stopping = false;
    std::shared_ptr<PendingRequests> pending;
};

namespace {

// Writes the line under the input lock, then waits for the answer. Once a
// shutdown has started, nothing but its own "close" is written: a host that
// is going would take the line and never act on it.
Task<Result<json>> exchange(std::shared_ptr<ClaudeHost::Shared> shared, std::string line,
                            platform::async::OneshotReceiver<Reply> reply_slot, bool closing) {
    {
        auto guard = co_await shared->input_lock.lock();
        if (!shared->input || (shared->stopping && !closing)) {
            co_return Err(external("The Claude host is shutting down"));
        }
        auto written = co_await platform::process::write_all(*shared->input, std::move(line));
        if (!written) co_return Err(AppError::io_error(written.error().detail()));
    }
    auto reply = co_await reply_slot.receive();
    if (!reply) co_return Err(external("Claude response channel closed"));
    if (auto* error = std::get_if<std::string>(&*reply)) co_return Err(external(std::move(*error)));
    co_return std::get<json>(std::move(*reply));
}

} // namespace

ClaudeHost::ClaudeHost(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

// The child goes with the last holder: started to be killed on drop, it does
// not outlive its host.
ClaudeHost::~ClaudeHost() = default;

pid_t ClaudeHost::id() const { return shared_->pid; }

Task<Result<ClaudeHost::Spawned>> ClaudeHost::spawn(paths::ClaudePaths paths, accounts::ClaudeHome home,
                                                    ClaudeHostOptions options) {
    auto prepared = co_await home.prepare(options.runtime);
    if (!prepared) co_return Err(std::move(prepared).error());

    platform::process::Command command(paths.node);
    command.arg(paths.entry.string()).arg(paths.cli.string());
    for (std::string_view name : kEnclosingSessionVariables) command.env_remove(std::string(name));
    if (!home.is_default()) command.env("CLAUDE_CONFIG_DIR", home.folder().string());
    command.stdin_mode(platform::process::Stdio::Pipe)
        .stdout_mode(platform::process::Stdio::Pipe)
        .stderr_mode(platform::process::Stdio::Pipe)
        .process_group(true)
        .kill_on_drop(true);

    auto executor = co_await asio::this_coro::executor;
    auto started = platform::process::AsyncChild::spawn(executor, command);
    if (!started) co_return Err(AppError::io_error(started.error().detail()));
    std::unique_ptr<platform::process::AsyncChild> child = std::move(*started);
    // A child without its pipes is dropped here, and so killed.
    if (!child->stdin_pipe()) co_return Err(external("Claude stdin is unavailable"));
    if (!child->stdout_pipe()) co_return Err(external("Claude stdout is unavailable"));
    if (!child->stderr_pipe()) co_return Err(external("Claude stderr is unavailable"));

    auto shared = std::make_shared<Shared>();
    shared->options = options;
    shared->pid = child->id();
    shared->input.emplace(std::move(*child->stdin_pipe()));
    child->stdin_pipe().reset();
    asio::posix::stream_descriptor output(std::move(*child->stdout_pipe()));
    child->stdout_pipe().reset();
    asio::posix::stream_descriptor errors(std::move(*child->stderr_pipe()));
    child->stderr_pipe().reset();
    shared->child = std::move(child);
    shared->pending = std::make_shared<PendingRequests>();

    auto [sender, receiver] = platform::async::channel<json>(kEventQueueCapacity);
    asio::co_spawn(executor, route_output(std::move(output), shared->pending, std::move(sender)), asio::detached);
    asio::co_spawn(executor, log_error_output(std::move(errors)), asio::detached);

    std::shared_ptr<ClaudeHost> host(new ClaudeHost(std::move(shared)));
    co_return Spawned{std::move(host),
                      ClaudeHostEvents(std::make_shared<ClaudeHostEvents::Impl>(std::move(receiver)))};
}

namespace {

Task<Result<json>> host_request(std::shared_ptr<ClaudeHost::Shared> shared, json message, bool closing) {
    if (!message.is_object()) co_return Err(AppError::internal_error("A Claude host request must be a JSON object."));
    const std::string id = utils::ids::new_v4_uuid();
    message["id"] = id;
    std::string line;
    try {
        line = message.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception& e) {
        co_return Err(AppError::json_error(e.what()));
    }
    line += '\n';

    // Registered before the write, so that a fast answer cannot be lost.
    auto [slot, reply] = platform::async::oneshot<Reply>();
    shared->pending->insert(id, std::move(slot));
    auto outcome = co_await platform::async::timeout(shared->options.request_limit,
                                                     exchange(shared, std::move(line), std::move(reply), closing));
    shared->pending->remove(id);
    if (!outcome) co_return Err(external("Claude host request timed out"));
    co_return std::move(*outcome);
}

} // namespace

Task<Result<json>> ClaudeHost::request(json message) {
    co_return co_await host_request(shared_, std::move(message), false);
}

Task<Result<void>> ClaudeHost::shutdown() {
    auto shared = shared_;
    auto child_guard = co_await shared->child_lock.lock();
    auto exited = shared->child->try_wait();
    if (!exited) co_return Err(AppError::io_error(exited.error().detail()));
    if (*exited) co_return Result<void>{};
#ifdef TOVALO_TEST_SEAMS
    if (auto failure = stop_failure_for_tests()) co_return Err(std::move(*failure));
#endif

    {
        auto input_guard = co_await shared->input_lock.lock();
        shared->stopping = true;
    }
    json close = json::object();
    close["method"] = "close";
    // Its answer, its failure and its time-out alike: the host is stopped anyway.
    (void)co_await platform::async::timeout(shared->options.close_limit, host_request(shared, std::move(close), true));

    {
        auto input_guard = co_await shared->input_lock.lock();
        // From here every request fails at once; the host reads the end of its input.
        shared->input.reset();
    }

    auto waited = co_await shared->child->wait_for(shared->options.exit_limit);
    if (!waited) co_return Err(AppError::io_error(waited.error().detail()));
    if (*waited) co_return Result<void>{};

    auto killed = shared->child->signal_group(SIGKILL);
    if (!killed) {
        co_return Err(external(fmt::format("Could not stop the Claude process group: {}", killed.error().detail())));
    }
    auto signalled = shared->child->signal(SIGKILL);
    if (!signalled) co_return Err(AppError::io_error(signalled.error().detail()));
    auto ended = co_await shared->child->wait();
    if (!ended) co_return Err(AppError::io_error(ended.error().detail()));
    co_return Result<void>{};
}

bool ClaudeHost::is_alive() {
    auto guard = shared_->child_lock.try_lock();
    if (!guard) return true;
    auto exited = shared_->child->try_wait();
    return exited && !*exited;
}

Task<Result<json>> ClaudeHost::one_shot(paths::ClaudePaths paths, accounts::ClaudeHome home, json message,
                                        ClaudeHostOptions options) {
    auto spawned = co_await spawn(std::move(paths), std::move(home), options);
    if (!spawned) co_return Err(std::move(spawned).error());
    auto discarding = co_await discard_events(std::move(spawned->events));
    auto outcome = co_await spawned->host->request(std::move(message));
    auto stopped = co_await spawned->host->shutdown();
    discarding.close();
    if (!stopped) co_return Err(std::move(stopped).error());
    co_return outcome;
}

} // namespace tovalo::agents::claude::runtime::process
