// A previewed document in a frame of the main page, served by the real
// "zel-document" handler: the load announces itself and a link click reaches
// the interface as a message instead of navigating the frame.
#if defined(TOVALO_SHELL_TESTS_WITH_APP)

#include "commands/filesystem/html_preview/previews.hpp"
#include "commands/filesystem/html_preview/protocol.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/gtk/shell_harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace tovalo::testing::shell {
namespace {

namespace fs = std::filesystem;
namespace html_preview = commands::filesystem::html_preview;
using json = nlohmann::json;

constexpr std::string_view kId = "9c7d6e5a-8a39-4a0c-9d36-2f4f0c6f3e11";

// Clicks its own links once loaded: a mailto: link and a jump within the page
// send nothing; the link to the next page is turned into one message.
constexpr std::string_view kDocument = R"HTML(<!doctype html><html><head><title>Doc</title></head><body>
<a id="mail" href="mailto:someone@example.invalid">mail</a>
<a id="jump" href="#part">jump</a>
<a id="next" href="sub/next.html?x=1">next</a>
<p id="part">part</p>
<script>
  window.addEventListener('load', () => {
    const mail = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 });
    document.getElementById('mail').dispatchEvent(mail);
    document.getElementById('jump').click();
    document.getElementById('next').click();
    parent.postMessage({ type: 'probe.clicked', mailCancelled: mail.defaultPrevented }, '*');
  });
</script>
</body></html>)HTML";

TEST(HtmlPreviewFrameTest, LinkClicksAndLoadsArePostedToTheInterface) {
    TempDir dir;
    const fs::path site = fs::canonical(dir.path());
    std::ofstream(site / "index.html") << kDocument;
    auto opened = platform::async::block_on(
        platform::async::Runtime::global(),
        html_preview::open_html_preview({std::string(kId), (site / "index.html").string(), site.string()}),
        std::chrono::seconds(30));
    ASSERT_TRUE(opened && *opened);

    ShellHarness harness;
    html_preview::protocol::register_scheme(harness.setup);
    harness.run([&](Shell& shell) {
        ASSERT_TRUE(harness.wait_for([&] { return harness.saw_command("reveal_main_window_command"); }));
        auto result = harness.page_call(shell, "main", fmt::format(R"JS(
            const messages = [];
            const clicked = new Promise((resolve) => {{
              window.addEventListener('message', (e) => {{
                if (!e.data || typeof e.data.type !== 'string') return;
                messages.push(e.data);
                if (e.data.type === 'probe.clicked') resolve();
              }});
            }});
            const frame = document.createElement('iframe');
            frame.src = 'zel-document://{}.localhost/index.html';
            document.body.appendChild(frame);
            await clicked;
            await new Promise((r) => setTimeout(r, 200));
            return messages;
        )JS", kId));
        ASSERT_TRUE(result);
        const auto messages = json::parse(*result);
        const std::string base = fmt::format("zel-document://{}.localhost/", kId);
        const json expected = json::array({
            json{{"type", "tovalo.html.ready"}, {"href", base + "index.html"}},
            json{{"type", "tovalo.html.open"}, {"href", base + "sub/next.html?x=1"}},
            json{{"type", "probe.clicked"}, {"mailCancelled", true}},
        });
        EXPECT_EQ(messages, expected) << messages.dump(2);
    });
    html_preview::close_html_preview(kId);
}

} // namespace
} // namespace tovalo::testing::shell

#endif
