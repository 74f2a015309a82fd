#pragma once
// One instantiation of a WCLAP module: its store, linker and WASI context, the guest's memory,
// function table and malloc, and the calls into the guest under the epoch deadline.

#include "InstanceGroup.h"

#include <wasmtime.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

namespace wclap
{
class Instance;
}

namespace wclap_wasmtime
{
/** A function type from value kinds (owned by the caller: wasm_functype_delete). */
wasm_functype_t* makeWasmtimeFuncType (std::initializer_list<wasm_valkind_t> params,
                                       std::initializer_list<wasm_valkind_t> results);

/**
    The runtime side of a guest instance (the base of `wclap::Instance`).

    Made by `InstanceGroup::startInstance` and owned, as a `wclap::Instance`, by the module host side,
    which destroys it before the group. Calls into one instance are serialised by its recursive
    `callMutex`, so any thread may call; a host function the guest calls during a call may call back
    into the same instance on the same thread.

    Raw value arrays (`wasmtime_val_raw_t`, 16 bytes each) carry arguments in order and the result in
    element 0; a 32-bit value is in the low 4 bytes, a 64-bit value in the low 8 bytes.
*/
class InstanceImpl
{
public:
    InstanceImpl (wclap::Instance* owner, InstanceGroup* group);
    ~InstanceImpl();

    InstanceImpl (const InstanceImpl&) = delete;
    InstanceImpl& operator= (const InstanceImpl&) = delete;

    //==============================================================================================
    /** Builds and checks the instance; false with the reason latched in the group. Run once by
        `startInstance`. */
    bool setup();
    /** True once `setup` succeeded. Calls into an instance that is not ready do nothing (malloc
        answers 0, `runThread` returns at once), since it may lack its store, malloc or table. */
    bool isReady() const noexcept { return ready; }
    /** Runs the optional `_initialize` export, then reads `clap_entry` again. */
    bool wasiInit();
    /** Reads the `clap_entry` global into `clapEntry`. */
    bool updateClapEntry();

    //==============================================================================================
    /** Calls the guest's malloc: a guest address, or 0 when it answers 0 or the call fails (the
        failure is latched). A count that does not fit the guest's address width answers 0.
        [thread-safe] */
    uint64_t wtMalloc (uint64_t size);

    /** Calls the guest function at `functionIndex` of the function table with `values` as argument
        and result array (`count` elements: at least the arguments, and at least 1 for a result).
        Does nothing once the group has an error. Index 0, an index outside the table, a null or
        non-function element are never called: they latch "function pointer doesn't resolve" (outside
        the table) or "function pointer doesn't resolve to a function". Nor is a function that needs
        more than `count` elements or takes or answers references, since the runtime would read or
        write past the array: "function signature doesn't fit the call". Every path that does not
        reach a successful call zeroes the low 8 bytes of element 0. [thread-safe] */
    void wtCall (uint64_t functionIndex, wasmtime_val_raw_t* values, size_t count);

    /** Native pointer to `size` bytes of guest memory at `address`, or null when any byte of that
        range lies outside the memory's current size (overflow-safe; nothing is clamped). A zero-sized
        range is valid up to and including the end of memory. The pointer is good until the guest
        memory grows: look it up again after any call into the guest. [thread-safe]

        The memory's base and size are looked up once after each guest call and kept until the next
        one (only guest code grows a memory of its own), so a thread that holds a `CallLock` across
        many accesses pays neither a runtime lookup nor a lock for each. */
    void* wasmMemory (uint64_t address, uint64_t size)
    {
        // The thread holds the call lock through a `CallLock` and nothing has moved the memory since
        // it was last looked up: no lock, no lookup.
        if (lockedHere == this && memoryKnown)
            return address <= memoryDataSize && size <= memoryDataSize - address ? memoryData + address : nullptr;
        return lookUpMemory (address, size);
    }

    /** Holds `callMutex` for a run of guest-memory accesses on this thread (a process call), which
        `wasmMemory` then serves without taking the lock again. Nests. */
    class CallLock
    {
    public:
        explicit CallLock (InstanceImpl& i) : lock (i.callMutex), previous (lockedHere) { lockedHere = &i; }
        ~CallLock() { lockedHere = previous; }
        CallLock (const CallLock&) = delete;
        CallLock& operator= (const CallLock&) = delete;

    private:
        std::lock_guard<std::recursive_mutex> lock;
        InstanceImpl* const previous;
    };

    /** Current size of the guest memory in bytes. [thread-safe] */
    uint64_t memorySize();

    /** Copies a value out of / into guest memory; false (nothing copied) when the range is outside
        memory. Unaligned addresses are fine. [thread-safe] */
    template <class T>
    bool read (uint64_t address, T& value)
    {
        const void* p = wasmMemory (address, sizeof (T));
        if (p == nullptr)
            return false;
        std::memcpy (&value, p, sizeof (T));
        return true;
    }
    template <class T>
    bool write (uint64_t address, const T& value)
    {
        return writeBytes (address, &value, sizeof (T));
    }
    bool writeBytes (uint64_t address, const void* bytes, uint64_t size);

    /** Reads a NUL-terminated guest string of at most `maxLength` characters (a longer one is cut);
        false when its first byte is outside memory. Stops at the end of memory. [thread-safe] */
    bool readString (uint64_t address, size_t maxLength, std::string& text);

