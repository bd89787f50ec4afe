// Drops onto the real qvcef: a file's address, text or an address dragged over the page from
// another program's window reaches neither the page's inputs nor its navigation, and a drag the
// page starts itself drops text only, never a file: address.
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/browser_host/window_fixture.h"
#include "tests/support/x_drag_source.h"

namespace qvcef::windows {
namespace {

// A file input, a text field and a plain block, each at a known place; the button writes what
// the page holds into the title, counting its clicks and every drop event the page heard. Two
// blocks on the right start drags of the page's own: one offers `fileAddress` as an address
// (text/uri-list, as a page that wants a file would), the other plain text. The drag's start,
// each dragover of an input and the drag's end (with every drag event the inputs heard since the
// start) show in the title.
std::string dropPage(const std::string& fileAddress)
{
    const std::string at = "position:absolute;left:0;width:300px;";
    const std::string source = "position:absolute;left:400px;width:150px;height:60px;background:#777;";
    return markerPage("Start",
        "<input type=\"file\" id=\"file\" style=\"" + at + "top:140px;height:60px\" "
        "onchange=\"document.title='chosen'\">"
        "<input type=\"text\" id=\"text\" style=\"" + at + "top:220px;height:40px\">"
        "<div style=\"" + at + "top:280px;height:60px;background:#333\"></div>"
        "<button style=\"" + at + "top:360px;height:40px\" onclick=\"document.title='sync-'+"
        "(++window.n||(window.n=1))+' files='+document.getElementById('file').files.length+"
        "' text='+document.getElementById('text').value+' drops='+(window.drops||0)\">sync</button>"
        "<div draggable=\"true\" style=\"" + source + "top:140px\" ondragstart=\""
        "event.dataTransfer.setData('text/uri-list','" + fileAddress + "');window.heard=window.overs=0;"
        "document.title='dragging address'\">address</div>"
        "<div draggable=\"true\" style=\"" + source + "top:220px\" ondragstart=\""
        "event.dataTransfer.setData('text/plain','moved');window.heard=window.overs=0;"
        "document.title='dragging text'\">text</div>"
        "<script>document.addEventListener('drop',()=>{window.drops=(window.drops||0)+1;},true);"
        "for(const kind of ['dragenter','dragover','drop'])document.addEventListener(kind,(e)=>{"
        "if(!e.target.id)return;++window.heard;"
        "if(kind==='dragover')document.title='over '+e.target.id+' '+(++window.overs);},true);"
        "document.addEventListener('dragend',(e)=>{document.title='ended '+e.dataTransfer.dropEffect+"
        "' heard '+window.heard;},true);</script>");
}

TEST_F(WindowTest, DropsFromAnotherWindowOrOfAFileAddressNeverReachThePage)
{
    qvtest::TempDir folder;
    const std::string secret = folder.write("secret.txt", "qvdropped" + std::to_string(getpid()));
    PageServer pages;
    pages.page("/start", dropPage("file://" + secret));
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

    // Drags the page starts itself, which the user ends on its inputs. The drag starts once the
    // pointer has moved a few pixels with the button held; the page's title tells when.
    const auto startDrag = [&](int y, const std::string& started) {
        display().movePointer(*window, 475, y);
        display().setButton(true);
        for (int step = 1; step <= 5; ++step) display().movePointer(*window, 475 - 8 * step, y + 2 * step);
        return titleBecomes(*window, started, kShowBound);
    };
    // The dragovers of an input since the drag started.
    const auto overCount = [&] {
        const std::string title = display().title(*window);
        return title.starts_with("over ") ? std::atoi(title.c_str() + title.rfind(' ') + 1) : 0;
    };
    // Moves over (x, y) in small steps until an input has heard `wanted` dragovers or `attempts`
    // steps went by, each waiting at most `quiet` for one. The drag's source sends a move only
    // once the one before was answered, so a step that comes too early is lost: it is made
    // again. The engine answers a move with what the page made of an earlier one, so a drop is
    // taken for sure only after the third dragover.
    const auto moveOver = [&](int x, int y, int wanted, int attempts, std::chrono::milliseconds quiet) {
        int overs = overCount();
        for (int attempt = 0; attempt < attempts && overs < wanted; ++attempt) {
            display().movePointer(*window, x + attempt % 4, y);
            qvtest::XvfbDisplay::waitUntil([&] { return overCount() > overs; }, quiet);
            overs = overCount();
        }
        return overs;
    };
    const auto endDrag = [&] {
        display().setButton(false);
        return qvtest::XvfbDisplay::waitUntil(
            [&] { return display().title(*window).starts_with("ended "); }, kShowBound);
    };

    {
        SCOPED_TRACE("the page's own drag of a file: address onto its file input");
        ASSERT_TRUE(startDrag(170, "dragging address")) << display().title(*window);
        // A drag the engine took would be heard at once; five quiet seconds over the input and
        // the drop comes after them.
        EXPECT_EQ(moveOver(150, 170, 3, 5, 1s), 0) << display().title(*window);
        ASSERT_TRUE(endDrag()) << display().title(*window);
        EXPECT_EQ(display().title(*window), "ended none heard 0");
        display().click(*window, 150, 380);
        const std::string expected = "sync-" + std::to_string(++synced) + " files=0 text= drops=0";
        EXPECT_TRUE(titleBecomes(*window, expected, 10s)) << display().title(*window);
    }
    {
        SCOPED_TRACE("the page's own drag of text onto its text field");
        ASSERT_TRUE(startDrag(250, "dragging text")) << display().title(*window);
        EXPECT_GE(moveOver(150, 240, 3, 20, 5s), 3) << display().title(*window);
        ASSERT_TRUE(endDrag()) << display().title(*window);
        display().click(*window, 150, 380);
        const std::string expected = "sync-" + std::to_string(++synced) + " files=0 text=moved drops=1";
        EXPECT_TRUE(titleBecomes(*window, expected, 10s)) << display().title(*window);
    }

    display().requestClose(*window);
    const auto end = run.waitForEnd(10s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 0) << end->err;
}

}  // namespace
}  // namespace qvcef::windows
