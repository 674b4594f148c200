#include "services/browser/diagnostics/diagnostics.hpp"

#include "services/browser/bridge/native_host.hpp"
#include "services/browser/bridge_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::services::browser::diagnostics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScopedEnv;

class DiagnosticsTest : public testing::BridgeEnvTest {
protected:
    fs::path manifest_path() const {
        return home() / ".config" / "google-chrome" / "NativeMessagingHosts" / "com.tovalo.browser_bridge.json";
    }
    json manifest_record() { return browser_bridge_diagnostics()["nativeMessaging"]["manifests"].at(0); }
};

TEST_F(DiagnosticsTest, AHealthyInstallationPassesAndTheSecretIsNotCreated) {
    const fs::path host = install_host_program();
    ScopedEnv origins("TOVALO_CHROME_EXTENSION_ORIGINS", "https://example.test/");
    ASSERT_TRUE(bridge::install_browser_native_messaging_host());

    const json doc = browser_bridge_diagnostics();
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"allowedExtensionIds", "allowedOrigins", "chromeProfiles",
                                              "hostBinaryCandidates", "ipcEndpoint", "nativeHostInstallTargets",
                                              "nativeHostName", "nativeMessaging", "resolvedHostBinary",
                                              "secretPath"}));
    EXPECT_EQ(doc["allowedOrigins"].size(), 3u);
    EXPECT_EQ(doc["allowedOrigins"][2], "https://example.test/");
    EXPECT_EQ(doc["allowedExtensionIds"].size(), 2u) << "an origin of another form gives no id";
    EXPECT_EQ(doc["resolvedHostBinary"], (json{{"ok", true}, {"path", host.string()}, {"exists", true}}));
    EXPECT_EQ(doc["ipcEndpoint"], (bridge_dir() / "bridge.sock").string());
    EXPECT_EQ(mode_of(bridge_dir()), 0700u) << "the endpoint creates and repairs the folder";
    EXPECT_EQ(doc["secretPath"],
              (json{{"path", (bridge_dir() / "ipc-secret").string()}, {"exists", false}, {"isFile", false}}));
    EXPECT_FALSE(fs::exists(bridge_dir() / "ipc-secret"));
    EXPECT_EQ(doc["nativeHostName"], "com.tovalo.browser_bridge");
    EXPECT_EQ(doc["chromeProfiles"]["supported"], false);
    EXPECT_EQ(doc["nativeHostInstallTargets"], json::array({manifest_path().string()}));
    EXPECT_EQ(doc["nativeMessaging"]["platform"], "linux");
    EXPECT_EQ(doc["nativeMessaging"]["manifests"][0]["hostPath"], host.string());
    EXPECT_EQ(doc["nativeMessaging"]["manifests"][0]["hostPathExists"], true);
    EXPECT_EQ(diagnostic_findings(doc), std::vector<std::string>{"Desktop browser bridge installation checks passed."});
    EXPECT_EQ(browser_bridge_diagnostic_summary(doc), "Desktop browser bridge installation checks passed.");
}

TEST_F(DiagnosticsTest, AnUnresolvedHostIsRecordedAndFound) {
    const json doc = browser_bridge_diagnostics();
    EXPECT_EQ(doc["resolvedHostBinary"]["ok"], false);
    EXPECT_EQ(doc["resolvedHostBinary"]["error"], bridge::resolve_browser_native_host_binary_path().error().to_string());
    EXPECT_EQ(diagnostic_findings(doc),
              std::vector<std::string>{"The browser bridge host binary could not be resolved."});
    EXPECT_EQ(doc["hostBinaryCandidates"].size(), bridge::native_host_binary_candidates().size());
    EXPECT_EQ(doc["hostBinaryCandidates"][0]["exists"], false);
}

TEST_F(DiagnosticsTest, ManifestRecordsDescribeWhatIsOnDisk) {
    install_host_program();
    const std::string path = manifest_path().string();
    struct Case {
        std::optional<std::string> content; // nothing: no file
        json expected;
    };
    const Case cases[] = {
        {std::nullopt, {{"path", path}, {"exists", false}, {"readable", false}}},
        {std::string("\xff\xfe not text"), {{"path", path}, {"exists", true}, {"readable", false}}},
        {R"({"path": 7, "allowed_origins": "odd"})",
         {{"path", path}, {"exists", true}, {"readable", true}, {"validJson", true}, {"hostPath", nullptr},
          {"hostPathExists", false}, {"allowedOrigins", "odd"}}},
        {R"({"path": "/nowhere/host"})",
         {{"path", path}, {"exists", true}, {"readable", true}, {"validJson", true}, {"hostPath", "/nowhere/host"},
          {"hostPathExists", false}, {"allowedOrigins", json::array()}}},
    };
    for (const auto& c : cases) {
        fs::remove(manifest_path());
        if (c.content) write_text(manifest_path(), *c.content);
        const json doc = browser_bridge_diagnostics();
        EXPECT_EQ(doc["nativeMessaging"]["manifests"][0], c.expected);
        EXPECT_EQ(diagnostic_findings(doc),
                  std::vector<std::string>{"Desktop browser bridge installation checks passed."});
    }

    write_text(manifest_path(), "{ not json");
    const json broken = manifest_record();
    EXPECT_EQ(broken["readable"], true);
    EXPECT_EQ(broken["validJson"], false);
    EXPECT_TRUE(broken["error"].is_string() && !broken["error"].get<std::string>().empty());
    EXPECT_FALSE(broken.contains("hostPath"));
}

TEST_F(DiagnosticsTest, AnEndpointThatCannotBeResolvedIsRecordedAsText) {
    write_text(runtime_dir(), "a file where the base folder should be");
    const json doc = browser_bridge_diagnostics();
    EXPECT_TRUE(doc["ipcEndpoint"].get<std::string>().starts_with(
        "unavailable: File system error: Failed to create browser bridge runtime dir"));
}

TEST_F(DiagnosticsTest, FindingsReadOnlyTheValuesTheyName) {
    struct Case {
        json doc;
        std::vector<std::string> findings;
    };
    const Case cases[] = {
        {json::object(), {"The browser bridge host binary could not be resolved."}},
        {{{"resolvedHostBinary", {{"ok", "true"}}}}, {"The browser bridge host binary could not be resolved."}},
        {{{"resolvedHostBinary", {{"ok", true}}}}, {"Desktop browser bridge installation checks passed."}},
        {{{"resolvedHostBinary", {{"ok", false}}},
          {"nativeMessaging", {{"expectedManifest", {{"exists", false}, {"hostPathExists", false}}}}}},
         {"The browser bridge host binary could not be resolved.", "The Chrome native messaging manifest is missing.",
          "The native messaging manifest points to a host path that does not exist."}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(diagnostic_findings(c.doc), c.findings) << c.doc.dump();
        EXPECT_EQ(browser_bridge_diagnostic_summary(c.doc), join_findings(c.findings));
    }
    EXPECT_EQ(join_findings({"A.", "B."}), "A. B.");
}

} // namespace
} // namespace tovalo::services::browser::diagnostics
