/*
 * Holds a constant table of labelled regular expressions and hands it out in two forms: the raw
 * rows, and the same rows with their patterns compiled. The compiled list is made from the raw one
 * row by row, so an index means the same row in both, and label and severity carry over unchanged.
 * All rows are compiled with the same options, so a pattern that has to respect case says so
 * itself with an inline `(?-i:...)` group, as the Process/Kernel row does.
 */
#include "services/skill_registry/verification/risk_patterns/risk_patterns.hpp"

namespace tovalo::services::skill_registry::verification::risk_patterns {

namespace {

using enum RiskSeverity;

// Recursive deletion in general is only a warning: deleting a system or home
// root is decided by the shell delete scan that runs beside this table.
constexpr std::array<RiskPattern, kRiskPatternCount> kRiskPatterns{{
    {R"re(\brm\s+(?:(?:-[A-Za-z]+|--[A-Za-z-]+)\s+)*(?:-[A-Za-z]*r[A-Za-z]*|--recursive)\b)re", "recursive deletion", Warning},
    {R"re(\bsudo\b)re", "privilege escalation with sudo", Warning},
    {R"re(\bchmod\s+(?:-R\s+)?777\b)re", "world-writable permissions", Warning},
    {R"re(\bchown\b)re", "ownership change", Warning},
    {R"re(\bmkfs(?:\.\w+)?\b)re", "filesystem formatting", Blocking},
    {R"re(\bdd\s+[^#\n]*\bof=/dev/)re", "raw device write", Blocking},
    {R"re(\b(?:curl|wget)\b[^\n|]*\|\s*(?:sudo\s+)?(?:ba|z|k)?sh\b)re", "download piped directly to a shell", Blocking},
    {R"re(\b(?:curl|wget)\b[^\n]*(?:-o|--output(?:-document)?)(?:=|\s+)\s*/(?:etc|proc|sys|dev)/)re",
     "network download to a sensitive system path", Blocking},
    {R"re(\bnc\s+(?:-[^\s]*e|--exec)\b)re", "netcat reverse shell", Blocking},
    {R"re(\b(?:ba|z|k)?sh\s+-i\s+>&\s*/dev/tcp)re", "shell reverse connection", Blocking},
    {R"re(python[23]?\s+-c\s+['"][^'"]*\b(?:socket|pty)\b)re", "inline Python network or PTY payload", Blocking},
    // GitHub classic and fine-grained personal access tokens, secret keys of
    // the "sk-" form, AWS access key IDs.
    {R"re(\b(?:ghp_|github_pat_|sk-[A-Za-z0-9]|AKIA)[A-Za-z0-9_-]{12,}\b)re", "embedded provider credential", Blocking},
    {R"re((?:password|secret|token|api[_-]?key)\s*=\s*['"][^'"\n]{4,}['"])re", "credential-like literal", Warning},
    {R"re(\bSSH_AUTH_SOCK\b)re", "SSH agent access", Warning},
    {R"re((?:^|[^\w])~?/\.ssh/)re", "SSH directory access", Warning},
    {R"re((^|[^A-Za-z0-9_])\.env(?:\.[A-Za-z0-9_-]+)?\b)re", "environment-file access", Warning},
    {R"re(\beval\s*\()re", "dynamic evaluation", Warning},
    {R"re(\b(?:child[_-]?process|runtime(?:\.getruntime\(\))?)\.exec\s*\()re", "dynamic execution", Warning},
    {R"re((?-i:(?:^|[^A-Za-z0-9_.$])(?:Process|Kernel)\.exec\s*\())re", "dynamic execution", Warning},
    {R"re((?:require\s*\(\s*["'](?:node:)?child_process["']\s*\)|\(\s*await\s+import\s*\(\s*["'](?:node:)?child_process["']\s*\)\s*\))\s*\.exec\s*\()re",
     "dynamic execution", Warning},
    {R"re(\b(?:builtins|__builtins__)\s*\.\s*exec\s*\()re", "dynamic execution", Warning},
    {R"re(\b__import__\s*\()re", "dynamic import", Warning},
    {R"re(\bos\.system\s*\()re", "shell command through os.system", Warning},
    {R"re(\bsubprocess\.(?:call|run|Popen)\s*\([^)]*\bshell\s*=\s*True)re", "shell=True subprocess", Warning},
    {R"re(\bbase64\s+(?:-d|--decode)\b[^\n|]*\|\s*(?:ba|z|k)?sh\b)re", "decoded payload piped to a shell", Blocking},
    {R"re(\bbase64\.b64decode\s*\()re", "decoded binary payload", Warning},
    {R"re((?:open|read|write)\s*\([^)\n]*['"]/(?:etc|proc|sys|dev)/)re", "direct access to a sensitive system path", Warning},
    {R"re(--dangerously-(?:skip-permissions|bypass-approvals-and-sandbox))re", "explicit permission/sandbox bypass", Warning},
}};

} // namespace

// The table is a compile-time constant, so this reference is valid even while other static objects
// are still being initialised.
const std::array<RiskPattern, kRiskPatternCount>& risk_pattern_table() { return kRiskPatterns; }

// The labels are views of the string literals in the table, so they need no owner and stay valid
// as long as the program runs.
const std::vector<CompiledRiskPattern>& compiled_risk_patterns() {
    // The lambda fills a local vector so that the static itself can be const. A second thread that
    // arrives during the first call waits for the lambda to return and cannot see a half-filled
    // list.
    static const std::vector<CompiledRiskPattern> compiled = [] {
        std::vector<CompiledRiskPattern> out;
        out.reserve(kRiskPatterns.size());
        for (const auto& row : kRiskPatterns) {
            // Regex can be moved but not copied, so each row is built as a temporary and moved in;
            // an initializer list for the vector would need copies. One pattern that does not
            // compile aborts the process on the first call, whatever text was to be searched.
            out.push_back({Regex::compile_or_abort(row.pattern, {.case_insensitive = true, .multi_line = true},
                                                   "risk pattern regex must compile"),
                           row.label, row.severity});
        }
        return out;
    }();
    return compiled;
}

} // namespace tovalo::services::skill_registry::verification::risk_patterns
