// The one way a chat message enters a session's outbox: validated,
// fingerprinted, answered from what already happened to a repeated operation,
// or prepared and stored, after which the session's drain is woken. The
// interface's command, the remote API and the session-message tool call it.
#pragma once

#include "chat/outbox/model/records/requests.hpp"
#include "chat/outbox/service/commands/submit/preparation.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tovalo::chat::outbox::service::commands::submit::flow {

using Request = model::records::WorkspaceChatOutboxSubmitRequest;
using SubmitResult = model::records::WorkspaceChatOutboxSubmitResult;
using preparation::SessionMessageSubmission;

platform::async::Task<Result<SubmitResult>> submit(std::shared_ptr<platform::shell::AppHandle> app, Request request,
                                                   std::optional<SessionMessageSubmission> message);
// A client's request, without a message from another session.
platform::async::Task<Result<SubmitResult>> submit_outbox_request(std::shared_ptr<platform::shell::AppHandle> app,
                                                                  Request request);
platform::async::Task<Result<SubmitResult>> submit_session_message(std::shared_ptr<platform::shell::AppHandle> app,
                                                                   Request request,
                                                                   session_messages::SessionMessageOrigin origin,
                                                                   std::optional<std::string> hold_reason);

// The command result's entries with the receipt of the request.
SubmitResult submit_result_from_command_result(const Request& request,
                                               model::records::WorkspaceChatOutboxCommandResult result);

} // namespace tovalo::chat::outbox::service::commands::submit::flow
