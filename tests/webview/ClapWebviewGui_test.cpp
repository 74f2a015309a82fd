/*
 * Exercises ClapWebviewGui through its CLAP entry points, placed between a fake plug-in and a fake
 * host whose callbacks record what reaches them. connect() has to run first, because the entry
 * points find the gui by the address of the plug-in or host it was initialised with. The first
 * tests need no window and check answers, routing and the shared pointerMap. The ClapWindowTest
 * ones open X11 windows, let a probe page load from the fake plug-in's files and pump events until
 * its messages come back through receive.
 */
#include "webview_gui/ClapWebviewGui.h"

#include "WindowTestSupport.h"
#include "webview_gui/FolderFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <map>
#include <string>

namespace {

using namespace webview_gui;
using namespace webview_gui::test;
using Bytes = std::vector<unsigned char>;

// A native plug-in with "clap.webview/3": it names `uri` (answering `uriCount`, or the length with
// its terminator when that is 0), serves `files` and records what its page sends.
struct FakePlugin {
    clap_plugin plugin{};
    clap_plugin_webview webview{};
    bool offersWebview = true;
    std::string uri = "index.html";
    std::int32_t uriCount = 0;
    bool unterminated = false; // writes the whole buffer without a terminating zero
    std::map<std::string, std::pair<std::string, Bytes>> files;
    std::uint64_t streamedSize = 0; // for "/big.bin"
    std::vector<std::string> resourcePaths;
    std::vector<Bytes> received;
    int uriCalls = 0;
    ClapWebviewGui gui;
    const clap_host* host = nullptr;

    // The callbacks are plain function pointers and can't capture, so each gets back to its object
    // through plugin_data. That holds the object's own address, so a FakePlugin must stay where it
    // was built.
    FakePlugin() {
        plugin.plugin_data = this;
        plugin.get_extension = [](const clap_plugin* p, const char* id) -> const void* {
            auto* self = static_cast<FakePlugin*>(p->plugin_data);
            return self->offersWebview && std::strcmp(id, webview_gui::CLAP_EXT_WEBVIEW) == 0 ? &self->webview : nullptr;
        };
        webview.get_uri = [](const clap_plugin* p, char* out, std::uint32_t capacity) -> std::int32_t {
            auto* self = static_cast<FakePlugin*>(p->plugin_data);
            ++self->uriCalls;
            if (self->unterminated)
                std::memset(out, 'a', capacity);
            else
                std::snprintf(out, capacity, "%s", self->uri.c_str());
            // By default the count includes the terminator: "index.html" answers 11 and an empty
            // uri answers 1, not 0. A set uriCount is returned whatever was written, which lets a
            // test claim a length the text doesn't have.
            return self->uriCount != 0 ? self->uriCount : static_cast<std::int32_t>(self->uri.size() + 1);
        };
        webview.get_resource = [](const clap_plugin* p, const char* path, char* mime, std::uint32_t capacity,
                                  const clap_ostream* stream) -> bool {
            auto* self = static_cast<FakePlugin*>(p->plugin_data);
            self->resourcePaths.push_back(path);
            // Files are looked up without the query: "/probe.html?fetch=big.bin" finds
            // "/probe.html". With no "?" find gives npos and substr keeps the whole path.
            // resourcePaths keeps the path as it came.
            const std::string name = std::string(path).substr(0, std::string(path).find('?'));
            if (name == "/big.bin") {
                const Bytes chunk(1 << 20);
                // Sends zeros in pieces of 1 MiB, the last one shorter, so a huge resource never
                // sits in memory here as a whole. n is at most left, so the unsigned subtraction
                // can't wrap, and the first short write ends the loop.
                for (std::uint64_t left = self->streamedSize; left > 0;) {
                    const auto n = std::min<std::uint64_t>(left, chunk.size());
                    if (stream->write(stream, chunk.data(), n) != static_cast<std::int64_t>(n))
                        return true; // claims success all the same
                    left -= n;
                }
                std::snprintf(mime, capacity, "application/octet-stream");
                return true;
            }
            const auto found = self->files.find(name);
            if (found == self->files.end())
                return false;
            stream->write(stream, found->second.second.data(), found->second.second.size());
            std::snprintf(mime, capacity, "%s", found->second.first.c_str());
            return true;
        };
        webview.receive = [](const clap_plugin* p, const void* data, std::uint32_t size) -> bool {
            auto* self = static_cast<FakePlugin*>(p->plugin_data);
            const auto* bytes = static_cast<const unsigned char*>(data);
            // Copied, so that tests can look at the message after the call has returned. A size of
            // 0 is recorded as an empty entry, not dropped.
            self->received.emplace_back(bytes, bytes + size);
            return true;
        };
    }

