/*
 * Runs the Claude command line tool to query, start and end an account's sign-in. status and
 * logout are single runs with a time limit, while login is a longer exchange held in one
 * process-wide slot. login claims the slot, starts the tool and then waits for one wake-up: the
 * tool's end, a cancel or the time limit. Meanwhile a detached reader publishes the link found in
 * the tool's output, and login_link, submit_login_code and cancel_login reach the running sign-in
 * through the slot. Ids tie the helpers to their own sign-in, and the slot's mutex is not held
 * across a wait.
 */
#include "agents/claude/runtime/accounts/sign_in.hpp"

#include "agents/claude/runtime/process.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/json/json.hpp"
#include "platform/process/async_child.hpp"
#include "utils/text/unicode.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace tovalo::agents::claude::runtime::accounts::sign_in {

namespace asio = boost::asio;
namespace pj = platform::json;
using platform::async::Task;
using platform::process::AsyncChild;

namespace {

constexpr std::size_t kLinkChunkBytes = 4096;
constexpr std::string_view kLinkStart = "https://";

AppError incomplete_code() {
    return AppError::validation_error("This code is not complete. Copy the full code from the Claude page.");
}

// What wakes a waiting sign-in: the tool's end (with its status) or, with
// nothing in it, the cancel signal.
struct Wake {
    std::optional<Result<platform::process::ExitStatus>> exit;
};

// The tool's standard input: codes are written whole, one after the other.
struct LoginInput {
    platform::async::AsyncMutex lock;
    std::optional<asio::posix::stream_descriptor> pipe;
};

struct RunningLogin {
    std::uint64_t id = 0;  // so that a late reader or guard touches only its own sign-in
    // Empty until read_sign_in_link has seen a complete link.
    std::optional<std::string> link;
    platform::async::Sender<Wake> cancel;
    std::shared_ptr<LoginInput> input;  // none until the tool has started
};

// LOGIN: the one sign-in of the process. Held only to read or change the
// slot, never across a wait.
struct LoginSlot {
    std::mutex mutex;
    std::optional<RunningLogin> running;
    // Grows with each sign-in and is not reset, so an old id cannot match a later sign-in.
    std::uint64_t next_id = 1;
};

LoginSlot& login_slot() {
    static LoginSlot slot;
    return slot;
}

// Empties LOGIN when its sign-in ends in any way, the caller's abandonment
// included. What the slot held is released outside the lock.
class LoginRegistration {
public:
    explicit LoginRegistration(std::uint64_t id) : id_(id) {}
    LoginRegistration(const LoginRegistration&) = delete;
    LoginRegistration& operator=(const LoginRegistration&) = delete;
    ~LoginRegistration() {
        // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex
        // is released first and the sender and input are destroyed after it.
        std::optional<RunningLogin> ended;
        auto& slot = login_slot();
        std::lock_guard lock(slot.mutex);
        if (slot.running && slot.running->id == id_) ended.swap(slot.running);
    }

private:
    std::uint64_t id_;
};

// A tool still running when its sign-in ends is killed, whoever else still
// waits for its end.
struct KillUnlessEnded {
    std::shared_ptr<AsyncChild> child;
    ~KillUnlessEnded() {
        // Only sends the signal; a destructor cannot wait for the process. In login, watch_exit
        // holds its own reference to the child and still waits for its end.
        if (child && !child->status()) (void)child->signal(SIGKILL);
    }
};

// Covers the C0 range, DEL and the C1 range, 0x80 to 0x9F.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

Result<ClaudeSignIn> read_sign_in_value(const pj::Json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct ClaudeSignIn"));
    ClaudeSignIn status;
    // The one field that must be present. The others may be missing, as they can be when nobody is
    // signed in.
    status.logged_in = TRY(r.boolean("loggedIn"));
    status.auth_method = TRY(r.optional_string("authMethod"));
    status.subscription_type = TRY(r.optional_string("subscriptionType"));
    status.email = TRY(r.optional_string("email"));
    status.org_id = TRY(r.optional_string("orgId"));
    status.org_name = TRY(r.optional_string("orgName"));
    return status;
}

// One builder for both JSON types, so the text and the value carry the same fields. The
// organization fields are read from the tool but not written here.
template <class J>
J build(const ClaudeSignIn& status) {
    J out = J::object();
    out["loggedIn"] = status.logged_in;
    out["authMethod"] = pj::nullable<J>(status.auth_method);
    out["subscriptionType"] = pj::nullable<J>(status.subscription_type);
    out["email"] = pj::nullable<J>(status.email);
    return out;
}

void publish_link(std::uint64_t id, std::string link) {
    auto& slot = login_slot();
    std::lock_guard lock(slot.mutex);
    // The reader is detached and can outlast its sign-in. Without the id check, a late link could
    // show up in the next one.
    if (slot.running && slot.running->id == id) slot.running->link = std::move(link);
}

// Reads the tool's output until its end; the first link found is published,
// what follows it is read and dropped so that the tool never blocks on a
// full pipe.
Task<void> read_sign_in_link(std::uint64_t id, asio::posix::stream_descriptor output) {
    std::array<char, kLinkChunkBytes> buffer{};
    std::string collected;
    bool found = false;
    while (true) {
        auto [ec, n] = co_await output.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) co_return;
        // Keeps reading after the link was found, only to empty the pipe.
        if (found) continue;
        collected.append(buffer.data(), n);
        if (auto link = sign_in_link(platform::text::from_utf8_lossy(collected))) {
            found = true;
            collected.clear();
            collected.shrink_to_fit();
            publish_link(id, std::move(*link));
        }
    }
}

