// A small XML pull reader and writer for SVG scenes. Events come as read: tags
// keep their names as written and their raw text, attributes come in order
// with decoded values. No document type is ever loaded, no entity beyond the
// five predefined ones and character references is expanded, and nothing
// outside the text is read.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::agent_tools::explainer_video::scenes {

template <class T>
using TextResult = std::expected<T, std::string>;

enum class XmlEventKind {
    Start,       // <name ...>
    Empty,       // <name .../>
    End,         // </name>
    Text,        // character data, references left as written
    CData,       // <![CDATA[...]]>
    Comment,     // <!--...-->
    Declaration, // <?xml ...?>
    Instruction, // <?target ...?>
    DocType,     // <!DOCTYPE ...>
    Eof,
};

struct XmlEvent {
    XmlEventKind kind = XmlEventKind::Eof;
    std::string_view raw;  // the whole event exactly as read
    std::string_view name; // tag name as written (tags only)
    std::string_view attributes_text; // what follows the name inside a tag
};

struct XmlAttribute {
    std::string name;
    std::string value; // decoded and normalised
};

class XmlReader {
public:
    explicit XmlReader(std::string_view text) : text_(text) {}
    // The next event; an end tag that does not match the open element, or an
    // element left open at the end, is a fault.
    TextResult<XmlEvent> next();

private:
    TextResult<XmlEvent> tag();
    std::string position(std::size_t at) const;

    std::string_view text_;
    std::size_t pos_ = 0;
    std::vector<std::string_view> open_;
};

// The attributes of a start or empty-element tag in order. Fails on malformed
// syntax, a name given twice, or a value that cannot be decoded.
TextResult<std::vector<XmlAttribute>> read_attributes(const XmlEvent& tag);

// An attribute value with its references resolved and white space normalised.
TextResult<std::string> decode_attribute_value(std::string_view raw);

// Appends ` name="value"` with the value escaped.
void write_attribute(std::string& out, std::string_view name, std::string_view value);

} // namespace tovalo::services::agent_tools::explainer_video::scenes
