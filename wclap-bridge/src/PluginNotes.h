#pragma once
// "clap.note-ports" and "clap.note-name" of a bridged plug-in.

#include "ExtensionCall.h"

#include <clap/ext/note-name.h>
#include <clap/ext/note-ports.h>

namespace wclap_bridge
{
/**
    The native note-ports and note-name tables of bridged plug-ins of proxy type `P`, shared by all
    of them. Names handed to the host are NUL-terminated within their 256 bytes. [main-thread]
*/
template <class P>
struct PluginNotes
{
    using X = ExtensionCall<P>;
    using Address = typename X::Address;
    using NotePortInfo = typename X::Layout::wclap_note_port_info;
    using NoteName = typename X::Layout::wclap_note_name;

    static uint32_t notePorts_count (P& plugin, bool isInput)
    {
        return X::callU32 (plugin, plugin.guestExt.notePorts, 0, isInput);
    }

    /** Copies back whatever the answer (zeros when the guest wrote nothing). */
    static bool notePorts_get (P& plugin, uint32_t index, bool isInput, clap_note_port_info_t* info)
    {
        auto arena = X::scoped (plugin);
        const Address guest = X::template zeroed<NotePortInfo> (arena);
        const bool result = X::callBool (plugin, plugin.guestExt.notePorts, 1, index, isInput, guest);
        NotePortInfo mirror {};
        X::readBack (plugin, guest, mirror);
        info->id = mirror.id;
        info->supported_dialects = mirror.supported_dialects;
        info->preferred_dialect = mirror.preferred_dialect;
        X::copyText (info->name, mirror.name);
        return result;
    }

    static uint32_t noteName_count (P& plugin) { return X::callU32 (plugin, plugin.guestExt.noteName, 0); }

    /** Writes the host's structure only when the guest answers true. */
    static bool noteName_get (P& plugin, uint32_t index, clap_note_name_t* noteName)
    {
        auto arena = X::scoped (plugin);
        const Address guest = X::template zeroed<NoteName> (arena);
        if (! X::callBool (plugin, plugin.guestExt.noteName, 1, index, guest))
            return false;
        NoteName mirror {};
        X::readBack (plugin, guest, mirror);
        X::copyText (noteName->name, mirror.name);
        noteName->port = mirror.port;
        noteName->key = mirror.key;
        noteName->channel = mirror.channel;
        return true;
    }

    static const clap_plugin_note_ports_t* notePortsTable()
    {
        static const clap_plugin_note_ports_t ext { &ExtensionMethod<&notePorts_count>::call,
                                                    &ExtensionMethod<&notePorts_get>::call };
        return &ext;
    }
    static const clap_plugin_note_name_t* noteNameTable()
    {
        static const clap_plugin_note_name_t ext { &ExtensionMethod<&noteName_count>::call,
                                                   &ExtensionMethod<&noteName_get>::call };
        return &ext;
    }
};

} // namespace wclap_bridge
