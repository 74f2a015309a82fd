#pragma once
// "clap.webview/3" of a bridged plug-in: the page's URI, its files and its messages from the host to
// the guest, and the guest's messages back to its page.

#include "ExtensionCall.h"
#include "PluginState.h"
#include "WebviewFileServer.h"

#include <webview_gui/PageAddress.h>
#include <webview_gui/WebviewGui.h>

#include <clap/ext/draft/webview.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

namespace wclap_bridge
{
/**
    The native "clap.webview/3" table of bridged plug-ins of proxy type `P`, shared by all of them,
    and the guest's send (`send`, behind the proxy's `webviewSend`).

    A guest whose page URI begins with "file:" serves no files itself: the host gets the path
    without the scheme, and every resource is read by the bridge from the guest's folders
    (`WebviewFileServer`). Otherwise each resource is asked of the guest, whose writes reach the
    host's stream through the module's output-stream host function, at most 1024 bytes each.

    Threads: the table functions run on any host thread (their guest calls one at a time on the
    module's main instance); the guest-served get_resource makes the host's stream current for its
    guest call like a state save (`PluginState::StreamCall`). `send` runs on whichever guest
    thread sends, inside a host function (after the call lock and the plug-in index's shared lock);
    the plug-in's `webviewSendMutex`, taken last, serialises its sends and keeps the message buffer
    stable while the gui reads it. A send from inside a process or params flush (the audio thread)
    only tries that lock and allocates nothing (`sendWithoutWaiting`).
*/
template <class P>
struct PluginWebview
{
    using X = ExtensionCall<P>;
    using Address = typename X::Address;

    enum Slot : uint32_t
    {
        getUri,
        getResource,
        receive
    };

    static Address ext (P& plugin) { return plugin.guestExt.webview; }

    //==============================================================================================
    /** The guest's URI and its count with the terminating zero. A count of 0 or less, or above the
        capacity, is returned unchanged with `uri` untouched (the host then knows it needs a larger
        buffer). Otherwise `uri` holds the text the count names, always terminated within the
        capacity; a count that left the terminator out is extended by one (with a notice), and a
        "file:" URI is rewritten to its path ("file:///plugin.wclap/ui/index.html" gives
        "/plugin.wclap/ui/index.html") and from then on the bridge serves its files. */
    static int32_t webview_get_uri (P& plugin, char* uri, uint32_t capacity)
    {
        auto arena = X::scoped (plugin);
        const Address buffer = arena.reserve (capacity, 1);
        const int32_t count = static_cast<int32_t> (X::callU32 (plugin, ext (plugin), getUri, buffer, capacity));
        if (count <= 0 || uint32_t (count) > capacity || uri == nullptr)
            return count;
        if (! X::copyOut (plugin, buffer, uri, capacity))
        {
            uri[0] = '\0';
            return 0;
        }

        // A count that includes the terminator ends on a zero. One whose last character is not zero
        // but is followed by one left the terminator out. A count equal to the capacity has no room
        // for more and takes its last byte as the terminator.
        uint32_t length = uint32_t (count);
        if (length < capacity && uri[length - 1] != '\0' && uri[length] == '\0')
        {
            std::fprintf (stderr, "WCLAP clap_plugin_webview.get_uri() length didn't include NULL terminator. "
                                  "Extending by 1 char.\n");
            std::fflush (stderr);
            ++length;
        }
        uri[length - 1] = '\0';

        const std::string_view text (uri, length - 1); // ends where the count says it ends
        if (text.substr (0, 5) != "file:")
        {
            plugin.fileServedUi.exchange (false);
            return int32_t (length);
        }
        plugin.fileServedUi.exchange (true);
        const auto path = webview_gui::helpers::localPathOfFileUri (text); // always shorter than text
        const size_t pathLength = path ? path->size() : 0;
        if (path)
            std::memmove (uri, path->data(), pathLength);
        uri[pathLength] = '\0';
        return int32_t (pathLength + 1);
    }

