#pragma once
// The fixture of the extension tests: the extensions guest opened through the C interface at one
// width, its plug-in "test.ext.full" created with the recording host, and native streams that
// record what crosses them.

#include "BridgeTestGuest.h"
#include "RecordingHost.h"

#include <clap/clap.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::test
{
/** A native output stream keeping every byte written and the size of every write. */
struct RecordingOstream
{
    RecordingOstream()
    {
        stream.ctx = this;
        stream.write = [] (const clap_ostream_t* s, const void* data, uint64_t size) -> int64_t {
            auto& self = *static_cast<RecordingOstream*> (s->ctx);
            self.writes.push_back (size);
            const auto* bytes = static_cast<const uint8_t*> (data);
            self.bytes.insert (self.bytes.end(), bytes, bytes + size);
            return static_cast<int64_t> (size);
        };
    }
    clap_ostream_t stream {};
    std::vector<uint64_t> writes;
    std::vector<uint8_t> bytes;
};

/** A native input stream over bytes the test gives, recording every request; `extra` is added to
    every answer (a host that claims more than it delivered). */
struct MemoryIstream
{
    explicit MemoryIstream (std::vector<uint8_t> content) : bytes (std::move (content))
    {
        stream.ctx = this;
        stream.read = [] (const clap_istream_t* s, void* data, uint64_t size) -> int64_t {
            auto& self = *static_cast<MemoryIstream*> (s->ctx);
            self.requests.push_back (size);
            const size_t n = std::min<size_t> (size, self.bytes.size() - self.position);
            std::memcpy (data, self.bytes.data() + self.position, n);
            self.position += n;
            return static_cast<int64_t> (n) + (n > 0 ? self.extra : 0);
        };
    }
    clap_istream_t stream {};
    std::vector<uint8_t> bytes;
    size_t position = 0;
    int64_t extra = 0;
    std::vector<uint64_t> requests;
};

/** Native input events over events the test adds (each kept in 8-byte aligned storage). */
struct InputEvents
{
    InputEvents()
    {
        list.ctx = this;
        list.size = [] (const clap_input_events_t* l) { return uint32_t (static_cast<InputEvents*> (l->ctx)->storage.size()); };
        list.get = [] (const clap_input_events_t* l, uint32_t i) -> const clap_event_header_t* {
            auto& self = *static_cast<InputEvents*> (l->ctx);
            return i < self.storage.size() ? reinterpret_cast<const clap_event_header_t*> (self.storage[i].data()) : nullptr;
        };
    }
    template <class Event>
    void add (const Event& event)
    {
        storage.emplace_back ((sizeof (Event) + 7) / 8);
        std::memcpy (storage.back().data(), &event, sizeof (Event));
    }
    clap_input_events_t list {};
    std::vector<std::vector<uint64_t>> storage;
};

/** Native output events that keep a copy of every param value event pushed (other events are
    refused). */
struct OutputParamValues
{
    OutputParamValues()
    {
        list.ctx = this;
        list.try_push = [] (const clap_output_events_t* l, const clap_event_header_t* e) {
            if (e->space_id != CLAP_CORE_EVENT_SPACE_ID || e->type != CLAP_EVENT_PARAM_VALUE)
                return false;
            clap_event_param_value_t copy;
            std::memcpy (&copy, e, sizeof (copy));
            static_cast<OutputParamValues*> (l->ctx)->pushed.push_back (copy);
            return true;
        };
    }
    clap_output_events_t list {};
    std::vector<clap_event_param_value_t> pushed;
};

/** The bytes of the guest's initial state: 3000 bytes of a pattern. */
inline std::vector<uint8_t> initialGuestState()
{
    std::vector<uint8_t> bytes (3000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t> (i * 7 + 3);
    return bytes;
}

/** The extensions guest at the width of the parameter ("extensions32.wasm", "extensions64.wasm"). */
class BridgedExtensions : public ::testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (wclap_global_init (5000));
        guest = std::make_unique<OpenGuest> (GetParam());
        ASSERT_NE (guest->module, nullptr);
        ASSERT_EQ (moduleError (guest->module), "");
        ASSERT_TRUE (guest->createPlugin (pluginId(), host));
        plugin = guest->plugin;
    }

    virtual std::string pluginId() const { return "test.ext.full"; }

    template <class Table>
    const Table* ext (const char* id)
    {
        return static_cast<const Table*> (plugin->get_extension (plugin, id));
    }

    /** The guest's report lines that start with `prefix`, in order. */
    std::vector<std::string> reports (const std::string& prefix) const
    {
        std::vector<std::string> found;
        for (const auto& line : host.logMessages())
            if (line.rfind (prefix, 0) == 0)
                found.push_back (line);
        return found;
    }

    std::string lastReport (const std::string& prefix) const
    {
        const auto found = reports (prefix);
        return found.empty() ? std::string() : found.back();
    }

    RecordingHost host;
    std::unique_ptr<OpenGuest> guest; // after `host`: the plug-in goes first
    const clap_plugin_t* plugin = nullptr;
};

inline std::string widthName (const ::testing::TestParamInfo<std::string>& info)
{
    return info.param.find ("64") != std::string::npos ? "memory64" : "wasm32";
}

#define WCLAP_EXTENSION_WIDTHS(Suite)                                                              \
    INSTANTIATE_TEST_SUITE_P (Guest, Suite, ::testing::Values ("extensions32.wasm", "extensions64.wasm"), widthName)

} // namespace quorvane::test
