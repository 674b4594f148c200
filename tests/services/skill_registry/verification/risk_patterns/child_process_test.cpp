#include "services/skill_registry/verification/risk_patterns/child_process.hpp"

#include "support/cpu_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tovalo::services::skill_registry::verification::risk_patterns::child_process {
namespace {

struct Detected {
    bool aliased;
    bool direct;
    bool bare;
    bool operator==(const Detected&) const = default;
};

Detected detect(std::string_view text) {
    return {contains_aliased_child_process_exec(text), contains_direct_child_process_exec(text),
            contains_bare_exec_call(text)};
}

std::ostream& operator<<(std::ostream& out, const Detected& d) {
    return out << "{aliased " << d.aliased << ", direct " << d.direct << ", bare " << d.bare << "}";
}

TEST(ChildProcess, DetectsBindingsAndCalls) {
    struct Case {
        std::string text;
        Detected expected;
    };
    const std::vector<Case> cases = {
        // Destructuring with a local name for exec, then a plain call of it.
        {"const { exec: run } = require(\"child_process\");\nrun(\"ls\");", {true, false, false}},
        {"const { exec: run } = require('child_process');\nrun?.(\"ls\");", {true, false, false}},
        // The same name called as a member, or as the tail of a longer name.
        {"const { exec: run } = require(\"child_process\");\nother.run(\"ls\");", {false, false, false}},
        {"const { exec: run } = require(\"child_process\");\nrerun(\"ls\");", {false, false, false}},
        {"let {exec : run} = await import('node:child_process'); run('ls')", {true, false, false}},
        {"import { spawn, exec as run } from \"child_process\";\nrun('ls')", {true, false, false}},
        // Namespace bindings and a member call of exec on them.
        {"import * as cp from \"node:child_process\";\ncp?.exec(\"ls\");", {true, false, false}},
        {"import cp from 'child_process'; cp /* why */ . exec('ls')", {true, false, false}},
        {"import cp = require(\"child_process\");\ncp.exec(\"ls\")", {true, false, false}},
        {"const cp: typeof import('child_process') = require('child_process');\ncp.exec('ls')", {true, false, false}},
        {"var $cp = await import('child_process'); $cp.exec('ls')", {true, false, false}},
        // A call written before the binding counts too.
        {"cp.exec('ls');\nconst cp = require('child_process');", {true, false, false}},
        {"const cp = require('child_process');\nx.cp.exec('ls')", {false, false, false}},
        {"const cp = require('fs');\ncp.exec('ls')", {false, false, false}},
        // Direct calls.
        {"child_process.exec('ls')", {false, true, false}},
        {"runtime ?. exec('ls')", {false, true, false}},
        {"Runtime.getRuntime().exec(cmd)", {false, true, false}},
        {"RUNTIME.exec(cmd)", {false, false, false}},
        {"require('node:child_process')?.exec('ls')", {false, true, false}},
        {"(await import(\"child_process\")).exec('ls')", {false, true, false}},
        // A destructured exec without a local name, called plainly.
        {"const { exec } = require('child_process');\nexec('ls')", {false, false, true}},
        {"exec('ls')", {false, false, true}},
        {"(exec)('ls')", {false, false, false}},
        {"exec?.('ls')", {false, false, true}},
        {"obj.exec('ls')", {false, false, false}},
        {"obj. /* note */ exec('ls')", {false, false, false}},
        {"obj?.\n// note\nexec('ls')", {false, false, false}},
        {"my$exec('ls')", {false, false, false}},
        {"regexec('ls')", {false, false, false}},
        {"obj./* a */x; exec('ls')", {false, false, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(detect(c.text), c.expected) << c.text;
}

TEST(ChildProcess, BareCallTest) {
    EXPECT_TRUE(call_target_is_bare("exec()", 0));
    EXPECT_FALSE(call_target_is_bare("a.exec()", 2));
    EXPECT_FALSE(call_target_is_bare("a?.exec()", 3));
    EXPECT_FALSE(call_target_is_bare("a. // c\r\nexec()", 9));
    EXPECT_FALSE(call_target_is_bare("_exec()", 1));
    EXPECT_TRUE(call_target_is_bare("éexec()", 2));  // not an ASCII identifier character
    EXPECT_TRUE(call_target_is_bare("a./* unclosed exec()", 14));
    EXPECT_TRUE(aliased_call_is_bare("x = run(1)", "run", kOptionalTrivia));
    EXPECT_FALSE(aliased_call_is_bare("x = o.run(1)", "run", kOptionalTrivia));
    EXPECT_TRUE(aliased_call_is_bare("x = $(1)", "$", kOptionalTrivia));
}

// The walks decide member access with one forward pass over the text; the
// single-offset test uses the pattern itself. Both must agree on every
// short text over the characters that matter.
TEST(ChildProcess, ForwardMemberAccessAgreesWithThePattern) {
    const std::vector<std::string> alphabet = {".", "?", "/", "*", " ", "\n", "\r", "a", "\u2028"};
    std::vector<std::string> texts = {""};
    std::size_t checked = 0;
    for (int length = 0; length <= 5; ++length) {
        std::vector<std::string> longer;
        for (const auto& text : texts) {
            const std::string call = text + "exec(";
            ASSERT_EQ(contains_bare_exec_call(call), call_target_is_bare(call, text.size())) << text;
            ++checked;
            if (length < 5) {
                for (const auto& c : alphabet) longer.push_back(text + c);
            }
        }
        texts = std::move(longer);
    }
    EXPECT_GT(checked, 60000u);
}

std::string repeat(std::string_view piece, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + piece.size());
    while (out.size() < bytes) out += piece;
    return out;
}

// Crafted texts cost one linear pass each, not one per candidate: a text four
// times as long takes about four times as long, where a quadratic scan would
// take sixteen. Judged by that ratio of the thread's CPU time, so a slow or
// loaded machine (or the sanitized build) does not change the verdict: wall
// time on a busy machine also counts the time other processes ran.
std::vector<std::string> adversarial_child_process_texts(std::size_t bytes) {
    std::string bindings;
    for (int i = 0; bindings.size() < bytes; ++i) {
        bindings += "const a" + std::to_string(i) + " = require('child_process');x.a" + std::to_string(i) + ".exec(1);\n";
    }
    return {
        repeat("x.exec(", bytes),
        repeat("x./**/exec(", bytes),
        "x./*" + repeat("exec(", bytes),
        repeat("{exec", bytes),
        repeat("import{exec as ", bytes),
        repeat("const{exec:", bytes),
        repeat("/* // exec\n", bytes),
        bindings,
        // One name of nearly the whole text.
        "import " + repeat("a", bytes - 60) + " = require('child_process'); b.exec(1)",
    };
}

TEST(ChildProcess, AdversarialTextsStayLinear) {
    constexpr std::size_t kMegabyte = 1'000'000;
    const auto quarter = adversarial_child_process_texts(kMegabyte / 4);
    const auto whole = adversarial_child_process_texts(kMegabyte);
    const auto time_of = [](const std::string& text) {
        const auto start = tovalo::testing::thread_cpu_time();
        detect(text);
        return tovalo::testing::thread_cpu_time() - start;
    };
    for (std::size_t i = 0; i < whole.size(); ++i) {
        const auto small = time_of(quarter[i]);
        const auto large = time_of(whole[i]);
        // 8x: twice the linear ratio, half the quadratic one; the constant
        // absorbs noise (cache misses, page faults) on texts that take a few
        // milliseconds.
        EXPECT_LT(large, 8 * small + std::chrono::milliseconds(50)) << whole[i].substr(0, 40);
    }
}

} // namespace
} // namespace tovalo::services::skill_registry::verification::risk_patterns::child_process
