// Compact JSON text for fingerprints. A fingerprint stored by one version of
// the program is recomputed and compared by the next, so these bytes are fixed
// here rather than left to a JSON library: no white space; only the quotation
// mark, the reverse solidus and the characters below U+0020 are escaped (\b,
// \t, \n, \f, \r, else \u00 and two lower-case hexadecimal digits); "/" and
// every other byte, non-ASCII included, are written as they are; integers in
// decimal. The caller gives members in the document's own order.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::outbox::model {

class FingerprintWriter {
public:
    FingerprintWriter& begin_object();
    FingerprintWriter& end_object();
    FingerprintWriter& begin_array();
    FingerprintWriter& end_array();
    FingerprintWriter& key(std::string_view name);

    FingerprintWriter& string(std::string_view text);
    FingerprintWriter& integer(std::int64_t value);
    FingerprintWriter& unsigned_integer(std::uint64_t value);
    FingerprintWriter& boolean(bool value);
    FingerprintWriter& null();
    // The text, or null when absent.
    FingerprintWriter& nullable_string(const std::optional<std::string>& text);
    // A generic value as it was stored, object members in ascending byte order.
    FingerprintWriter& value(const nlohmann::json& value);

    const std::string& text() const { return out_; }
    // SHA-256 of the text: 64 lower-case hexadecimal digits.
    std::string digest() const;

private:
    void before_value();

    std::string out_;
    std::vector<bool> container_has_element_;
    bool after_key_ = false;
};

} // namespace tovalo::chat::outbox::model
