#include "setup_handlers/frontend_save.hpp"

#include "platform/async/channel.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/shell.hpp"
#include "setup_handlers/events.hpp"
#include "utils/ids/uuid.hpp"

#include <mutex>
#include <string>

namespace tovalo::setup_handlers {

namespace async = platform::async;

namespace {

constexpr std::string_view kFrontendSaveLogTarget = "app::setup_handlers::frontend_save";

// The sending end of the answer. The listeners take it out under the mutex,
// so only the first answer is delivered: the matching acknowledgement, or the
// end of the page that would have sent it.
struct AcknowledgementSlot {
    std::mutex mutex;
    std::optional<async::OneshotSender<FrontendSessionSaveOutcome>> sender;

    void answer(FrontendSessionSaveOutcome outcome) {
        std::optional<async::OneshotSender<FrontendSessionSaveOutcome>> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(sender);
        }
        if (taken) taken->send(outcome);
    }
};

} // namespace

struct PendingFrontendSessionSave {
    std::string request_id;
    platform::shell::AppHandle::ListenerId listener = 0;
    platform::shell::AppHandle::ListenerId page_listener = 0;
    async::OneshotReceiver<FrontendSessionSaveOutcome> receiver;
    std::shared_ptr<AcknowledgementSlot> slot;
    std::shared_ptr<platform::shell::Shell> shell;
};

std::expected<std::shared_ptr<PendingFrontendSessionSave>, FrontendSessionSaveOutcome> request_frontend_session_save(
    const std::shared_ptr<platform::shell::Shell>& shell) {
    auto request_id = utils::ids::new_v4_uuid();
    auto [sender, receiver] = async::oneshot<FrontendSessionSaveOutcome>();
    auto slot = std::make_shared<AcknowledgementSlot>();
    slot->sender.emplace(std::move(sender));

    const auto listener = shell->listen_with_source(
        std::string(kSessionSaveAcknowledgedEvent),
        [request_id, slot](std::string_view source, std::string_view payload) {
            // Only the page of the main window may confirm the save: another
            // window could otherwise let the program exit or restart.
            if (source != platform::shell::kMainWindowLabel) return;
            auto ack = read_session_save_acknowledgement(payload);
            if (!ack || ack->request_id != request_id) return;
            slot->answer(ack->saved ? FrontendSessionSaveOutcome::Saved : FrontendSessionSaveOutcome::Refused);
        });
    // A page whose web process has ended (Ctrl-C in a terminal ends it with
    // the program) saves nothing: waiting out the limit would only keep the
    // program, and a launch after it, waiting.
    const auto page_listener = shell->listen_page_ended([slot](std::string_view label) {
        if (label == platform::shell::kMainWindowLabel) slot->answer(FrontendSessionSaveOutcome::PageEnded);
    });
    // Also when it ended before the listener was there.
    if (shell->page_ended(platform::shell::kMainWindowLabel)) slot->answer(FrontendSessionSaveOutcome::PageEnded);

    auto emitted = shell->emit_to_raw(platform::shell::kMainWindowLabel, kAppWillCloseEvent,
                                      app_will_close_payload(request_id));
    if (!emitted) {
        shell->unlisten(listener);
        shell->unlisten_page_ended(page_listener);
        LOG_WARN(kFrontendSaveLogTarget, "Failed to request a frontend session save before shutdown: {}",
                 emitted.error().to_string());
        return std::unexpected(FrontendSessionSaveOutcome::NotRequested);
    }
    return std::make_shared<PendingFrontendSessionSave>(
        PendingFrontendSessionSave{std::move(request_id), listener, page_listener, std::move(receiver), std::move(slot),
                                   shell});
}

async::Task<FrontendSessionSaveOutcome> wait_for_frontend_session_save(std::shared_ptr<PendingFrontendSessionSave> pending,
                                                                      async::Duration limit) {
    auto answer = co_await async::timeout(limit, pending->receiver.receive());
    pending->shell->unlisten(pending->listener);
    pending->shell->unlisten_page_ended(pending->page_listener);
    pending->slot.reset();
    if (!answer) co_return FrontendSessionSaveOutcome::TimedOut;
    if (!*answer) co_return FrontendSessionSaveOutcome::ListenerClosed;
    co_return **answer;
}

void log_frontend_session_save_outcome(FrontendSessionSaveOutcome outcome, bool cancels_shutdown) {
    // What follows an unsaved session is said only when it is the cancel: an
    // exit that goes on anyway logs that itself.
    const std::string_view then = cancels_shutdown ? "; canceling shutdown" : "";
    switch (outcome) {
    case FrontendSessionSaveOutcome::Saved:
        LOG_INFO(kFrontendSaveLogTarget, "Frontend session save completed before shutdown");
        break;
    case FrontendSessionSaveOutcome::Refused:
        LOG_WARN(kFrontendSaveLogTarget, "Frontend reported that the session could not be saved{}", then);
        break;
    case FrontendSessionSaveOutcome::TimedOut:
        LOG_WARN(kFrontendSaveLogTarget, "Timed out after {} seconds waiting for the frontend session save{}",
                 kFrontendSessionSaveLimit.count(), then);
        break;
    case FrontendSessionSaveOutcome::ListenerClosed:
        LOG_WARN(kFrontendSaveLogTarget, "Frontend session-save acknowledgement listener closed unexpectedly{}", then);
        break;
    case FrontendSessionSaveOutcome::NotRequested:
        LOG_WARN(kFrontendSaveLogTarget, "Frontend session save was not requested{}", then);
        break;
    case FrontendSessionSaveOutcome::PageEnded:
        LOG_WARN(kFrontendSaveLogTarget, "The page of the main window ended before it saved the session{}", then);
        break;
    }
}

} // namespace tovalo::setup_handlers
