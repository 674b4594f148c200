// The user's home folder as the environment names it: HOME when set and not
// empty, else the password database's entry for the real user. Blocking and
// free of the asynchronous runtime (the browser bridge host uses it too).
#pragma once

#include <filesystem>
#include <optional>

namespace tovalo::platform::fs {

// Nothing when neither source names a folder; the path is not canonicalised.
std::optional<std::filesystem::path> home_dir();

} // namespace tovalo::platform::fs
