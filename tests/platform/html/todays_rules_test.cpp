// Pages that today's parsing rules read otherwise than the rules gumbo 0.10.1
// was written for: the tree the parse builds and the first error the save's
// parse-error step would refuse the page with.
#include "platform/html/document.hpp"
#include "platform/html/serialise.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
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

// A page's body content, the body it builds as serialised, and the first
// error: its words and the text it is at ("" for a clean page).
struct BodyCase {
    std::string name;
    std::string content;
    std::string body;
    std::string error;
    std::string at;
};

void expect_body_cases(const std::vector<BodyCase>& cases) {
    const std::string d = "<!doctype html><html lang=en><head><title>t</title></head><body>";
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.content);
        auto document = parse_document(d + c.content);
        ASSERT_TRUE(document.has_value()) << document.error();
        const std::string error = document->errors().empty() ? "" : document->errors().front().description;
        const std::size_t at = c.content.find(c.at);
        ASSERT_TRUE(c.at.empty() || at != std::string::npos);
        // Columns count characters.
        const std::string before = d + c.content.substr(0, at);
        const auto column = 1 + std::count_if(before.begin(), before.end(), [](char b) { return (b & 0xC0) != 0x80; });
        EXPECT_EQ(error, c.at.empty() ? "" : fmt::format("{} at line 1, column {}", c.error, column));
        const Node* body = body_of(*document);
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(serialise(*body), c.body + "</body>");
    }
}

// Every name the parser has no tag for shares one tag number, yet an end
// tag closes only an element of its own name: in each place where the
// parser decides by name, an end tag of another such name is an error and
// is ignored, as browsers read it.
TEST(HtmlTodaysRules, AnEndTagOfAnUnknownNameClosesOnlyAnElementOfThatName) {
    using namespace std::string_literals;
    const std::vector<BodyCase> cases{
        {"in the body", "<x-a>b</x-b>c</x-a>", "<x-a>bc</x-a>", "unexpected end tag </x-b>", "</x-b>"},
        {"a renamed custom element", "<my-card><p>x</p></my-crad></my-card>", "<my-card><p>x</p></my-card>",
         "unexpected end tag </my-crad>", "</my-crad>"},
        {"in a div", "<div><foo>a</baz></div>", "<div><foo>a</foo></div>", "unexpected end tag </baz>", "</baz>"},
        {"in a cell", "<table><tr><td><x-a>b</x-b>c</x-a></td></tr></table>",
         "<table><tbody><tr><td><x-a>bc</x-a></td></tr></tbody></table>", "unexpected end tag </x-b>", "</x-b>"},
        {"in a list item", "<ul><li><x-a>b</x-b>c</x-a></li></ul>", "<ul><li><x-a>bc</x-a></li></ul>",
         "unexpected end tag </x-b>", "</x-b>"},
        {"in a paragraph", "<p><x-a>b</x-b>c</x-a></p>", "<p><x-a>bc</x-a></p>", "unexpected end tag </x-b>", "</x-b>"},
        {"in a template", "<template><x-a>b</x-b>c</x-a></template>", "<template><x-a>bc</x-a></template>",
         "unexpected end tag </x-b>", "</x-b>"},
        {"put before a table", "<table><x-a>b</x-b>c</x-a></table>", "<x-a>bc</x-a><table></table>",
         "unexpected start tag <x-a>", "<x-a>"},
        {"in a select", "<select><option><x-a>b</x-b>c</x-a></option></select>",
         "<select><option><x-a>bc</x-a></option></select>", "unexpected end tag </x-b>", "</x-b>"},
        {"around a formatting element", "<x-a><b>t</x-b>u</b></x-a>", "<x-a><b>tu</b></x-a>",
         "unexpected end tag </x-b>", "</x-b>"},
        {"inside a formatting element", "<b><x-a>t</x-b></b>", "<b><x-a>t</x-a></b>", "unexpected end tag </x-b>",
         "</x-b>"},
        {"through svg", "<x-a><svg></x-b>c</svg></x-a>", "<x-a><svg>c</svg></x-a>", "unexpected end tag </x-b>",
         "</x-b>"},
        {"through math", "<x-a><math></x-b>c</math></x-a>", "<x-a><math>c</math></x-a>", "unexpected end tag </x-b>",
         "</x-b>"},
        {"of svg elements", "<svg><x-a><x-b>c</x-a>d</svg>", "<svg><x-a><x-b>c</x-b></x-a>d</svg>",
         "unexpected end tag </x-a>", "</x-a>"},
        {"a name that begins another", "<x-ab>a</x-a>b</x-ab>", "<x-ab>ab</x-ab>", "unexpected end tag </x-a>",
         "</x-a>"},
        // Its own name closes it, in any letter case, with attributes, after "</>".
        {"nested of one name", "<x-a><x-a>1</x-a>2</x-a>3", "<x-a><x-a>1</x-a>2</x-a>3", "", ""},
        {"in another letter case", "<X-Card>a</x-CARD>b", "<x-card>a</x-card>b", "", ""},
        {"an end tag with attributes", "<x-a>b</x-a class=c>d", "<x-a>b</x-a>d", "an end tag with attributes",
         "</x-a class=c>"},
        // A NUL in a name reads as U+FFFD.
        {"a NUL in the start tag", "<x\0a>b</x\xEF\xBF\xBD" "a>c"s, "<x\xEF\xBF\xBD" "a>b</x\xEF\xBF\xBD" "a>c",
         "a NUL character", "\0"s},
        {"a NUL in the end tag", "<x\xEF\xBF\xBD" "a>b</x\0a>c"s, "<x\xEF\xBF\xBD" "a>b</x\xEF\xBF\xBD" "a>c",
         "a NUL character", "\0"s},
        // (The error is at the ">" of "</>".)
        {"after </>", "<x-a>b</></x-a>c", "<x-a>b</x-a>c", "an empty end tag </>", "></x-a>"},
    };
    expect_body_cases(cases);
}

