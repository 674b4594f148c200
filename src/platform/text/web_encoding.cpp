/*
 * Turns an encoding label into a canonical name, and bytes in a named encoding into UTF-8 text.
 * One static table serves both steps: encoding_for_label searches its labels and returns the row's
 * name, and decode_with_encoding takes that name, tries the hand-written decoders first and looks
 * up an ICU converter for the rest. ICU produces UTF-16, so its output runs through the same
 * decode_utf16 as page bytes. No decoder keeps state between calls, so a text has to arrive whole:
 * a multi-byte character split over two calls would be read as broken.
 */
#include "platform/text/web_encoding.hpp"

#include "platform/text/utf8.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace tovalo::platform::text {

namespace {

// One row: the name callers receive and pass back, the converter that ICU knows it by, and the
// spellings that select it. Name and converter may differ: euc-kr decodes as windows-949,
// shift_jis as windows-31j.
struct EncodingLabels {
    std::string_view name;
    // The ICU converter; empty for the encodings decoded here.
    const char* icu;
    // Must be lower-case: encoding_for_label lowers its input and then compares exactly, so a
    // capital here would never match.
    std::vector<std::string_view> labels;
};

// The table is built on the first call and lives until the program ends, so pointers to its rows
// and views of its names stay valid for callers.
const std::vector<EncodingLabels>& encodings() {
    static const std::vector<EncodingLabels> table = {
        {"utf-8", "", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
        {"ibm866", "ibm-866", {"866", "cp866", "csibm866", "ibm866"}},
        {"iso-8859-2", "ISO-8859-2",
         {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
          "latin2"}},
        {"iso-8859-3", "ISO-8859-3",
         {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
          "latin3"}},
        {"iso-8859-4", "ISO-8859-4",
         {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
          "latin4"}},
        {"iso-8859-5", "ISO-8859-5",
         {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
          "iso_8859-5:1988"}},
        {"iso-8859-6", "ISO-8859-6",
         {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
          "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
        {"iso-8859-7", "ISO-8859-7",
         {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
          "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
        {"iso-8859-8", "ISO-8859-8",
         {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
          "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
        {"iso-8859-8-i", "ISO-8859-8", {"csiso88598i", "iso-8859-8-i", "logical"}},
        {"iso-8859-10", "ISO-8859-10",
         {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
        {"iso-8859-13", "ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
        {"iso-8859-14", "ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
        {"iso-8859-15", "ISO-8859-15",
         {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
        {"iso-8859-16", "ISO-8859-16", {"iso-8859-16"}},
        {"koi8-r", "KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
        {"koi8-u", "KOI8-U", {"koi8-ru", "koi8-u"}},
        {"macintosh", "macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
        {"windows-874", "windows-874",
         {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
        {"windows-1250", "windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
        {"windows-1251", "windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
        {"windows-1252", "",
         {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
          "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
          "x-cp1252"}},
        {"windows-1253", "windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
        {"windows-1254", "windows-1254",
         {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
          "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
        {"windows-1255", "windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
        {"windows-1256", "windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
        {"windows-1257", "windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
        {"windows-1258", "windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
        {"x-mac-cyrillic", "x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
        // The browser's gbk decoder is its gb18030 decoder.
        {"gbk", "gb18030",
         {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
        {"gb18030", "gb18030", {"gb18030"}},
        {"big5", "Big5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
        {"euc-jp", "EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
        {"iso-2022-jp", "ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
        {"shift_jis", "windows-31j",
         {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
        {"euc-kr", "windows-949",
         {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601",
          "ksc_5601", "windows-949"}},
        {"replacement", "",
         {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
        {"utf-16be", "", {"unicodefffe", "utf-16be"}},
        {"utf-16le", "",
         {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
        {"x-user-defined", "", {"x-user-defined"}},
    };
    return table;
}

// Searches by name, not by label: "windows-1252" finds its row, "latin1" finds nothing and gives
// null.
const EncodingLabels* find_encoding(std::string_view name) {
    for (const auto& e : encodings()) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

bool ascii_white(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The bytes 0x80 to 0x9F; the five the code page leaves undefined stay C1 controls.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Each byte maps to one character, so malformed stays false for any input.
DecodedText decode_windows_1252(std::string_view bytes) {
    DecodedText out;
    // A lower bound: bytes from 0x80 up take two or three bytes in UTF-8, and the string then
    // grows.
    out.text.reserve(bytes.size());
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out.text += ch;
        } else if (b < 0xA0) {
            // The table starts at 0x80, so byte 0x80 reads index 0 and gives U+20AC.
            append_utf8(out.text, kWindows1252High[b - 0x80]);
        } else {
            // From 0xA0 on, the byte value is the code point: 0xE9 becomes U+00E9.
            append_utf8(out.text, b);
        }
    }
    return out;
}

// Valid input is copied unchanged; only input that fails the check takes the lossy path, and the
// flag records which of the two happened.
DecodedText decode_utf8(std::string_view bytes) {
    DecodedText out;
    out.malformed = !is_valid_utf8(bytes);
    out.text = out.malformed ? from_utf8_lossy(bytes) : std::string(bytes);
    return out;
}

// Reads two bytes at a time and joins surrogate pairs. ICU output comes through here too, always
// as little-endian.
DecodedText decode_utf16(std::string_view bytes, bool big_endian) {
    DecodedText out;
    // A high surrogate still waiting for its low half; empty when the previous unit was complete.
    std::optional<char16_t> lead;
    const auto unit_at = [&](std::size_t i) {
        // Going through unsigned char matters: a signed byte of 0x80 or more would sign-extend and
        // overwrite the other half of the unit.
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
    };
    const auto bad = [&] {
        append_utf8(out.text, kReplacementCharacter);
        out.malformed = true;
    };
    std::size_t i = 0;
    // The bound needs both bytes of a unit to be present, so an odd last byte is left over for the
    // check after the loop.
    for (; i + 1 < bytes.size(); i += 2) {
        const char16_t unit = unit_at(i);
        if (lead) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // U+1F600.
                append_utf8(out.text, 0x10000 + ((char32_t{*lead} - 0xD800) << 10) + (unit - 0xDC00));
                lead.reset();
                continue;
            }
            // The waiting half has no partner, so it gets its own replacement character, and the
            // current unit is still handled below: D83D 0041 gives U+FFFD and then "A".
            lead.reset();
            bad();
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            bad();
        } else {
            append_utf8(out.text, unit);
        }
    }
    // Covers input that ends in an unpaired high surrogate, in a single odd byte, or in both; even
    // both together add just one replacement character.
    if (lead || i < bytes.size()) bad();
    return out;
}

DecodedText decode_x_user_defined(std::string_view bytes) {
    DecodedText out;
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out.text += ch;
        } else {
            // Bytes 0x80 to 0xFF land on U+F780 to U+F7FF, in the private use area. The low eight
            // bits of the code point are still the original byte.
            append_utf8(out.text, 0xF780 + (b - 0x80));
        }
    }
    return out;
}

// Lets unique_ptr close the converter on every return path of decode_icu.
struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

// All or nothing: if the converter can't be opened or the conversion fails, the text comes back
// empty with malformed set, without the part that was converted before the error.
DecodedText decode_icu(const char* converter_name, std::string_view bytes) {
    DecodedText out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(converter_name, &status));
    if (U_FAILURE(status) || !converter) {
        out.malformed = true;
        return out;
    }
    // By default ICU substitutes a character for bad input and goes on. The stop callback makes it
    // report an error instead, which is what sets malformed below. ICU calls do nothing once
    // status holds a failure, so one check after the conversion covers this call too.
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    // Two units per input byte plus some slack. Should that be too little, ICU reports an overflow
    // as a failure and the result counts as malformed; nothing is written past the end.
    std::u16string units(bytes.size() * 2 + 16, u'\0');
    const char* source = bytes.data();
    UChar* target = reinterpret_cast<UChar*>(units.data());
    // Flush says that no more input follows, so a character cut off at the end is an error rather
    // than kept for a next call.
    ucnv_toUnicode(converter.get(), &target, target + units.size(), &source, bytes.data() + bytes.size(), nullptr,
                   /*flush=*/true, &status);
    if (U_FAILURE(status)) {
        out.malformed = true;
        return out;
    }
    // ICU moved target past the last unit it wrote. Without the cut, the unused zero units would
    // become NUL characters in the text.
    units.resize(static_cast<std::size_t>(target - reinterpret_cast<UChar*>(units.data())));
    std::string as_bytes;
    as_bytes.reserve(units.size() * 2);
    // Writes the low byte first on every machine, to match the little-endian reading in
    // decode_utf16.
    for (char16_t u : units) {
        as_bytes += static_cast<char>(u & 0xFF);
        as_bytes += static_cast<char>(u >> 8);
    }
    return decode_utf16(as_bytes, false);
}

} // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label) {
    while (!label.empty() && ascii_white(label.front())) label.remove_prefix(1);
    while (!label.empty() && ascii_white(label.back())) label.remove_suffix(1);
    // Only A to Z change, whatever the locale. " Latin1 " becomes "latin1", which is found in the
    // windows-1252 row.
    std::string lowered(label);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& e : encodings()) {
        if (std::find(e.labels.begin(), e.labels.end(), lowered) != e.labels.end()) return e.name;
    }
    return std::nullopt;
}

// Compares names exactly, without trimming or lowering, so a raw label has to go through
// encoding_for_label first.
DecodedText decode_with_encoding(std::string_view encoding, std::string_view bytes) {
    if (encoding == "utf-8") return decode_utf8(bytes);
    if (encoding == "windows-1252") return decode_windows_1252(bytes);
    if (encoding == "utf-16le") return decode_utf16(bytes, false);
    if (encoding == "utf-16be") return decode_utf16(bytes, true);
    if (encoding == "x-user-defined") return decode_x_user_defined(bytes);
    // Input of any length becomes a single U+FFFD, so none of the page's bytes reach the caller.
    // Empty input stays empty and well-formed.
    if (encoding == "replacement") {
        DecodedText out;
        if (!bytes.empty()) {
            append_utf8(out.text, kReplacementCharacter);
            out.malformed = true;
        }
        return out;
    }
    const auto* entry = find_encoding(encoding);
    // An unknown name gives empty text marked as malformed, so the caller can tell it from an
    // empty page.
    if (!entry || entry->icu[0] == '\0') return DecodedText{{}, true};
    return decode_icu(entry->icu, bytes);
}

} // namespace tovalo::platform::text
