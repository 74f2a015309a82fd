#pragma once
// A native clap_input_events over events the test builds, for driving bridged plug-ins.

#include <clap/clap.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace quorvane::test
{
/**
    Input events handed to a plug-in's process: each event is copied into storage of its own
    (8-byte aligned), SysEx data included, so the test's temporaries may go.

    Owned by the test; used on the thread that calls process.
*/
class InputEventList
{
public:
    InputEventList()
    {
        list.ctx = this;
        list.size = [] (const clap_input_events_t* l) { return static_cast<uint32_t> (self (l).stored.size()); };
        list.get = [] (const clap_input_events_t* l, uint32_t i) -> const clap_event_header_t* {
            auto& s = self (l);
            return i < s.stored.size() ? reinterpret_cast<const clap_event_header_t*> (s.stored[i].get()) : nullptr;
        };
    }

    InputEventList (const InputEventList&) = delete;
    InputEventList& operator= (const InputEventList&) = delete;

    /** Adds a copy of the event's first `bytes` bytes (the whole structure by default). */
    template <class Event>
    Event& add (const Event& event, size_t bytes = sizeof (Event))
    {
        auto block = std::make_unique<uint64_t[]> ((std::max (bytes, sizeof (Event)) + 7) / 8);
        std::memcpy (block.get(), &event, bytes);
        stored.push_back (std::move (block));
        return *reinterpret_cast<Event*> (stored.back().get());
    }

    /** Adds a SysEx event whose data the list keeps. */
    void addSysex (uint32_t time, uint16_t port, std::vector<uint8_t> data)
    {
        sysexData.push_back (std::make_unique<std::vector<uint8_t>> (std::move (data)));
        clap_event_midi_sysex_t e {};
        e.header = { sizeof (e), time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI_SYSEX, 0 };
        e.port_index = port;
        e.buffer = sysexData.back()->data();
        e.size = static_cast<uint32_t> (sysexData.back()->size());
        add (e);
    }

    /** A param value event for `paramId` at time 0 (wildcards elsewhere). */
    clap_event_param_value_t& addParam (clap_id paramId, double value, void* cookie = nullptr)
    {
        clap_event_param_value_t e {};
        e.header = { sizeof (e), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0 };
        e.param_id = paramId;
        e.cookie = cookie;
        e.note_id = -1;
        e.port_index = -1;
        e.channel = -1;
        e.key = -1;
        e.value = value;
        return add (e);
    }

    const clap_input_events_t* clapEvents() const noexcept { return &list; }
    size_t size() const noexcept { return stored.size(); }
    void clear()
    {
        stored.clear();
        sysexData.clear();
    }

private:
    static InputEventList& self (const clap_input_events_t* l) { return *static_cast<InputEventList*> (l->ctx); }

    clap_input_events_t list {};
    std::vector<std::unique_ptr<uint64_t[]>> stored;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> sysexData;
};

} // namespace quorvane::test
