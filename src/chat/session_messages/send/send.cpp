/*
 * Carries one message from an agent to another session, from the raw tool arguments to a submitted
 * outbox request. `send` runs its checks one after the other and leaves at the first failure. The
 * sender's run is used twice: its recorded access goes into the origin that the policy judges, and
 * the session message that started or joined it places the new message in a chain. The policy's
 * answer then decides the receipt and whether the request waits in the queue or may steer the
 * recipient's run.
 */
#include "chat/session_messages/send/send.hpp"

#include "chat/outbox/model/runtime.hpp"
#include "chat/outbox/service/commands/submit/flow.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/session_messages/envelope/envelope.hpp"
#include "chat/session_messages/policy/policy.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/ids/uuid.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace tovalo::chat::session_messages::send {

namespace {

using outbox::model::records::WorkspaceChatOutboxSendMode;
using outbox::model::records::WorkspaceChatOutboxSource;
using outbox::model::records::WorkspaceChatOutboxSubmitIntent;
using outbox::model::records::WorkspaceChatOutboxSubmitRequest;

constexpr std::uint32_t kLargestHop = std::numeric_limits<std::uint32_t>::max();

// A member of another type counts as missing: a number is not converted to text, and arguments
// that are no object hold nothing.
std::optional<std::string> string_argument(const nlohmann::json& arguments, std::string_view name) {
    if (!arguments.is_object()) return std::nullopt;
    const auto it = arguments.find(name);
    if (it == arguments.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

SessionMessageFailure failure_of(std::optional<ChatSessionPeer> recipient, std::string_view reason) {
    return SessionMessageFailure::make(std::move(recipient), std::string(reason));
}

// The session message that started or joined the sender's run, when there is one.
std::optional<std::string> parent_operation(std::string_view sender_base) {
    // A message that joined the run goes before the operation that started it, so the new message
    // continues the chain of the one that joined.
    if (auto joined = runs::registry::active_chat_run_joined_session_message_id(sender_base)) return joined;
    auto primary = runs::registry::active_chat_run_primary_operation_id(sender_base);
    // The primary operation need not be a session message; the prefix tells.
    if (primary && primary->starts_with(envelope::kSessionMessageOperationPrefix)) return primary;
    return std::nullopt;
}

// A parent at hop 2 gives the same chain id and hop 3. Without a parent, or when no chain is
// stored for it, a new chain starts at hop 1. A failed read is returned as an error, since a new
// chain would set the hop count back.
platform::async::Task<std::expected<ChainPlace, std::string>> chain_place(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string sender_base) {
    auto parent = parent_operation(sender_base);
    if (parent) {
        auto stored = co_await platform::async::spawn_blocking(
            [settings = std::move(settings), parent = std::move(*parent)] {
                return settings->load_session_message_chain(parent);
            });
        if (!stored) co_return std::unexpected(stored.error().to_string());
        if (*stored) co_return ChainPlace{std::move((*stored)->chain_id), next_hop((*stored)->hop)};
    }
    co_return ChainPlace{utils::ids::new_v4_uuid(), 1};
}

platform::async::Task<std::int64_t> now_ms() {
    const auto clock = co_await platform::async::current_clock();
    co_return outbox::model::runtime::epoch_ms_of(clock->wall_now());
}

} // namespace

ChatSessionPeer peer(const runtime::Session& session) { return ChatSessionPeer{session.id, session.name, session.agent}; }

std::uint32_t next_hop(std::int64_t stored_hop) {
    // The range is tested before the cast, so the sum cannot wrap to 0: 4294967294 gives
    // 4294967295, and 4294967295 stays as it is. A negative value gives the largest hop too, not a
    // low one.
    if (stored_hop < 0 || stored_hop >= static_cast<std::int64_t>(kLargestHop)) return kLargestHop;
    return static_cast<std::uint32_t>(stored_hop) + 1;
}

// The id is looked up as given, so callers reduce it to the base id first. It loads recipient and
// sender alike, and so its failures name no recipient.
platform::async::Task<std::expected<std::optional<runtime::Session>, SessionMessageFailure>> load_session(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id) {
    using Loaded = std::expected<std::optional<runtime::Session>, SessionMessageFailure>;
    auto sessions = app->try_state<db_utils::SessionRepository>();
    if (!sessions) co_return Loaded(std::unexpect, failure_of(std::nullopt, db_utils::database_not_ready().to_string()));
    auto loaded = co_await platform::async::spawn_blocking(
        [sessions = std::move(sessions), session_id = std::move(session_id)] {
            return sessions->get_session_by_id(session_id);
        });
    if (!loaded) co_return Loaded(std::unexpect, failure_of(std::nullopt, loaded.error().to_string()));
    co_return Loaded(std::move(*loaded));
}

WorkspaceChatOutboxSubmitRequest outbox_request(const runtime::Session& recipient, const SessionMessageOrigin& origin,
                                                std::string_view message, bool held,
                                                std::optional<std::string> recipient_run_id, std::int64_t now_ms) {
    WorkspaceChatOutboxSubmitRequest request;
    request.queue_id = fmt::format("{}{}", kQueueIdPrefix, utils::ids::new_v4_uuid());
    // `parent_operation` knows a session message by this prefix; without it, a message sent from
    // the run this one starts would begin a new chain.
    request.operation_id = fmt::format("{}{}", envelope::kSessionMessageOperationPrefix, utils::ids::new_v4_uuid());
    request.session_id = recipient.id;
    request.thread_id = std::nullopt;
    // The user text is the bare message; the prompt text wraps it in the envelope, which tells the
    // recipient's agent who is writing.
    request.user_text = std::string(message);
    request.prompt_text = envelope::envelope(origin, message);
    request.expected_chat_settings = recipient.chat_settings;
    // A held message drops the run id, and `steer` below is derived from what is left. With a
    // running recipient, a held message gives Enqueue and Queue, a free one Automatic and
    // SteerRunning; an idle recipient gives Enqueue and Queue either way.
    if (!held) request.expected_active_run_id = std::move(recipient_run_id);
    request.speed_mode = outbox::model::records::WorkspaceChatSpeedMode::Standard;
    request.access_mode = std::nullopt;
    request.created_at = now_ms;
    request.updated_at = now_ms;
    const bool steer = request.expected_active_run_id.has_value();
    request.intent = steer ? WorkspaceChatOutboxSubmitIntent::Automatic : WorkspaceChatOutboxSubmitIntent::Enqueue;
    request.send_mode = steer ? WorkspaceChatOutboxSendMode::SteerRunning : WorkspaceChatOutboxSendMode::Queue;
    request.source = WorkspaceChatOutboxSource::Composer;
    return request;
}

platform::async::Task<SendOutcome> send(std::shared_ptr<platform::shell::AppHandle> app, std::string sender_session_id,
                                        std::string call_id, std::optional<std::string> run_id,
                                        std::optional<std::string> agent_thread, nlohmann::json arguments) {
    using Fail = std::unexpected<SessionMessageFailure>;

    const auto recipient_argument = string_argument(arguments, "recipientSessionId");
    if (!recipient_argument || utils::text::is_blank(*recipient_argument)) co_return Fail(failure_of(std::nullopt, kNoRecipient));
    // A missing message becomes empty text here and is refused further down, once the recipient is
    // known and can be named in the failure.
    const std::string message = string_argument(arguments, "message").value_or(std::string());
    const std::string sender_base(utils::sessions::base_session_id(sender_session_id));
    const std::string recipient_base(utils::sessions::base_session_id(utils::text::trim(*recipient_argument)));

    auto loaded_recipient = co_await load_session(app, recipient_base);
    if (!loaded_recipient) co_return Fail(std::move(loaded_recipient).error());
    if (!*loaded_recipient) {
        co_return Fail(failure_of(std::nullopt, fmt::format(fmt::runtime(kUnknownRecipient), recipient_base))
                           .next(std::string(kFindSessionId)));
    }
    const runtime::Session recipient = std::move(**loaded_recipient);
    const ChatSessionPeer recipient_peer = peer(recipient);

    const auto text = utils::text::trim(message);
    if (text.empty()) co_return Fail(failure_of(recipient_peer, kNoText).next(std::string(kSendCompleteMessage)));
    // Both are base ids, so the sender is recognised even when the call named its own session by a
    // longer id.
    if (recipient.id == sender_base) co_return Fail(failure_of(recipient_peer, kToItself));

    auto loaded_sender = co_await load_session(app, sender_base);
    if (!loaded_sender) co_return Fail(std::move(loaded_sender).error());
    if (!*loaded_sender) co_return Fail(failure_of(recipient_peer, kSenderGone));
    const runtime::Session sender = std::move(**loaded_sender);

    auto settings = db_utils::registered_settings(*app);
    if (!settings) co_return Fail(failure_of(recipient_peer, settings.error().to_string()));

    // One message per tool call: checked before the run, so that a repeated
    // call answers the same even after the sender's run ended.
    auto earlier = co_await platform::async::spawn_blocking([settings = *settings, sender_base, call_id] {
        return settings->load_session_message_sender_call(sender_base, call_id);
    });
    if (!earlier) co_return Fail(failure_of(recipient_peer, earlier.error().to_string()));
    if (*earlier) {
        // The message text is not compared: a repeated call to the same recipient is a success
        // without a second entry, while another recipient is refused.
        if ((*earlier)->recipient_session_id == recipient.id) {
            co_return SessionMessageReceipt{recipient_peer, SessionMessageReceipt::AlreadySent{}};
        }
        co_return Fail(failure_of(recipient_peer, kOtherRecipient));
    }

    if (!run_id) co_return Fail(failure_of(recipient_peer, kNotRunning));
    // This is the access recorded for the run, not the one in the sender's settings, so the
    // recipient is measured against what the sending turn really works with.
    auto access = runs::registry::active_chat_run_access(sender_base, *run_id);
    if (!access) co_return Fail(failure_of(recipient_peer, kRunAccessUnknown).next(std::string(kRetryAfterStart)));

    auto chain = co_await chain_place(*settings, sender_base);
    if (!chain) co_return Fail(failure_of(recipient_peer, chain.error()));

    SessionMessageOrigin origin;
    origin.sender = peer(sender);
    origin.sender_call_id = call_id;
    origin.sender_run_id = run_id;
    origin.sender_thread_id = std::move(agent_thread);
    origin.sender_access_mode = policy::access_mode_named(access->access_mode);
    origin.sender_project_directory = access->project_directory;
    origin.chain_id = std::move(chain->chain_id);
    origin.hop = chain->hop;
    // A new message starts unapproved; with true here `recipient_hold_reason` would skip the
    // access comparison.
    origin.approved = false;

    // The policy needs the origin filled in, and the request needs the policy's answer, so this
    // order is fixed.
    auto hold_reason = policy::recipient_hold_reason(origin, recipient);
    auto recipient_run = runs::registry::active_chat_run_id(recipient.id);
    auto request = outbox_request(recipient, origin, text, hold_reason.has_value(), std::move(recipient_run),
                                  co_await now_ms());
    // `hold_reason` is passed without a move because the receipt below still depends on it.
    auto submitted = co_await outbox::service::commands::submit::flow::submit_session_message(
        std::move(app), std::move(request), std::move(origin), hold_reason);
    if (!submitted) {
        co_return Fail(failure_of(recipient_peer, fmt::format(fmt::runtime(kNotQueued), submitted.error().to_string())));
    }
    // Waiting for approval is a success too: the entry is submitted, and the receipt tells the
    // agent why it is held.
    if (hold_reason) {
        co_return SessionMessageReceipt{recipient_peer, SessionMessageReceipt::WaitingForApproval{std::move(*hold_reason)}};
    }
    co_return SessionMessageReceipt{recipient_peer, SessionMessageReceipt::Queued{}};
}

} // namespace tovalo::chat::session_messages::send
