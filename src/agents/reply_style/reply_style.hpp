// The reply style: whether the agents and the desktop's own writing workers
// write in ASD-STE100 Simplified Technical English or in their own style,
// with the fixed instruction texts that carry each style. The setting is read
// anew at each use, so a change reaches Claude from its next run and Codex
// from its next thread start.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <string>
#include <string_view>

namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::agents::reply_style {

// Written in JSON as "ste" or "default". "ste" is the style in force when
// nothing readable is saved; "default" means each agent's own style.
enum class ReplyStyle { Ste, Default };

// The row's value is the style's JSON string literal, quotation marks included.
inline constexpr std::string_view kReplyStyleSettingKey = "agent_reply_style";

std::string_view style_name(ReplyStyle style);
// A JSON string naming the style.
Result<ReplyStyle> read_style(const nlohmann::json& value);
// The same, or an object whose single key names it (the remote API's form).
Result<ReplyStyle> read_style_or_keyed(const nlohmann::json& value);

struct ReplyStyleOption {
    ReplyStyle value;
    std::string_view label;
    std::string_view description;
};

struct ReplyStyleSetting {
    std::string_view label;
    std::string_view description;
    ReplyStyle style;
    std::array<ReplyStyleOption, 2> options; // "ste" first, "default" second
};

// Members in order: "label", "description", "style", "options" (each option:
// "value", "label", "description").
nlohmann::ordered_json to_ordered_json(const ReplyStyleSetting& setting);

// The style in force. Never fails: no row, an unreadable row or a value that
// is neither style gives "ste" (the last two with a warning at every read).
ReplyStyle current(const db_utils::SettingsRepository& settings);

// The fixed label, description and options with `style`.
ReplyStyleSetting setting(ReplyStyle style);

// Stores `style` as its JSON string literal; the repository's error otherwise.
Result<void> store(const db_utils::SettingsRepository& settings, ReplyStyle style);

// The instruction texts, built once on first use: lines joined by one line
// feed, no final line feed.
const std::string& ste_reply_instructions();
const std::string& ste_rewrite_instructions();
const std::string& ste_document_voice();
const std::string& default_document_voice();
const std::string& ste_narration_voice();
const std::string& default_narration_voice();

} // namespace tovalo::agents::reply_style