    // Keys start with "/" because the requested paths do. A failed ASSERT leaves only this
    // function, so the calling SetUp carries on without the file.
    void serveFixture(const std::string& name, const std::string& type) {
        Bytes bytes;
        ASSERT_TRUE(readFixture(name, bytes));
        files["/" + name] = {type, bytes};
    }
};

// A native host, with or without "clap.webview/3", recording what reaches its send.
struct FakeHost {
    clap_host host{};
    clap_host_webview webview{};
    bool offersWebview = false;
    std::vector<Bytes> sent;

    // Works as FakePlugin does, with host_data leading back to the object. offersWebview is read
    // when the extension is asked for, so tests set it before connect().
    FakeHost() {
        host.host_data = this;
        host.get_extension = [](const clap_host* h, const char* id) -> const void* {
            auto* self = static_cast<FakeHost*>(h->host_data);
            return self->offersWebview && std::strcmp(id, webview_gui::CLAP_EXT_WEBVIEW) == 0 ? &self->webview : nullptr;
        };
        webview.send = [](const clap_host* h, const void* data, std::uint32_t size) -> bool {
            const auto* bytes = static_cast<const unsigned char*>(data);
            static_cast<FakeHost*>(h->host_data)->sent.emplace_back(bytes, bytes + size);
            return true;
        };
    }
};

// Registers the gui under both addresses, the plug-in's and the host's. Entry points taking a
// clap_plugin use the first, host_webview_send the second.
void connect(FakePlugin& plugin, FakeHost& host) {
    plugin.host = &host.host;
    plugin.gui.init(&plugin.plugin, &host.host);
}

TEST(ClapWebviewGui, AnswersTheGuiQuestionsWithoutAWindow) {
    struct Case {
        const char* api;
        bool floating, supported;
    };
    for (const Case& c : {Case{"webview", false, true}, Case{"webview", true, true}, Case{"x11", true, false},
                          Case{"x11", false, true}, Case{"cocoa", false, false}, Case{"win32", false, false},
                          Case{"wayland", false, false}})
        EXPECT_EQ(ClapWebviewGui::gui_is_api_supported(nullptr, c.api, c.floating), c.supported) << c.api << c.floating;

    // Both start out different from the expected answer, so the checks below pass only if the call
    // wrote them.
    const char* api = nullptr;
    bool floating = true;
    EXPECT_TRUE(ClapWebviewGui::gui_get_preferred_api(nullptr, &api, &floating));
    EXPECT_STREQ(api, "webview");
    EXPECT_FALSE(floating);
    EXPECT_EQ(ClapWebviewGui::platformOf("x11"), WebviewGui::Platform::x11);
    EXPECT_EQ(ClapWebviewGui::platformOf("cocoa"), WebviewGui::Platform::cocoa);
    EXPECT_EQ(ClapWebviewGui::platformOf("win32"), WebviewGui::Platform::win32);
    EXPECT_EQ(ClapWebviewGui::platformOf("X11"), WebviewGui::Platform::none);
}

TEST(ClapWebviewGui, WebviewApiMakesNoWindowAndAsksNothing) {
    FakePlugin plugin;
    FakeHost host;
    connect(plugin, host);
    EXPECT_TRUE(ClapWebviewGui::gui_create(&plugin.plugin, "webview", false));
    EXPECT_TRUE(ClapWebviewGui::gui_create(&plugin.plugin, "webview", true));
    EXPECT_FALSE(ClapWebviewGui::gui_create(&plugin.plugin, "x11", true)); // never floating
    EXPECT_EQ(plugin.uriCalls, 0);
    EXPECT_FALSE(plugin.gui.hasWindow());
    EXPECT_FALSE(ClapWebviewGui::gui_show(&plugin.plugin));
    EXPECT_FALSE(ClapWebviewGui::gui_hide(&plugin.plugin));

    // A size is kept even with no window: 400 by 250 at first, then whatever gui_set_size was last
    // given.
    std::uint32_t w = 0, h = 0;
    EXPECT_TRUE(ClapWebviewGui::gui_get_size(&plugin.plugin, &w, &h));
    EXPECT_EQ(w, 400u);
    EXPECT_EQ(h, 250u);
    EXPECT_TRUE(ClapWebviewGui::gui_set_size(&plugin.plugin, 800, 600));
    EXPECT_TRUE(ClapWebviewGui::gui_get_size(&plugin.plugin, &w, &h));
    EXPECT_EQ(w, 800u);
    EXPECT_EQ(h, 600u);

    FakePlugin stranger; // never initialised
    EXPECT_FALSE(ClapWebviewGui::gui_create(&stranger.plugin, "webview", false));
    EXPECT_FALSE(ClapWebviewGui::gui_get_size(&stranger.plugin, &w, &h));
}

TEST(ClapWebviewGui, MessagesWithoutAWindowGoToTheHost) {
    FakePlugin plugin;
    FakeHost host;
    connect(plugin, host);
    const Bytes bytes{7, 8};
    // The host-side table exists even when the host lacks the extension; its send then reports
    // false, as there is neither a window nor a host to take the message.
    EXPECT_FALSE(plugin.gui.hostWebviewExtension->send(&host.host, bytes.data(), 2)); // host without the extension

    FakePlugin other;
    FakeHost webviewHost;
    webviewHost.offersWebview = true;
    connect(other, webviewHost);
    EXPECT_TRUE(other.gui.hostWebviewExtension->send(&webviewHost.host, bytes.data(), 2));
    // A null pointer is a valid empty message when the size is 0 and arrives as one; with a size
    // of 3 it is refused below.
    EXPECT_TRUE(other.gui.hostWebviewExtension->send(&webviewHost.host, nullptr, 0));
    EXPECT_EQ(webviewHost.sent, (std::vector<Bytes>{bytes, {}}));

    EXPECT_FALSE(ClapWebviewGui::host_webview_send(&webviewHost.host, nullptr, 3));  // no bytes for a size
    FakeHost unknown;
    EXPECT_FALSE(ClapWebviewGui::host_webview_send(&unknown.host, bytes.data(), 2)); // nobody registered
}

TEST(ClapWebviewGui, MessagesGoToTheGuiOfThePluginThatSentThem) {
    FakeHost shared;
    shared.offersWebview = true;
    FakePlugin first, second;
    connect(first, shared);
    const Bytes bytes{1};
    EXPECT_TRUE(ClapWebviewGui::host_webview_send(&shared.host, bytes.data(), 1));
    {
        connect(second, shared);
        // The host address no longer names one plug-in: refused rather than delivered to the wrong gui.
        EXPECT_FALSE(ClapWebviewGui::host_webview_send(&shared.host, bytes.data(), 1));
        EXPECT_TRUE(first.gui.send(bytes.data(), 1));
        EXPECT_TRUE(second.gui.send(bytes.data(), 1));
        // Initialising with null pointers takes the second gui out of the map, so the host address
        // names a single gui once more.
        second.gui.init(nullptr, nullptr);
    }
    EXPECT_TRUE(ClapWebviewGui::host_webview_send(&shared.host, bytes.data(), 1)); // unique again
    // One send before the second plug-in joined, one through each gui while both were registered,
    // and one after it left. The refused call added nothing.
    EXPECT_EQ(shared.sent.size(), 4u);
    {
        // The block releases the lock before the plug-ins go out of scope. Their guis unregister
        // under the same mutex, and a thread still holding it shared would block itself there.
        const std::shared_lock<std::shared_mutex> lock(ClapWebviewGui::pointerMapMutex);
        EXPECT_EQ(ClapWebviewGui::pointerMap.at(reinterpret_cast<std::uintptr_t>(&shared.host)), &first.gui);
        EXPECT_EQ(ClapWebviewGui::pointerMap.count(reinterpret_cast<std::uintptr_t>(&second.plugin)), 0u);
    }
}

TEST(ClapWebviewGui, DestroyedGuisLeaveNoKeys) {
    FakeHost host;
    const clap_plugin* pluginAddress = nullptr;
    {
        FakePlugin plugin;
        connect(plugin, host);
        // Kept only as a key to look up. The plug-in is gone by the time it is used, so it must
        // not be dereferenced.
        pluginAddress = &plugin.plugin;
    }
    const std::shared_lock<std::shared_mutex> lock(ClapWebviewGui::pointerMapMutex);
    EXPECT_EQ(ClapWebviewGui::pointerMap.count(reinterpret_cast<std::uintptr_t>(pluginAddress)), 0u);
    EXPECT_EQ(ClapWebviewGui::pointerMap.count(reinterpret_cast<std::uintptr_t>(&host.host)), 0u);
}

class ClapWindowTest : public testing::Test {
protected:
    void SetUp() override {
        WEBVIEW_TEST_NEEDS_DISPLAY();
        connect(plugin, host);
        plugin.serveFixture("probe.html", "text/html");
        plugin.serveFixture("probe.js", "text/javascript");
        plugin.files["/data.txt"] = {"text/plain", bytesOf("from the plug-in")};
    }

