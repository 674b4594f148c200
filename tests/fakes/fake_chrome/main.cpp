// A scripted stand-in for Chrome running the bridge host program: it starts
// the host as its child the way Chrome does (the caller origin as the first
// argument, pipes for the standard streams), speaks native messaging frames
// (a 4-byte native-endian length, then JSON) on them and closes the host's
// standard input to end it.
//
//   --host PATH          the host program
//   --config DIR         instead of --host: the program the manifest names that
//                        Chrome reads with DIR as its configuration folder,
//                        DIR/google-chrome/NativeMessagingHosts/com.tovalo.browser_bridge.json
//                        (prints "no-manifest <why>" and ends when it cannot)
//   --origin TEXT        the caller origin; without it the host gets no argument
//   --extra-arg TEXT     a further argument after the origin (repeatable)
//   --allowed TEXT       "TOVALO_CHROME_EXTENSION_ORIGINS" for the host
//   --home DIR, --runtime DIR, --tmp DIR
//                        the host's HOME, XDG_RUNTIME_DIR and TMPDIR
//   --env NAME=VALUE     a further variable for the host (repeatable)
//   --mode MODE          extension (default): play the extension through the
//                        host with the script of extension_script.hpp (--script,
//                        --commands, --polls, --double-result, --hold-results);
//                        send: write the inputs below in order, and close the
//                        host's input once the host has answered every whole
//                        frame among them (or has ended), as Chrome ends a
//                        one-off message; reload:
//                        write the inputs, wait until the harness's own standard
//                        input ends, then close the host's input and output at
//                        once, as Chrome does when the extension reloads, and
//                        print "closed"
//   --close WHICH        reload mode: "both" pipes (default), or only the
//                        host's "output", its input left open
//   --exit-within MS     reload mode: a host still running this long after the
//                        close is killed, after "still-running" (default 10000)
//   --forge-secret TEXT  extension mode: every message carries this "bridgeSecret"
//   --frame JSON         send mode: one frame holding this text (repeatable)
//   --input FILE         send mode: these bytes as they are (repeatable)
//
// Printed on stdout, one line each: "host-pid <pid>" first, for a test that
// stops or kills the host; "frame <payload>" for every frame the host
// writes, "command <action>" (extension mode), "stderr <line>" for each line
// the host writes to its standard error, "bad-frame <why>" when the host's
// output is not a valid frame, "closed" and "still-running" (reload mode),
// and last "exit <status>" (or "signal <n>").
#include "fakes/browser_extension_client/extension_script.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using nlohmann::json;

namespace {

constexpr std::uint32_t kMaxHostFrame = 1024 * 1024;

struct Input {
    bool framed;        // --frame: the harness adds the length
    std::string value;  // the JSON text, or the file to copy
};

struct Options {
    std::string host;
    std::optional<std::string> origin;
    std::vector<std::string> extra_args;
    std::optional<std::string> allowed;
    std::string home, runtime, tmp;
    std::vector<std::string> env;
    std::string mode = "extension";
    std::optional<std::string> forged_secret;
    std::vector<Input> inputs;
    int exit_within_ms = 10000;
    bool close_input_too = true;
    tovalo::testing::fake_extension::Script script;
};

void say(const std::string& line) { std::cout << line << std::endl; }

struct Host {
    pid_t pid = -1;
    int in = -1;   // the host's standard input
    int out = -1;  // its standard output
    int err = -1;  // its standard error
};

std::optional<Host> start_host(const Options& o) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<std::string> args{o.host};
    if (o.origin) args.push_back(*o.origin);
    args.insert(args.end(), o.extra_args.begin(), o.extra_args.end());
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        // The host never outlives the harness, even when a test kills it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::setenv("HOME", o.home.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", o.runtime.c_str(), 1);
        ::setenv("TMPDIR", o.tmp.c_str(), 1);
        if (o.allowed) ::setenv("TOVALO_CHROME_EXTENSION_ORIGINS", o.allowed->c_str(), 1);
        else ::unsetenv("TOVALO_CHROME_EXTENSION_ORIGINS");
        for (const auto& entry : o.env) {
            const auto eq = entry.find('=');
            if (eq != std::string::npos) ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
        }
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(o.host.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    return Host{pid, in[1], out[0], err[0]};
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// How many bytes came before the end (or all of them).
std::size_t read_all(int fd, char* into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, into + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::string frame_of(std::string_view payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::string frame(sizeof length, '\0');
    std::memcpy(frame.data(), &length, sizeof length);
    frame.append(payload);
    return frame;
}

// The next frame the host wrote, printed; nothing at the end of its output.
std::optional<std::string> next_frame(int fd) {
    std::uint32_t length = 0;
    const std::size_t head = read_all(fd, reinterpret_cast<char*>(&length), sizeof length);
    if (head == 0) return std::nullopt;
    if (head < sizeof length) {
        say("bad-frame cut length");
        return std::nullopt;
    }
    if (length > kMaxHostFrame) {
        say("bad-frame length " + std::to_string(length));
        return std::nullopt;
    }
    std::string payload(length, '\0');
    if (read_all(fd, payload.data(), length) < length) {
        say("bad-frame cut payload");
        return std::nullopt;
    }
    say("frame " + payload);
    return payload;
}

// Whatever the host still writes after a bad frame, so that it never blocks on a full pipe.
void drain(int fd) {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;)
        if (n < 0 && errno != EINTR) break;
}

std::string file_bytes(const std::string& path) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    char buffer[1 << 16];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return bytes;
}

int play_extension(const Options& o, Host& host) {
    const auto through_host = [&](const json& message) -> std::optional<json> {
        json sent = message;
        if (o.forged_secret) sent["bridgeSecret"] = *o.forged_secret;
        if (!write_all(host.in, frame_of(sent.dump()))) return std::nullopt;
        auto payload = next_frame(host.out);
        if (!payload) return std::nullopt;
        return json::parse(*payload, nullptr, false);
    };
    return tovalo::testing::fake_extension::run_extension_script(o.script, through_host, say);
}

std::string input_bytes(const Input& input) { return input.framed ? frame_of(input.value) : file_bytes(input.value); }

// How many whole frames `bytes` holds, one after another from its start.
std::size_t whole_frames(std::string_view bytes) {
    std::size_t count = 0;
    while (bytes.size() >= sizeof(std::uint32_t)) {
        std::uint32_t length = 0;
        std::memcpy(&length, bytes.data(), sizeof length);
        bytes.remove_prefix(sizeof length);
        if (bytes.size() < length) break;
        bytes.remove_prefix(length);
        ++count;
    }
    return count;
}

void send_inputs(const Options& o, const Host& host) {
    std::string all;
    for (const auto& input : o.inputs) all += input_bytes(input);
    const std::size_t expected = whole_frames(all);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t answered = 0;
    bool ended = false;
    // Written from a thread of its own: the host answers while it reads, and
    // a full output pipe must not stop it from reading the rest.
    std::thread writer([&] {
        (void)write_all(host.in, all);
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ended || answered >= expected; });
        ::close(host.in);
    });
    while (next_frame(host.out)) {
        std::lock_guard lock(mutex);
        ++answered;
        changed.notify_all();
    }
    {
        std::lock_guard lock(mutex);
        ended = true;
        changed.notify_all();
    }
    drain(host.out);
    writer.join();
}