    /** Runs the guest's `wasi_thread_start(threadId, startArg)` on this instance (its own thread, no
        call lock). Waits first until the module is initialised (a thread spawned by `_initialize`
        starts once it has finished), giving up when the module fails or the stop is requested.
        Returns when the guest's start function returns or is stopped. */
    void runThread (uint32_t threadId, uint64_t startArg);

    /** Sets the store's epoch deadline `timeLimitEpochs` ahead; nothing without a limit. */
    void setWasmDeadline();

    /** Epoch-deadline callback of guest-thread stores: ends the call ("WCLAP thread terminated")
        once the owner's stop is requested, else continues for another period. */
    static wasmtime_error_t* continueChecker (wasmtime_context_t* context, void* owner, uint64_t* deadlineDelta,
                                              wasmtime_update_deadline_kind_t* updateKind);

    /** Adds the function `name` of the instance's input event list (`GuestEventList.h`) to the
        function table and answers its index, or 2^64 − 1 on failure (latched). */
    uint64_t addEventListFunction (const char* name);
    /** Appends the function to the function table: its index, or 2^64 − 1 (latched) on failure. */
    uint64_t addToTable (const wasmtime_func_t& function);

    /** Adds a host function to the function table and answers its index, or 2^64 − 1 on failure.
        Defined beside the host-function registration (instantiated per signature there). */
    template <class Result, class... Args>
    uint64_t registerHostGeneric (void* context, Result (*function) (void*, Args...));

    //==============================================================================================
    wclap::Instance* const owner;
    InstanceGroup* const group;
    /** Guest address held by `clap_entry` when last read (low 32 bits for a wasm32 module). */
    uint64_t clapEntry = 0;
    std::recursive_mutex callMutex;

    wasmtime_store_t* store = nullptr;
    wasmtime_linker_t* linker = nullptr;
    wasmtime_context_t* context = nullptr;
    /** The exported memory; unused (`hasMemory` false) when the group's shared memory serves. */
    wasmtime_memory_t memory {};
    bool hasMemory = false;
    wasmtime_table_t functionTable {};
    wasmtime_func_t mallocFunc {};
    wasmtime_instance_t instance {};
    /** The bridge's input event list over this instance's memory. */
    wasmtime_instance_t eventList {};

private:
    bool ready = false;

    /** Guest code runs on this instance for the object's life: the memory's base and size, which
        it may change, are looked up afresh meanwhile and after it. Under `callMutex`. */
    struct GuestRun
    {
        explicit GuestRun (InstanceImpl& i) : instance (i)
        {
            ++instance.guestRuns;
            instance.memoryKnown = false;
        }
        ~GuestRun()
        {
            --instance.guestRuns;
            instance.memoryKnown = false;
        }
        InstanceImpl& instance;
    };

public:
    /** A host function runs, called by guest code on this instance: the guest is paused on this
        thread (and, holding `callMutex`, on every other), so its memory keeps its base and size
        until the host function returns or calls into the guest again. Instances over a shared
        memory keep nothing. */
    class HostCall
    {
    public:
        explicit HostCall (InstanceImpl* i)
            : instance (i != nullptr && i->group->sharedMemory == nullptr ? i : nullptr),
              locks (instance != nullptr && lockedHere != instance) // a CallLock of this thread holds it already
        {
            if (instance == nullptr)
                return;
            if (locks)
                instance->callMutex.lock();
            --instance->guestRuns;
            instance->memoryKnown = false;
        }
        ~HostCall()
        {
            if (instance == nullptr)
                return;
            ++instance->guestRuns;
            instance->memoryKnown = false;
            if (locks)
                instance->callMutex.unlock();
        }
        HostCall (const HostCall&) = delete;
        HostCall& operator= (const HostCall&) = delete;

    private:
        InstanceImpl* const instance;
        const bool locks;
    };

private:
    /** The own memory's base and size while `memoryKnown` (set only when no guest code runs);
        guarded by `callMutex`. */
    uint8_t* memoryData = nullptr;
    uint64_t memoryDataSize = 0;
    bool memoryKnown = false;
    int guestRuns = 0;

    /** The own memory's base and size, from the runtime or the values kept; under `callMutex`. */
    void ownMemory (uint8_t*& data, uint64_t& available);
    /** `wasmMemory` through the lock (and for a shared memory, which keeps nothing). */
    void* lookUpMemory (uint64_t address, uint64_t size);

    /** The instance whose `CallLock` this thread holds innermost, or null. */
    static thread_local InstanceImpl* lockedHere;

    bool lookupExport (const char* name, wasmtime_extern_t& item);
    /** Raw elements a call of the function needs (its parameters or results, whichever are more),
        or SIZE_MAX when it takes or answers references. */
    size_t elementsNeeded (uint64_t functionIndex, const wasmtime_func_t& function);

    /** Per table index below the table's size at setup (at most 65536): 0 not known, 255 references,
        else the elements needed + 1. Filled by `setup` for every function the table holds then, so a
        call of the guest's own functions never allocates; other indices are looked up per call. */
    std::vector<uint8_t> callShapes;
};

} // namespace wclap_wasmtime