    // Opens a window for the given answers and returns its page address. Failure becomes the text
    // "(no window)", so tables can compare it like any other result. It is taken from gui_create
    // and not from hasWindow, because a failed create leaves an earlier window open.
    std::string pageUrlAfterCreate(const std::string& uri, std::int32_t count = 0, bool offersWebview = true) {
        plugin.uri = uri;
        plugin.uriCount = count;
        plugin.offersWebview = offersWebview;
        plugin.gui.init(&plugin.plugin, &host.host); // asks for the extension again
        if (!ClapWebviewGui::gui_create(&plugin.plugin, "x11", false))
            return "(no window)";
        return plugin.gui.window()->pageUrl();
    }

    // Goes through the received messages from the first one on, skipping those that don't start
    // with "report ", and returns what follows these 7 characters. Reports that arrived before the
    // call count too. The result is empty when pumpUntil gives up.
    std::string waitForReport() {
        for (std::size_t seen = 0;; ++seen) {
            if (!pumpUntil([&] { return plugin.received.size() > seen; }))
                return "";
            const std::string text = textOf(plugin.received[seen]);
            if (text.rfind("report ", 0) == 0)
                return text.substr(7);
        }
    }

    // Declared before the plug-in, so it is destroyed after it and the gui never outlives the host
    // it was initialised with.
    FakeHost host;
    FakePlugin plugin;
};

TEST_F(ClapWindowTest, LoadsWhatThePluginNames) {
    struct Case {
        std::string uri;
        std::int32_t count;
        bool offersWebview;
        std::string page;
    };
    // The count is judged before the text: the same "index.html" loads with 2047, is too long with
    // 2048 and is an error with -1. A count of 0 here means the fake answers the true length plus
    // one.
    const Case cases[] = {
        {"index.html", 0, true, "webview-gui:///index.html"},
        {"/ui/index.html", 0, true, "webview-gui:///ui/index.html"},
        {"about:blank", 0, true, "about:blank"},
        {"3d:x", 0, true, "3d:x"},
        {"", 0, true, "webview-gui:///"},
        {"index.html", 0, false, "data:text/html,no%20plugin%20webview%20ext"},
        {"index.html", 2048, true, "data:text/html,URI%20too%20long"},
        {"index.html", 5000, true, "data:text/html,URI%20too%20long"},
        {"index.html", 0x7fffffff, true, "data:text/html,URI%20too%20long"},
        {"index.html", 2047, true, "webview-gui:///index.html"}, // fits the 2047-byte buffer
        {"index.html", -1, true, "data:text/html,get_uri%20error"},
        {"FILE:///opt/ui/index.html", 0, true, "webview-gui:///index.html"},  // a local page, any case
        {"javascript:alert(1)", 0, true, "(no window)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pageUrlAfterCreate(c.uri, c.count, c.offersWebview), c.page) << c.uri << " " << c.count;

    plugin.unterminated = true; // fills all 2047 bytes it was given: the text still ends there
    EXPECT_EQ(pageUrlAfterCreate("", 2047), "webview-gui:///" + std::string(2047, 'a'));
    // The plug-in may write indexes 0 to 2046. Index 2047 lies beyond its reach and holds the zero
    // that ends the text.
    EXPECT_EQ(plugin.gui.uri[2047], '\0');
}

TEST_F(ClapWindowTest, ServesThePageFromThePluginAndCarriesMessagesBothWays) {
    // The query tells the probe page which files to fetch; it then reports status, headers and
    // body of each. One is served by the plug-in, the other is unknown to it.
    ASSERT_EQ(pageUrlAfterCreate("probe.html?fetch=data.txt,missing.txt"), "webview-gui:///probe.html?fetch=data.txt,missing.txt");
    const std::string report = waitForReport();
    EXPECT_NE(report.find(R"("data.txt":{"status":200,"headers":{"cache-control":"no-store","content-length":"16",)"
                          R"("content-type":"text/plain"},"body":"from the plug-in"})"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find(R"("missing.txt":{"status":404)"), std::string::npos) << report;
    // Without this an empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(plugin.resourcePaths.empty());
    for (const auto& path : plugin.resourcePaths)
        EXPECT_EQ(path.front(), '/') << path;

    // The plug-in sends through the host-side table (as a bridged plug-in does); the page echoes and
    // receive gets the bytes. With a window open nothing reaches the native host.
    plugin.received.clear();
    // The 0 would cut the message short if it were handled as a C string, and 255 can't occur in
    // UTF-8, so only a transfer that keeps raw bytes returns this unchanged.
    const Bytes bytes{1, 2, 3, 0, 255};
    ASSERT_TRUE(plugin.gui.hostWebviewExtension->send(&host.host, bytes.data(), bytes.size()));
    ASSERT_TRUE(pumpUntil([&] { return !plugin.received.empty(); }));
    EXPECT_EQ(plugin.received.front(), bytes);
    EXPECT_TRUE(host.sent.empty());
}

TEST_F(ClapWindowTest, RefusesStreamedResourcesOverTheCap) {
    // One byte over the limit. The plug-in reports success even after a refused write, so the 404
    // has to come from the gui noticing the overflow itself.
    plugin.streamedSize = helpers::maxResourceBytes + 1;
    ASSERT_NE(pageUrlAfterCreate("probe.html?fetch=big.bin"), "(no window)");
    const std::string report = waitForReport();
    EXPECT_NE(report.find(R"("big.bin":{"status":404)"), std::string::npos) << report.substr(0, 200);
}

TEST_F(ClapWindowTest, EmbedsShowsAndHidesTheWindow) {
    ParentWindow parent;
    ASSERT_NE(pageUrlAfterCreate("probe.html"), "(no window)");
    const clap_window cocoa{CLAP_WINDOW_API_COCOA, {nullptr}};
    EXPECT_FALSE(ClapWebviewGui::gui_set_parent(&plugin.plugin, &cocoa));
    // The braces set the union's first member, a pointer, so the X11 id has to be assigned
    // separately.
    clap_window x11{CLAP_WINDOW_API_X11, {nullptr}};
    x11.x11 = parent.id();
    ASSERT_TRUE(ClapWebviewGui::gui_set_parent(&plugin.plugin, &x11));
    ASSERT_TRUE(ClapWebviewGui::gui_set_size(&plugin.plugin, 300, 200));
    // Read once and used to the end: hiding and showing must unmap and map this same window, not
    // make a new one. The states are polled because the X server applies such changes later than
    // the call.
    const unsigned long id = plugin.gui.window()->windowId();
    EXPECT_TRUE(pumpUntil([&] { return mapState(id) == "viewable"; }));
    EXPECT_TRUE(ClapWebviewGui::gui_hide(&plugin.plugin));
    EXPECT_TRUE(pumpUntil([&] { return mapState(id) == "unmapped"; }));
    EXPECT_TRUE(ClapWebviewGui::gui_show(&plugin.plugin));
    EXPECT_TRUE(pumpUntil([&] { return mapState(id) == "viewable"; }));

    // Closes the embedded window while its parent still exists; the parent is local and would
    // otherwise go before the fixture's plug-in.
    ClapWebviewGui::gui_destroy(&plugin.plugin);
    EXPECT_FALSE(plugin.gui.hasWindow());
    EXPECT_FALSE(ClapWebviewGui::gui_show(&plugin.plugin));
}

TEST_F(ClapWindowTest, ASecondCreateReplacesTheWindowAndAFailedOneKeepsIt) {
    ASSERT_EQ(pageUrlAfterCreate("probe.html"), "webview-gui:///probe.html");
    // Compared by address only, never followed, since the window it points to is replaced by the
    // next create.
    const WebviewGui* first = plugin.gui.window();
    ASSERT_EQ(pageUrlAfterCreate("about:blank"), "about:blank");
    EXPECT_NE(plugin.gui.window(), first);
    // The helper also runs init again with the same addresses, so the open window has to survive
    // that as well as the failed create.
    ASSERT_EQ(pageUrlAfterCreate("javascript:alert(1)"), "(no window)");
    EXPECT_FALSE(ClapWebviewGui::gui_create(&plugin.plugin, "cocoa", false)); // no such windows here
    EXPECT_FALSE(ClapWebviewGui::gui_create(&plugin.plugin, "win32", false));
    ASSERT_TRUE(plugin.gui.hasWindow());
    EXPECT_EQ(plugin.gui.window()->pageUrl(), "about:blank");
}

TEST_F(ClapWindowTest, SendsFromAnotherThreadWhileTheGuiIsDestroyedAreSafe) {
    ASSERT_NE(pageUrlAfterCreate("probe.html"), "(no window)");
    // A host of its own keeps the address unique, as a shared one would have its sends refused. It
    // is declared before the thread and must live until the join, because the sender uses its
    // address throughout.
    FakeHost otherHost;
    auto gui = std::make_unique<FakePlugin>();
    connect(*gui, otherHost);
    ASSERT_TRUE(ClapWebviewGui::gui_create(&gui->plugin, "x11", false));
    std::atomic<bool> stop{false};
    // Results are ignored, since they change midway: sends find the gui until it is destroyed and
    // nobody afterwards. The thread starts after the last ASSERT, because leaving the test with a
    // thread not yet joined would end the process.
    std::thread sender([&] {
        const unsigned char byte = 1;
        while (!stop)
            ClapWebviewGui::host_webview_send(&otherHost.host, &byte, 1);
    });
    pumpFor(std::chrono::milliseconds(100));
    gui.reset(); // unregisters under the lock while sends go on
    pumpFor(std::chrono::milliseconds(100));
    // Has to come before the join, which would otherwise wait forever for the loop.
    stop = true;
    sender.join();
    pumpFor(std::chrono::milliseconds(100));
}

} // namespace
