// The shell text a command hands on to be run: the script of `sh -c`, the
// words of `eval`, the commands of `find -exec`.
#pragma once

#include "services/skill_registry/verification/shell_delete_scan/input/syntax/lexical.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::literal_script {

using syntax::ShellWord;
using Words = std::span<const ShellWord>;

struct LiteralScript {
    std::size_t base = 0;  // offset of the word that carries the script
    std::string script;

    bool operator==(const LiteralScript&) const = default;
};

// At most one script for a shell or eval, any number for find.
std::vector<LiteralScript> statically_literal_scripts(Words words);

// `executable` is the index of find's own word.
std::vector<LiteralScript> find_exec_scripts(Words words, std::size_t executable);

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::literal_script
