// Random tag soup for the tests of the HTML parse and of what reads its tree:
// the tags that decide how deep the parser nests and how it reads what
// follows (tables, foreign content, templates, selects, the raw-text and
// escaped-text elements, noscript), with attributes that change their
// reading, "</>", CDATA and a doctype now and then; the blocks that close a
// paragraph, dialog, search, noscript and isindex among them. Seeded: a failing page
// is the same page on every run.
#pragma once

#include <random>
#include <string>
#include <vector>

namespace tovalo::testing {

inline const std::vector<std::string>& tag_soup_names() {
    static const std::vector<std::string> kNames{
        "div", "p", "tr", "td", "th", "thead", "tbody", "tfoot", "caption", "col", "colgroup", "table", "svg", "math",
        "mi", "mo", "mtext", "foreignObject", "desc", "title", "annotation-xml", "input", "image", "keygen", "frame",
        "html", "body", "head", "option", "optgroup", "select", "button", "frameset", "b", "i", "a", "nobr", "form",
        "li", "ul", "ol", "dd", "dt", "dl", "h1", "h2", "object", "applet", "marquee", "template", "figure", "span",
        "foo", "textarea", "script", "style", "plaintext", "noscript", "iframe", "xmp", "br", "hr", "img", "pre",
        "listing", "ruby", "rb", "rt", "rp", "rtc", "menuitem", "area", "embed", "font", "isindex", "main", "search",
        "dialog", "code", "em", "u", "param", "source", "wbr", "link", "meta", "noframes", "noembed", "center",
        "details", "summary", "address", "mglyph", "malignmark", "sarcasm", "section", "blockquote", "label", "dir",
        "menu", "mn", "ms", "circle", "g", "mrow", "header", "footer", "hgroup", "aside", "nav"};
    return kNames;
}

// A page of `tags` random pieces.
inline std::string tag_soup(std::mt19937& random, std::size_t tags) {
    const auto& names = tag_soup_names();
    std::string page = random() % 2 ? "<!DOCTYPE html>" : "";
    for (std::size_t k = 0; k < tags; ++k) {
        const std::string& name = names[random() % names.size()];
        switch (random() % 11) {
        case 0: case 1: case 2: case 3: case 4: page += "<" + name + ">"; break;
        case 5: case 6: page += "</" + name + ">"; break;
        case 7: page += "<" + name + "/>"; break;
        case 8: page += "<" + name + " color=1 encoding=text/html type=hidden>"; break;
        // "</>" before a tag, once or twice over: the tokenizer begins the
        // tag's text where the first one began.
        case 9: {
            const auto pick = random() % 3;
            page += pick == 0 ? "</>" : pick == 1 ? "</></>" : "<![CDATA[<b>]]>";
            break;
        }
        default: page += random() % 2 ? "x" : "<!--c-->"; break;
        }
    }
    return page;
}

// Soup of what a select holds today (its button and selectedcontent,
// options and optgroups, an hr, a datalist) among formatting elements, which
// the parser reopens and adopts around them, blocks, tables, templates,
// foreign content and the tags that close a select, with the attributes that
// decide which option is selected.
inline std::string select_soup(std::mt19937& random, std::size_t tags) {
    static const std::vector<std::string> kNames{
        "select", "select", "select", "option", "option", "option", "option", "optgroup", "selectedcontent",
        "selectedcontent", "selectedcontent", "button", "button", "hr", "datalist", "b", "b", "i", "em", "nobr", "nobr",
        "a", "u", "font", "div", "p", "span", "table", "tr", "td", "template", "svg", "math", "input", "keygen", "li",
        "form", "object", "caption", "br", "x-a"};
    static const std::vector<std::string> kAttributes{" selected", " disabled", " multiple", " selected disabled",
                                                      " size=2", " color=1"};
    std::string page = random() % 2 ? "<!DOCTYPE html>" : "";
    for (std::size_t k = 0; k < tags; ++k) {
        const std::string& name = kNames[random() % kNames.size()];
        switch (random() % 10) {
        case 0: case 1: case 2: case 3: page += "<" + name + ">"; break;
        case 4: case 5: case 6: page += "</" + name + ">"; break;
        case 7: page += "<" + name + kAttributes[random() % kAttributes.size()] + ">"; break;
        case 8: page += random() % 4 ? "x" : "<!--c-->"; break;
        default: page += "<" + name + "/>"; break;
        }
    }
    return page;
}

} // namespace tovalo::testing
