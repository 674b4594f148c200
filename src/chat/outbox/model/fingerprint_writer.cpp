/*
 * Builds JSON text piece by piece in one string and hashes it on request. Every value passes
 * through before_value, which decides from a stack of open containers and a key flag whether a
 * comma is due. The caller must balance each begin with its end and give a key before each object
 * member, because nothing here checks the nesting.
 */
#include "chat/outbox/model/fingerprint_writer.hpp"

#include "platform/json/json.hpp"
#include "utils/content/hashing.hpp"

#include <fmt/format.h>

namespace tovalo::chat::outbox::model {

// A key has already written the comma for its member, so the value after it only clears the flag.
// In an array or before a key, the first element gets no comma and later ones do: key a, 1, key b,
// 2 gives {"a":1,"b":2}.
void FingerprintWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!container_has_element_.empty()) {
        if (container_has_element_.back()) out_ += ',';
        container_has_element_.back() = true;
    }
}

FingerprintWriter& FingerprintWriter::begin_object() {
    before_value();
    out_ += '{';
    container_has_element_.push_back(false);
    return *this;
}

// The stack must not be empty here. The parent was already marked as having an element when this
// container began.
FingerprintWriter& FingerprintWriter::end_object() {
    out_ += '}';
    container_has_element_.pop_back();
    return *this;
}

FingerprintWriter& FingerprintWriter::begin_array() {
    before_value();
    out_ += '[';
    container_has_element_.push_back(false);
    return *this;
}

FingerprintWriter& FingerprintWriter::end_array() {
    out_ += ']';
    container_has_element_.pop_back();
    return *this;
}

FingerprintWriter& FingerprintWriter::key(std::string_view name) {
    // The name is written as an ordinary string, escaping and comma included; the flag must be set
    // afterwards, or the name would consume it.
    string(name);
    out_ += ':';
    after_key_ = true;
    return *this;
}

FingerprintWriter& FingerprintWriter::string(std::string_view text) {
    before_value();
    out_ += '"';
    for (const char c : text) {
        // Without the cast, non-ASCII bytes would be negative where char is signed and would fall
        // into the escape branch below.
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case 0x08: out_ += "\\b"; break;
        case 0x09: out_ += "\\t"; break;
        case 0x0A: out_ += "\\n"; break;
        case 0x0C: out_ += "\\f"; break;
        case 0x0D: out_ += "\\r"; break;
        default:
            if (byte < 0x20) {
                out_ += fmt::format("\\u00{:02x}", byte);
            } else {
                out_ += c;
            }
        }
    }
    out_ += '"';
    return *this;
}

FingerprintWriter& FingerprintWriter::integer(std::int64_t value) {
    before_value();
    out_ += fmt::format("{}", value);
    return *this;
}

FingerprintWriter& FingerprintWriter::unsigned_integer(std::uint64_t value) {
    before_value();
    out_ += fmt::format("{}", value);
    return *this;
}

FingerprintWriter& FingerprintWriter::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
    return *this;
}

FingerprintWriter& FingerprintWriter::null() {
    before_value();
    out_ += "null";
    return *this;
}

FingerprintWriter& FingerprintWriter::nullable_string(const std::optional<std::string>& text) {
    return text ? string(*text) : null();
}

// Recurses through containers, so {"b":1,"a":[true,null]} gives {"a":[true,null],"b":1}. Unsigned
// numbers have their own case because they can exceed the signed range.
FingerprintWriter& FingerprintWriter::value(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null: return null();
    case nlohmann::json::value_t::boolean: return boolean(value.get<bool>());
    case nlohmann::json::value_t::number_integer: return integer(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return unsigned_integer(value.get<std::uint64_t>());
    case nlohmann::json::value_t::string: return string(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
        begin_array();
        // The parameter hides the method of the same name, hence the explicit this.
        for (const auto& element : value) this->value(element);
        return end_array();
    case nlohmann::json::value_t::object:
        begin_object();
        for (const auto& [name, member] : value.items()) {
            key(name);
            this->value(member);
        }
        return end_object();
    default:
        // Fractions and the rest have no rule of their own; the library's
        // shortest round-trip form keeps them stable.
        before_value();
        out_ += platform::json::dump(value);
        return *this;
    }
}

// Hashes the text written so far, so call it after the outermost container is closed.
std::string FingerprintWriter::digest() const { return utils::content::sha256_hash(std::string_view(out_)); }

} // namespace tovalo::chat::outbox::model
