/*
 * Keeps the open previews in one process-wide map keyed by label and carries out the requested
 * actions on them. Opening creates a native view and stores it with its owner window; every other
 * action looks the entry up, checks the owner and then works on the view. One mutex guards the
 * previews and the owner listeners, and it stays held during calls into a view. Closed previews
 * are moved out of the map under the lock and destroyed after it is released.
 */
#include "commands/web_page/native/registry.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace tovalo::commands::web_page::native {

namespace {

using platform::shell::ChildView;
using platform::shell::Shell;
using models::PreviewAction;

struct Preview {
    std::string owner;
    surface::PreviewView view;
    std::shared_ptr<surface::PageMetadata> metadata;
};

// An owner window whose destruction closes its previews; the shell it was
// registered with tells a later window of the same label in another shell apart.
struct Owner {
    std::weak_ptr<Shell> shell;
    Shell::ListenerId listener = 0;
};

// Guards both maps. A state request takes a preview's metadata mutex while holding this one, so
// code that holds a metadata mutex must not wait for this one, or two threads could deadlock.
std::mutex g_mutex;
// The transparent comparator lets find() take a string_view without building a string.
std::map<std::string, Preview, std::less<>> g_previews;
std::map<std::string, Owner, std::less<>> g_owners;

// Views are dropped after the lock is released: removing a view may make the
// engine report to the handlers, and nothing of that may wait on the registry.
void owner_destroyed(const std::weak_ptr<Shell>& weak_shell, std::string_view destroyed) {
    std::vector<Preview> closed;
    Shell::ListenerId listener = 0;
    {
        std::lock_guard lock(g_mutex);
        auto owner = g_owners.find(destroyed);
        if (owner == g_owners.end()) return;
        // Two expired shells both lock to null and compare equal, so the entry is still cleared
        // when the shell itself has gone.
        if (owner->second.shell.lock() != weak_shell.lock()) return;
        listener = owner->second.listener;
        g_owners.erase(owner);
        for (auto it = g_previews.begin(); it != g_previews.end();) {
            if (it->second.owner == destroyed) {
                closed.push_back(std::move(it->second));
                it = g_previews.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (auto shell = weak_shell.lock()) shell->unlisten_window_destroyed(listener);
}

// Called with the lock held; the listener itself takes it only when a window goes.
void register_owner_cleanup(Shell& shell, const std::string& owner_label) {
    auto known = g_owners.find(owner_label);
    // One listener serves a window however many previews it opens.
    if (known != g_owners.end() && known->second.shell.lock().get() == &shell) return;
    // Held weakly, because a strong pointer inside a callback the shell keeps would stop that
    // shell from ever being released.
    std::weak_ptr<Shell> weak = shell.shared_shell();
    auto listener = shell.listen_window_destroyed([weak, owner_label](std::string_view destroyed) {
        if (destroyed == owner_label) owner_destroyed(weak, destroyed);
    });
    Owner owner{weak, listener};
    if (known != g_owners.end()) {
        // The label's earlier shell is gone or another one; its listener goes with it.
        if (auto old = known->second.shell.lock()) old->unlisten_window_destroyed(known->second.listener);
        known->second = std::move(owner);
    } else {
        g_owners.emplace(owner_label, std::move(owner));
    }
}

Result<void> open(Shell& shell, std::string_view owner_label, const std::string& label, const std::string& url,
                  const models::PreviewBounds& bounds) {
    // Held from the duplicate check to the insertion, so two requests with the same label cannot
    // both pass the check and create a view.
    std::lock_guard lock(g_mutex);
    if (g_previews.contains(label)) return Err(AppError::invalid_argument("Web preview identity is already in use."));
    auto metadata = surface::PageMetadata::opened(std::chrono::steady_clock::now());
    auto view = TRY(surface::create(shell, owner_label, label, url, bounds, metadata));
    g_previews.emplace(label, Preview{std::string(owner_label), std::move(view), std::move(metadata)});
    // Comes after the view exists and is stored, so a failed creation returns earlier and leaves
    // neither an entry nor a listener.
    register_owner_cleanup(shell, std::string(owner_label));
    return {};
}

Result<void> native_result(Result<void> result) {
    if (!result) return Err(native_error(result.error()));
    return {};
}

} // namespace

// A shell error passes through unchanged; another kind is rewrapped as a shell error that carries
// its text.
AppError native_error(const AppError& error) {
    if (error.kind() == ErrorKind::ShellError) return error;
    return AppError::shell_error(error.to_string());
}

// Works out whether the view can go back or forward, then takes the step if that direction is
// open; a step with nowhere to go still succeeds. Entries with a data: address do not count. With
// a data: entry, then page A as current, then page B, going back is refused and going forward
// allowed.
Result<std::pair<bool, bool>> history(ChildView& view, HistoryStep step) {
    auto entries = view.history();
    if (!entries) return Err(native_error(entries.error()));
    // The size stands for "no current entry". An empty list, or one without a current entry, then
    // leaves both directions closed.
    std::size_t current = entries->size();
    for (std::size_t i = 0; i < entries->size(); ++i) {
        if ((*entries)[i].current) {
            current = i;
            break;
        }
    }
    bool can_go_back = false;
    bool can_go_forward = false;
    if (current < entries->size()) {
        for (std::size_t i = 0; i < entries->size(); ++i) {
            if ((*entries)[i].uri.starts_with("data:")) continue;
            if (i < current) can_go_back = true;
            if (i > current) can_go_forward = true;
        }
    }
    if (step == HistoryStep::Back && can_go_back) TRY(native_result(view.go_back()));
    if (step == HistoryStep::Forward && can_go_forward) TRY(native_result(view.go_forward()));
    // The flags describe the history as it was read, before any step was taken.
    return std::pair{can_go_back, can_go_forward};
}

Result<models::WebPreviewState> snapshot(ChildView& view, surface::PageMetadata& metadata,
                                         std::chrono::steady_clock::time_point now) {
    auto [can_go_back, can_go_forward] = TRY(history(view, HistoryStep::None));
    std::lock_guard lock(metadata.mutex);
    // A load that has lasted exactly kLoadLimit already counts as timed out; one without a start
    // time never does. The metadata is not changed, so the test is made afresh for each snapshot.
    const bool timed_out = metadata.loading && metadata.load_started && now - *metadata.load_started >= kLoadLimit;
    auto url = view.current_url();
    if (!url) return Err(native_error(url.error()));
    models::WebPreviewState state;
    state.url = std::move(*url);
    state.title = metadata.title;
    state.is_loading = metadata.loading && !timed_out;
    state.can_go_back = can_go_back;
    state.can_go_forward = can_go_forward;
    // A recorded error takes precedence over the timeout text.
    if (metadata.error) {
        state.error = metadata.error;
    } else if (timed_out) {
        state.error = std::string(kLoadTimedOut);
    }
    state.download_url = metadata.download_url;
    return state;
}

Result<std::optional<models::WebPreviewState>> execute(Shell& shell, std::string_view owner_label,
                                                       const std::string& label, models::WebPreviewRequest request) {
    using Answer = std::optional<models::WebPreviewState>;
    // Handled before the lock below, because open() locks the same non-recursive mutex itself.
    if (request.action == PreviewAction::Open) {
        TRY(open(shell, owner_label, label, request.url, *request.bounds));
        return Answer{};
    }
    // Declared outside the locked block, so a closed preview is destroyed when the function
    // returns, after the mutex is released.
    std::optional<Preview> closed;
    Result<Answer> answer = Answer{};
    {
        std::lock_guard lock(g_mutex);
        auto entry = g_previews.find(label);
        if (entry == g_previews.end()) {
            // Closing a label that is not in the map succeeds, so a repeated close, or one after
            // the owner window went, is no error.
            if (request.action == PreviewAction::Close) return Answer{};
            return Err(AppError::not_found_error("Web preview is closed."));
        }
        Preview& preview = entry->second;
        if (preview.owner != owner_label) {
            return Err(AppError::access_denied("Web preview belongs to another window."));
        }
        ChildView& view = preview.view.native();
        switch (request.action) {
        case PreviewAction::Open:
            break;
        case PreviewAction::Resize: {
            TRY(request.bounds->validate());
            const auto& b = *request.bounds;
            TRY(native_result(view.set_bounds({b.x, b.y, b.width, b.height})));
            break;
        }
        case PreviewAction::State: {
            // The only action that fills the answer; the others succeed with an empty one.
            auto state = TRY(snapshot(view, *preview.metadata, std::chrono::steady_clock::now()));
            answer = Answer{std::move(state)};
            break;
        }
        case PreviewAction::Back:
            TRY(history(view, HistoryStep::Back));
            break;
        case PreviewAction::Forward:
            TRY(history(view, HistoryStep::Forward));
            break;
        case PreviewAction::Reload:
            TRY(native_result(view.reload()));
            break;
        case PreviewAction::Close:
            // Moved out before the erase, which would otherwise destroy the view under the lock.
            // `preview` and `view` refer into the erased entry and must not be used after it.
            closed.emplace(std::move(preview));
            g_previews.erase(entry);
            break;
        }
    }
    return answer;
}

namespace registry {

bool contains(std::string_view label) {
    std::lock_guard lock(g_mutex);
    return g_previews.find(label) != g_previews.end();
}

// Does nothing for an unknown label, and a failed load is not reported to the caller. It takes the
// registry mutex, so it must not be called by a thread that already holds it.
void navigate(std::string_view label, std::string_view url) {
    std::lock_guard lock(g_mutex);
    auto entry = g_previews.find(label);
    if (entry == g_previews.end()) return;
    auto loaded = entry->second.view.load_url(url);
    (void)loaded;
}

} // namespace registry

} // namespace tovalo::commands::web_page::native
