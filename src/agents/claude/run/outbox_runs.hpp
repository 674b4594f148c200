// The Claude paths of one outbox send: steering the session's live run,
// whether a stored send result names that run's turn, and starting a run for
// the message. Those registered in the application handle's shared state are
// used first; otherwise steering and the turn query go to the live runs of
// RUNS, and the start runs the message on a host of its own
// (`HostClaudeRunStarter`, start.hpp).
#pragma once

#include "chat/contracts/runs.hpp"
#include "chat/send/request.hpp"
#include "chat/send/send_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::claude::run {

class ClaudeRunSteering {
public:
    virtual ~ClaudeRunSteering();
    virtual platform::async::Task<chat::send::ChatSendOutcome> steer(chat::send::ChatSendRequest request) = 0;
    // The result is "sending", the session has a live Claude turn, the
    // result's turn id equals it and its thread id is absent or equal.
    virtual bool send_result_has_active_turn(std::string_view session_id,
                                             const chat::contracts::ChatSendResult& result) = 0;
};

class ClaudeRunStarter {
public:
    virtual ~ClaudeRunStarter();
    // Starts a run for the message with the permit's model and effort.
    virtual platform::async::Task<chat::send::ChatSendOutcome> send(chat::send::ChatSendRequest request,
                                                                   std::string model, std::string reasoning_effort) = 0;
};

// Through those registered with the application, else the live runs (steering)
// and a host of the run's own (start).
platform::async::Task<chat::send::ChatSendOutcome> steer(chat::send::ChatSendRequest request);
bool send_result_has_active_turn(const platform::shell::AppHandle& app, std::string_view session_id,
                                 const chat::contracts::ChatSendResult& result);
platform::async::Task<chat::send::ChatSendOutcome> send(chat::send::ChatSendRequest request, std::string model,
                                                       std::string reasoning_effort);

} // namespace tovalo::agents::claude::run
