/*
 * Decides which language a string literal inside a program holds. language_for_literal weighs the
 * evidence in a fixed order: the key in front of the literal, the function it is passed to, the
 * files and variables named around it, and last the look of the text itself. The path it receives
 * runs from an outer node down to the literal, which is its last entry. Bindings map the text of
 * an expression to a language, and an optional memo keeps answers per syntax node, so that many
 * literals in one call or object do not repeat the same search.
 */
#include "chat/presentation/syntax/shell/embedded_ranges/recursive/inference.hpp"

#include "chat/presentation/syntax/shell/embedded_ranges/recursive/strings.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/recursive/syntax_tree.hpp"
#include "chat/presentation/syntax/shell/language_hint.hpp"
#include "platform/regex/regex.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive::inference {

namespace {

using Language = ShellEmbeddedCodeLanguage;
using platform::regex::Regex;
namespace tree = syntax_tree;

// Gates the weaker class list evidence in is_tailwind: one or two words are believed just near
// these languages.
bool is_web_language(Language language) {
    switch (language) {
    case Language::Css: case Language::Html: case Language::Typescript: case Language::Javascript:
    case Language::Tsx: case Language::Scss: case Language::Svelte: case Language::Astro: case Language::Vue:
        return true;
    default:
        return false;
    }
}

bool in(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Removes any of `characters` from both ends, not a fixed prefix; a text made up of them alone
// gives an empty view.
std::string_view strip(std::string_view text, std::string_view characters) {
    const auto first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

// "db.cursor.execute" gives "execute", and a name without a dot is returned whole.
std::string_view method_name(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

bool same(TSNode a, TSNode b) { return ts_node_eq(a, b); }

// Without listing the others: asked for every literal among a call's
// arguments, listing them all made a wide call cost its width squared.
std::optional<TSNode> first_named_child(TSNode node) {
    const TSNode child = ts_node_named_child(node, 0);
    if (ts_node_is_null(child)) return std::nullopt;
    return child;
}

// The largest callee whose expression is looked into for a bound variable:
// it is looked into again for every literal among the call's arguments.
constexpr std::uint32_t kMaxExaminedCalleeBytes = 1024;

template <class Compute>
std::optional<Language> remembered(std::unordered_map<const void*, std::optional<Language>>* answers, TSNode node,
                                   Compute&& compute) {
    if (!answers) return compute();
    // The slot is inserted before `compute` runs, so `compute` must not add to the same map, where
    // a rehash would invalidate `at`. An empty answer is kept too and not computed again. Node ids
    // are unique within one tree, so a memo must not serve several trees.
    const auto [at, inserted] = answers->try_emplace(node.id);
    if (inserted) at->second = compute();
    return at->second;
}

// The language of the file a "path", "filename" or "file_path" entry of the object names.
std::optional<Language> path_entry_language(TSNode object, std::string_view document) {
    for (const TSNode pair : tree::named_children(object)) {
        const auto key = tree::field(pair, "key");
        const auto value = tree::field(pair, "value");
        if (!key || !value) continue;
        // Stripping the quotes makes a bare key and a quoted one compare alike.
        if (!in(strip(tree::text(*key, document), "'\""), {"path", "filename", "file_path"})) continue;
        // A value that is no literal, or whose file name gives no language, does not end the
        // search; later entries are still tried.
        if (auto language = literal_path(*value, document)) return language;
    }
    return std::nullopt;
}

// The language of the file a call's first argument names (or the right side
// of a first argument that joins paths).
std::optional<Language> first_argument_language(TSNode first, std::string_view document) {
    if (auto language = literal_path(first, document)) return language;
    // In open(base / "x.py") the first argument is no literal itself, but its right side names the
    // file.
    if (in(tree::kind(first), {"binary_expression", "binary_operator"})) {
        if (const auto right = tree::field(first, "right")) return literal_path(*right, document);
    }
    return std::nullopt;
}

// Responsive, state and arbitrary variants (hover:, md:, [&>*]:) then an
// optional important mark.
constexpr std::string_view kVariantPrefix = R"((?:(?:[@\w-]+(?:\[[^\]]+\])?|\[[^\]]+\]):)*!?)";

// Matches one whole word, since the pattern is anchored at both ends. "hover:bg-red-500" passes as
// the variant "hover:" followed by "bg-" and a value, and "flex" passes by itself. Built once, on
// the first call.
const Regex& utility_class() {
    static const Regex pattern = Regex::expect(
        std::string("^") + std::string(kVariantPrefix) +
            R"((?:-?(?:bg|text|font|leading|tracking|rounded|border|ring|shadow|outline|opacity|p[trblxyse]?|m[trblxyse]?|w|h|min-w|max-w|min-h|max-h|size|gap|space-[xy]|grid|col|row|flex|grow|shrink|items|justify|content|self|place-items|overflow|whitespace|break|cursor|pointer-events|select|touch|transition|duration|delay|ease|translate-[xy]|scale|rotate|z|top|bottom|left|right|inset|stroke|fill|object|aspect|animate|backdrop|blur|brightness|contrast|saturate|drop-shadow|divide|decoration|underline-offset|line-clamp|auto-cols|auto-rows|resize)-[^\s]+|inline-flex|inline-block|inline-grid|flex|grid|block|hidden|relative|absolute|fixed|sticky|static|inline|grow|shrink|container|peer|group|antialiased|truncate|focus-ring|border|rounded|shadow|outline|ring|transition|transform|filter|blur|resize|underline|uppercase|lowercase|capitalize|italic|visible|invisible|isolate|table|contents|\[[\w-]+:[^\]]+\])$)",
        "the utility class pattern compiles");
    return pattern;
}

// Accepts a lower-case name with at least one hyphenated part: "card-title" matches, "card" does
// not. Such words are tolerated in a class list but do not count as utilities.
const Regex& project_class() {
    static const Regex pattern = Regex::expect(
        std::string("^") + std::string(kVariantPrefix) + R"(-?[a-z][a-z0-9]*(?:-[^\s]+)+$)",
        "the project class pattern compiles");
    return pattern;
}

struct SourcePattern {
    Language language;
    Regex pattern;
};

// Tried in order; the first that matches names the language.
const std::vector<SourcePattern>& recognizable_source() {
    // The order decides overlaps. A complete div element with a class attribute matches the third
    // pattern and is Tsx, while its opening tag alone, without any "</" or "/>", gets as far as
    // the second Html pattern.
    static const std::vector<SourcePattern> patterns = [] {
        const std::pair<Language, std::string_view> table[] = {
            {Language::Html, R"((?i)^\s*(?:<!doctype\s+html|<(?:html|head|body|style|script|svg)\b))"},
            {Language::Tsx,
             R"((?m)(?:^|\n)\s*(?:export\s+)?(?:function\s+\w+|(?:const|let)\s+\w+\s*[:=]).*(?:\{|=>|\())"},
            {Language::Tsx, R"((?s)<[A-Za-z][\w.:-]*(?:\s+[\w:-]+\s*=|\s*/?>).*(?:</|/>))"},
            {Language::Tsx, R"(\bclassName\s*=\s*["'{])"},
            {Language::Html, R"(<[a-z][\w-]*\s[^<>]*\bclass\s*=\s*["'])"},
            {Language::Css, R"((?s)^\s*(?:/\*.*?\*/\s*)?(?:[.#:@][\w-]+|[a-z]+(?:\s+[.#\w-]+)?)\s*\{\s*[\w-]+\s*:)"},
            {Language::Sql,
             R"((?is)^\s*(?:SELECT\s+.+?\s+FROM\s|INSERT\s+INTO\s|UPDATE\s+\S+\s+SET\s|CREATE\s+TABLE\s|DELETE\s+FROM\s|ALTER\s+TABLE\s))"},
            {Language::Rust, R"((?m)^\s*(?:pub(?:\([^)]*\))?\s+)?(?:async\s+)?fn\s+\w+\s*[(<])"},
            {Language::Swift, R"((?m)^\s*(?:(?:private|public|static)\s+)?func\s+\w+\([^\n]*\)\s*(?:->|\{))"},
            {Language::Kotlin, R"((?m)^\s*(?:(?:private|public|suspend|override)\s+)*fun\s+\w+\s*\()"},
            {Language::Python,
             R"((?m)^\s*(?:def\s+\w+\([^\n]*\)\s*:|from\s+[\w.]+\s+import\s|import\s+(?:pathlib|sys|os|json|re)\b))"},
            {Language::Go, R"((?m)^\s*package\s+\w+\s*(?:\n|;))"},
            {Language::Bash,
             R"((?m)^\s*(?:#!/.*(?:sh|bash)|(?:python[23]?|node|ruby|perl|bash|pwsh)\s+(?:-c\s|-e\s|-\s*<<|<<)))"},
            {Language::Markdown, R"((?m)^\s*```[\w+-]+\s*$)"},
        };
        std::vector<SourcePattern> out;
        for (const auto& [language, pattern] : table) {
            out.push_back({language, Regex::expect(pattern, "a source recognition pattern compiles")});
        }
        return out;
    }();
    return patterns;
}

// The words are views into `text`, cut at the byte offsets of the decoded characters, so they stay
// valid just as long as `text` does. Runs of whitespace produce no empty words.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t word_start = std::string_view::npos;
    for (const auto& c : utils::text::decode_lossy(text)) {
        if (utils::text::is_unicode_whitespace(c.cp)) {
            if (word_start != std::string_view::npos) words.push_back(text.substr(word_start, c.offset - word_start));
            word_start = std::string_view::npos;
        } else if (word_start == std::string_view::npos) {
            word_start = c.offset;
        }
    }
    // The last word has no whitespace after it to close it.
    if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
    return words;
}

// A class list of utility classes (and the project's own hyphenated ones).
bool is_tailwind(std::string_view code, std::optional<Language> context, Language document_language) {
    const auto words = words_of(code);
    const auto n = words.size();
    if (n == 0) return false;
    std::size_t utilities = 0;
    for (const auto word : words) {
        if (utility_class().is_match(word)) {
            ++utilities;
        } else if (!project_class().is_match(word)) {
            // One word that is neither kind rules out the whole text, which keeps ordinary
            // sentences from passing.
            return false;
        }
    }
    // At least half of the words must be utilities. With four words, two pass (4 > 3) and one
    // fails (2 <= 3). The subtraction cannot wrap, because `n` is at least 1 here.
    if (2 * utilities <= n - 1) return false;
    // A lone "flex" or "hidden" may be an ordinary word, so a single word needs a hyphen, colon or
    // bracket.
    if (n == 1 && words[0].find_first_of("-:[") == std::string_view::npos) return false;
    if (context && is_web_language(*context)) return true;
    if (n > 2) return true;
    // One or two words remain here, without a web context. In a Tsx document "hover:flex" passes
    // by its colon, while "bg-red-500" alone does not.
    return is_web_language(document_language) && (n == 2 || code.find_first_of("[:") != std::string_view::npos);
}

// The comparison is exact and case-sensitive, so the caller must have removed quotes and
// separators around the key.
std::optional<Language> key_language(std::string_view key) {
    if (in(key, {"cmd", "command"})) return Language::Bash;
    if (in(key, {"sql", "query"})) return Language::Sql;
    if (key == "css") return Language::Css;
    if (in(key, {"html", "innerHTML"})) return Language::Html;
    if (in(key, {"gql", "graphql"})) return Language::Graphql;
    if (in(key, {"class", "className"})) return Language::Tailwind;
    return std::nullopt;
}

// The language the callee of the call the literal is passed to (or tags)
// gives it. `decided` tells a decision apart from going on to the context.
std::optional<Language> callee_language(NodePath path, std::string_view document, bool& decided) {
    decided = false;
    const TSNode literal = path.back();
    // Needs a path of at least two nodes, which language_for_literal checks first.
    const TSNode parent = path[path.size() - 2];
    TSNode call = parent;
    // Stays true when the literal hangs directly on the call node, as the template in css`...`
    // does, instead of in an argument list.
    bool tagged = true;
    if (in(tree::kind(parent), {"argument_list", "arguments"})) {
        const auto first = first_named_child(parent);
        // Just the first argument is judged by the callee: in execute(sql, "abc") the text is a
        // parameter, not a query. The size test protects the index below.
        if (!first || !same(*first, literal) || path.size() < 3) return std::nullopt;
        call = path[path.size() - 3];
        tagged = false;
    }
    auto callee = tree::field(call, "function");
    // Covers calls written with "new", such as new RegExp("a+"), whose callee is held in another
    // field.
    if (!callee) callee = tree::field(call, "constructor");
    if (!callee) return std::nullopt;
    const auto name = utils::text::trim(tree::text(*callee, document));
    const auto method = method_name(name);
    std::optional<Language> out;
    // Names that are common elsewhere need more proof: "css" and "html" count as tags but not as
    // plain calls, RegExp must be the full name, and words like "split" or "match" need the "re."
    // prefix, since strings have such methods too.
    if (in(method, {"gql", "graphql"})) out = Language::Graphql;
    else if (in(method, {"query", "execute", "executemany", "executescript"})) out = Language::Sql;
    else if (method == "css" && tagged) out = Language::Css;
    else if (method == "html" && tagged) out = Language::Html;
    else if (method == "RegExp" && name == "RegExp") out = Language::Regex;
    else if (in(method, {"sub", "subn", "match", "split", "search", "compile", "findall", "finditer", "fullmatch"}) &&
             name.starts_with("re.")) {
        out = Language::Regex;
    }
    decided = out.has_value();
    return out;
}

std::optional<Language> binding_of(TSNode declaration, std::string_view document, const Bindings& bindings) {
    // The field holding the variable differs between kinds of declaration, so the three names are
    // tried in turn.
    auto name = tree::field(declaration, "left");
    if (!name) name = tree::field(declaration, "name");
    if (!name) name = tree::field(declaration, "pattern");
    if (!name) return std::nullopt;
    const auto found = bindings.find(utils::text::trim(tree::text(*name, document)));
    if (found == bindings.end()) return std::nullopt;
    return found->second;
}

// The language of the file or program the literal's surroundings name: a
// "path" entry beside it, a call whose first argument names a file, a method
// of a bound variable, or the variable it is assigned to.
std::optional<Language> context_language(NodePath path, std::string_view document, const Bindings& bindings,
                                         ContextMemo* memo) {
    const TSNode literal = path.back();
    const auto literal_start = ts_node_start_byte(literal);
    // Limits how far the walk climbs. If the limit were 3, a path of 10 nodes would give `nearest`
    // 6, and the loop would visit indexes 8, 7 and 6.
    const std::size_t nearest = path.size() > kMaxContextAncestors + 1 ? path.size() - 1 - kMaxContextAncestors : 0;
    // The decrement in the condition skips the literal itself and starts at its parent; the
    // closest ancestor that yields a language wins.
    for (std::size_t i = path.size() - 1; i-- > nearest;) {
        const TSNode ancestor = path[i];
        const auto kind = tree::kind(ancestor);
        if (in(kind, {"dictionary", "object"})) {
            if (auto language = remembered(memo ? &memo->path_entries : nullptr, ancestor,
                                           [&] { return path_entry_language(ancestor, document); })) {
                return language;
            }
        } else if (in(kind, {"method_invocation", "call_expression", "call"})) {
            if (const auto arguments = tree::field(ancestor, "arguments")) {
                const auto first = first_named_child(*arguments);
                // The call may also be an ancestor because the literal sits in its callee, and
                // then the arguments say nothing about it.
                const bool inside =
                    literal_start >= ts_node_start_byte(*arguments) && literal_start < ts_node_end_byte(*arguments);
                // In save("a.py", "text") the second literal takes the language of the first; the
                // first one must not be described by its own name.
                if (inside && first && !same(*first, literal)) {
                    if (auto language = remembered(memo ? &memo->first_arguments : nullptr, *arguments,
                                                   [&] { return first_argument_language(*first, document); })) {
                        return language;
                    }
                }
            }
            if (const auto function = tree::field(ancestor, "function");
                function && ts_node_end_byte(*function) - ts_node_start_byte(*function) <= kMaxExaminedCalleeBytes) {
                const auto method = method_name(utils::text::trim(tree::text(*function, document)));
                // These methods take or search pieces of the text they belong to, so the literal
                // shares the language of the receiver. In Path("a.py").write_text("...") it comes
                // from the file name inside the callee.
                if (in(method, {"find", "rfind", "write", "count", "index", "rindex", "replace", "write_text"})) {
                    if (auto language = expression_language(*function, document, bindings, memo)) return language;
                }
            }
        } else if (in(kind, {"variable_declarator", "let_declaration", "assignment"})) {
            if (auto language = binding_of(ancestor, document, bindings)) return language;
        } else if (in(kind, {"module", "program", "function_definition", "function_declaration"})) {
            // A function or the whole program ends the search, so an assignment or call around the
            // enclosing function does not influence the literal.
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool is_json_document(std::string_view code) {
    const auto trimmed = utils::text::trim(code);
    // Bare scalars such as 42 or true are valid JSON as well, but they say too little about the
    // text.
    if (!trimmed.starts_with('{') && !trimmed.starts_with('[')) return false;
    return nlohmann::json::accept(trimmed);
}

} // namespace

std::optional<Language> path_language(std::string_view text) {
    // Quotes, parentheses, braces, spaces or line breaks mark the text as something other than a
    // path, so a file name with a space gets no language.
    if (text.find_first_of("\n\r \"'(){}") != std::string_view::npos) return std::nullopt;
    const auto hint = language_hint::source_language_hint(text);
    if (!hint) return std::nullopt;
    return from_hint(*hint);
}

std::optional<Language> literal_path(TSNode node, std::string_view document) {
    const auto content = strings::literal(node, document, "");
    if (!content) return std::nullopt;
    // The content span holds byte offsets into the whole document, not into the node's text.
    return path_language(document.substr(content->content.start, content->content.end - content->content.start));
}

// Finds the one language that the literals and bound variables within an expression agree on.
// Parts without a language are ignored, and two different languages give none: with `a` bound to
// Python, a + x is Python when `x` is unknown, but has no language when `x` is bound to Sql.
std::optional<Language> expression_language(TSNode node, std::string_view document, const Bindings& bindings,
                                            ContextMemo* memo) {
    // Children are asked depth first without the call stack: an expression
    // may nest as deep as the agent wrote it.
    struct Frame {
        // One expression whose children are still being asked: `next` is the child to ask next,
        // and `candidate` the language found so far.
        TSNode node;
        std::vector<TSNode> children;
        std::size_t next = 0;
        std::optional<Language> candidate;
    };
    auto* const answers = memo ? &memo->expressions : nullptr;
    const auto remember = [answers](TSNode n, std::optional<Language> answer) {
        // Empty answers are stored too, so a part without a language is not walked again for the
        // next literal.
        if (answers) answers->insert_or_assign(n.id, answer);
    };
    // The answer of a node that needs no children, or a frame to ask them.
    const auto settle = [&](TSNode n, std::optional<Language>& answer) -> std::optional<Frame> {
        if (answers) {
            if (const auto known = answers->find(n.id); known != answers->end()) {
                answer = known->second;
                return std::nullopt;
            }
        }
        if ((answer = literal_path(n, document))) {
            remember(n, answer);
            return std::nullopt;
        }
        // Looked up by source text, so a binding can match a dotted expression as well as a simple
        // name.
        const auto found = bindings.find(utils::text::trim(tree::text(n, document)));
        if (found != bindings.end()) {
            answer = found->second;
            remember(n, answer);
            return std::nullopt;
        }
        // A literal that names no file is settled as having no language, and `answer` is already
        // empty at this point. Its inner nodes are not searched.
        if (strings::literal(n, document, "")) {
            remember(n, answer);
            return std::nullopt;
        }
        return Frame{n, tree::named_children(n), 0, std::nullopt};
    };

    // Folds a child's language into its parent; false when they disagree,
    // which settles the parent as having none.
    const auto fold = [](Frame& parent, std::optional<Language> child) {
        // A child without a language fits any parent and leaves the candidate as it was.
        if (!child) return true;
        if (!parent.candidate) parent.candidate = child;
        return *parent.candidate == *child;
    };

    std::optional<Language> answer;
    auto root = settle(node, answer);
    // The expression was answered from the memo, as a literal or by a binding, so there is nothing
    // to walk.
    if (!root) return answer;
    std::vector<Frame> stack;
    stack.push_back(std::move(*root));
    while (true) {
        Frame& top = stack.back();
        if (top.next < top.children.size()) {
            const TSNode child = top.children[top.next++];
            if (auto frame = settle(child, answer)) {
                // This may move the frames and leave `top` dangling, so the loop starts over and
                // fetches it again.
                stack.push_back(std::move(*frame));
                continue;
            }
            // While the child agrees, the same frame goes on with its next child. On a conflict
            // the remaining children are not asked, since the answer is already none.
            if (fold(top, answer)) continue;
            answer.reset();
        } else {
            answer = top.candidate;
        }
        // The frame on top is settled with `answer`; hand it to its parents.
        remember(stack.back().node, answer);
        stack.pop_back();
        // A conflict settles the parent as none and removes it as well. The empty answer then fits
        // whichever frame is below, so at most one parent is dropped this way.
        while (!stack.empty() && !fold(stack.back(), answer)) {
            answer.reset();
            remember(stack.back().node, answer);
            stack.pop_back();
        }
        // The last frame removed was the root, so `answer` belongs to the whole expression.
        if (stack.empty()) return answer;
    }
}

std::optional<Language> language_for_literal(NodePath path, std::string_view document, std::string_view code,
                                             Language document_language, const Bindings& bindings, ContextMemo* memo) {
    const auto trimmed = utils::text::trim(code);
    // Counts characters, not bytes, so two accented letters are still too short to judge.
    if (utils::text::decode_lossy(trimmed).size() < 3) return std::nullopt;
    const TSNode literal = path.back();
    if (path.size() >= 2) {
        const TSNode parent = path[path.size() - 2];
        // Takes what the parent holds in front of the literal. For the pair "command": "ls -l"
        // that is the quoted key and its colon, which stripping reduces to command.
        const auto key_text =
            document.substr(ts_node_start_byte(parent), ts_node_start_byte(literal) - ts_node_start_byte(parent));
        if (auto language = key_language(strip(utils::text::trim(key_text), "\"' :="))) return language;
        bool decided = false;
        auto language = callee_language(path, document, decided);
        // A callee that names a language ends the search before the wider surroundings are looked
        // at.
        if (decided) return language;
    }
    const auto context = context_language(path, document, bindings, memo);
    // Comes before the context is returned: a class list inside a Tsx file is Tailwind, not Tsx,
    // and the context merely helps to confirm it.
    if (is_tailwind(code, context, document_language)) return Language::Tailwind;
    // A text that is itself a file name is not code, even where the surroundings suggest a
    // language.
    if (path_language(code)) return std::nullopt;
    if (context) return context;
    if (is_json_document(code)) return Language::Json;
    // The last resort, reached when neither the surroundings nor a JSON parse gave an answer.
    for (const auto& [language, pattern] : recognizable_source()) {
        if (pattern.is_match(code)) return language;
    }
    return std::nullopt;
}

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive::inference