// Turns the tool's end into a wake-up. The result of the send is ignored, because login may
// already have returned after a cancel or a timeout.
Task<void> watch_exit(std::shared_ptr<AsyncChild> child, platform::async::Sender<Wake> wake) {
    auto ended = co_await child->wait();
    (void)wake.try_send(Wake{std::move(ended)});
}

// Kills the tool, waits for its end and answers `outcome`.
Task<Result<void>> stop_tool(std::shared_ptr<AsyncChild> child, std::string outcome) {
    auto killed = child->signal(SIGKILL);
    if (!killed) co_return Err(AppError::io_error(killed.error().detail()));
    auto ended = co_await child->wait();
    if (!ended) co_return Err(AppError::io_error(ended.error().detail()));
    (void)co_await child->wait();
    co_return Err(auth_error(std::move(outcome)));
}

} // namespace

// ---- status record ------------------------------------------------------------

Result<ClaudeSignIn> read_sign_in(std::string_view stdout_text) {
    return pj::read_text(stdout_text, read_sign_in_value);
}

std::string to_json_text(const ClaudeSignIn& status) { return pj::dump(build<pj::OrderedJson>(status)); }
nlohmann::json to_json_value(const ClaudeSignIn& status) { return build<pj::Json>(status); }

// ---- the tool -----------------------------------------------------------------

AppError auth_error(std::string text) { return AppError::external_service_error(std::move(text)); }

platform::process::Command claude(const paths::ClaudePaths& paths, const ClaudeHome& home) {
    platform::process::Command command(paths.cli);
    // Variables of an enclosing Claude session must not reach the tool, which is to act for `home`
    // alone.
    for (std::string_view name : process::kEnclosingSessionVariables) command.env_remove(std::string(name));
    // This is how the tool is pointed at an account. The default account leaves the variable
    // alone, and main_folder reads the same variable in our own process.
    if (!home.is_default()) command.env("CLAUDE_CONFIG_DIR", home.folder().string());
    // Defaults for all three commands; login replaces the null input with a pipe, because it has
    // to pass on a code.
    command.stdin_mode(platform::process::Stdio::Null).kill_on_drop(true);
    return command;
}