// The selectedcontent takes a copy of the option today's rules select: the
// last with a selected attribute, else the first that is not disabled nor
// in a disabled optgroup, else none.
TEST(HtmlTodaysRules, SelectedcontentCopiesTheSelectedOption) {
    const std::string button = "<select><button><selectedcontent></selectedcontent></button>";
    const auto shown = [](const std::string& copy, const std::string& options) {
        return "<select><button><selectedcontent>" + copy + "</selectedcontent></button>" + options + "</select>";
    };
    const std::vector<BodyCase> cases{
        {"a disabled placeholder", button + "<option value=\"\" disabled>Choose a size</option><option>Small</option></select>",
         shown("Small", "<option value=\"\" disabled=\"\">Choose a size</option><option>Small</option>"), "", ""},
        {"a selected disabled placeholder",
         button + "<option disabled selected>Choose</option><option>Small</option></select>",
         shown("Choose", "<option disabled=\"\" selected=\"\">Choose</option><option>Small</option>"), "", ""},
        {"an option in a disabled optgroup",
         button + "<optgroup label=a disabled><option>A</option></optgroup><option>B</option></select>",
         shown("B", "<optgroup label=\"a\" disabled=\"\"><option>A</option></optgroup><option>B</option>"), "", ""},
        {"every option disabled", button + "<option disabled>A</option><optgroup disabled><option>B</option></optgroup></select>",
         shown("", "<option disabled=\"\">A</option><optgroup disabled=\"\"><option>B</option></optgroup>"), "", ""},
        {"a selected one after the first", button + "<option>A</option><option selected><b>B</b></option><option>C</option></select>",
         shown("<b>B</b>", "<option>A</option><option selected=\"\"><b>B</b></option><option>C</option>"), "", ""},
        {"an option in a template's content",
         button + "<template><option>T</option></template><option>B</option></select>",
         shown("B", "<template><option>T</option></template><option>B</option>"), "", ""},
    };
    expect_body_cases(cases);
}

