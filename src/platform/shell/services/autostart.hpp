// Start at login as an XDG autostart entry: a desktop entry file in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart) that starts the
// program with no extra arguments. The Exec line quotes the program path by
// the Desktop Entry rules, so a path with spaces, quotes, "$", "`", "\" or
// "%" starts exactly that program.
#pragma once

#include "error/app_error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace tovalo::platform::shell::services {

// One argument of an Exec line: in double quotes, with '"', '`', '$' and '\'
// escaped by a backslash, then the string escape of the value applied (each
// backslash doubled), and '%' written "%%". Control characters cannot be
// written in a desktop entry and are refused.
Result<std::string> quote_exec_argument(std::string_view argument);

// The folder autostart entries go in, from the environment; an error when
// neither XDG_CONFIG_HOME nor the home folder is known.
Result<std::filesystem::path> default_autostart_folder();

class Autostart {
public:
    // `name`: the entry's display name; `file_stem`: the file name without
    // ".desktop" (the application id); `program`: the program to start.
    Autostart(std::filesystem::path folder, std::string file_stem, std::string name, std::filesystem::path program);

    // Writes the entry (replacing an older one).
    Result<void> enable() const;
    // Removes the entry; no entry is not an error.
    Result<void> disable() const;
    bool is_enabled() const;

    std::filesystem::path entry_path() const;
    // The entry's text as enable() writes it.
    Result<std::string> entry_text() const;

private:
    std::filesystem::path folder_;
    std::string file_stem_;
    std::string name_;
    std::filesystem::path program_;
};

} // namespace tovalo::platform::shell::services
