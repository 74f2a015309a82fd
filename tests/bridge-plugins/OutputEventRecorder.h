#pragma once
// A native clap_output_events that keeps a copy of everything a plug-in pushes.

#include <clap/clap.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quorvane::test
{
/**
    The output events of a plug-in's process: each pushed event is copied whole (its header's
    size), a SysEx event's data beside it. `accept` is what try_push answers.

    Owned by the test; pushed to on the thread that runs process.
*/
class OutputEventRecorder
{
public:
    struct Event
    {
        std::vector<uint64_t> storage; // the event's bytes, 8-byte aligned
        std::vector<uint8_t> sysex;    // the SysEx data, for SysEx events

        const clap_event_header_t& header() const { return *reinterpret_cast<const clap_event_header_t*> (storage.data()); }
        template <class E>
        const E& as() const { return *reinterpret_cast<const E*> (storage.data()); }
    };

    OutputEventRecorder()
    {
        list.ctx = this;
        list.try_push = [] (const clap_output_events_t* l, const clap_event_header_t* e) {
            auto& self = *static_cast<OutputEventRecorder*> (l->ctx);
            ++self.pushCalls;
            if (! self.accept)
                return false;
            Event copy;
            copy.storage.resize ((std::max<size_t> (e->size, sizeof (clap_event_header_t)) + 7) / 8 + 16);
            std::memcpy (copy.storage.data(), e, e->size);
            if (e->space_id == CLAP_CORE_EVENT_SPACE_ID && e->type == CLAP_EVENT_MIDI_SYSEX)
            {
                const auto& s = *reinterpret_cast<const clap_event_midi_sysex_t*> (e);
                copy.sysex.assign (s.buffer, s.buffer + s.size);
            }
            self.events.push_back (std::move (copy));
            return true;
        };
    }

    OutputEventRecorder (const OutputEventRecorder&) = delete;
    OutputEventRecorder& operator= (const OutputEventRecorder&) = delete;

    const clap_output_events_t* clapEvents() const noexcept { return &list; }

    /** The recorded events of one type (core space), in push order. */
    std::vector<const Event*> ofType (uint16_t type) const
    {
        std::vector<const Event*> found;
        for (const auto& e : events)
            if (e.header().space_id == CLAP_CORE_EVENT_SPACE_ID && e.header().type == type)
                found.push_back (&e);
        return found;
    }

    std::vector<Event> events;
    bool accept = true;
    int pushCalls = 0;

private:
    clap_output_events_t list {};
};

} // namespace quorvane::test
