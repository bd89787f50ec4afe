// Drops from another program's window onto the real qvcef: a file's address, text or an address
// dragged over the page reaches neither the page's inputs nor its navigation.
#include <string>
#include <vector>

#include "tests/browser_host/window_fixture.h"
#include "tests/support/x_drag_source.h"

namespace qvcef::windows {
namespace {

// A file input, a text field and a plain block, each at a known place; the button writes what
// the page holds into the title, counting its clicks and every drop event the page heard.
std::string dropPage()
{
    const std::string at = "position:absolute;left:0;width:300px;";
    return markerPage("Start",
        "<input type=\"file\" id=\"file\" style=\"" + at + "top:140px;height:60px\" "
        "onchange=\"document.title='chosen'\">"
        "<input type=\"text\" id=\"text\" style=\"" + at + "top:220px;height:40px\">"
        "<div style=\"" + at + "top:280px;height:60px;background:#333\"></div>"
        "<button style=\"" + at + "top:360px;height:40px\" onclick=\"document.title='sync-'+"
        "(++window.n||(window.n=1))+' files='+document.getElementById('file').files.length+"
        "' text='+document.getElementById('text').value+' drops='+(window.drops||0)\">sync</button>"
        "<script>document.addEventListener('drop',()=>{window.drops=(window.drops||0)+1;},true);"
        "</script>");
}

TEST_F(WindowTest, DropsFromAnotherWindowNeverReachThePage)
{
    qvtest::TempDir folder;
    const std::string secret = folder.write("secret.txt", "qvdropped" + std::to_string(getpid()));
    PageServer pages;
    pages.page("/start", dropPage());
    pages.page("/dropped", markerPage("Dropped"));
    QvcefRun run({"--url=" + pages.url("/start")});
    const auto window = display().waitForWindow("Start", 30s);
    ASSERT_TRUE(window) << "no window titled as the page";

    const struct {
        const char* row;
        int x, y;
        std::vector<qvtest::XDragItem> items;
    } drops[] = {
        {"a file's address onto the file input", 150, 170,
            {{"text/uri-list", "file://" + secret + "\r\n"}}},
        {"text onto the text field", 150, 240,
            {{"UTF8_STRING", "dropped text"}, {"text/plain;charset=utf-8", "dropped text"}}},
        {"an address of the page's own origin onto the page", 150, 310,
            {{"text/uri-list", pages.url("/dropped") + "\r\n"}, {"_NETSCAPE_URL", pages.url("/dropped")}}},
    };
    int synced = 0;
    for (const auto& drop : drops) {
        SCOPED_TRACE(drop.row);
        const qvtest::XDropOutcome outcome =
            qvtest::dragAndDrop(display().name(), *window, drop.x, drop.y, drop.items, 10s);
        // The window takes part in the protocol, answers and ends the drop, but refuses it
        // without reading what was offered.
        EXPECT_TRUE(outcome.targetAware);
        EXPECT_TRUE(outcome.statusSeen) << "no answer to the move within 10 s";
        EXPECT_FALSE(outcome.accepted);
        EXPECT_TRUE(outcome.finished) << "the drop was not ended within 10 s";
        EXPECT_FALSE(outcome.dropSucceeded);
        EXPECT_TRUE(outcome.typesAsked.empty()) << outcome.typesAsked.front();

        // The page has handled everything before the click, and holds nothing dropped.
        display().click(*window, 150, 380);
        const std::string expected = "sync-" + std::to_string(++synced) + " files=0 text= drops=0";
        EXPECT_TRUE(titleBecomes(*window, expected, 10s)) << display().title(*window);
    }
    EXPECT_FALSE(pages.firstRequest("/dropped"));

    display().requestClose(*window);
    const auto end = run.waitForEnd(10s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 0) << end->err;
}

}  // namespace
}  // namespace qvcef::windows
