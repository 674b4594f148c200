// The capability table and the common shell services through the router, as
// the bridge calls them: by name, with JSON arguments and the caller's label.
#include "platform/shell/services/service_router.hpp"

#include "platform/shell/services/autostart.hpp"
#include "platform/shell/services/capabilities.hpp"
#include "platform/shell/services/common_services.hpp"
#include "platform/shell/services/key_value_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tovalo::platform::shell::services {
namespace {

using nlohmann::json;

struct Answer {
    bool ok = false;
    json value;
};

Answer call(const ServiceRouter& router, std::string_view name, std::string label, json args = json::object()) {
    auto answer = std::make_shared<std::optional<IpcAnswer>>();
    ServiceCall c;
    c.window_label = std::move(label);
    c.args = std::move(args);
    c.responder = IpcResponder(std::string(name), [answer](IpcAnswer a) { *answer = std::move(a); });
    router.call(name, std::move(c));
    EXPECT_TRUE(answer->has_value()) << name;
    if (!answer->has_value()) return {};
    return {(*answer)->ok, json::parse((*answer)->json)};
}

TEST(ShellCapabilities, WindowsGetWhatTheirLabelAllows) {
    for (auto service : services_of_every_window()) {
        EXPECT_TRUE(window_may_use("main", service)) << service;
        EXPECT_TRUE(window_may_use("session-42", service)) << service;
        EXPECT_FALSE(window_may_use("sessions", service)) << service;
        EXPECT_FALSE(window_may_use("", service)) << service;
        EXPECT_FALSE(window_may_use("other", service)) << service;
    }
    EXPECT_TRUE(window_may_use("main", names::kWebviewCreate));
    EXPECT_FALSE(window_may_use("session-1", names::kWebviewCreate));
    for (auto service : {names::kStoreGet, names::kStoreSet, names::kStoreDelete, names::kStoreKeys, names::kStoreClear,
                         names::kAutostartEnable, names::kAutostartDisable, names::kAutostartIsEnabled}) {
        EXPECT_FALSE(window_may_use("main", service)) << service;
        EXPECT_FALSE(window_may_use("session-1", service)) << service;
    }
}

TEST(ShellServices, AnsweredAsTheCapabilityTableAllows) {
    testing::TempDir dir;
    ServiceRouter router;
    CommonServices services;
    services.product_name = "Tovalo Preview";
    services.version = "2.0.60";
    services.stores = std::make_shared<KeyValueStores>(dir.path() / "data");
    services.autostart = std::make_shared<Autostart>(dir.path() / "autostart", "app.tovalo.preview", "Tovalo Preview",
                                                     "/usr/bin/tovalo");
    ASSERT_TRUE(register_common_services(router, services));
    EXPECT_FALSE(register_common_services(router, services)) << "a second registration of one name is refused";

    for (const std::string label : {"main", "session-7"}) {
        EXPECT_EQ(call(router, "app|name", label).value, "Tovalo Preview");
        EXPECT_EQ(call(router, "app|version", label).value, "2.0.60");
        EXPECT_EQ(call(router, "os|platform", label).value, "linux");
        EXPECT_EQ(call(router, "notification|is-permission-granted", label).value, true);
    }
    auto foreign = call(router, "app|name", "preview");
    EXPECT_FALSE(foreign.ok);
    EXPECT_EQ(foreign.value, "The window preview may not use the shell service app|name.");
    auto unknown = call(router, "fs|read", "main");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "The shell service fs|read does not exist.");

    // Registered, but no page may reach them.
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"store|set", {{"store", "s.json"}, {"key", "k"}, {"value", 1}}},
             {"store|get", {{"store", "s.json"}, {"key", "k"}}},
             {"autostart|enable", json::object()}}) {
        ASSERT_TRUE(router.has(name));
        for (const std::string label : {"main", "session-1"}) {
            auto refused = call(router, name, label, args);
            EXPECT_FALSE(refused.ok) << name;
            EXPECT_EQ(refused.value, fmt::format("The window {} may not use the shell service {}.", label, name));
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "autostart"));
}

} // namespace
} // namespace tovalo::platform::shell::services