Task<Result<ClaudeSignIn>> status(paths::ClaudePaths paths, ClaudeHome home, ToolLimits limits) {
    auto command = claude(paths, home);
    command.args({"auth", "status", "--json"});
    // The result has two layers: the outer one is empty on timeout, the inner one holds a failure
    // to run the tool. There is no stop_tool call as in logout; the command carries kill_on_drop
    // from claude().
    auto ran = co_await platform::async::timeout(limits.status, platform::process::output(std::move(command)));
    if (!ran) co_return Err(auth_error("Claude sign-in status timed out."));
    if (!*ran) co_return Err(AppError::io_error(ran->error().detail()));
    // The exit status is not looked at; what counts is whether the output parses.
    auto read = read_sign_in((*ran)->stdout_bytes);
    if (!read) co_return Err(auth_error("Claude returned an invalid sign-in status."));
    co_return std::move(*read);
}

Task<Result<void>> logout(paths::ClaudePaths paths, ClaudeHome home, ToolLimits limits) {
    auto command = claude(paths, home);
    command.args({"auth", "logout"})
        .stdout_mode(platform::process::Stdio::Null)
        .stderr_mode(platform::process::Stdio::Null);
    auto executor = co_await asio::this_coro::executor;
    auto spawned = AsyncChild::spawn(executor, command);
    if (!spawned) co_return Err(AppError::io_error(spawned.error().detail()));
    std::shared_ptr<AsyncChild> child = std::move(*spawned);
    auto waited = co_await platform::async::timeout(limits.logout, child->wait());
    if (!waited) {
        auto stopped = co_await stop_tool(child, "Claude sign-out timed out.");
        co_return stopped;
    }
    if (!*waited) co_return Err(AppError::io_error(waited->error().detail()));
    if (!(*waited)->success()) co_return Err(auth_error("Claude could not sign out. Try again."));
    co_return Result<void>{};
}

Task<Result<void>> login(paths::ClaudePaths paths, ClaudeHome home, ToolLimits limits) {
    // Both the exit watcher and cancel_login send into this channel, and login acts on the first
    // message it receives.
    auto wake_channel = platform::async::channel<Wake>(4);
    platform::async::Sender<Wake> wake = std::move(wake_channel.first);
    platform::async::Receiver<Wake> woken = std::move(wake_channel.second);
    std::uint64_t id = 0;
    {
        auto& slot = login_slot();
        std::lock_guard lock(slot.mutex);
        // The slot is claimed before the tool is started, so a second caller is turned away
        // without starting another process.
        if (slot.running) co_return Err(auth_error("Claude sign-in is already running."));
        id = slot.next_id++;
        slot.running = RunningLogin{id, std::nullopt, wake, nullptr};
    }
    // Created only after the claim succeeded. A refused caller returns before this point and so
    // cannot clear the slot of the running sign-in.
    LoginRegistration registration(id);

    auto command = claude(paths, home);
    command.args({"auth", "login", "--claudeai"})
        .stdin_mode(platform::process::Stdio::Pipe)
        .stdout_mode(platform::process::Stdio::Pipe)
        .stderr_mode(platform::process::Stdio::Null);
    auto executor = co_await asio::this_coro::executor;
    auto spawned = AsyncChild::spawn(executor, command);
    if (!spawned) co_return Err(AppError::io_error(spawned.error().detail()));
    std::shared_ptr<AsyncChild> child = std::move(*spawned);
    // Declared after `registration`, so it is destroyed first: the kill signal goes out before the
    // slot is free for the next sign-in.
    KillUnlessEnded kill_unless_ended{child};

    {
        auto input = std::make_shared<LoginInput>();
        // The pipe moves out of the child, so LoginInput is its only owner. It is filled before it
        // is put in the slot, and submit_login_code can rely on `pipe` holding a value.
        input->pipe.emplace(std::move(*child->stdin_pipe()));
        child->stdin_pipe().reset();
        auto& slot = login_slot();
        std::lock_guard lock(slot.mutex);
        if (slot.running && slot.running->id == id) slot.running->input = std::move(input);
    }
    asio::posix::stream_descriptor output(std::move(*child->stdout_pipe()));
    child->stdout_pipe().reset();
    asio::co_spawn(executor, read_sign_in_link(id, std::move(output)), asio::detached);
    asio::co_spawn(executor, watch_exit(child, wake), asio::detached);

    auto woke = co_await platform::async::timeout(limits.login, woken.recv());
    if (!woke) {
        auto stopped = co_await stop_tool(child, "Claude sign-in timed out.");
        co_return stopped;
    }
    // A wake-up without an exit status is the cancel signal, and a closed channel is treated the
    // same way.
    if (!*woke || !(*woke)->exit) {
        auto stopped = co_await stop_tool(child, "Claude sign-in was canceled.");
        co_return stopped;
    }
    auto& ended = *(*woke)->exit;
    if (!ended) co_return Err(AppError::io_error(ended.error().detail()));
    if (!ended->success()) co_return Err(auth_error("Claude sign-in did not complete. Try again."));
    co_return Result<void>{};
}

