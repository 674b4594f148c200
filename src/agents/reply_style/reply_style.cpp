/*
 * Converts the reply style between its enum, its JSON forms and its saved row, and builds the
 * instruction texts of both styles. The parsers refuse what they do not know, while current()
 * turns the same refusal into a warning and the Ste style, so that a damaged row cannot stop a
 * caller. The texts are joined from shared rule blocks, so an edit to a block reaches each text
 * that includes it.
 */
#include "agents/reply_style/reply_style.hpp"

#include "db_utils/settings_repository.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"

#include <nlohmann/json.hpp>

#include <initializer_list>

namespace tovalo::agents::reply_style {

namespace {

namespace pj = platform::json;

constexpr std::string_view kReplyStyleLogTarget = "app::agents::reply_style";

constexpr std::string_view kSettingLabel = "Reply style";
constexpr std::string_view kSettingDescription =
    "How the agents write their replies. Claude uses a change from your next message. Codex uses a change in new "
    "sessions. An older Codex session can change after Codex compacts its context.";

// The match is exact and respects case: "STE" is refused. A further style needs a line here, a
// name in style_name() and an option in setting().
Result<ReplyStyle> style_named(std::string_view name) {
    if (name == "ste") return ReplyStyle::Ste;
    if (name == "default") return ReplyStyle::Default;
    return Err(pj::unknown_variant(name, {"ste", "default"}));
}

// Puts a line feed before each entry but the first: "a", "b", "c" become three lines with two line
// feeds. An entry may itself be a block of several lines, which is how the shared rules are
// inserted.
std::string join_lines(std::initializer_list<std::string_view> lines) {
    std::string text;
    bool first = true;
    for (std::string_view line : lines) {
        if (!first) text += '\n';
        first = false;
        text += line;
    }
    return text;
}

// Part of the reply, rewrite and document texts. The narration text has its own shorter list, so
// an edit here does not reach it.
const std::string& ste_rules() {
    // The language runs this initialization once, even when several threads make the first call
    // together. The returned reference then stays good until the program's static objects are
    // destroyed.
    static const std::string text = join_lines({
        "- Use sentences of 20 words or fewer for an instruction.",
        "- Use sentences of 25 words or fewer for a description.",
        "- Write one instruction in each sentence.",
        "- Use the active voice.",
        "- Use simple verb forms.",
        "- In a procedure, do not use progressive or perfect forms.",
        "- Use one word for one meaning.",
        "- Use common words.",
        "- Use a vertical list for steps and for more than three items.",
        "- Put a warning first, then its reason.",
        "- Keep code, commands, paths, and names as they are.",
    });
    return text;
}

// Part of both document voices, so the length limits do not depend on the style.
const std::string& document_length_rules() {
    static const std::string text = join_lines({
        "- Never write a wall of text. A paragraph has at most three sentences and about 60 words.",
        "- After two paragraphs or fewer, put a visual, a list, a table, or a new heading.",
        "- If a section needs more text, divide the section.",
        "- Prefer the short explanation. Say each thing one time.",
        "- Give the reader what they need to understand and act. Then stop.",
        "- Leave out background that the reader did not ask for.",
        "- Leave out detail that does not change what the reader does.",
        "- Put optional depth in a details element.",
        "- A short document that the reader finishes is better than a complete document that the reader abandons.",
        "- Start with the answer or the decision and its practical meaning.",
        "- The first phone screen must explain something.",
        "- Skip introductions, process narration, decorative heroes, and repeated summaries.",
    });
    return text;
}

// Part of both narration voices, because these rules follow from the text being heard and not from
// its style.
const std::string& spoken_text_rules() {
    static const std::string text = join_lines({
        "- Do not mention the page, the screen, a list, a table, or the layout.",
        "- Do not write Markdown or symbols.",
        "- Write the full words of an abbreviation that the listener does not know.",
    });
    return text;
}

} // namespace

// These names are also the saved form: after a rename here and in style_named(), rows written
// earlier would no longer be recognised.
std::string_view style_name(ReplyStyle style) { return style == ReplyStyle::Ste ? "ste" : "default"; }

Result<ReplyStyle> read_style(const nlohmann::json& value) {
    if (!value.is_string()) return Err(pj::invalid_type(value, "a string"));
    // get_ref() throws when the value has another type, so the check above has to come first.
    return style_named(value.get_ref<const std::string&>());
}

Result<ReplyStyle> read_style_or_keyed(const nlohmann::json& value) {
    if (value.is_string()) return style_named(value.get_ref<const std::string&>());
    // The key alone decides and its value is ignored: {"ste": null} gives Ste. An object with no
    // key or with two falls through to the type error.
    if (value.is_object() && value.size() == 1) return style_named(value.begin().key());
    return Err(pj::invalid_type(value, "string or map"));
}

// The ordered type writes members in the order of assignment, where plain nlohmann::json would
// sort them by key. The order of the statements below is therefore the order in the output.
nlohmann::ordered_json to_ordered_json(const ReplyStyleSetting& setting) {
    nlohmann::ordered_json options = nlohmann::ordered_json::array();
    for (const auto& option : setting.options) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["value"] = style_name(option.value);
        entry["label"] = option.label;
        entry["description"] = option.description;
        options.push_back(std::move(entry));
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["label"] = setting.label;
    out["description"] = setting.description;
    out["style"] = style_name(setting.style);
    out["options"] = std::move(options);
    return out;
}

ReplyStyle current(const db_utils::SettingsRepository& settings) {
    auto saved = settings.get_setting(kReplyStyleSettingKey);
    if (!saved) {
        LOG_WARN(kReplyStyleLogTarget, "The default reply style applies, because the saved one is not readable: {}",
                 saved.error().to_string());
        return ReplyStyle::Ste;
    }
    // No row only means that no style was saved yet, so the fallback is silent here.
    if (!*saved) return ReplyStyle::Ste;
    // Uses the strict reader: the row must hold a plain string, as store() writes it, and the
    // keyed object form is not accepted from the database.
    auto style = pj::read_text(**saved, read_style);
    if (!style) {
        // Built only for the log line; the caller gets the fallback and no error.
        const auto unknown =
            AppError::database_error(fmt::format("Unknown saved reply style: {}", style.error().detail()));
        LOG_WARN(kReplyStyleLogTarget, "The default reply style applies, because the saved one is not readable: {}",
                 unknown.to_string());
        return ReplyStyle::Ste;
    }
    return *style;
}

ReplyStyleSetting setting(ReplyStyle style) {
    // Filled by position, so the values must follow the member order of the struct. The views
    // point to text with static lifetime, so the result can be copied and kept.
    return ReplyStyleSetting{
        kSettingLabel,
        kSettingDescription,
        style,
        {{{ReplyStyle::Ste, "Simplified Technical English",
           "Short sentences, one instruction in each sentence, the active voice, and common words (ASD-STE100)."},
          {ReplyStyle::Default, "Default", "Each agent writes in its own style."}}},
    };
}

Result<void> store(const db_utils::SettingsRepository& settings, ReplyStyle style) {
    // dump() adds the quotation marks, so Ste is saved as the five characters "ste", marks
    // included.
    return settings.set_setting(kReplyStyleSettingKey, nlohmann::json(style_name(style)).dump());
}

const std::string& ste_reply_instructions() {
    static const std::string text =
        join_lines({"Reply style. Write each reply in ASD-STE100 Simplified Technical English.", ste_rules()});
    return text;
}

const std::string& ste_rewrite_instructions() {
    static const std::string text = join_lines(
        {"Rewrite the text in ASD-STE100 Simplified Technical English. Keep its meaning, its facts, and its Markdown.",
         ste_rules()});
    return text;
}

const std::string& ste_document_voice() {
    static const std::string text = join_lines({
        "Language and length",
        "",
        "Write in ASD-STE100 Simplified Technical English.",
        ste_rules(),
        "- Use a technical term only when the reader needs it.",
        "- Explain a technical term in a few words the first time that you use it.",
        document_length_rules(),
    });
    return text;
}

const std::string& default_document_voice() {
    // The long first rule is one entry made of adjacent literals, which the language joins into a
    // single line. A comma between them would break the rule into several lines.
    static const std::string text = join_lines({
        "Language and length",
        "",
        "- Write the way a person who knows the subject talks to a colleague: plain, direct, conversational. Say "
        "\"you\". Use common words and contractions. Do not write in a report, academic, legal, or marketing voice, "
        "and do not use filler such as \"it is important to note\" or \"in conclusion\". Use a technical term only "
        "when the reader needs it, and explain it in a few words the first time.",
        document_length_rules(),
    });
    return text;
}

// Its limit of 15 words is tighter than the 20 and 25 of ste_rules(), so that block is not
// included; the two would give conflicting numbers.
const std::string& ste_narration_voice() {
    static const std::string text = join_lines({
        "Narration",
        "",
        "Write each narration in ASD-STE100 Simplified Technical English. The listener hears it one time.",
        "- Use sentences of 15 words or fewer.",
        "- Write one statement in each sentence.",
        "- Use the active voice.",
        "- Use common words.",
        "- Use one word for one meaning.",
        spoken_text_rules(),
    });
    return text;
}

// Asks for short sentences without a word limit, and shares only the closing rules for spoken text
// with the Ste narration.
const std::string& default_narration_voice() {
    static const std::string text = join_lines({
        "Narration",
        "",
        "- Write the way a person who knows the subject talks to a colleague: plain, direct, conversational. Say "
        "\"you\".",
        "- Use short sentences that a listener follows on one hearing.",
        spoken_text_rules(),
    });
    return text;
}

} // namespace tovalo::agents::reply_style
