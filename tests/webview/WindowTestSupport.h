#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace webview_gui::test {

/// Whether an X display is there for web views (tests skip without one).
bool displayAvailable();

/// Pumps the GTK main context until `done` answers true or `timeout` has passed; answers `done()`.
bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(60));

/// Pumps the GTK main context for `duration`.
void pumpFor(std::chrono::milliseconds duration);

/// A mapped top-level X11 window made outside GTK, standing in for a host's parent window.
/// Owner: the test.
class ParentWindow {
public:
    ParentWindow();
    ~ParentWindow();
    unsigned long id() const { return id_; }

private:
    unsigned long id_;
};

/// X11 map state of a window: "viewable", "unmapped" or "unviewable".
std::string mapState(unsigned long window);

/// The bytes of a file of the test fixtures folder, or false when there is none.
bool readFixture(const std::string& name, std::vector<unsigned char>& out);

std::string fixturesFolder();

std::string textOf(const std::vector<unsigned char>& bytes);
std::vector<unsigned char> bytesOf(const std::string& text);

} // namespace webview_gui::test

#define WEBVIEW_TEST_NEEDS_DISPLAY()                                                                  \
    do {                                                                                              \
        if (!webview_gui::test::displayAvailable())                                                   \
            GTEST_SKIP() << "no X display: web-view tests need one (run them under xvfb-run -a)";     \
    } while (false)
