// What the guarded-fetch tests share: made-up host names under ".test" that
// resolve to the loopback server (through the test resolver and the test
// address policy), and running a task on the program's runtime.
#pragma once

#include "commands/web_page/security/validation.hpp"
#include "platform/async/runtime.hpp"
#include "support/loopback_http_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace tovalo::testing {

namespace validation = commands::web_page::security::validation;

// "mixed.test" answers a loopback and a private address; "nowhere.test"
// answers nothing; every other name answers 127.0.0.1.
inline Result<std::vector<platform::url::IpAddress>> test_resolver(const std::string& host, std::uint16_t) {
    const auto loopback = *platform::url::parse_ip_literal("127.0.0.1");
    if (host == "mixed.test") return std::vector{loopback, *platform::url::parse_ip_literal("10.0.0.1")};
    if (host == "nowhere.test") return std::vector<platform::url::IpAddress>{};
    return std::vector{loopback};
}

class WebFetchTest : public ::testing::Test {
protected:
    explicit WebFetchTest(std::chrono::milliseconds total_timeout = std::chrono::seconds(10))
        : seams_(validation::FetchSeams{&test_resolver, &validation::loopback_allowed_policy, total_timeout}) {}

    template <class T>
    T await(platform::async::Task<T> task) {
        auto r = platform::async::block_on(platform::async::Runtime::global(), std::move(task), std::chrono::seconds(30));
        if (!r) throw std::runtime_error("task did not finish: " + r.error().message());
        return std::move(*r);
    }

    // "http://site.test:<port><path>".
    static std::string site(const LoopbackHttpServer& server, std::string_view path, std::string_view host = "site.test") {
        return "http://" + std::string(host) + ":" + std::to_string(server.port()) + std::string(path);
    }

private:
    validation::ScopedFetchTestSeams seams_;
};

} // namespace tovalo::testing