// Whether the host ended within `limit`; waitpid collects it afterwards.
bool ends_within(pid_t pid, int limit_ms) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return false;
    pollfd ended{fd, POLLIN, 0};
    int n = 0;
    while ((n = ::poll(&ended, 1, limit_ms)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return n == 1;
}

void reload_extension(const Options& o, Host& host) {
    std::string all;
    for (const auto& input : o.inputs) all += input_bytes(input);
    (void)write_all(host.in, all);
    char buffer[256];
    for (ssize_t n; (n = ::read(0, buffer, sizeof buffer)) != 0;)
        if (n < 0 && errno != EINTR) break;
    if (o.close_input_too) ::close(host.in);
    ::close(host.out);
    say("closed");
    if (!ends_within(host.pid, o.exit_within_ms)) {
        say("still-running");
        ::kill(host.pid, SIGKILL);
    }
    if (!o.close_input_too) ::close(host.in);
}

// The "path" of the manifest Chrome reads when `config` is its configuration folder.
std::optional<std::string> host_named_in(const std::string& config) {
    const std::string manifest = config + "/google-chrome/NativeMessagingHosts/com.tovalo.browser_bridge.json";
    std::ifstream in(manifest);
    if (!in) {
        say("no-manifest " + manifest + " cannot be read");
        return std::nullopt;
    }
    const json parsed = json::parse(in, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("path") || !parsed["path"].is_string()) {
        say("no-manifest " + manifest + " names no program");
        return std::nullopt;
    }
    return parsed["path"].get<std::string>();
}

} // namespace

int main(int argc, char** argv) {
    // The host may end before it has read everything written to it.
    std::signal(SIGPIPE, SIG_IGN);
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (arg == "--host") o.host = value();
        else if (arg == "--config") {
            auto named = host_named_in(value());
            if (!named) return 1;
            o.host = *named;
        }
        else if (arg == "--origin") o.origin = value();
        else if (arg == "--extra-arg") o.extra_args.push_back(value());
        else if (arg == "--allowed") o.allowed = value();
        else if (arg == "--home") o.home = value();
        else if (arg == "--runtime") o.runtime = value();
        else if (arg == "--tmp") o.tmp = value();
        else if (arg == "--env") o.env.push_back(value());
        else if (arg == "--mode") o.mode = value();
        else if (arg == "--forge-secret") o.forged_secret = value();
        else if (arg == "--frame") o.inputs.push_back({true, value()});
        else if (arg == "--input") o.inputs.push_back({false, value()});
        else if (arg == "--exit-within") o.exit_within_ms = std::stoi(value());
        else if (arg == "--close") o.close_input_too = value() != "output";
        else if (tovalo::testing::fake_extension::take_script_option(arg, value, o.script)) continue;
        else {
            std::cerr << "unknown argument " << arg << "\n";
            return 64;
        }
    }
    auto host = start_host(o);
    if (!host) {
        say(std::string("start-failed ") + std::strerror(errno));
        return 1;
    }
    say("host-pid " + std::to_string(host->pid));
    std::string errors;
    std::thread error_reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(host->err, buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            errors.append(buffer, static_cast<std::size_t>(n));
        }
    });
    int result = 0;
    if (o.mode == "send") {
        send_inputs(o, *host);
    } else if (o.mode == "reload") {
        reload_extension(o, *host);
    } else {
        result = play_extension(o, *host);
        ::close(host->in);
        while (next_frame(host->out)) {
        }
        drain(host->out);
    }
    error_reader.join();
    for (std::size_t start = 0; start < errors.size();) {
        const auto end = errors.find('\n', start);
        say("stderr " + errors.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? errors.size() : end + 1;
    }
    int status = 0;
    while (::waitpid(host->pid, &status, 0) < 0 && errno == EINTR) {
    }
    say(WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : "signal " + std::to_string(WTERMSIG(status)));
    return result;
}
