// The records of voice transcription as the page reads them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace tovalo::commands::media::voice_transcription {

// The provider and the model of each provider, always in normalised form.
struct VoiceTranscriptionSettings {
    std::string provider;
    std::string openai_model;
    std::string gemini_model;

    bool operator==(const VoiceTranscriptionSettings&) const = default;
};

struct TranscriptionResponse {
    std::string text;
};

// Whether the configured provider can be used right now.
struct VoiceTranscriptionProviderCheck {
    std::string provider;
    std::string model;
    bool available = false;
    std::optional<std::string> issue_message;
    bool can_use_gemini = false;
    bool can_use_openai_billing = false;

    bool operator==(const VoiceTranscriptionProviderCheck&) const = default;
};

// The prompt a remote client sends with its own transcription request.
struct VoiceTranscriptionContext {
    std::string prompt;
    bool has_personal_vocabulary = false;
};

// JSON texts with the members in the order the page and remote clients expect.
std::string to_json_text(const VoiceTranscriptionSettings& settings);
std::string to_json_text(const TranscriptionResponse& response);
std::string to_json_text(const VoiceTranscriptionProviderCheck& check);
std::string to_json_text(const VoiceTranscriptionContext& context);
nlohmann::ordered_json to_ordered_json(const VoiceTranscriptionContext& context);

} // namespace tovalo::commands::media::voice_transcription
