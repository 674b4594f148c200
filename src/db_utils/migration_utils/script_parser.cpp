/*
 * Cuts a script in one pass over its decoded characters. Every character is copied into
 * `current_`, comments included, while `word_` gathers the word being read. `end_word` checks a
 * finished word for the trigger keywords, and a ";" outside quotes, comments and triggers hands
 * `current_` to `push_current_statement`. A comment before a statement therefore stays part of
 * that statement's text.
 */
#include "db_utils/migration_utils/script_parser.hpp"

#include "utils/text/unicode.hpp"

namespace tovalo::db_utils::migration_utils {

namespace {

bool is_word_char(char32_t c) {
    if (c < 0x80) {
        // The underscore counts, so `end_date` is one word and its "end" is not taken for the
        // keyword.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    return utils::text::is_alphanumeric(c);
}

} // namespace

void SqliteScriptSplitter::push_current_statement() {
    std::string_view trimmed = utils::text::trim(current_);
    bool only_separators = true;
    for (const auto& ch : utils::text::decode_lossy(trimmed)) {
        if (ch.cp != ';' && !utils::text::is_unicode_whitespace(ch.cp)) {
            only_separators = false;
            break;
        }
    }
    // `trimmed` points into `current_`, so it must be copied before the clear. For "SELECT 1;;"
    // the first cut stores "SELECT 1;" and the second finds only ";" and stores nothing.
    if (!trimmed.empty() && !only_separators) statements_.emplace_back(trimmed);
    current_.clear();
}

void SqliteScriptSplitter::end_word() {
    if (word_.empty()) return;
    const std::string upper = utils::text::to_upper_keywords(word_);
    // `current_` already holds the statement up to this word. Requiring CREATE in it leaves "DROP
    // TRIGGER t;" to be cut as usual.
    if (upper == "TRIGGER" && utils::text::to_upper_keywords(current_).find("CREATE") != std::string::npos) {
        in_trigger_ = true;
        trigger_depth_ = 0;
    }
    if (in_trigger_) {
        if (upper == "BEGIN") {
            ++trigger_depth_;
        } else if (upper == "END") {
            --trigger_depth_;
            if (trigger_depth_ == 0) in_trigger_ = false;
        }
    }
    word_.clear();
}

std::vector<std::string> SqliteScriptSplitter::split(std::string_view script) {
    const std::vector<utils::text::DecodedChar> chars = utils::text::decode_lossy(script);
    // Slices come from the script itself by byte offset, so the output keeps the original bytes
    // and not re-encoded characters.
    auto bytes = [&](std::size_t i) { return script.substr(chars[i].offset, chars[i].length); };
    auto next_is = [&](std::size_t i, char32_t c) { return i + 1 < chars.size() && chars[i + 1].cp == c; };

    std::size_t i = 0;
    while (i < chars.size()) {
        const char32_t c = chars[i].cp;
        const bool quoted = in_single_ || in_double_;
        const bool in_comment = in_line_comment_ || in_block_comment_;

        if (quoted && c == '\\') {
            copy(bytes(i));
            if (i + 1 < chars.size()) copy(bytes(i + 1));
            i += 2;
            continue;
        }
        if (!in_comment && c == '\'' && !in_double_) {
            // A doubled quote needs no case of its own: in 'it''s' the state flips off and
            // straight on again.
            in_single_ = !in_single_;
            copy(bytes(i++));
            continue;
        }
        if (!in_comment && c == '"' && !in_single_) {
            in_double_ = !in_double_;
            copy(bytes(i++));
            continue;
        }
        if (quoted) {
            copy(bytes(i++));
            continue;
        }
        if (!in_block_comment_ && c == '-' && next_is(i, '-')) {
            // Only the first dash is consumed here; the second is copied by the line comment
            // branch on the next round.
            in_line_comment_ = true;
            copy(bytes(i++));
            continue;
        }
        if (in_line_comment_) {
            copy(bytes(i++));
            if (c == '\n') in_line_comment_ = false;
            continue;
        }
        if (in_block_comment_) {
            copy(bytes(i));
            if (c == '*' && next_is(i, '/')) {
                copy(bytes(i + 1));
                in_block_comment_ = false;
                i += 2;
            } else {
                ++i;
            }
            continue;
        }
        if (c == '/' && next_is(i, '*')) {
            in_block_comment_ = true;
            copy(bytes(i));
            copy(bytes(i + 1));
            i += 2;
            continue;
        }
        // An ordinary character.
        if (is_word_char(c)) {
            word_.append(bytes(i));
            copy(bytes(i++));
            continue;
        }
        // Must run before the ";" test: in "END;" it is this call that ends trigger mode, so that
        // the ";" can cut.
        end_word();
        copy(bytes(i++));
        if (c == ';' && !in_trigger_) {
            push_current_statement();
            word_.clear();
        }
    }
    // Keeps a last statement that has no closing ";".
    push_current_statement();
    return std::move(statements_);
}

std::vector<std::string> split_sqlite_script(std::string_view script) {
    // A new splitter for each script, because `split` does not reset the quote, comment and
    // trigger flags.
    SqliteScriptSplitter splitter;
    return splitter.split(script);
}

} // namespace tovalo::db_utils::migration_utils
