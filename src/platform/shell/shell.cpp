/*
 * Carries events from a shell implementation to the application and IPC answers back to the page.
 * The dispatch functions take the current handler set and run the matching handler, while the
 * notify functions walk lists of listeners. Each IPC call has one shared state that lets only its
 * first answer through to the sink. The handler set, the listener lists and the set of ended pages
 * have separate mutexes, and none of these is held while a handler or listener runs, so those may
 * call back into the shell.
 */
#include "platform/shell/shell.hpp"

#include "platform/log/log.hpp"
#include "platform/text/ascii.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fmt/core.h>

namespace tovalo::platform::shell {

Window::~Window() = default;

namespace {
constexpr std::string_view kShellLogTarget = "tovalo::platform::shell";

// Text from the system (paths, outputs) may hold invalid UTF-8; it is answered
// with U+FFFD in place of the bad bytes instead of failing the call.
std::string dump_lossy(const nlohmann::json& value) {
    // The -1 writes one line without indentation and false leaves non-ASCII characters unescaped;
    // the library's default strict handler would throw on bad bytes.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
} // namespace

IpcAnswer IpcAnswer::resolved(const nlohmann::json& value) { return {true, dump_lossy(value)}; }
// The text goes out unparsed, so the caller must supply one valid JSON value; a plain word needs
// its quotes.
IpcAnswer IpcAnswer::resolved_raw(std::string json_text) { return {true, std::move(json_text)}; }
IpcAnswer IpcAnswer::rejected(const nlohmann::json& value) { return {false, dump_lossy(value)}; }
IpcAnswer IpcAnswer::rejected_raw(std::string json_text) { return {false, std::move(json_text)}; }
IpcAnswer IpcAnswer::rejected_message(std::string_view message) {
    return {false, dump_lossy(nlohmann::json(std::string(message)))};
}

// Held by all copies of one responder, so its destructor runs when the last copy goes and can
// still reach the sink.
struct IpcResponder::State {
    std::string command;
    Sink sink;
    std::atomic<bool> answered{false};

    bool deliver(IpcAnswer answer) {
        // The exchange is atomic: of two threads answering at once only one sees false and goes
        // on. The flag is set before the sink runs, so answered() may be true while the sink is
        // still working.
        if (answered.exchange(true)) return false;
        if (sink) sink(std::move(answer));
        return true;
    }