    /** One file of the page into `stream`, with its media type in `mime`: read by the bridge for a
        file-served page, otherwise asked of the guest (its media type copied back whole and
        terminated in the last byte). Before any get_uri the guest is asked. */
    static bool webview_get_resource (P& plugin, const char* path, char* mime, uint32_t mimeCapacity,
                                      const clap_ostream_t* stream)
    {
        if (plugin.fileServedUi.load())
            return WebviewFileServer::serve (*plugin.module->group, path, mime, mimeCapacity, stream);

        auto arena = X::scoped (plugin);
        const Address guestStream = PluginState<P>::guestOstream (plugin, arena);
        const Address guestPath = X::string (arena, path);
        const Address guestMime = arena.reserve (mimeCapacity, 1);

        const typename PluginState<P>::template StreamCall<clap_ostream_t> call (plugin, stream);
        const bool result = X::callBool (plugin, ext (plugin), getResource, guestPath, guestMime, mimeCapacity, guestStream);
        if (mime != nullptr && mimeCapacity != 0 && X::copyOut (plugin, guestMime, mime, mimeCapacity))
            mime[mimeCapacity - 1] = '\0';
        return result;
    }

    /** A message of the page, handed to the guest's receive; its answer. */
    static bool webview_receive (P& plugin, const void* data, uint32_t size)
    {
        if (data == nullptr && size != 0)
            return false;
        auto arena = X::scoped (plugin);
        const Address buffer = X::bytes (arena, data, size);
        if (size != 0 && buffer == 0)
            return false;
        return X::callBool (plugin, ext (plugin), receive, buffer, size);
    }

    static const clap_plugin_webview_t* table()
    {
        static const clap_plugin_webview_t ext { &ExtensionMethod<&webview_get_uri>::call,
                                                 &ExtensionMethod<&webview_get_resource>::call,
                                                 &ExtensionMethod<&webview_receive>::call };
        return &ext;
    }

    //==============================================================================================
    /** The guest's message of `size` bytes at `data`, copied out of guest memory and delivered by the
        plug-in's own web-view gui (to its window when one is open, else to the native host's
        "clap.webview/3" send); that answer. Nothing is delivered, and the answer is false, when the
        bytes do not lie in guest memory or are more than a page message may carry. The buffer grows
        to the largest message and is kept. [any thread] */
    static bool send (P& plugin, Address data, uint64_t size)
    {
        if (size > webview_gui::WebviewGui::maxMessageBytes)
            return false;
        if (P::inAnyEventCallHere())
            return sendWithoutWaiting (plugin, data, size);
        std::lock_guard lock (plugin.webviewSendMutex);
        try
        {
            return copyIn (plugin, data, size) && plugin.webviewGui.send (plugin.webviewSendBuffer.data(), uint32_t (size));
        }
        catch (const std::bad_alloc&)
        {
            return false;
        }
    }

    /** `send` on a thread inside a process or params flush, which allocates nothing and waits for
        no lock: a message is dropped (false, and counted by the gui) when another thread is sending
        at that moment or it is larger than the buffer kept for such sends
        (`P::eventCallSendBytes`, reserved when the plug-in was initialised). It then goes on through
        the gui's own `sendWithoutWaiting`. */
    static bool sendWithoutWaiting (P& plugin, Address data, uint64_t size)
    {
        const std::unique_lock lock (plugin.webviewSendMutex, std::try_to_lock);
        if (! lock.owns_lock() || size > plugin.webviewSendBuffer.capacity())
        {
            plugin.webviewGui.countDroppedSend();
            return false;
        }
        return copyIn (plugin, data, size) // within the buffer's capacity: no allocation
               && plugin.webviewGui.sendWithoutWaiting (plugin.webviewSendBuffer.data(), uint32_t (size));
    }

    /** Copies the guest's message into `webviewSendBuffer` (the caller holds `webviewSendMutex`);
        false when it does not lie in guest memory. Throws std::bad_alloc when the buffer must grow
        and cannot. */
    static bool copyIn (P& plugin, Address data, uint64_t size)
    {
        const void* source = X::instance (plugin).wasmMemory (data, size);
        if (source == nullptr)
            return false;
        plugin.webviewSendBuffer.resize (size_t (size));
        if (size != 0)
            std::memcpy (plugin.webviewSendBuffer.data(), source, size_t (size));
        return true;
    }
};

} // namespace wclap_bridge
