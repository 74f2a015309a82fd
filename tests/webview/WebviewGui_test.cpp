/*
 * Drives real X11 webview windows with pages that report back by message. WindowTest's open()
 * makes a window whose resource callback logs each request and serves virtual or fixture files,
 * and whose onMessage collects what the page sends. Loads, messages and window states come in
 * through the event loop, so the tests pump it until a condition holds. Most checks then read the
 * collected requests and messages.
 */
#include "webview_gui/WebviewGui.h"

#include "LocalHttpServer.h"
#include "WindowTestSupport.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace webview_gui;
using namespace webview_gui::test;
using Bytes = std::vector<unsigned char>;

// A window over the fixture pages, with a few virtual files, recording what it was asked and told.
class WindowTest : public testing::Test {
protected:
    void SetUp() override { WEBVIEW_TEST_NEEDS_DISPLAY(); }

    std::unique_ptr<WebviewGui> open(const std::string& uri) {
        // The callback holds this fixture by pointer. That works because a test keeps the returned
        // window in a local variable, which goes before the fixture does.
        auto window = WebviewGui::create(WebviewGui::Platform::x11, uri, [this](const char* path, WebviewGui::Resource& r) {
            // Logged before the callback changes anything, so presetType records the type that was
            // filled in ahead of the call.
            requests.push_back({path, r.mimeType});
            // "/probe.html?fetch=data.txt" becomes "/probe.html"; with no "?" the whole path is
            // kept.
            const std::string name = std::string(path).substr(0, std::string(path).find('?'));
            if (name == "/data.txt") {
                r.bytes = bytesOf("hello");
                return true;
            }
            // Returning true with no bytes set means found but empty, which the page must see as
            // status 200 and not as 404.
            if (name == "/empty.txt")
                return true;
            // substr(1) drops the leading slash to get a fixture name. A path with ".." is refused
            // before it reaches the disk.
            return name.find("..") == std::string::npos && readFixture(name.substr(1), r.bytes);
        });
        // create may return null, which is passed on for the caller to check. The handler is set
        // before the test pumps the loop, and it copies the bytes into messages.
        if (window)
            window->onMessage = [this](const unsigned char* data, std::size_t size) { messages.emplace_back(data, data + size); };
        return window;
    }

    bool waitForMessage(const std::string& text) {
        return pumpUntil([&] { return hasMessage(text); });
    }
    bool hasMessage(const std::string& text) const {
        for (const auto& m : messages)
            if (textOf(m) == text)
                return true;
        return false;
    }
    // Returns the text after the 7 characters "report ", or "" when pumpUntil gives up. Each round
    // waits for one more message than already looked at, so other messages before the report are
    // passed over. They stay in the list, and each call starts again from the first one.
    std::string waitForReport() {
        for (std::size_t seen = 0;; ++seen) {
            if (!pumpUntil([&] { return messages.size() > seen; }))
                return "";
            const std::string text = textOf(messages[seen]);
            if (text.rfind("report ", 0) == 0)
                return text.substr(7);
        }
    }

    struct Request {
        std::string path, presetType;
    };
    std::vector<Request> requests;
    std::vector<Bytes> messages;
};

TEST(WebviewGuiPlatform, OnlyX11WindowsAreMade) {
    EXPECT_TRUE(WebviewGui::supports(WebviewGui::Platform::x11));
    // create has to agree with supports() in both forms, with a resource callback and with a URL
    // alone, and give null for these platforms.
    for (auto p : {WebviewGui::Platform::none, WebviewGui::Platform::win32, WebviewGui::Platform::cocoa}) {
        EXPECT_FALSE(WebviewGui::supports(p));
        EXPECT_EQ(WebviewGui::create(p, "index.html", [](const char*, WebviewGui::Resource&) { return false; }), nullptr);
        EXPECT_EQ(WebviewGui::create(p, "about:blank"), nullptr);
    }
}

TEST_F(WindowTest, RefusesUrisThatNameNoDocument) {
    EXPECT_EQ(WebviewGui::create(WebviewGui::Platform::x11, "javascript:alert(1)"), nullptr);
    EXPECT_EQ(open("JavaScript:alert(1)"), nullptr);
    EXPECT_EQ(WebviewGui::create(WebviewGui::Platform::x11, "index.html"), nullptr); // the URL form needs a URL
}

