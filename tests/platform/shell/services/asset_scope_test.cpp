#include "platform/shell/services/asset_scope.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tovalo::platform::shell::services {
namespace {

namespace fs = std::filesystem;

// Encodes the slashes too, so a whole path becomes one URL segment: "/a b" gives "%2Fa%20b". The
// unsigned char keeps bytes above 127 valid for isalnum and at two hex digits.
std::string encode_all(std::string_view path) {
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

TEST(AssetScope, ServesOnlyFilesBelowTheMediaPreviews) {
    testing::TempDir dir;
    AppDirectories directories;
    directories.cache = dir.path() / "cache";
    directories.data = dir.path() / "data";
    const auto root = directories.cache / "media-previews";
    fs::create_directories(root / "sub");
    std::ofstream(root / "sub" / "frame 1.png") << "png";
    std::ofstream(directories.cache / "secret.txt") << "secret";
    fs::create_directories(directories.data);
    std::ofstream(directories.data / "private.db") << "db";
    fs::create_symlink(directories.data / "private.db", root / "link-out.png");
    fs::create_symlink(root / "sub" / "frame 1.png", root / "link-in.png");
    // A folder whose name starts like the root's is not inside it.
    fs::create_directories(directories.cache / "media-previews-other");
    std::ofstream(directories.cache / "media-previews-other" / "x.png") << "x";

    auto scope = AssetScope::create({"$APPCACHE/media-previews/**"}, directories);
    ASSERT_TRUE(scope) << scope.error().to_string();
    const std::string base = "asset://localhost/";

    // resolve_url answers with the path free of links, so the expected value must be canonical
    // too, in case the temporary folder is itself reached through a link.
    const auto file = fs::canonical(root / "sub" / "frame 1.png");
    // The same file in four spellings: fully encoded, with plain slashes and a raw space, with a
    // query, and with a "." segment. substr(1) drops the leading slash because base already ends
    // in one.
    for (const std::string& url : {base + encode_all(file.string()), base + file.string().substr(1),
                                  base + encode_all(file.string()) + "?v=2", base + encode_all(root.string() + "/sub/./frame 1.png")}) {
        auto resolved = scope->resolve_url(url);
        ASSERT_TRUE(resolved) << url << ": " << resolved.error().to_string();
        EXPECT_EQ(*resolved, file);
    }
    // The answer is the link's target, not the link's own path.
    EXPECT_EQ(scope->resolve_url(base + encode_all((root / "link-in.png").string())).value(), file);

    struct Case {
        std::string url;
        ErrorKind kind;
    };
    const std::string r = root.string();
    // Leaving the root, or naming the root itself, is a SecurityError; a missing file or a
    // subfolder inside it is NotFoundError; a broken escape, a NUL, or a wrong host or scheme is
    // InvalidPath. The secret.txt targets exist, so their refusal cannot come from a missing file.
    // "/sub/%2e%2e/%2e%2e/secret.txt" climbs two levels from sub and lands in the cache folder.
    const Case refused[] = {
        {base + r.substr(1) + "/../secret.txt", ErrorKind::SecurityError},
        {base + encode_all(r + "/../secret.txt"), ErrorKind::SecurityError},
        {base + r.substr(1) + "/%2e%2e/secret.txt", ErrorKind::SecurityError},
        {base + r.substr(1) + "/%2E%2E%2Fsecret.txt", ErrorKind::SecurityError},
        {base + r.substr(1) + "/sub/%2e%2e/%2e%2e/secret.txt", ErrorKind::SecurityError},
        {base + encode_all((root / "link-out.png").string()), ErrorKind::SecurityError},
        {base + encode_all((directories.cache / "media-previews-other" / "x.png").string()), ErrorKind::SecurityError},
        {base + encode_all((directories.data / "private.db").string()), ErrorKind::SecurityError},
        {base + "etc/passwd", ErrorKind::SecurityError},
        {base + encode_all(r), ErrorKind::SecurityError},
        {base + encode_all(r + "/missing.png"), ErrorKind::NotFoundError},
        {base + encode_all(r + "/sub"), ErrorKind::NotFoundError},
        {base + r.substr(1) + "/sub/frame%001.png", ErrorKind::InvalidPath},
        {base + r.substr(1) + "/bad%zz", ErrorKind::InvalidPath},
        {base + r.substr(1) + "/bad%2", ErrorKind::InvalidPath},
        {"asset://elsewhere/" + r.substr(1) + "/sub/frame%201.png", ErrorKind::InvalidPath},
        {"file://" + file.string(), ErrorKind::InvalidPath},
    };
    for (const auto& c : refused) {
        auto resolved = scope->resolve_url(c.url);
        ASSERT_FALSE(resolved) << c.url;
        EXPECT_EQ(resolved.error().kind(), c.kind) << c.url << ": " << resolved.error().to_string();
    }

    // An unsupported pattern fails at creation, before an address is looked at: a single '*', the
    // $HOME base, and a ".." in the pattern.
    EXPECT_FALSE(AssetScope::create({"$APPCACHE/media-previews/*"}, directories));
    EXPECT_FALSE(AssetScope::create({"$HOME/**"}, directories));
    EXPECT_FALSE(AssetScope::create({"$APPCACHE/../**"}, directories));
}

} // namespace
} // namespace tovalo::platform::shell::services
