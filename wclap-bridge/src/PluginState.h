#pragma once
// "clap.state" and "clap.state-context/2" of a bridged plug-in, and the two stream host functions
// through which the guest reads and writes the host's stream in pieces of at most 1024 bytes.

#include "ExtensionCall.h"

#include <clap/ext/state-context.h>
#include <clap/ext/state.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace wclap_bridge
{
/**
    The native state and state-context tables of bridged plug-ins of proxy type `P`, and the guest
    stream functions `istreamTemplate_read` / `ostreamTemplate_write` (registered by the module into
    every instance, with the module as their context).

    A save or load places a guest stream (ctx = the plug-in's index) in a scoped arena and makes
    the host's stream the plug-in's current one for the length of the guest call (`StreamCall`);
    the stream functions run inside that call on the same thread and find the stream there.
    Called outside a save or load, or on any other thread, they answer -1 at once. The bridge adds,
    drops and reorders no byte: the saved state is exactly the guest's bytes. State functions are
    [main-thread]; the stream functions allocate nothing (a 1024-byte buffer on the stack) and take
    no lock.
*/
template <class P>
struct PluginState
{
    using X = ExtensionCall<P>;
    using Address = typename X::Address;

    /** Bytes moved by one guest read or write at most. */
    static constexpr uint64_t chunkSize = 1024;

    //==============================================================================================
    static bool state_save (P& plugin, const clap_ostream_t* stream)
    {
        return transfer (plugin, plugin.guestExt.state, stream);
    }
    static bool state_load (P& plugin, const clap_istream_t* stream)
    {
        return transfer (plugin, plugin.guestExt.state, stream);
    }
    static bool stateContext_save (P& plugin, const clap_ostream_t* stream, uint32_t contextType)
    {
        return transfer (plugin, plugin.guestExt.stateContext, stream, contextType);
    }
    static bool stateContext_load (P& plugin, const clap_istream_t* stream, uint32_t contextType)
    {
        return transfer (plugin, plugin.guestExt.stateContext, stream, contextType);
    }

    static const clap_plugin_state_t* stateTable()
    {
        static const clap_plugin_state_t ext { &ExtensionMethod<&state_save>::call,
                                               &ExtensionMethod<&state_load>::call };
        return &ext;
    }
    static const clap_plugin_state_context_t* stateContextTable()
    {
        static const clap_plugin_state_context_t ext { &ExtensionMethod<&stateContext_save>::call,
                                                       &ExtensionMethod<&stateContext_load>::call };
        return &ext;
    }

    //==============================================================================================
    /**
        The frame of a guest call that reads or writes a host stream (a state or state-context
        save or load, a guest-served page resource), on the calling thread: makes `stream` the
        plug-in's current stream of its kind for this thread's stream functions.

        Locks, in this order: the scoped arena the caller holds, the main instance's call lock, the
        plug-in's `streamMutex` (which keeps a second transfer of the same plug-in out). The guest
        call holds the call lock when its stream calls come back, so the stream lock comes after it
        in every path; the stream functions themselves take neither.
    */
    template <class Stream>
    class StreamCall
    {
    public:
        StreamCall (P& p, const Stream* stream)
            // Lock order: the caller's arena, the main instance's call lock, the stream lock.
            : plugin (p), callLock (X::instance (p)), lock (p.streamMutex), outerCall (transferring)
        {
            currentStream<Stream> (plugin) = stream;
            transferring = &plugin;
        }
        ~StreamCall()
        {
            currentStream<Stream> (plugin) = nullptr;
            transferring = outerCall;
        }
        StreamCall (const StreamCall&) = delete;
        StreamCall& operator= (const StreamCall&) = delete;

    private:
        P& plugin;
        const wclap_wasmtime::InstanceImpl::CallLock callLock;
        const std::lock_guard<std::recursive_mutex> lock;
        P* const outerCall;
    };

    /** A guest copy of the module's output-stream image with ctx set to the plug-in's index, in
        `arena`; 0 when no space could be had. Also serves webview resources. */
    static Address guestOstream (P& plugin, typename X::Scoped& arena)
    {
        return guestStream (plugin, arena, plugin.module->ostreamTemplate);
    }
    static Address guestIstream (P& plugin, typename X::Scoped& arena)
    {
        return guestStream (plugin, arena, plugin.module->istreamTemplate);
    }

    //==============================================================================================
    /** clap_istream.read of the guest: at most 1024 bytes from the host's current stream into the
        guest's buffer. -1 when the ctx names no live plug-in, no load is running, or the guest's
        buffer does not lie in guest memory (then nothing is read from the host, so no byte is
        lost); otherwise the host's count (0 at the end, negative on its error). A host count above
        what it was asked for is refused (-1): the guest is never told of bytes it did not get.
        [any thread] */
    static int64_t istreamTemplate_read (void* context, Address stream, Address buffer, uint64_t size)
    {
        return withCurrentStream<clap_istream_t> (context, stream, [&] (wclap::Instance& instance, const clap_istream_t* host) -> int64_t {
            const uint64_t count = std::min (size, chunkSize);
            if (instance.wasmMemory (buffer, count) == nullptr)
                return -1;
            unsigned char bytes[chunkSize];
            const int64_t read = host->read (host, bytes, count);
            if (read <= 0)
                return read;
            if (uint64_t (read) > count || ! instance.writeBytes (buffer, bytes, uint64_t (read)))
                return -1;
            return read;
        });
    }

    /** clap_ostream.write of the guest: at most 1024 bytes of the guest's buffer to the host's
        current stream. -1 when the ctx names no live plug-in, no save is running, or the guest's
        range does not lie in guest memory (nothing reaches the host then); otherwise the host's
        count. A host count above what it was given is refused (-1) rather than passed on.
        [any thread] */
    static int64_t ostreamTemplate_write (void* context, Address stream, Address buffer, uint64_t size)
    {
        return withCurrentStream<clap_ostream_t> (context, stream, [&] (wclap::Instance& instance, const clap_ostream_t* host) -> int64_t {
            const uint64_t count = std::min (size, chunkSize);
            const void* source = instance.wasmMemory (buffer, count);
            if (source == nullptr)
                return -1;
            unsigned char bytes[chunkSize];
            std::memcpy (bytes, source, count);
            const int64_t written = host->write (host, bytes, count);
            return written > 0 && uint64_t (written) > count ? -1 : written;
        });
    }

private:
    template <class Image>
    static Address guestStream (P& plugin, typename X::Scoped& arena, const Image& image)
    {
        const Address address = arena.copyBytes (image.data(), image.size(), X::pointerSize);
        if (address != 0)
        {
            const Address ctx = plugin.index;
            X::instance (plugin).write (address, ctx);
        }
        return address;
    }

    /** The plug-in whose `StreamCall` runs on this thread, innermost (null when none does). */
    static inline thread_local P* transferring = nullptr;

    /** The host stream of `Stream`'s kind current on the plug-in (set and read only by the thread
        running its `StreamCall`, which holds its `streamMutex`). */
    template <class Stream>
    static const Stream*& currentStream (P& plugin)
    {
        if constexpr (std::is_same_v<Stream, clap_ostream_t>)
            return plugin.currentOstream;
        else
            return plugin.currentIstream;
    }

    /** Runs `body (main instance, host stream)` for the guest stream at `stream`: -1 unless it
        names the plug-in whose `StreamCall` runs on this thread and that call has a stream of this
        kind. No lock: the running call holds the plug-in's stream lock, and a call from any other
        thread is answered at once rather than waiting for it (it would find no stream after it). */
    template <class Stream, class Transfer>
    static int64_t withCurrentStream (void* context, Address stream, Transfer&& body)
    {
        auto& module = *static_cast<std::remove_pointer_t<decltype (std::declval<P&>().module)>*> (context);
        P* plugin = transferring;
        if (plugin == nullptr || plugin->module != &module || plugin->index != module.indexAt (stream))
            return -1;
        const Stream* host = currentStream<Stream> (*plugin);
        return host != nullptr ? body (*module.mainInstance, host) : -1;
    }

    /** A save (`Stream` = clap_ostream_t, guest slot 0) or a load (clap_istream_t, slot 1): the
        host's stream is current for exactly the guest call, and cleared whatever it answers. */
    template <class Stream, class... Extra>
    static bool transfer (P& plugin, Address extension, const Stream* stream, Extra... extra)
    {
        constexpr bool saving = std::is_same_v<Stream, clap_ostream_t>;
        auto arena = X::scoped (plugin);
        const Address guest = saving ? guestOstream (plugin, arena) : guestIstream (plugin, arena);
        const StreamCall<Stream> call (plugin, stream);
        return X::callBool (plugin, extension, saving ? 0 : 1, guest, extra...);
    }
};

} // namespace wclap_bridge