// Empty both when no sign-in runs and when the tool has not printed its link yet; the caller
// cannot tell the two apart.
std::optional<std::string> login_link() {
    auto& slot = login_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.running) return std::nullopt;
    return slot.running->link;
}

void cancel_login() {
    std::optional<platform::async::Sender<Wake>> cancel;
    {
        auto& slot = login_slot();
        std::lock_guard lock(slot.mutex);
        // The sender is copied under the lock and used after it is released. With no sign-in
        // running, nothing happens.
        if (slot.running) cancel.emplace(slot.running->cancel);
    }
    if (cancel) (void)cancel->try_send(Wake{});
}

Result<std::string> login_code(std::string_view pasted) {
    const std::string_view code = utils::text::trim(pasted);
    if (code.empty()) return Err(AppError::validation_error("Paste the code from the Claude page."));
    // A second line would reach the tool as its next input.
    for (const char c : code) {
        // Where char is signed, bytes from 0x80 up would be negative and fall below 0x20, so the
        // cast is needed to let non-ASCII text through.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return Err(incomplete_code());
    }
    const auto hash = code.find('#');
    // There must be text on both sides of the first '#': "ab#cd" passes, while "ab", "#cd" and
    // "ab#" are refused as incomplete.
    if (hash == std::string_view::npos || hash == 0 || hash + 1 == code.size()) return Err(incomplete_code());
    return std::string(code);
}

Task<Result<void>> submit_login_code(std::string pasted) {
    auto code = login_code(pasted);
    if (!code) co_return Err(std::move(code).error());
    std::shared_ptr<LoginInput> input;
    {
        auto& slot = login_slot();
        std::lock_guard lock(slot.mutex);
        // The copied pointer lets the write below run without the slot's mutex.
        if (slot.running) input = slot.running->input;
    }
    // Also the answer while a sign-in has claimed the slot but its tool has not started yet.
    if (!input) co_return Err(auth_error("No Claude sign-in is waiting for a code."));
    // Held until the write has finished, so two codes submitted at once cannot mix their bytes.
    // Success means only that the code was written; whether it was accepted shows in the result of
    // login.
    auto guard = co_await input->lock.lock();
    auto written = co_await platform::process::write_all(*input->pipe, std::move(*code) + "\n");
    if (!written) co_return Err(AppError::io_error(written.error().detail()));
    co_return Result<void>{};
}

std::optional<std::string> sign_in_link(std::string_view text) {
    const auto start = text.find(kLinkStart);
    if (start == std::string_view::npos) return std::nullopt;
    const std::string_view rest = text.substr(start);
    for (const auto& c : utils::text::decode_lossy(rest)) {
        if (utils::text::is_unicode_whitespace(c.cp) || is_control(c.cp)) return std::string(rest.substr(0, c.offset));
    }
    return std::nullopt;
}

#ifdef TOVALO_TEST_SEAMS
// Empties the slot without stopping a tool. The guard of the sign-in that was running then finds
// no matching id and leaves the slot alone.
void reset_login_for_tests() {
    std::optional<RunningLogin> ended;
    auto& slot = login_slot();
    std::lock_guard lock(slot.mutex);
    ended.swap(slot.running);
}
#endif

} // namespace tovalo::agents::claude::runtime::accounts::sign_in
