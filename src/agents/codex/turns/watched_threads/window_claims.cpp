/*
 * Keeps the claims in a map and the labels with a registered clean-up in a set, both guarded by
 * one mutex. A claim that is replaced, removed or cleared is moved out of the map under the lock
 * and destroyed only after the lock is released. When a window is destroyed, its listener takes
 * the label out of the set first and then clears the window's claims, so the set tells a late
 * caller whether the window can still hold one.
 */
#include "agents/codex/turns/watched_threads/window_claims.hpp"

#include "platform/shell/shell.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <vector>

namespace tovalo::agents::codex::turns::watched_threads {

std::optional<WatchedThreadKey> watched_thread_key(std::string_view app_session_id, std::string_view thread_id) {
    const auto session = utils::text::trim(app_session_id);
    const auto thread = utils::text::trim(thread_id);
    if (session.empty() || thread.empty()) return std::nullopt;
    return WatchedThreadKey{std::string(session), std::string(thread)};
}

namespace window_claims {

Result<std::string> validate_watch_id(std::string_view watch_id) {
    const auto trimmed = utils::text::trim(watch_id);
    if (trimmed.empty()) return Err(AppError::validation_error("watchId is required"));
    // The limit counts bytes after trimming, not characters: 256 ASCII letters between spaces
    // pass, 257 fail, and a non-ASCII letter uses up more than one byte in UTF-8.
    if (trimmed.size() > kMaxWatchIdBytes) {
        return Err(AppError::validation_error(fmt::format("watchId exceeds the {}-byte limit", kMaxWatchIdBytes)));
    }
    return std::string(trimmed);
}

void ProgramWindowWatchClaims::register_window_watch_cleanup(std::shared_ptr<platform::shell::Shell> shell,
                                                             std::string window_label) {
    {
        std::lock_guard lock(mutex_);
        // The insertion tests and marks the label in one locked step, so two concurrent calls for
        // the same window set up one listener, not two.
        if (!cleanups_.insert(window_label).second) return;
    }
    if (!shell) return;
    // One listener per registration: it hears its window's end once, then goes.
    auto listener_id = std::make_shared<std::optional<platform::shell::AppHandle::ListenerId>>();
    // Weak pointers keep the listener from prolonging the life of the claims or the shell.
    // weak_from_this() needs this object to be owned by a shared_ptr, as window_watch_claims()
    // creates it; otherwise the listener would find no claims to clear.
    std::weak_ptr<ProgramWindowWatchClaims> weak_claims = weak_from_this();
    std::weak_ptr<platform::shell::Shell> weak_shell = shell;
    *listener_id = shell->listen_window_destroyed(
        [weak_claims, weak_shell, listener_id, label = window_label](std::string_view destroyed) {
            if (destroyed != label) return;
            // The id is known only once the listen call has returned, after the lambda was built,
            // so the lambda reads it through a shared cell.
            if (auto owner = weak_shell.lock(); owner && *listener_id) owner->unlisten_window_destroyed(**listener_id);
            auto claims = weak_claims.lock();
            if (!claims) return;
            // The label goes first: a watch that lands meanwhile sees it gone
            // and drops its own claim.
            {
                std::lock_guard lock(claims->mutex_);
                claims->cleanups_.erase(label);
            }
            // Called after the inner scope has ended because it takes the same mutex, which is not
            // recursive.
            claims->clear_window_watched_thread_claims(label);
        });
}

bool ProgramWindowWatchClaims::window_watch_cleanup_registered(std::string_view window_label) {
    std::lock_guard lock(mutex_);
    return cleanups_.contains(window_label);
}

void ProgramWindowWatchClaims::insert(WindowWatchKey key, WindowWatchedThreadClaim claim) {
    std::optional<WindowWatchedThreadClaim> replaced;
    {
        std::lock_guard lock(mutex_);
        auto [it, inserted] = claims_.try_emplace({key.window_label, key.watch_id});
        // Inserting A under a new key leaves replaced empty; inserting B under that key moves A
        // into replaced, puts B in the slot, and A is destroyed on return.
        if (!inserted) replaced.emplace(std::move(it->second));
        it->second = std::move(claim);
    }
    // The claim it replaced goes after the new one is in place, and outside
    // the lock: its drop may stop a follower.
}

void ProgramWindowWatchClaims::remove(const WindowWatchKey& key) {
    // Declared outside the locked scope so that the claim is destroyed after the unlock. An
    // unknown key changes nothing.
    std::optional<WindowWatchedThreadClaim> removed;
    {
        std::lock_guard lock(mutex_);
        auto it = claims_.find(std::pair(key.window_label, key.watch_id));
        if (it == claims_.end()) return;
        removed.emplace(std::move(it->second));
        claims_.erase(it);
    }
}

void ProgramWindowWatchClaims::clear_window_watched_thread_claims(std::string_view window_label) {
    std::vector<WindowWatchedThreadClaim> removed;
    {
        std::lock_guard lock(mutex_);
        for (auto it = claims_.begin(); it != claims_.end();) {
            if (it->first.first == window_label) {
                removed.push_back(std::move(it->second));
                // erase() returns the next entry, so the iterator advances by hand only when the
                // entry is kept.
                it = claims_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

std::size_t ProgramWindowWatchClaims::claim_count() {
    std::lock_guard lock(mutex_);
    return claims_.size();
}

std::shared_ptr<WindowWatchClaims> window_watch_claims(platform::shell::AppHandle& app) {
    if (auto registered = app.try_state<WindowWatchClaims>()) return registered;
    // Another caller may register first; the first registration stays.
    (void)app.manage<WindowWatchClaims>(std::make_shared<ProgramWindowWatchClaims>());
    // Looked up again instead of returning the object just made, so callers that raced here all
    // share the one registered map.
    return app.try_state<WindowWatchClaims>();
}

} // namespace window_claims

} // namespace tovalo::agents::codex::turns::watched_threads
