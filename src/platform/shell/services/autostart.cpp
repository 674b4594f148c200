/*
 * Builds, writes, removes and looks for one desktop entry file. entry_text() does the refusing and
 * quoting, enable() puts its result at entry_path(), and disable() and is_enabled() work on that
 * same path. Nothing about the file is cached, so its state is read from disk each time.
 */
#include "platform/shell/services/autostart.hpp"

#include "platform/fs/home_dir.hpp"
#include "platform/fs/private_file.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

namespace tovalo::platform::shell::services {

namespace fs = std::filesystem;

namespace {

bool has_control_char(std::string_view text) {
    for (char c : text) {
        // Where char is signed, the bytes of a non-ASCII letter are negative and would count as
        // below 0x20; the cast lets UTF-8 names and paths through.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) return true;
    }
    return false;
}

} // namespace

Result<std::string> quote_exec_argument(std::string_view argument) {
    if (has_control_char(argument)) {
        return Err(AppError::invalid_argument("A start-at-login command cannot hold a control character"));
    }
    std::string out = "\"";
    // Two layers of escaping are written in one pass, because a reader undoes the string escape
    // first and the quoting second. The path /opt/a$b is written "/opt/a\\$b": the first step
    // leaves \$, the second leaves $.
    for (char c : argument) {
        switch (c) {
        case '"': out += "\\\\\""; break;  // \" quoted, its backslash doubled by the string escape
        case '`': out += "\\\\`"; break;
        case '$': out += "\\\\$"; break;
        case '\\': out += "\\\\\\\\"; break; // \\ quoted, each doubled again
        case '%': out += "%%"; break;
        default: out += c;
        }
    }
    out += '"';
    return out;
}

Result<fs::path> default_autostart_folder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // An empty or relative XDG_CONFIG_HOME counts as not set and falls through to the home folder.
    if (config && *config == '/') return fs::path(config) / "autostart";
    auto home = platform::fs::home_dir();
    if (!home) return Err(AppError::config_error("The home folder is not known, so start at login cannot be set"));
    return *home / ".config" / "autostart";
}

Autostart::Autostart(fs::path folder, std::string file_stem, std::string name, fs::path program)
    : folder_(std::move(folder)), file_stem_(std::move(file_stem)), name_(std::move(name)),
      program_(std::move(program)) {}

fs::path Autostart::entry_path() const { return folder_ / (file_stem_ + ".desktop"); }

Result<std::string> Autostart::entry_text() const {
    if (has_control_char(name_)) return Err(AppError::invalid_argument("A start-at-login name cannot hold a control character"));
    const std::string exec = TRY(quote_exec_argument(program_.string()));
    return fmt::format("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Version=1.0\n"
                       "Name={}\n"
                       "Exec={}\n"
                       "Terminal=false\n"
                       "StartupNotify=false\n"
                       "X-GNOME-Autostart-enabled=true\n",
                       name_, exec);
}

Result<void> Autostart::enable() const {
    // Built before the disk is touched, so a refused name or program path leaves no folder behind
    // and an existing entry unchanged.
    const std::string text = TRY(entry_text());
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) {
        return Err(AppError::file_system_error(
            fmt::format("Failed to write file {}: {}", entry_path().string(), ec.message())));
    }
    return platform::fs::write_private_file(entry_path(), text);
}

Result<void> Autostart::disable() const {
    std::error_code ec;
    fs::remove(entry_path(), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return Err(AppError::file_system_error(
            fmt::format("Failed to remove file {}: {}", entry_path().string(), ec.message())));
    }
    return {};
}

bool Autostart::is_enabled() const {
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link at this path counts as not enabled,
    // as does a missing file. The entry's text is not looked at.
    return fs::is_regular_file(fs::symlink_status(entry_path(), ec));
}

} // namespace tovalo::platform::shell::services