TEST_F(WindowTest, ServesThePageThroughItsOwnScheme) {
    // The query tells the page which names to fetch; the status, headers and body of each end up
    // in its report.
    auto window = open("probe.html?fetch=data.txt,missing.txt,empty.txt");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->pageUrl(), "webview-gui:///probe.html?fetch=data.txt,missing.txt,empty.txt");
    const std::string report = waitForReport();
    // 200 with its headers; 404 with none; an empty file is still found.
    EXPECT_NE(report.find(R"("data.txt":{"status":200,"headers":{"cache-control":"no-store","content-length":"5",)"
                          R"("content-type":"text/plain;charset=utf-8"},"body":"hello"})"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find(R"("missing.txt":{"status":404,"headers":{},"body":""})"), std::string::npos) << report;
    EXPECT_NE(report.find(R"("empty.txt":{"status":200,"headers":{"cache-control":"no-store","content-length":"0",)"),
              std::string::npos)
        << report;
    EXPECT_EQ(report.find("access-control"), std::string::npos) << "no cross-origin grant: " << report;

    // Guards the indexing below. Only the page and then its script are checked by position; the
    // order of the later fetches is left open.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/probe.html?fetch=data.txt,missing.txt,empty.txt");
    // The callback gets the path with its query, yet the preset type is that of probe.html alone.
    EXPECT_EQ(requests[0].presetType, "text/html;charset=utf-8");
    EXPECT_EQ(requests[1].path, "/probe.js");
    EXPECT_EQ(requests[1].presetType, "text/javascript;charset=utf-8");
}

TEST_F(WindowTest, TwoWindowsAskTheirOwnCallbacks) {
    std::vector<std::string> otherRequests;
    // Both windows ask for the same name, /data.txt, but this one answers "other" and the
    // fixture's answers "hello", so a request sent to the wrong callback shows in the report.
    auto other = WebviewGui::create(WebviewGui::Platform::x11, "probe.html?fetch=data.txt",
                                    [&](const char* path, WebviewGui::Resource& r) {
                                        otherRequests.push_back(path);
                                        if (std::string(path) == "/data.txt") {
                                            r.bytes = bytesOf("other");
                                            return true;
                                        }
                                        // The count is the position of "?" less the dropped slash:
                                        // in "/probe.html?fetch=data.txt" it is 11 - 1 = 10,
                                        // giving "probe.html". Without a "?" the count is huge and
                                        // substr stops at the end.
                                        return readFixture(std::string(path).substr(1, std::string(path).find('?') - 1), r.bytes);
                                    });
    ASSERT_NE(other, nullptr);
    std::vector<Bytes> otherMessages;
    other->onMessage = [&](const unsigned char* data, std::size_t size) { otherMessages.emplace_back(data, data + size); };
    auto window = open("probe.html?fetch=data.txt");
    ASSERT_NE(window, nullptr);

    EXPECT_NE(waitForReport().find(R"("body":"hello")"), std::string::npos);
    ASSERT_TRUE(pumpUntil([&] { return !otherMessages.empty(); }));
    EXPECT_NE(textOf(otherMessages[0]).find(R"("body":"other")"), std::string::npos) << textOf(otherMessages[0]);
    // The page, probe.js and data.txt make three; a fourth would be a request that belongs to the
    // other window.
    EXPECT_EQ(otherRequests.size(), 3u);
    EXPECT_EQ(requests.size(), 3u);
}

TEST_F(WindowTest, BytesMakeARoundTripThroughThePage) {
    auto window = open("probe.html");
    ASSERT_NE(window, nullptr);
    ASSERT_FALSE(waitForReport().empty()); // the page listens from now on

    Bytes large(300000);
    // 31 is odd, so every 256 bytes run through all byte values, and i >> 8 shifts each following
    // block by one more. large[0] is 0 but large[256] is 1, so a lost or swapped block would show.
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<unsigned char>(i * 31 + (i >> 8));
    // Zeros and bytes of 128 and above would suffer if the data were handled as text somewhere on
    // the way.
    const std::vector<Bytes> sent{{1, 2, 3}, {0, 255, 0, 128}, {}, large};
    // Drops the page's report, so that the list holds only echoes and can be compared with sent as
    // a whole.
    messages.clear();
    for (const auto& bytes : sent)
        ASSERT_TRUE(window->send(bytes.data(), bytes.size()));
    ASSERT_TRUE(pumpUntil([&] { return messages.size() >= sent.size(); }));
    EXPECT_EQ(messages, sent); // in order, every byte value, also an empty message
}

