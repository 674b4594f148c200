// Pages that today's parsing rules read otherwise than the rules gumbo 0.10.1
// was written for: the tree the parse builds and the first error the save's
// parse-error step would refuse the page with.
#include "platform/html/document.hpp"
#include "platform/html/serialise.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo::platform::html {
namespace {

struct Case {
    std::string name;
    std::string html;
    // The body's content as serialised; empty to leave it unchecked.
    std::string body;
    // The first error's description; empty for a clean page.
    std::string error;
};

const Node* body_of(const Document& document) {
    const Node* found = nullptr;
    for_each_element_below(document.root(), [&](const Node& element) {
        if (!element.is_html("body")) return true;
        found = &element;
        return false;
    });
    return found;
}

TEST(HtmlTodaysRules, PagesReadAsTodaysRulesReadThem) {
    const std::string d = "<!doctype html><html lang=en><head><title>t</title></head><body>";
    const std::vector<Case> cases{
        // Text moved out of a table.
        {"text directly in a table", d + "<table>Totals<tr><td>1</td></tr></table>", "Totals<table><tbody><tr><td>1</td></tr></tbody></table>",
         "text where none may be at line 1, column 72"},
        {"text between rows", d + "<table><tr>&nbsp;<td>1</td></tr></table>", "",
         "text where none may be at line 1, column 76"},
        {"text after a row in a template", d + "<template><tr><td>cell</td></tr>a</template>", "",
         "text where none may be at line 1, column 97"},
        {"white space in a table", d + "<table> <tr><td>1</td></tr> </table>", "", ""},
        // A comment holding a comment.
        {"comment inside a comment", d + "<!-- <p>old</p> <!-- note --> --><p>x</p>", "",
         "a \"<!--\" inside a comment, which the first \"-->\" ends at line 1, column 81"},
        {"a comment ending as <!-->", d + "<!-- a <!--> b", "<!-- a <!--> b", ""},
        // Today's select.
        {"svg icon in an option", d + "<select><option><svg><title>i</title></svg>A</option></select>",
         "<select><option><svg><title>i</title></svg>A</option></select>", ""},
        {"button and selectedcontent in a select",
         d + "<select><button><selectedcontent></selectedcontent></button><option>A</option></select>",
         "<select><button><selectedcontent>A</selectedcontent></button><option>A</option></select>", ""},
        {"img and span in an option", d + "<select><option><img alt=\"\"><span>A</span></option></select>",
         "<select><option><img alt=\"\"><span>A</span></option></select>", ""},
        {"div grouping options", d + "<select><div><option>A</option></div></select>",
         "<select><div><option>A</option></div></select>", ""},
        {"hr in a select", d + "<select><option>A</option><hr><option>B</option></select>",
         "<select><option>A</option><hr><option>B</option></select>", ""},
        // A selectedcontent inside an option takes no copy of it.
        {"selectedcontent in an option", d + "<select><option><selectedcontent></selectedcontent>A</option></select>",
         "<select><option><selectedcontent></selectedcontent>A</option></select>", ""},
        {"select in a select", d + "<select><option>A<select>", "<select><option>A</option></select>",
         "unexpected start tag <select> at line 1, column 82"},
        // The rest.
        {"menuitem holds content", d + "<menu><menuitem>A<b>b</b></menuitem></menu>",
         "<menu><menuitem>A<b>b</b></menuitem></menu>", ""},
        {"</p> ends an svg", d + "<svg></p><foo>", "<svg></svg><p></p><foo></foo>",
         "unexpected end tag </p> at line 1, column 70"},
        {"</p> in a MathML text element", d + "<math><mi></p>", "<math><mi><p></p></mi></math>",
         "unexpected end tag </p> at line 1, column 75"},
        {"</br> in an SVG title", d + "<svg><title></br>", "<svg><title><br></title></svg>",
         "unexpected end tag </br> at line 1, column 77"},
        {"end tag with attributes", d + "<p>x</p class=\"a\">", "<p>x</p>", "an end tag with attributes at line 1, column 69"},
        {"end tag with a solidus", d + "<p>x</p/>", "<p>x</p>", "an end tag closed by \"/>\" at line 1, column 69"},
        {"end tag closing an element it does not name", d + "<span><em>x</span>", "<span><em>x</em></span>",
         "unexpected end tag </span> at line 1, column 76"},
        {"numeric reference past the last code point", d + "FOO&#11111111111ZOO", "FOO\xEF\xBF\xBDZOO",
         "a numeric character reference without its semicolon at line 1, column 68"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto document = parse_document(c.html);
        ASSERT_TRUE(document.has_value()) << document.error();
        const std::string error = document->errors().empty() ? "" : document->errors().front().description;
        EXPECT_EQ(error, c.error);
        if (c.body.empty()) continue;
        const Node* body = body_of(*document);
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(serialise(*body), c.body + "</body>");
    }
}

// In a quirks-mode page a table does not close an open paragraph; the
// identifiers that make one compare without regard to case, and by prefix.
TEST(HtmlTodaysRules, QuirksModeDoctypesKeepATableInsideAParagraph) {
    for (const std::string doctype : {"<!DOCTYPE html PUBLIC \"html\">",
                                      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">",
                                      "<!DOCTYPE html>"}) {
        SCOPED_TRACE(doctype);
        auto document = parse_document(doctype + "<p><table></table>", 0);
        ASSERT_TRUE(document.has_value());
        const Node* body = body_of(*document);
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(serialise(*body), doctype == "<!DOCTYPE html>" ? "<p></p><table></table></body>" : "<p><table></table></p></body>");
    }
}

} // namespace
} // namespace tovalo::platform::html
