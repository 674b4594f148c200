// Cuts a SQLite script into statement texts with a small lexical scanner that
// knows quoted text, "--" and "/* */" comments and trigger bodies (whose inner
// ";" must not cut). It never fails: unterminated quotes or comments run to
// the end of the script.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::db_utils::migration_utils {

class SqliteScriptSplitter {
public:
    std::vector<std::string> split(std::string_view script);
    // Trims the current statement and keeps it unless it is only blanks and ";".
    void push_current_statement();

private:
    void end_word();
    void copy(std::string_view bytes) { current_.append(bytes); }

    std::vector<std::string> statements_;
    std::string current_;
    std::string word_;
    bool in_single_ = false;
    bool in_double_ = false;
    bool in_line_comment_ = false;
    bool in_block_comment_ = false;
    bool in_trigger_ = false;
    std::int32_t trigger_depth_ = 0;
};

std::vector<std::string> split_sqlite_script(std::string_view script);

} // namespace tovalo::db_utils::migration_utils
