// The parse errors gumbo 0.10.1 records. Its public header keeps the error
// record opaque (GumboOutput::errors holds GumboError pointers), so the one
// declaration of that release's layout lives here, and a test parses known
// faults to check that type and position read back as declared.
#pragma once

#include "platform/html/document.hpp"

#include <gumbo.h>

#include <cstddef>
#include <optional>
#include <string_view>

namespace tovalo::platform::html::gumbo_errors {

// Errors whose verdict needs the whole tree, which a record does not show:
// gumbo 0.10.1 follows older rules than today's, under which some of its
// errors are none, depending on what came before.
enum class Pending {
    None,
    // The first doctype error in the mode a doctype leads to: the doctype's
    // own (gumbo's verdict on it, which today's replaces), or a second one.
    InitialDoctype,
};

struct ReadError {
    ParseError error;
    // Where the token the error is about begins in the parsed text.
    std::size_t offset = static_cast<std::size_t>(-1);
    Pending pending = Pending::None;
};

// Turns gumbo's records into ours, in the order gumbo makes them, leaving out
// what today's HTML parsing rules do not report (gumbo 0.10.1 follows older
// ones, and records a few errors of its own).
class Reader {
public:
    // `source` is the text that was parsed.
    explicit Reader(std::string_view source) : source_(source) {}

    // The error of the record `gumbo_error` (a GumboError), or nothing.
    std::optional<ReadError> read(const void* gumbo_error);

private:
    std::string_view source_;
    bool doctype_error_seen_ = false;
};

// The size of one of gumbo's error records, for a parse that gives gumbo its
// own (parse_arena.hpp).
inline constexpr std::size_t kRecordBytes = 56;
// Marks a record as not yet filled by gumbo.
void clear(void* gumbo_error);
bool is_filled(const void* gumbo_error);
// Where the tag a tree-building error is about begins in the parsed text;
// null for an error about anything else.
const char* tag_of(const void* gumbo_error);
// Where a tree-building error's record keeps its copy of the open elements.
GumboVector* tag_stack_of(void* gumbo_error);

} // namespace tovalo::platform::html::gumbo_errors
