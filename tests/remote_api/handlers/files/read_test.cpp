// Whole text reads and base64 chunk reads through the remote API: limits,
// UTF-8, offsets, MIME types and content versions.
#include "files_fixture.hpp"

#include "platform/encoding/base64.hpp"
#include "platform/fs/beneath.hpp"
#include "utils/content/hashing.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

using RemoteReads = FilesNamespaceTest;

// Whole milliseconds since the epoch, in integer arithmetic: 12 s and 345,678,901 ns give 12,345,
// and the rest of the nanoseconds is dropped. The expected answers rely on the same rounding. If
// stat fails, the expectation reports it and the zeroed struct yields 0.
std::uint64_t mtime_ms(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

TEST_F(RemoteReads, TextIsReadWholeUpToItsLimitAndOnlyAsStrictUtf8) {
    // The limit itself is still accepted: 2 * 1024 * 1024 = 2,097,152 bytes are read, and one byte
    // more is refused.
    write_file(project_ / "exact.txt", std::string(2'097'152, 'a'));
    write_file(project_ / "over.txt", std::string(2'097'153, 'a'));
    // The byte 0xff occurs nowhere in UTF-8, so the file fails after two good bytes. It is refused
    // rather than returned with a replacement character.
    write_file(project_ / "bad.txt", "ok\xff");
    write_file(project_ / "hello.txt", "héllo");
    fs::create_directories(project_ / "dir");

    EXPECT_EQ(read_content("exact.txt")["byteCount"], 2'097'152);
    EXPECT_EQ(read_content("over.txt"),
              refusal(-32004, "Validation error: Text preview is too large: 2097153 bytes. The limit is 2097152 bytes (2 MiB)."));
    EXPECT_EQ(read_content("dir"), refusal(-32004, "Validation error: Preview target must be a file"));
    const json bad = read_content("bad.txt");
    // Undecodable bytes count as a file system error, unlike the validation errors above. Only the
    // start of the message is pinned, so the wording of the cause may vary.
    EXPECT_EQ(bad["code"], -32603);
    EXPECT_TRUE(bad["message"].get<std::string>().starts_with("File system error: Failed to read file: ")) << bad;

    const fs::path hello = project_ / "hello.txt";
    // byteCount counts bytes, not characters: é takes two in UTF-8, so 1 + 2 + 3 = 6. The version
    // hashes "path:size:mtime" and holds nothing of the text itself.
    const json expected = {{"content", "héllo"},
                           {"byteCount", 6},
                           {"modifiedAt", mtime_ms(hello)},
                           {"contentVersion", utils::content::hash_string(fmt::format("{}:6:{}", hello.string(), mtime_ms(hello)))}};
    // Spaces around the path are trimmed before the lookup, and the version is built from the
    // trimmed path.
    EXPECT_EQ(read_content(" hello.txt "), expected);
    // Asking for another encoding changes nothing in the answer.
    EXPECT_EQ(read_content("hello.txt", {{"encoding", "latin1"}}), expected);
    // The same call with positional parameters: the project comes first, then the path, and the
    // two nulls count as left out.
    EXPECT_EQ(ask("files.readContent", json::array({project_.string(), "hello.txt", nullptr, nullptr})), expected);
}

TEST_F(RemoteReads, BinaryFilesComeInChunksThatCheckTheFileDidNotChange) {
    // Two and a half chunks of 4,194,304 bytes, so the last one is short.
    std::string big(10'485'760, '\0');
    // The values repeat every 251 bytes, which does not divide the chunk size: the second chunk
    // starts at phase 94 and the third at 188. A chunk that was repeated or swapped would
    // therefore show up in the joined bytes.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    write_file(project_ / "big.bin", big);
    write_file(project_ / "empty.bin", "");
    // Returns the raw answer, a chunk or a refusal, so each caller has to check which one it got.
    const auto chunk = [&](std::string path, std::uint64_t offset, json extra = json::object()) {
        json params = {{"projectDirectory", project_.string()}, {"path", std::move(path)}, {"offset", offset}};
        params.update(extra);
        return ask("files.readBinary", std::move(params));
    };

    std::string joined;
    // Kept as json because the null in the last nextOffset is what ends the loop.
    json offset = 0;
    std::vector<json> next_offsets;
    while (!offset.is_null()) {
        const json part = chunk("big.bin", offset.get<std::uint64_t>());
        // A refusal has none of the fields read below, so the test has to stop here.
        ASSERT_TRUE(part.contains("dataBase64")) << part;
        EXPECT_EQ(part["byteCount"], 10'485'760);
        EXPECT_EQ(part["offset"], offset);
        auto bytes = platform::encoding::base64_decode(part["dataBase64"].get<std::string>());
        ASSERT_TRUE(bytes);
        joined.append(bytes->begin(), bytes->end());
        offset = part["nextOffset"];
        next_offsets.push_back(offset);
    }
    // The third chunk holds the remaining 2,097,152 bytes and gives null instead of the offset
    // 10,485,760.
    EXPECT_EQ(next_offsets, (std::vector<json>{4'194'304, 8'388'608, nullptr}));
    // Compared as a bool, so that a mismatch does not print two strings of 10 MiB.
    EXPECT_TRUE(joined == big);

    // An offset equal to the size is a valid empty read. One byte further can only mean that the
    // file shrank since the phone learned its size, hence the different answer.
    const json at_end = chunk("big.bin", 10'485'760);
    EXPECT_EQ(at_end["dataBase64"], "");
    EXPECT_EQ(at_end["nextOffset"], nullptr);
    EXPECT_EQ(chunk("big.bin", 10'485'761), refusal(-32602, "File changed while loading. Open it again."));
    const json empty = chunk("empty.bin", 0);
    EXPECT_EQ(empty["dataBase64"], "");
    EXPECT_EQ(empty["nextOffset"], nullptr);
    EXPECT_EQ(empty["byteCount"], 0);
    fs::create_directories(project_ / "dir");
    EXPECT_EQ(chunk("dir", 0), refusal(-32602, "Preview target must be a file"));
}

TEST_F(RemoteReads, TheMimeTypeComesFromTheExtensionElseFromTheClient) {
    for (std::string_view name : {"noext", "image.PNG"}) write_file(project_ / name, "x");
    // A null `supplied` leaves the parameter out altogether instead of sending null.
    const auto mime = [&](std::string path, json supplied) {
        json params = {{"projectDirectory", project_.string()}, {"path", std::move(path)}, {"offset", 0}};
        if (!supplied.is_null()) params["mimeType"] = supplied;
        return ask("files.readBinary", params)["mimeType"];
    };
    // The client's type is trimmed and put in lower case. One of spaces alone counts as none.
    EXPECT_EQ(mime("noext", "  Video/MP4 "), "video/mp4");
    EXPECT_EQ(mime("noext", nullptr), nullptr);
    EXPECT_EQ(mime("noext", "   "), nullptr);
    // The extension is matched without regard to case and wins over what the client sent.
    EXPECT_EQ(mime("image.PNG", "text/plain"), "image/png");
}

TEST_F(RemoteReads, BothReadsShareOneContentVersionThatTouchingChanges) {
    const fs::path file = project_ / "same.txt";
    write_file(file, "same bytes");
    const auto binary_version = [&] {
        return ask("files.readBinary", {{"projectDirectory", project_.string()}, {"path", "same.txt"}, {"offset", 0}})["contentVersion"];
    };
    const json before = read_content("same.txt")["contentVersion"];
    EXPECT_EQ(binary_version(), before);
    // The bytes stay the same and only the time moves, by far more than the millisecond the
    // version can tell apart.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    EXPECT_NE(read_content("same.txt")["contentVersion"], before);
    EXPECT_EQ(binary_version(), read_content("same.txt")["contentVersion"]);
}

// Some sandboxes and seccomp profiles refuse openat2 without knowing it, and
// older kernels know no resolve bits it was asked for: reads go on by the walk
// that stands in for it. An answer about the path itself is the answer.
TEST_F(RemoteReads, ReadsGoOnWhereOpenat2CannotBeUsedAndStopWhereItRefusesThePath) {
    write_file(project_ / "dir" / "note.txt", "note");
    // Each of these says that the call cannot be used, not that the path is bad, so the read has
    // to succeed by the other way.
    for (const int unavailable : {ENOSYS, EPERM, EINVAL, E2BIG}) {
        // Lives for one round of the loop, so each error is tried alone and the last lines of the
        // test run with openat2 as it is.
        platform::fs::ScopedOpenat2RefusalForTests refused(unavailable);
        EXPECT_EQ(read_content("dir/note.txt")["content"], "note") << std::strerror(unavailable);
    }
    // With these openat2 reports a link or a way out of the folder. Falling back would override
    // that refusal, so the answer is the one for paths outside.
    for (const int link_on_the_way : {ELOOP, EXDEV}) {
        platform::fs::ScopedOpenat2RefusalForTests refused(link_on_the_way);
        EXPECT_EQ(read_content("dir/note.txt"), refusal(-32602, kOutside)) << std::strerror(link_on_the_way);
    }
    // Ordinary failures are passed on with the system's own text for the error, and are not
    // retried by the walk.
    for (const int failure : {ENOENT, EACCES}) {
        platform::fs::ScopedOpenat2RefusalForTests refused(failure);
        const json answer = read_content("dir/note.txt");
        EXPECT_EQ(answer["code"], -32603) << answer;
        EXPECT_NE(answer["message"].get<std::string>().find(std::strerror(failure)), std::string::npos) << answer;
    }
    EXPECT_EQ(read_content("dir/note.txt")["content"], "note");
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
