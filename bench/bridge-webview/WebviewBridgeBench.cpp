// Cost of a bridged plug-in's webview traffic, without a window: a page message handed to the guest
// whose echo comes back through the host's send (16 B, 4 KiB, 1 MiB), and one page file of 1 MiB read
// by the bridge from the bundle ("file:" page) against the same size streamed by the guest in pieces
// of at most 1024 bytes. Both guest widths. Prints figures; run on demand.
#include <wclap_bridge.h>

#include <clap/clap.h>
#include <clap/ext/draft/webview.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
constexpr int rounds = 15;

/** A host that offers only "clap.webview/3" and counts what its send receives. */
struct CountingHost
{
    CountingHost()
    {
        host.clap_version = CLAP_VERSION;
        host.host_data = this;
        host.name = "Quorvane bench";
        host.vendor = "Quorvane";
        host.url = "";
        host.version = "0.1.0";
        host.get_extension = [] (const clap_host_t* h, const char* id) -> const void* {
            return std::strcmp (id, CLAP_EXT_WEBVIEW) == 0 ? &static_cast<CountingHost*> (h->host_data)->webview : nullptr;
        };
        host.request_restart = [] (const clap_host_t*) {};
        host.request_process = [] (const clap_host_t*) {};
        host.request_callback = [] (const clap_host_t*) {};
        webview.send = [] (const clap_host_t* h, const void*, uint32_t size) {
            static_cast<CountingHost*> (h->host_data)->received += size;
            return true;
        };
    }
    clap_host_t host {};
    clap_host_webview_t webview {};
    uint64_t received = 0;
};

struct CountingStream
{
    CountingStream()
    {
        stream.ctx = this;
        stream.write = [] (const clap_ostream_t* s, const void*, uint64_t size) -> int64_t {
            auto& self = *static_cast<CountingStream*> (s->ctx);
            self.bytes += size;
            ++self.writes;
            return int64_t (size);
        };
    }
    clap_ostream_t stream {};
    uint64_t bytes = 0, writes = 0;
};

/** Median microseconds per call over the rounds. */
double timeCalls (int calls, const std::function<void()>& call)
{
    std::vector<double> perCall;
    for (int r = 0; r < rounds; ++r)
    {
        const auto start = Clock::now();
        for (int i = 0; i < calls; ++i)
            call();
        perCall.push_back (std::chrono::duration<double, std::micro> (Clock::now() - start).count() / calls);
    }
    std::sort (perCall.begin(), perCall.end());
    return perCall[perCall.size() / 2];
}

void benchWidth (const std::string& guest)
{
    const std::string bundle = std::string (WASM_GUEST_DIR) + "/" + guest + ".wclap";
    {
        std::vector<char> file (1 << 20, 'x');
        std::ofstream (bundle + "/ui/bench.bin", std::ios::binary).write (file.data(), std::streamsize (file.size()));
    }
    wclap_module* module = wclap_open (bundle.c_str());
    auto* factory = module != nullptr ? wclap_get_factory (module, CLAP_PLUGIN_FACTORY_ID) : nullptr;
    CountingHost host;
    const clap_plugin_t* plugin = factory != nullptr ? factory->create_plugin (factory, &host.host, "test.webview.files") : nullptr;
    if (plugin == nullptr || ! plugin->init (plugin))
    {
        std::printf ("%s: could not open the guest\n", guest.c_str());
        return;
    }
    auto* webview = static_cast<const clap_plugin_webview_t*> (plugin->get_extension (plugin, CLAP_EXT_WEBVIEW));

    for (const size_t size : { size_t (16), size_t (4096), size_t (1) << 20 })
    {
        const std::vector<unsigned char> message (size, 'm');
        const int calls = size > 100000 ? 20 : 2000;
        const double us = timeCalls (calls, [&] { webview->receive (plugin, message.data(), uint32_t (size)); });
        std::printf ("%-9s page message %8zu B to the guest and its echo back: %10.2f us  (%.0f MB/s)\n", guest.c_str(),
                     size, us, 2.0 * double (size) / us);
    }

    char mime[256];
    const double streamed = timeCalls (10, [&] {
        CountingStream s;
        webview->get_resource (plugin, "/blob/1048576", mime, sizeof (mime), &s.stream);
    });
    char uri[2048];
    webview->get_uri (plugin, uri, sizeof (uri)); // file:///plugin.wclap/ui/index.html: the bridge serves
    const double fromFile = timeCalls (10, [&] {
        CountingStream s;
        webview->get_resource (plugin, "/plugin.wclap/ui/bench.bin", mime, sizeof (mime), &s.stream);
    });
    std::printf ("%-9s page file of 1 MiB: streamed by the guest %10.1f us, read by the bridge %10.1f us\n",
                 guest.c_str(), streamed, fromFile);

    plugin->destroy (plugin);
    wclap_close (module);
    std::remove ((bundle + "/ui/bench.bin").c_str());
}
} // namespace

int main()
{
    if (! wclap_global_init (5000))
        return 1;
    for (const char* guest : { "webview32", "webview64" })
        benchWidth (guest);
    return 0;
}
