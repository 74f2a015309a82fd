/* Whole transfers over CLAP streams for guests: a stream may take or give fewer bytes than asked,
 * so these loop until everything moved, and answer false at the first refusal or end. */
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include <clap/stream.h>

static inline bool guest_write_all(const clap_ostream_t* stream, const void* data, uint64_t size)
{
    const uint8_t* bytes = (const uint8_t*) data;
    for (uint64_t done = 0; done < size;) {
        const int64_t n = stream->write(stream, bytes + done, size - done);
        if (n <= 0)
            return false;
        done += (uint64_t) n;
    }
    return true;
}

static inline bool guest_read_all(const clap_istream_t* stream, void* data, uint64_t size)
{
    uint8_t* bytes = (uint8_t*) data;
    for (uint64_t done = 0; done < size;) {
        const int64_t n = stream->read(stream, bytes + done, size - done);
        if (n <= 0)
            return false;
        done += (uint64_t) n;
    }
    return true;
}