// The copy replaces what the selectedcontent holds, but what is still open
// there stays (with the option inside it, when the selectedcontent holds the
// option): no open element is left without its parent, where the parser's
// later steps would fail an assertion and refuse the page. The last pages
// are select soup (tests/bench/select_soup_fuzz.cpp), cut down.
TEST(HtmlTodaysRules, ACopyIntoSelectedcontentLeavesWhatIsOpenInTheTree) {
    const std::vector<BodyCase> cases{
        {"an option inside the selectedcontent", "<select><button><selectedcontent><span><option>A</option>B</span>"
                                                 "</selectedcontent></button></select>",
         "<select><button><selectedcontent><span><option>A</option>B</span>A</selectedcontent></button></select>", "",
         ""},
        {"adopted out of a nobr", "<select><b><selectedcontent><nobr><button><option></option></b>",
         "<select><b><selectedcontent><nobr></nobr></selectedcontent></b><nobr><button><b><option></option></b></button>"
         "</nobr></select>",
         "unexpected end tag </b>", "</b>"},
        {"adopted out of an i", "<select><em><selectedcontent><i><button><option><option></em>",
         "<select><em><selectedcontent><i></i></selectedcontent></em><i><button><em><option></option><option></option>"
         "</em></button></i></select>",
         "unexpected end tag </em>", "</em>"},
    };
    expect_body_cases(cases);
    for (const std::string page : {
             "<select><b><selectedcontent><x-a/><option></option><p></b>",
             "<select><selectedcontent><i/><i><u></i><form><option></u></i>",
             "<select><selectedcontent/><nobr><button><option/><button/><nobr>",
             "<select><selectedcontent><nobr><template><option/></template><li><nobr/>",
             "<select/><nobr><selectedcontent><span><option><option disabled><button></nobr>",
             "<select><selectedcontent><nobr selected><option><option selected><li multiple><nobr>",
             "<select/><b><selectedcontent><selectedcontent><option><option><button disabled></b>",
         }) {
        SCOPED_TRACE(page);
        auto document = parse_document(page);
        EXPECT_TRUE(document.has_value()) << document.error();
    }
}

// gumbo holds a run of text back until the next node is inserted; every
// step that takes an element off the stack of open elements puts that text
// in first, so an element's last text (white space too) stays its last child
// and never moves to whatever is current next. One row per such step.
TEST(HtmlTodaysRules, TextAnElementEndsWithStaysItsLastChild) {
    struct TreeCase {
        std::string name;
        std::string content;
        std::string body;
    };
    const std::vector<TreeCase> cases{
        // </form> with no template open takes only the form off the stack.
        {"</form> in a div", "<div><form>a</form></div>", "<div><form>a</form></div>"},
        {"</form> after a button",
         "<form action=\"/s\"><label>E-mail <input name=e></label> <button>Subscribe</button> No spam, ever.</form>",
         "<form action=\"/s\"><label>E-mail <input name=\"e\"></label> <button>Subscribe</button> No spam, ever."
         "</form>"},
        {"</form> after a closed b, text after it", "<form>one<b>x</b>two</form>after",
         "<form>one<b>x</b>two</form>after"},
        {"</form> after white space", "<div><form><input> </form></div>", "<div><form><input> </form></div>"},
        {"</form> in a cell", "<table><tr><td><form>a</form></td></tr></table>",
         "<table><tbody><tr><td><form>a</form></td></tr></tbody></table>"},
        {"</form> in a list item", "<ul><li><form>a</form>b</li></ul>", "<ul><li><form>a</form>b</li></ul>"},
        {"</form> while a span is open", "<form><span>a</form>b</span>c", "<form><span>ab</span></form>c"},
        {"</form> closing a p", "<form><p>a</form>b", "<form><p>a</p></form>b"},
        // With a template open, </form> pops up to the form, an error when
        // it is not current.
        {"</form> in a template", "<template><form>a</form>b</template>", "<template><form>a</form>b</template>"},
        {"</form> in a template, a b open", "<template><form><b>a</form>b</template>",
         "<template><form><b>a</b></form><b>b</b></template>"},
        // The adoption agency.
        {"</b> with no furthest block", "<b><i>x</b>y", "<b><i>x</i></b><i>y</i>"},
        {"</b> with a furthest block", "<b><p>x</b>y", "<b></b><p><b>x</b>y</p>"},
        {"</b> past an element it takes off the stack", "<b><span><div>x</b>y",
         "<b><span></span></b><div><b>x</b>y</div>"},
        {"<a> inside an a", "<a href=1><p>x<a href=2>y</a>",
         "<a href=\"1\"></a><p><a href=\"1\">x</a><a href=\"2\">y</a></p>"},
        {"<nobr> inside a nobr", "<nobr>x<nobr>y", "<nobr>x</nobr><nobr>y</nobr>"},
        // Implied end tags and popping until an element.
        {"<div> closing a p", "<p>x<div>y", "<p>x</p><div>y</div>"},
        {"</div> closing a p", "<div><p>x</div>y", "<div><p>x</p></div>y"},
        {"<li> closing an li", "<ul><li>x<li>y</ul>", "<ul><li>x</li><li>y</li></ul>"},
        {"<dd> closing a dt", "<dl><dt>x<dd>y</dl>", "<dl><dt>x</dt><dd>y</dd></dl>"},
        {"<h2> closing an h1", "<h1>x<h2>y", "<h1>x</h1><h2>y</h2>"},
        {"<button> closing a button", "<button>x<button>y", "<button>x</button><button>y</button>"},
        {"an end tag of another element", "<x-a><i>x</x-a>y", "<x-a><i>x</i></x-a><i>y</i>"},
        {"</p> with no p open", "<div>x</p>y</div>", "<div>x<p></p>y</div>"},
        {"</br>", "<p>x</br>y</p>", "<p>x<br>y</p>"},
        {"</body>, then a comment", "<p>x</body><!--c-->", "<p>x</p>"},
        // Tables.
        {"a cell closed by a cell", "<table><tr><td>x<td>y</table>",
         "<table><tbody><tr><td>x</td><td>y</td></tr></tbody></table>"},
        {"</table> closing a cell", "<table><tr><td>x</table>y", "<table><tbody><tr><td>x</td></tr></tbody></table>y"},
        {"</table> closing a caption", "<table><caption>x</table>y", "<table><caption>x</caption></table>y"},
        {"</table> closing an element put before it", "<table><b>x</table>y", "<b>x</b><table></table><b>y</b>"},
        // A template, a select, foreign content.
        {"</template>", "<template><p>x</template>y", "<template><p>x</p></template>y"},
        {"</select>", "<select><option>x</select>y", "<select><option>x</option></select>y"},
        {"<input> closing a select", "<select><option>x<input>", "<select><option>x</option></select><input>"},
        {"<hr> in a select", "<select><option>x<hr>", "<select><option>x</option><hr></select>"},
        {"an svg end tag", "<svg><g>x</g>y</svg>z", "<svg><g>x</g>y</svg>z"},
        {"an HTML start tag leaving svg", "<svg><g>x<div>y", "<svg><g>x</g></svg><div>y</div>"},
        {"a MathML end tag", "<math><mi>x</mi>y</math>", "<math><mi>x</mi>y</math>"},
    };
    const std::string d = "<!doctype html><html lang=en><head><title>t</title></head><body>";
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.content);
        auto document = parse_document(d + c.content);
        ASSERT_TRUE(document.has_value()) << document.error();
        const Node* body = body_of(*document);
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(serialise(*body), c.body + "</body>");
    }
}

