// Round trips of messages of several sizes through a web-view window whose page echoes them, and the
// speed of the Base64 coding that carries them across the WebKit boundary. Prints figures.
#include "webview_gui/Base64.h"
#include "webview_gui/WebviewGui.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using webview_gui::WebviewGui;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// Runs GLib's default main context on the calling thread until `done` holds, or returns false once
// the timeout has passed. `done` is asked first, so a condition that already holds dispatches
// nothing.
bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto end = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        // The iteration doesn't block, so the deadline is still checked when no event comes. The
        // short sleep happens only when nothing was dispatched, which spares the processor but can
        // add about 200 µs or more to a measured trip.
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Drops a query before opening the file, so "/a.html?x=1" reads "/a.html"; with no '?' the whole
// path is used.
bool readFixture(const std::string& path, Bytes& out) {
    std::ifstream file(std::string(FIXTURES_DIR) + path.substr(0, path.find('?')), std::ios::binary);
    if (!file)
        return false;
    out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

// Sorts its own copy, so the caller's order stays. The list must not be empty; 15 values give the
// one at index 7.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void benchBase64() {
    Bytes data(1 << 20);
    // 131 is odd, so each run of 256 bytes holds every byte value once.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 131 + 7);
    std::vector<double> encode, decode;
    for (int round = 0; round < 15; ++round) {
        // `text` and `back` are new in every round, so no round profits from memory grown by the
        // one before.
        std::string text;
        auto start = Clock::now();
        webview_gui::helpers::encodeBase64(data.data(), data.size(), text);
        encode.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        Bytes back;
        start = Clock::now();
        webview_gui::helpers::decodeBase64(text.c_str(), back);
        decode.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    // The data is exactly 1 MiB, so 1000 / ms is already MiB/s: 4 ms is 250 MiB/s.
    std::printf("Base64 of 1 MiB: encode %.2f ms (%.0f MiB/s), decode %.2f ms (%.0f MiB/s)\n", median(encode),
                1000.0 / median(encode), median(decode), 1000.0 / median(decode));
}

} // namespace

int main() {
    benchBase64();

    auto window = WebviewGui::create(WebviewGui::Platform::x11, "probe.html",
                                     [](const char* path, WebviewGui::Resource& r) { return readFixture(path, r.bytes); });
    if (!window) {
        std::printf("no display: run under xvfb-run -a for the page figures\n");
        // A missing display is no failure: the Base64 figures are already printed.
        return 0;
    }
    std::size_t received = 0;
    std::size_t receivedBytes = 0;
    window->onMessage = [&](const unsigned char*, std::size_t size) {
        ++received;
        receivedBytes += size;
    };
    if (!pumpUntil([&] { return received > 0; })) { // the page's report: it listens from now on
        std::printf("the page did not load\n");
        return 1;
    }

    std::printf("%10s %14s %14s %12s\n", "bytes", "round trip ms", "burst msg/s", "burst MiB/s");
    for (const std::size_t size : {16u, 4096u, 65536u, 1048576u}) {
        const Bytes message(size, 0x5a);
        std::vector<double> trips;
        for (int i = 0; i < 21; ++i) {
            // Taken before sending, so an echo that arrives at any time after that ends the wait.
            // Echoes are counted, not compared with what was sent.
            const std::size_t before = received;
            const auto start = Clock::now();
            window->send(message.data(), message.size());
            pumpUntil([&] { return received > before; });
            trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        // Fewer of the largest messages keep the volume near that of the others: 16 of 1 MiB are
        // 16 MiB, 200 of 64 KiB are 12.5 MiB.
        const int burst = size >= 1048576u ? 16 : 200;
        const std::size_t before = received;
        const auto start = Clock::now();
        for (int i = 0; i < burst; ++i)
            window->send(message.data(), message.size());
        // The clock stops at the last echo, not at the last send, so the rate covers the way there
        // and back.
        pumpUntil([&] { return received >= before + burst; }, std::chrono::seconds(300));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Bytes are counted once although they travel both ways: 200 messages of 4096 bytes in 0.1
        // s are 2000 msg/s and 7.8 MiB/s.
        std::printf("%10zu %14.3f %14.0f %12.1f\n", size, median(trips), burst / seconds,
                    burst * static_cast<double>(size) / seconds / 1048576.0);
    }
    return 0;
}
