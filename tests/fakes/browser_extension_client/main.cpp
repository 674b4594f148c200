// A scripted stand-in for the Tovalo Chrome extension (and the host program
// that carries its messages): it speaks the bridge protocol over the bridge's
// Unix socket, one JSON line per connection, with the secret read from the
// bridge runtime folder. A command the bridge offers is taken, and its
// delivery said, as the host program does (services/browser/bridge/handover.hpp).
//
//   --socket PATH        the bridge socket
//   --secret PATH        the "ipc-secret" file
//   --mode MODE          extension (default): long-poll with "tovalo.next" and
//                        answer each "tovalo.command" with a "tovalo.result"
//                        on a fresh connection, the result taken by action
//                        from --script; silent: connect and send nothing;
//                        close: connect and close at once; huge: send 64 MiB
//                        + 1 bytes without a newline; wrong-secret: one poll
//                        with a wrong secret; invalid-json: one line that is
//                        not JSON
//   --script JSON, --commands N, --polls N, --double-result, --unanswered,
//                        --hold-results
//                        the extension's script (extension_script.hpp)
//
// Every outcome is printed on stdout, one line each: "reply <json>",
// "command <action>", "closed" (the bridge closed without a reply),
// "connect-failed <errno text>".
#include "fakes/browser_extension_client/extension_script.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using nlohmann::json;

namespace {

struct Options {
    std::string socket;
    std::string secret_file;
    std::string mode = "extension";
    tovalo::testing::fake_extension::Script script;
};

void say(const std::string& line) { std::cout << line << std::endl; }

std::optional<int> connect_bridge(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        say(std::string("connect-failed ") + std::strerror(errno));
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

bool send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The lines of one connection, each read up to its line feed.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The next line, or nothing when the bridge closed before its end.
    std::optional<std::string> next() {
        char buffer[8192];
        for (;;) {
            if (const auto at = buffered_.find('\n'); at != std::string::npos) {
                std::string line = buffered_.substr(0, at);
                buffered_.erase(0, at + 1);
                return line;
            }
            const ssize_t n = ::read(fd_, buffer, sizeof(buffer));
            if (n <= 0) return std::nullopt;
            buffered_.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffered_;
};

std::optional<std::string> read_line(int fd) { return LineReader(fd).next(); }

// The command id a line offers, as the bridge offers a poll's command before
// it sends it.
std::optional<std::string> offered_command(const std::string& line) {
    const json value = json::parse(line, nullptr, false);
    if (!value.is_object() || value.value("type", "") != "tovalo.offer" || !value.contains("id") || !value["id"].is_string())
        return std::nullopt;
    return value["id"].get<std::string>();
}

// One request, one reply, on a connection of its own; an offered command is
// taken, and its delivery said, as the host program does.
std::optional<json> ask(const Options& o, const std::string& line) {
    auto fd = connect_bridge(o.socket);
    if (!fd) return std::nullopt;
    send_all(*fd, line);
    LineReader lines(*fd);
    auto reply = lines.next();
    std::optional<std::string> offered = reply ? offered_command(*reply) : std::nullopt;
    if (offered) {
        send_all(*fd, json{{"id", *offered}, {"type", "tovalo.take"}}.dump() + "\n");
        reply = lines.next();
    }
    if (reply && offered) send_all(*fd, json{{"id", *offered}, {"type", "tovalo.delivered"}}.dump() + "\n");
    ::close(*fd);
    if (!reply) {
        say("closed");
        return std::nullopt;
    }
    say("reply " + *reply);
    return json::parse(*reply, nullptr, false);
}

std::string read_secret(const std::string& path) {
    std::ifstream in(path);
    std::string secret;
    std::getline(in, secret);
    return secret;
}

int run_extension(const Options& o) {
    const auto on_socket = [&o](const json& message) -> std::optional<json> {
        // Read anew for every message, as the host program does: the desktop
        // may make the secret only when the first request needs it.
        json with_secret = message;
        with_secret["bridgeSecret"] = read_secret(o.secret_file);
        return ask(o, with_secret.dump() + "\n");
    };
    return tovalo::testing::fake_extension::run_extension_script(o.script, on_socket, say);
}

int run_misbehaving(const Options& o) {
    if (o.mode == "wrong-secret") {
        json next{{"type", "tovalo.next"}, {"bridgeSecret", "not-the-secret"}, {"client", "fake-extension"}};
        return ask(o, next.dump() + "\n") ? 0 : 1;
    }
    if (o.mode == "invalid-json") return ask(o, "{\"type\": tovalo.next}\n") ? 1 : 0;
    auto fd = connect_bridge(o.socket);
    if (!fd) return 1;
    const auto started = std::chrono::steady_clock::now();
    if (o.mode == "close") {
        ::close(*fd);
        say("closed");
        return 0;
    }
    if (o.mode == "huge") send_all(*fd, std::string(64u * 1024u * 1024u + 1u, 'a'));
    auto reply = read_line(*fd);
    ::close(*fd);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    say(reply ? "reply " + *reply : "closed after " + std::to_string(ms) + " ms");
    return reply ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (arg == "--socket") o.socket = value();
        else if (arg == "--secret") o.secret_file = value();
        else if (arg == "--mode") o.mode = value();
        else if (tovalo::testing::fake_extension::take_script_option(arg, value, o.script)) continue;
        else {
            std::cerr << "unknown argument " << arg << "\n";
            return 64;
        }
    }
    return o.mode == "extension" ? run_extension(o) : run_misbehaving(o);
}
