// The search path of child processes. The program's own PATH is what a
// launcher gave it, which is often not what the user's shell has; the better
// value is read once at start-up (from the login shell) on a thread of its
// own, so that the first window does not wait for the user's profile scripts.
// The program's environment is never rewritten: other threads read it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tovalo::platform::process {

// Starts `read` on a thread of its own; its value, when it gives one, becomes
// the search path. Callers of `search_path` wait for `read` to finish, so
// `read` must bound its own time. A later call replaces the earlier value.
void provide_search_path(std::function<std::optional<std::string>()> read);

// The provided value, else the program's own PATH; none when neither exists.
std::optional<std::string> search_path();

// `program` when it holds a '/', else the first executable regular file named
// `program` in the ':'-separated `path` (an empty entry is the working
// directory). ENOENT when none is found, EACCES when only non-executable ones.
std::optional<std::string> find_on_path(const std::string& program, const std::string& path, int& error);

} // namespace tovalo::platform::process