TEST_F(WindowTest, SendsFromOtherThreadsArriveInOrder) {
    auto window = open("probe.html");
    ASSERT_NE(window, nullptr);
    ASSERT_FALSE(waitForReport().empty());
    messages.clear();
    std::thread sender([&] {
        // The address of the loop variable is passed, so the test depends on send taking the byte
        // before it returns.
        for (unsigned char i = 0; i < 20; ++i)
            window->send(&i, 1);
    });
    // The loop is not pumped until all 20 sends are done, so a send that waited for this thread or
    // for the page would hang here.
    sender.join();
    ASSERT_TRUE(pumpUntil([&] { return messages.size() >= 20; }));
    for (unsigned char i = 0; i < 20; ++i)
        EXPECT_EQ(messages[i], Bytes{i});
}

TEST_F(WindowTest, RefusesSendsOfImpossibleSizes) {
    auto window = open("probe.html");
    ASSERT_NE(window, nullptr);
    // A null pointer is refused only together with a length; with length 0, at the end of this
    // test, it is a valid empty message.
    EXPECT_FALSE(window->send(nullptr, 1));
    const unsigned char byte = 0;
    EXPECT_FALSE(window->send(&byte, WebviewGui::maxMessageBytes + 1)); // refused before any byte is read
    EXPECT_TRUE(window->send(nullptr, 0));
}

TEST_F(WindowTest, IgnoresMessagesOfSubFrames) {
    auto window = open("frames.html");
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(waitForMessage("frames done"));
    // Gives a late message from a sub-frame time to arrive, since the count below would otherwise
    // pass too early.
    pumpFor(std::chrono::milliseconds(200));
    ASSERT_EQ(messages.size(), 1u) << textOf(messages[0]);
}

TEST_F(WindowTest, IgnoresMessagesAfterNavigatingAway) {
    LocalHttpServer server(fixturesFolder());
    auto window = open("nav.html?away=" + server.url("/away.html"));
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(waitForMessage("back"));
    // Shows that the window really asked for the other page; without this the missing "away"
    // message would prove nothing.
    EXPECT_EQ(server.requestedPaths(), std::vector<std::string>{"/away.html"});
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(textOf(messages[0]), "before");
    EXPECT_EQ(textOf(messages[1]), "back"); // "away" came from another origin in the same window
}

TEST_F(WindowTest, ShowsAndHidesInItsParent) {
    ParentWindow parent;
    auto window = open("probe.html");
    ASSERT_NE(window, nullptr);
    // There is no window id before the first attach, though a size can already be set.
    EXPECT_EQ(window->windowId(), 0u);
    window->setSize(320, 200);
    ASSERT_TRUE(window->attach(parent.id()));
    ASSERT_NE(window->windowId(), 0u);
    // Mapping passes through the event loop and the X server, so the state is awaited rather than
    // read once after the call.
    EXPECT_TRUE(pumpUntil([&] { return mapState(window->windowId()) == "viewable"; }));
    window->setVisible(false);
    EXPECT_TRUE(pumpUntil([&] { return mapState(window->windowId()) == "unmapped"; }));
    window->setVisible(true);
    EXPECT_TRUE(pumpUntil([&] { return mapState(window->windowId()) == "viewable"; }));

    ParentWindow other; // attaching again moves the page; it keeps working
    ASSERT_TRUE(window->attach(other.id()));
    // The id is asked for anew on each try, so this holds even if attaching again gave the page a
    // different window.
    EXPECT_TRUE(pumpUntil([&] { return mapState(window->windowId()) == "viewable"; }));
    ASSERT_FALSE(waitForReport().empty());
}

TEST_F(WindowTest, AnUnparentedPlugWaitsForAnXEmbedSocket) {
    auto window = open("probe.html");
    ASSERT_NE(window, nullptr);
    // Parent 0 still creates a window with an id, which an embedder can take up later.
    ASSERT_TRUE(window->attach(0));
    const unsigned long id = window->windowId();
    ASSERT_NE(id, 0u);
    // Time for a window that mapped itself by mistake to become visible.
    pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(mapState(id), "unmapped"); // no top-level window of its own

    GtkWidget* host = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* socket = gtk_socket_new();
    gtk_widget_set_size_request(socket, 320, 200);
    gtk_container_add(GTK_CONTAINER(host), socket);
    gtk_widget_show_all(host);
    // GTK requires the socket to sit in a top-level window before it is given an id, so the host
    // is built and shown first.
    gtk_socket_add_id(GTK_SOCKET(socket), id);
    EXPECT_TRUE(pumpUntil([&] { return mapState(id) == "viewable"; }));
    ASSERT_FALSE(waitForReport().empty());
    // The plug goes first, and the pumping lets the socket deal with its loss while the host still
    // exists.
    window.reset();
    pumpFor(std::chrono::milliseconds(100));
    gtk_widget_destroy(host);
}

