#include "platform/shell/services/key_value_store.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace tovalo::platform::shell::services {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(KeyValueStore, NamesThatCouldLeaveTheFolderAreRefused) {
    testing::TempDir dir;
    KeyValueStores stores(dir.path() / "data");
    for (const std::string name : {"settings.json", "a b.json", "store", ".hidden", "gr\u00fc\u00dfe.json"}) {
        EXPECT_TRUE(check_store_name(name)) << name;
    }
    for (const std::string& name : std::vector<std::string>{"../x.json", "..", "a/b.json", "/etc/passwd", "a..b",
                                                             "a\\b", "", std::string("a\0b", 3), "a\nb", ".",
                                                             "..json"}) {
        auto opened = stores.open(name);
        ASSERT_FALSE(opened) << name;
        EXPECT_EQ(opened.error().kind(), ErrorKind::InvalidPath) << name;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "data"));
}

TEST(KeyValueStore, ChangesAreOnDiskPrivatelyAndReadBack) {
    testing::TempDir dir;
    const auto folder = dir.path() / "data";
    {
        KeyValueStores stores(folder);
        auto store = stores.open("settings.json");
        ASSERT_TRUE(store) << store.error().to_string();
        EXPECT_EQ(*stores.open("settings.json"), *store) << "one object per name";
        EXPECT_EQ((*store)->get("missing"), std::nullopt);
        ASSERT_TRUE((*store)->set("theme", "dark"));
        ASSERT_TRUE((*store)->set("size", json{{"w", 3}, {"h", 4}}));
        EXPECT_EQ((*store)->remove("absent"), false);
        EXPECT_EQ((*store)->remove("theme"), true);
        ASSERT_TRUE((*store)->set("n", 1));
    }
    const auto path = folder / "settings.json";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto again = KeyValueStore::open(folder, "settings.json");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->keys(), (std::vector<std::string>{"n", "size"}));
    EXPECT_EQ((*again)->get("size"), (json{{"w", 3}, {"h", 4}}));
    ASSERT_TRUE((*again)->clear());
    EXPECT_TRUE(KeyValueStore::open(folder, "settings.json").value()->keys().empty());
}

TEST(KeyValueStore, DamagedFilesAreErrorsNotEmptyStores) {
    testing::TempDir dir;
    struct Case {
        std::string text;
        ErrorKind kind;
    };
    const Case cases[] = {{"{\"a\":1,\"a\":2}", ErrorKind::JsonError},
                          {"[1,2]", ErrorKind::JsonError},
                          {"{\"a\":1} trailing", ErrorKind::JsonError},
                          {"{\"a\":", ErrorKind::JsonError}};
    for (const auto& c : cases) {
        std::ofstream(dir.path() / "s.json", std::ios::trunc) << c.text;
        auto store = KeyValueStore::open(dir.path(), "s.json");
        ASSERT_FALSE(store) << c.text;
        EXPECT_EQ(store.error().kind(), c.kind) << c.text;
    }
    // A link in place of the store is not followed.
    fs::remove(dir.path() / "s.json");
    std::ofstream(dir.path() / "target.json") << "{}";
    fs::create_symlink(dir.path() / "target.json", dir.path() / "s.json");
    EXPECT_FALSE(KeyValueStore::open(dir.path(), "s.json"));
}

} // namespace
} // namespace tovalo::platform::shell::services
