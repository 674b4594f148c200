/*
 * Writes the voice transcription records as JSON for the page and for remote clients. The members
 * are copied into an ordered object by hand and then dumped, so their JSON names and order are
 * fixed here and not by the structs.
 */
#include "commands/media/voice_transcription/models.hpp"

#include "platform/json/json.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::commands::media::voice_transcription {

std::string to_json_text(const VoiceTranscriptionSettings& settings) {
    // Plain json would sort the members by name and put geminiModel first; ordered_json keeps them
    // as inserted.
    nlohmann::ordered_json out;
    out["provider"] = settings.provider;
    out["openaiModel"] = settings.openai_model;
    out["geminiModel"] = settings.gemini_model;
    return platform::json::dump(out);
}

std::string to_json_text(const TranscriptionResponse& response) {
    nlohmann::ordered_json out;
    out["text"] = response.text;
    return platform::json::dump(out);
}

std::string to_json_text(const VoiceTranscriptionProviderCheck& check) {
    nlohmann::ordered_json out;
    out["provider"] = check.provider;
    out["model"] = check.model;
    out["available"] = check.available;
    // The member is written even without an issue, as null, so readers can count on finding it.
    out["issueMessage"] = check.issue_message ? nlohmann::ordered_json(*check.issue_message) : nullptr;
    out["canUseGemini"] = check.can_use_gemini;
    out["canUseOpenaiBilling"] = check.can_use_openai_billing;
    return platform::json::dump(out);
}

// The text form below dumps this same object, so both forms have the same members.
nlohmann::ordered_json to_ordered_json(const VoiceTranscriptionContext& context) {
    nlohmann::ordered_json out;
    out["prompt"] = context.prompt;
    out["hasPersonalVocabulary"] = context.has_personal_vocabulary;
    return out;
}

std::string to_json_text(const VoiceTranscriptionContext& context) { return platform::json::dump(to_ordered_json(context)); }

} // namespace tovalo::commands::media::voice_transcription