TEST_F(WindowTest, DeletingWhileCallbacksArePendingIsSafe) {
    // Sends still queued for a deleted window.
    auto window = open("probe.html");
    ASSERT_NE(window, nullptr);
    ASSERT_FALSE(waitForReport().empty());
    const Bytes bytes{1, 2, 3};
    for (int i = 0; i < 10; ++i)
        window->send(bytes.data(), bytes.size());
    // Nothing has pumped the loop since the sends, so whatever they queued outlives the window.
    // The pumping below lets it run, and a callback that still used the window could crash there.
    window.reset();
    pumpFor(std::chrono::milliseconds(300));

    // A window deleted from inside its own message callback, with echoes still on their way.
    window = open("probe.html");
    ASSERT_NE(window, nullptr);
    ASSERT_FALSE(waitForReport().empty());
    int calls = 0;
    window->onMessage = [&](const unsigned char*, std::size_t) {
        // Counted first, because reset() may destroy this very lambda along with the window that
        // holds it.
        ++calls;
        window.reset();
    };
    for (int i = 0; i < 5; ++i)
        window->send(bytes.data(), bytes.size());
    ASSERT_TRUE(pumpUntil([&] { return window == nullptr; }));
    pumpFor(std::chrono::milliseconds(300));
    // Five messages were sent, so up to four more echoes could have followed; none may reach the
    // callback once the window is gone.
    EXPECT_EQ(calls, 1);

    // A window deleted from inside its resource callback.
    std::unique_ptr<WebviewGui> closing;
    bool asked = false;
    // The callback captures closing by reference, as the variable receives the window only when
    // create returns.
    closing = WebviewGui::create(WebviewGui::Platform::x11, "index.html", [&](const char*, WebviewGui::Resource&) {
        asked = true;
        closing.reset();
        // This returns into the code that asked for the resource, after its window has been
        // destroyed.
        return false;
    });
    // Still set here, so the callback did not run inside create but waits for the pumping below.
    ASSERT_NE(closing, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return asked; }));
    pumpFor(std::chrono::milliseconds(300));
}

// <root>/site holds the page; <root>/secret.txt lies outside it, reachable only through a link.
TEST_F(WindowTest, LocalFolderPagesReadOnlyInsideTheirFolder) {
    const fs::path root = fs::temp_directory_path() / ("webview-window-folder-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "site");
    fs::copy_file(fixturesFolder() + "/probe.html", root / "site" / "probe.html");
    fs::copy_file(fixturesFolder() + "/probe.js", root / "site" / "probe.js");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // page asks for it.
    std::ofstream(root / "secret.txt") << "secret";
    std::ofstream(root / "site" / "data.txt") << "inside";
    fs::create_symlink("../secret.txt", root / "site" / "escape.txt");
    fs::create_symlink("data.txt", root / "site" / "inner.txt");

    // This form takes a folder in place of a callback. The three names are a link that stays
    // inside, a link that leads out and a path that climbs out with "..".
    auto window = WebviewGui::create(WebviewGui::Platform::x11, "/probe.html?fetch=inner.txt,escape.txt,../secret.txt",
                                     (root / "site").string());
    ASSERT_NE(window, nullptr);
    // open() is not used here because it serves through a callback, so the handler is set by hand.
    window->onMessage = [this](const unsigned char* data, std::size_t size) { messages.emplace_back(data, data + size); };
    const std::string report = waitForReport();
    // The report already holds all that is checked, so the tree can go before a check has the
    // chance to fail.
    fs::remove_all(root);
    EXPECT_NE(report.find(R"("inner.txt":{"status":200)"), std::string::npos) << report;
    EXPECT_NE(report.find(R"("body":"inside")"), std::string::npos) << report;
    EXPECT_NE(report.find(R"("escape.txt":{"status":404)"), std::string::npos) << report;
    // The closing quote matters: a leaked body would read "secret" with a quote right after it,
    // while the name "../secret.txt" may well appear in the report.
    EXPECT_EQ(report.find("secret\""), std::string::npos) << report;
}

} // namespace
