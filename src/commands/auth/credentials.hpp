// The user's own API keys of outside services (OpenAI, Gemini), kept in the
// secret store only: one status, store and removal command per service. A
// key never appears in an answer, an error text or a log record.
#pragma once

#include "ipc/command_context.hpp"
#include "platform/async/task_fwd.hpp"

#include <string_view>

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::auth::credentials {

// One service: the secret's name and the label of its validation message.
struct ApiKeyService {
    std::string_view secret_name;
    std::string_view label;
};

inline constexpr ApiKeyService kOpenAi{"openai_api_key", "OpenAI API key"};
inline constexpr ApiKeyService kGemini{"gemini_api_key", "Gemini API key"};

// {"configured": boolean}: whether the store holds an entry, whatever it holds.
platform::async::Task<ipc::IpcAnswer> api_key_status(ipc::CommandContext ctx, ApiKeyService service);
// {"apiKey": text}: stored without surrounding white space; null.
platform::async::Task<ipc::IpcAnswer> store_api_key(ipc::CommandContext ctx, ApiKeyService service);
// No arguments; a missing entry counts as removed; null.
platform::async::Task<ipc::IpcAnswer> delete_api_key(ipc::CommandContext ctx, ApiKeyService service);

void register_credential_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::auth::credentials