    // The sink may run from here, on the thread that let go of the last copy. It must not throw
    // then, since an exception leaving a destructor ends the program.
    ~State() {
        if (!answered.load()) {
            deliver(IpcAnswer::rejected_message(fmt::format("IPC call `{}` was dropped without an answer", command)));
        }
    }
};

IpcResponder::IpcResponder(std::string command, Sink sink) : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->sink = std::move(sink);
}

bool IpcResponder::answer(IpcAnswer answer) const {
    // A default-made responder has no state and reports false, just like a call that was already
    // answered.
    if (!state_) return false;
    return state_->deliver(std::move(answer));
}
bool IpcResponder::resolve(const nlohmann::json& value) const { return answer(IpcAnswer::resolved(value)); }
bool IpcResponder::resolve_raw(std::string json_text) const {
    return answer(IpcAnswer::resolved_raw(std::move(json_text)));
}
bool IpcResponder::reject(const nlohmann::json& value) const { return answer(IpcAnswer::rejected(value)); }
bool IpcResponder::reject_raw(std::string json_text) const {
    return answer(IpcAnswer::rejected_raw(std::move(json_text)));
}
bool IpcResponder::reject_message(std::string_view message) const {
    return answer(IpcAnswer::rejected_message(message));
}
// A false result may be outdated at once, as another thread can answer in between; the result of
// answer() is what decides.
bool IpcResponder::answered() const { return state_ && state_->answered.load(); }

std::optional<std::string_view> find_header(const IpcHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        // The view points into the caller's headers and must not be used after they change or go
        // away.
        if (text::ascii_iequals(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

std::optional<std::string_view> IpcCall::header(std::string_view name) const { return find_header(headers, name); }

Shell::~Shell() = default;

ChildView::~ChildView() = default;

Result<std::unique_ptr<ChildView>> Shell::create_child_view(std::string_view, std::string_view, std::string_view,
                                                            ChildViewBounds, ChildViewHandlers) {
    return Err(AppError::shell_error("Child views are not available in this shell."));
}

// Replaces the whole set: a handler left empty in the new one is gone, not kept from the old. A
// dispatch already under way finishes with the set it took.
void Shell::install_handlers(ShellHandlers handlers) {
    auto shared = std::make_shared<const ShellHandlers>(std::move(handlers));
    std::lock_guard lock(handlers_mutex_);
    handlers_ = std::move(shared);
}

// Null until handlers are installed, which is why the dispatch functions test the set and then the
// single handler.
std::shared_ptr<const ShellHandlers> Shell::handlers() const {
    std::lock_guard lock(handlers_mutex_);
    return handlers_;
}

bool Shell::dispatch_close_requested(const std::shared_ptr<Window>& window) {
    auto h = handlers();
    CloseRequest request;
    if (h && h->on_close_requested) h->on_close_requested(window, request);
    // The request lives on this stack frame and is read as soon as the handler returns, so the
    // handler must decide before returning.
    return request.prevented();
}

// With a handler present this calls shared_from_this, so the shell must be owned by a shared_ptr.
bool Shell::dispatch_exit_requested(std::optional<int> code, bool from_termination_signal) {
    auto h = handlers();
    ExitRequest request(code, from_termination_signal);
    if (h && h->on_exit_requested) h->on_exit_requested(shared_shell(), request);
    return request.prevented();
}

std::string termination_signal_name(int signal) {
    switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return fmt::format("signal {}", signal);
    }
}

Shell::TerminationSignalAction Shell::dispatch_termination_signal(int signal) {
    // fetch_add returns the count before adding: 0 for the first signal, 1 for the second. The
    // count is not reset when the first exit request is prevented, so a much later signal still
    // takes the forced path.
    if (termination_signals_.fetch_add(1) == 0) {
        LOG_INFO(kShellLogTarget, "Received {}; asking the program to exit", termination_signal_name(signal));
        return TerminationSignalAction::ExitRequest;
    }
    auto h = handlers();
    if (h && h->on_forced_exit_requested) {
        h->on_forced_exit_requested(shared_shell(), signal);
        return TerminationSignalAction::Handled;
    }
    LOG_WARN(kShellLogTarget, "Received {} again; ending at once", termination_signal_name(signal));
    return TerminationSignalAction::ExitNow;
}

void Shell::dispatch_ipc_call(IpcCall call) {
    auto h = handlers();
    if (h && h->on_ipc_call) {
        // The call, responder included, now belongs to the handler. If the handler drops it
        // unanswered, the responder's state rejects it.
        h->on_ipc_call(shared_shell(), std::move(call));
        return;
    }
    call.responder.reject_message(fmt::format("Command {} not found", call.command));
}

void Shell::deliver_page_event(std::string_view source_label, std::string_view event,
                               std::string_view payload_json) {
    notify_listeners(source_label, event, payload_json);
}

// Ids start at 1 in each list separately, so an id must go back to the list that gave it; in the
// other list the same number may belong to someone else.
Shell::ListenerId Shell::LabelListeners::listen(WindowDestroyedListener listener) {
    auto shared = std::make_shared<const WindowDestroyedListener>(std::move(listener));
    std::lock_guard lock(mutex_);
    const ListenerId id = next_id_++;
    listeners_.emplace_back(id, std::move(shared));
    return id;
}

// An unknown id is ignored. This does not wait for a call of the listener that is already running
// on another thread.
void Shell::LabelListeners::unlisten(ListenerId id) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

void Shell::LabelListeners::notify(std::string_view label) {
    // Called outside the lock: a listener may unlisten, or reach code that
    // listens anew, while it runs.
    std::vector<std::pair<ListenerId, std::shared_ptr<const WindowDestroyedListener>>> listeners;
    {
        std::lock_guard lock(mutex_);
        // The copied shared_ptrs keep a listener alive while it runs, even if it removes itself.
        // Listeners added during the round are first heard in the next one.
        listeners = listeners_;
    }
    for (const auto& [id, listener] : listeners) {
        {
            std::lock_guard lock(mutex_);
            const bool still = std::any_of(listeners_.begin(), listeners_.end(),
                                           [id](const auto& entry) { return entry.first == id; });
            // Checked anew before each call: if listener 1 removes listener 3, then 3 is skipped
            // in this same round.
            if (!still) continue;
        }
        (*listener)(label);
    }
}

Shell::ListenerId Shell::listen_window_destroyed(WindowDestroyedListener listener) {
    return destroyed_listeners_.listen(std::move(listener));
}

void Shell::unlisten_window_destroyed(ListenerId id) { destroyed_listeners_.unlisten(id); }

Shell::ListenerId Shell::listen_page_ended(WindowDestroyedListener listener) {
    return page_ended_listeners_.listen(std::move(listener));
}

void Shell::unlisten_page_ended(ListenerId id) { page_ended_listeners_.unlisten(id); }

bool Shell::page_ended(std::string_view label) const {
    std::lock_guard lock(ended_pages_mutex_);
    return ended_pages_.contains(label);
}

// The mark is cleared before the listeners run, so page_ended(label) is already false for them.
// Page-ended listeners hear the label here too, a second time if the web process had ended
// earlier.
void Shell::notify_window_destroyed(std::string_view label) {
    {
        // A window made later under this label is a new window, with a page of its own.
        std::lock_guard lock(ended_pages_mutex_);
        if (auto it = ended_pages_.find(label); it != ended_pages_.end()) ended_pages_.erase(it);
    }
    destroyed_listeners_.notify(label);
    page_ended_listeners_.notify(label);
}

void Shell::notify_page_ended(std::string_view label) {
    {
        std::lock_guard lock(ended_pages_mutex_);
        // Set before the listeners run, so they see page_ended(label) as true. The mark stays
        // until the window is destroyed; a repeated end adds nothing.
        ended_pages_.emplace(label);
    }
    page_ended_listeners_.notify(label);
}

bool is_session_window_label(std::string_view label) {
    // The bare prefix "session-" counts as well.
    return label.starts_with(kSessionWindowPrefix);
}

} // namespace tovalo::platform::shell
