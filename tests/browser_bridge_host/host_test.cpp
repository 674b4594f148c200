// The host program as Chrome starts it: the caller origin check, the framing
// of its standard input, and what it does before any desktop answers.
#include "browser_bridge_host/host_harness.hpp"

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>

namespace tovalo::browser_bridge_host {
namespace {

using tovalo::testing::HostHarnessTest;

// Runs the host program under the scripted Chrome harness and compares the frames, standard error
// lines and exit it leaves with what Chrome should see. A test builds the harness's arguments,
// adds its input and gets the split output back. A failed run still ends with "exit 0", so a
// failure is known by its text, which must appear both in one error frame and on standard error.
// Runs within one test share the same private folders, so what an earlier run made is still there
// for a later one.
class BridgeHostTest : public HostHarnessTest {};

TEST_F(BridgeHostTest, TheCallerOriginMustBeAllowedByteForByte) {
    struct Case {
        std::string label;
        std::optional<std::string> origin;
        std::vector<std::string> more_args;
        std::string allowed;  // "TOVALO_CHROME_EXTENSION_ORIGINS"
        std::optional<std::string> failure;
    };
    const std::string not_allowed = "Chrome extension origin '{}' is not allowed for Tovalo browser bridge.";
    const auto refusal = [&](const std::string& origin) {
        std::string text = not_allowed;
        // Works on a copy, so the template keeps its "{}" for the next case; 2 is the length of
        // that placeholder.
        text.replace(text.find("{}"), 2, origin);
        return text;
    };
    // The refusals show that the caller's origin is compared as it came: a changed letter case, a
    // missing slash or a leading space is enough. Only the entries of the variable are trimmed,
    // and an empty one between two commas does no harm. The product's own extension passes with
    // the variable empty.
    const std::vector<Case> cases = {
        {"no origin", std::nullopt, {}, kTestOrigin, "Chrome did not provide a native messaging caller origin."},
        {"other letter case", "chrome-extension://TestExtensionOrigin/", {}, kTestOrigin,
         refusal("chrome-extension://TestExtensionOrigin/")},
        {"no trailing slash", "chrome-extension://testextensionorigin", {}, kTestOrigin,
         refusal("chrome-extension://testextensionorigin")},
        {"a space before it", " chrome-extension://testextensionorigin/", {}, kTestOrigin,
         refusal(" chrome-extension://testextensionorigin/")},
        {"not UTF-8, quoted with its stray byte replaced", std::string("chrome-extension://\xff/"), {}, kTestOrigin,
         refusal("chrome-extension://\xEF\xBF\xBD/")},
        {"the test origin, Chrome's further arguments ignored", kTestOrigin, {"--parent-window=0", "x"}, kTestOrigin,
         std::nullopt},
        {"the product's own extension", "chrome-extension://ndkmhflgbcaejpeolhmnjfkbiagcpdom/", {}, "", std::nullopt},
        {"an entry of the variable after its own trimming", kTestOrigin, {},
         " chrome-extension://other/ ,, chrome-extension://testextensionorigin/ ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto args = harness_args(c.origin);
        // Index 3 is the value after "--allowed" in the list harness_args builds, so a change of
        // order there must be followed here.
        args[3] = c.allowed;
        for (const auto& more : c.more_args) args.insert(args.end(), {"--extra-arg", more});
        // A message is waiting, but none is read before the origin is accepted.
        args.insert(args.end(), {"--mode", "send", "--frame", R"({"type":"tovalo.status"})"});
        if (c.failure) {
            const auto run = run_harness(args);
            expect_failure(run, *c.failure);
            // The refused cases stand before the accepted ones in the table, so a folder found
            // here can only come from a refused run.
            EXPECT_FALSE(std::filesystem::exists(runtime_dir() / "Tovalo")) << "a message was handled";
        } else {
            // Accepted: with no input at all the host ends quietly.
            args.resize(args.size() - 2);
            // The two arguments just dropped are "--frame" and its message, which is why that pair
            // has to be appended last.
            const auto run = run_harness(args);
            EXPECT_TRUE(run.frames.empty()) << run.output;
            EXPECT_TRUE(run.stderr_lines.empty()) << run.output;
            EXPECT_EQ(run.exit, "exit 0") << run.output;
        }
    }
}

TEST_F(BridgeHostTest, TheEndOfInputEndsTheHostQuietly) {
    // Inputs of 0, 1, 2 and 3 bytes all stop inside the four-byte length, so no frame has begun.
    // An input that ends after a whole length is a failure instead, as the next test shows.
    for (const std::string& bytes : {std::string(), std::string(1, '\x05'), length_bytes(12).substr(0, 2),
                                    length_bytes(12).substr(0, 3)}) {
        SCOPED_TRACE(bytes.size());
        const auto run = send({"--input", input_file(bytes)});
        EXPECT_TRUE(run.frames.empty()) << run.output;
        EXPECT_TRUE(run.stderr_lines.empty()) << run.output;
        EXPECT_EQ(run.exit, "exit 0") << run.output;
    }
}

TEST_F(BridgeHostTest, FramesThatCannotBeRelayedEndTheHost) {
    struct Case {
        std::string label;
        std::string bytes;
        std::string failure;  // exact, or the start of it when `prefix`
        bool prefix = false;
        bool ends_input = false;  // no second frame follows
    };
    // These 400,000 bytes are far below the 64 MiB limit, so the nesting is what gets refused, not
    // the size.
    std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
    // 67,108,865 is 64 MiB plus one byte. The short payload announces 10 bytes and brings the 4 of
    // {"a".
    const std::vector<Case> cases = {
        {"a length above 64 MiB", length_bytes(67'108'865) + "{}", "Chrome native messaging request is too large."},
        {"the largest length there is", length_bytes(0xFFFF'FFFF), "Chrome native messaging request is too large."},
        {"a payload cut short", length_bytes(10) + "{\"a\"",
         "Failed to read Chrome native messaging frame: the input ended after 4 of 10 bytes", false, true},
        {"a zero-length payload", length_bytes(0), "Invalid Chrome native messaging JSON: EOF while parsing a value", true},
        {"not JSON", frame("hello"), "Invalid Chrome native messaging JSON: ", true},
        {"more after the value", frame("{} {}"), "Invalid Chrome native messaging JSON: trailing characters", true},
        {"nested 200,000 levels deep", frame(deep), "Invalid Chrome native messaging JSON: recursion limit exceeded"},
        {"null", frame("null"), "Chrome native messaging payload must be a JSON object."},
        {"an array", frame(" [] "), "Chrome native messaging payload must be a JSON object."},
        {"a string", frame("\"tovalo.next\""), "Chrome native messaging payload must be a JSON object."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A second frame after the failing one is never read.
        std::vector<std::string> inputs{"--input", input_file(c.bytes)};
        // For the payload cut short, the bytes of a following frame would count towards the six
        // still missing and hide the early end.
        if (!c.ends_input) inputs.insert(inputs.end(), {"--frame", "{}"});
        const auto run = send(inputs);
        if (c.prefix) {
            // Where only the start of the text is fixed, failure_of gives an empty string unless
            // the run wrote exactly one error frame, so this check fails then too.
            EXPECT_TRUE(failure_of(run).starts_with(c.failure)) << run.output;
            // Compares the run with its own failure text, which still proves that standard error
            // says the same and that the exit is normal.
            expect_failure(run, failure_of(run));
        } else {
            expect_failure(run, c.failure);
        }
    }
    // Refusing a message that is not an object came after the secret was made.
    EXPECT_EQ(mode_of(secret_path()), 0600u);
}

TEST_F(BridgeHostTest, WithoutADesktopTheHostMakesTheRuntimeFolderAndSecretAndCannotConnect) {
    // Had the folder existed already, the modes checked below would not show what the host itself
    // sets.
    ASSERT_FALSE(std::filesystem::exists(runtime_dir()));
    const auto run = send({"--frame", R"({"type":"tovalo.status"})"});
    // Nothing has bound the socket path, so connecting fails at once. The folder and the secret
    // exist afterwards because they are made before the connection is tried.
    expect_failure(run, "Failed to connect to '" + socket_path().string() + "': No such file or directory");
    EXPECT_EQ(mode_of(bridge_dir()), 0700u);
    EXPECT_EQ(mode_of(secret_path()), 0600u);
    const std::string secret = read_text(secret_path());
    // 36 characters of UUID text and the newline.
    ASSERT_EQ(secret.size(), 37u) << secret;
    EXPECT_EQ(secret.back(), '\n');
    // Eight digits, a dash, four digits and a dash come first, so index 14 is the version digit.
    EXPECT_EQ(secret[14], '4') << "a version-4 UUID";
}

TEST_F(BridgeHostTest, AnUnusableRuntimeFolderIsReportedWithItsError) {
    // A regular file at this path keeps the host from creating its folder there.
    write_text(runtime_dir() / "Tovalo", "a file where the folder belongs");
    const auto run = send({"--frame", R"({"type":"tovalo.status"})"});
    const std::string failure = failure_of(run);
    EXPECT_TRUE(failure.starts_with("File system error: Failed to create browser bridge runtime dir '" +
                                    bridge_dir().string() + "': "))
        << run.output;
    expect_failure(run, failure);
}

// A desktop whose backlog is full never takes the connection: the connect
// wait (shortened here) ends it.
TEST_F(BridgeHostTest, AConnectionThatIsNeverTakenTimesOut) {
    // bind creates the socket's file but not the folders above it.
    std::filesystem::create_directories(bridge_dir());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path().c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // With a backlog of 0, Linux still queues one connection that nobody has accepted.
    ASSERT_EQ(::listen(listener, 0), 0);
    // Takes the one place the backlog has.
    const int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Succeeds without any accept, since the kernel completes the connection in the queue. Both
    // sockets must stay open until the host's run is over, or the place would be free again.
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // The first number is the connect wait in milliseconds, the second the reply wait. They are
    // far apart, so the run ends quickly only if the connect wait is the one that applies.
    const auto run = send({"--env", "TOVALO_BROWSER_BRIDGE_HOST_TEST_WAITS=200,60000", "--frame", "{}"});
    expect_failure(run, "Timed out connecting to '" + socket_path().string() + "'.");
    ::close(filler);
    ::close(listener);
}

} // namespace
} // namespace tovalo::browser_bridge_host