// A foreign element's attributes of a few names are put in a namespace, each
// in its own; an xml:base is no longer among them, and an HTML element's are
// in none.
TEST(HtmlTodaysRules, ForeignAttributesAreInTheNamespacesOfTodaysRules) {
    auto document = parse_document(
        "<!doctype html><html lang=en><head><title>t</title></head><body><svg xml:base=a xml:lang=b xml:space=c "
        "xlink:href=d xlink:arcrole=e xmlns:xlink=f xmlns=http://www.w3.org/2000/svg></svg><p xml:lang=h></p>");
    ASSERT_TRUE(document.has_value()) << document.error();
    std::vector<std::pair<std::string, AttributeNamespace>> read;
    for_each_element_below(document->root(), [&](const Node& element) {
        if (element.name == "svg" || element.name == "p") {
            for (const Attribute& attribute : element.attributes) read.emplace_back(attribute.name, attribute.ns);
        }
        return true;
    });
    const std::vector<std::pair<std::string, AttributeNamespace>> expected{
        {"xml:base", AttributeNamespace::None},      {"xml:lang", AttributeNamespace::Xml},
        {"xml:space", AttributeNamespace::Xml},      {"xlink:href", AttributeNamespace::XLink},
        {"xlink:arcrole", AttributeNamespace::XLink}, {"xmlns:xlink", AttributeNamespace::Xmlns},
        {"xmlns", AttributeNamespace::Xmlns},        {"xml:lang", AttributeNamespace::None},
    };
    EXPECT_EQ(read, expected);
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
