// Page encodings as browsers name and decode them (the WHATWG encoding rules):
// labels resolve case-insensitively after trimming ASCII white space, and each
// encoding decodes bytes to UTF-8 text. UTF-8, UTF-16, windows-1252 (which
// also serves "iso-8859-1" and "us-ascii"), x-user-defined and the
// replacement encoding are decoded here; the legacy encodings go through ICU,
// which stops at the first malformed sequence.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::text {

// The encoding's name ("utf-8", "windows-1252", "shift_jis"), or none for an
// unknown label.
std::optional<std::string_view> encoding_for_label(std::string_view label);

struct DecodedText {
    std::string text; // UTF-8
    // A malformed sequence was met. Our own decoders replace each one with
    // U+FFFD and go on; for an ICU-decoded encoding the text is then incomplete.
    bool malformed = false;
};

// `encoding` is a name returned by encoding_for_label. No byte order mark is
// looked at here.
DecodedText decode_with_encoding(std::string_view encoding, std::string_view bytes);

} // namespace tovalo::platform::text
