/*
 * Builds one sandboxed guest instance and carries calls, memory accesses and threads across the
 * border between host and guest. `setup` has to succeed first: it creates the store, links WASI
 * and the shared memory, instantiates the module, then picks out malloc and the function table,
 * and `ready` opens the call methods at its end. Calls through `wtMalloc` and `wtCall` take the
 * recursive `callMutex`, set a fresh epoch deadline and mark a `GuestRun`, which drops the
 * remembered memory base and size. Memory accesses use those remembered values or ask the runtime
 * again. Failures end up in the group's first-error latch, which is shared with the group's other
 * instances.
 */
#include "InstanceImpl.h"

#include "Instance.h"

#include <wasi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace wclap_wasmtime
{
// Builds one vector per list and hands both to the new function type, which takes them over, so
// neither vector is deleted here. The caller deletes just the returned type.
wasm_functype_t* makeWasmtimeFuncType (std::initializer_list<wasm_valkind_t> params,
                                       std::initializer_list<wasm_valkind_t> results)
{
    auto makeVec = [] (std::initializer_list<wasm_valkind_t> kinds, wasm_valtype_vec_t& vec)
    {
        std::vector<wasm_valtype_t*> types;
        for (auto kind : kinds)
            types.push_back (wasm_valtype_new (kind));
        // An empty list has its own constructor, so no pointer from an empty std::vector reaches
        // the runtime. Otherwise the valtype pointers are copied and their ownership moves into
        // `vec`; the local array may then go out of scope.
        if (types.empty())
            wasm_valtype_vec_new_empty (&vec);
        else
            wasm_valtype_vec_new (&vec, types.size(), types.data());
    };
    wasm_valtype_vec_t paramVec, resultVec;
    makeVec (params, paramVec);
    makeVec (results, resultVec);
    return wasm_functype_new (&paramVec, &resultVec);
}

//==================================================================================================
InstanceImpl::InstanceImpl (wclap::Instance* ownerInstance, InstanceGroup* instanceGroup)
    : owner (ownerInstance), group (instanceGroup)
{
}

// `setup` can stop at any step, so either handle may still be null. `context` is a view into the
// store and goes with it, as do the instance, memory, table and function handles.
InstanceImpl::~InstanceImpl()
{
    if (linker != nullptr)
        wasmtime_linker_delete (linker);
    if (store != nullptr)
        wasmtime_store_delete (store);
}

// Works from the moment `instance` is filled by the instantiation. A shared-memory item comes back
// as a handle the caller must delete; functions, globals, tables and plain memories are plain
// values tied to the store.
bool InstanceImpl::lookupExport (const char* name, wasmtime_extern_t& item)
{
    return wasmtime_instance_export_get (context, &instance, name, std::strlen (name), &item);
}

// The order matters: imports must be linked before instantiation, exports can be looked up only
// after it, and the event list needs the memory found among them. A false return leaves what was
// built so far for the destructor.
bool InstanceImpl::setup()
{
    // The latch belongs to the whole group, so a module that failed to compile, or a sibling
    // instance that failed, stops this one before anything is created.
    if (group->hasError())
        return false;
    auto fail = [this] (const char* text)
    {
        group->setError (text);
        return false;
    };
    // The runtime error goes first, so on a clean latch it becomes the stored error with its
    // detail. The fixed text then finds the latch taken and is just printed as context.
    auto failWith = [this] (wasmtime_error_t* error, const char* text)
    {
        group->setError (error);
        group->setError (text);
        return false;
    };

    wasm_engine_t* engine = globalWasmEngine.load();
    if (engine == nullptr || (store = wasmtime_store_new (engine, nullptr, nullptr)) == nullptr)
        return fail ("Failed to create store");
    if ((context = wasmtime_store_context (store)) == nullptr)
        return fail ("Failed to get context");
    if ((linker = wasmtime_linker_new (engine)) == nullptr)
        return fail ("error creating linker");
    if (wasmtime_error_t* error = wasmtime_linker_define_wasi (linker))
        return failWith (error, "error linking WASI");

    // The config stays ours until `wasmtime_context_set_wasi` takes it over below. Nothing returns
    // between these two points, so it needs no delete of its own.
    wasi_config_t* wasi = wasi_config_new();
    if (wasi == nullptr)
        return fail ("Failed to create WASI config");
    wasi_config_inherit_stdout (wasi);
    wasi_config_inherit_stderr (wasi);
    {
        // The guest gets no host environment beyond these two variables, and a variable that is
        // unset on the host is left out rather than passed as empty. The pointers come from getenv
        // and are used before anything else can change them.
        std::vector<const char*> names, values;
        for (const char* name : { "TERM", "LANG" })
        {
            if (const char* value = std::getenv (name))
            {
                names.push_back (name);
                values.push_back (value);
            }
        }
        if (! names.empty())
            wasi_config_set_env (wasi, names.size(), names.data(), values.data());
    }
    // The module's own folder is read-only, while presets, cache and var can also be written.
    // `folder` is a reference to the group's member, so the table copies no paths.
    const struct
    {
        const std::optional<std::string>& folder;
        const char* guestPath;
        bool writable;
    } preopens[] = { { group->pluginDir, "/plugin.wclap/", false },
                     { group->presetsDir, "/presets/", true },
                     { group->cacheDir, "/cache/", true },
                     { group->varDir, "/var/", true } };
    for (const auto& preopen : preopens)
    {
        if (! preopen.folder.has_value())
            continue;
        const wasi_dir_perms dirPerms = WASMTIME_WASI_DIR_PERMS_READ | (preopen.writable ? WASMTIME_WASI_DIR_PERMS_WRITE : 0);
        const wasi_file_perms filePerms = WASMTIME_WASI_FILE_PERMS_READ | (preopen.writable ? WASMTIME_WASI_FILE_PERMS_WRITE : 0);
        // A folder that can't be opened doesn't fail the setup: the message is printed, the latch
        // stays untouched and the guest runs without that folder.
        if (! wasi_config_preopen_dir (wasi, preopen.folder->c_str(), preopen.guestPath, dirPerms, filePerms))
        {
            std::fprintf (stderr, "WASI: failed to link %s\n", preopen.folder->c_str());
            std::fflush (stderr);
        }
    }
    if (wasmtime_error_t* error = wasmtime_context_set_wasi (context, wasi))
        return failWith (error, "Failed to configure WASI");

    // Both imports are tied to threading, so they are defined just for modules that import a
    // shared memory. A module without one that still imports "thread-spawn" fails at
    // instantiation.
    if (group->sharedMemory != nullptr)
    {
        // The spawn argument is a guest pointer and follows the memory width; the answered thread
        // id is 32 bits in both cases. `group` is passed as the callback's `env`, so it has to
        // outlive this store.
        const wasm_valkind_t address = group->is64 ? WASM_I64 : WASM_I32;
        wasm_functype_t* spawnType = makeWasmtimeFuncType ({ address }, { WASM_I32 });
        wasmtime_error_t* error = wasmtime_linker_define_func_unchecked (linker, "wasi", 4, "thread-spawn", 12, spawnType,
                                                                         &InstanceGroup::wtWasiThreadSpawn, group, nullptr);
        wasm_functype_delete (spawnType);
        if (error != nullptr)
            return failWith (error, "error linking wasi::thread-spawn import");

        wasmtime_extern_t item;
        item.kind = WASMTIME_EXTERN_SHAREDMEMORY;
        item.of.sharedmemory = group->sharedMemory;
        if (wasmtime_error_t* error = wasmtime_linker_define (linker, context, group->sharedMemoryModule.data(),
                                                              group->sharedMemoryModule.size(), group->sharedMemoryName.data(),
                                                              group->sharedMemoryName.size(), &item))
            return failWith (error, "error linking shared-memory import");
    }

    // Instantiation may run the module's start function, which is guest code, so the deadline has
    // to be in place before it.
    setWasmDeadline();
    wasm_trap_t* trap = nullptr;
    if (wasmtime_error_t* error = wasmtime_linker_instantiate (linker, context, group->wasmModule, &instance, &trap))
        return failWith (error, "Failed to create instance (error)");
    // `setError` answers false for a null trap, so this one test covers both the normal path and a
    // start function that trapped or ran out of time.
    if (group->setError (trap, "Failed to start instance (timeout)", "Failed to start instance (trap)"))
        return false;

    wasmtime_extern_t item;
    if (lookupExport ("memory", item))
    {
        if (item.kind == WASMTIME_EXTERN_SHAREDMEMORY)
        {
            // The instance's handle is a clone of its memory: the group's copy is the one we use.
            wasmtime_sharedmemory_delete (item.of.sharedmemory);
            if (group->sharedMemory == nullptr)
                return fail ("exported shared memory, but didn't import it");
        }
        else if (item.kind == WASMTIME_EXTERN_MEMORY)
        {
            // The handle stays valid while the memory grows, but its base address may not, which
            // is why base and size are kept separately and checked again by `ownMemory`.
            memory = item.of.memory;
            hasMemory = true;
        }
        else
            return fail ("exported memory isn't a (Shared)Memory");
    }
    else if (group->sharedMemory == nullptr)
        return fail ("must either export memory or import shared memory");

    if (! updateClapEntry())
        return false;

    if (! lookupExport ("malloc", item))
        return fail ("malloc not exported");
    if (item.kind != WASMTIME_EXTERN_FUNC)
        return fail ("malloc isn't a Function");
    {
        // `wtMalloc` passes one address-wide integer and reads one back. Checking the signature
        // here lets a mismatch show up at load time instead of at the first allocation.
        wasm_functype_t* type = wasmtime_func_type (context, &item.of.func);
        const wasm_valtype_vec_t* params = wasm_functype_params (type);
        const wasm_valtype_vec_t* results = wasm_functype_results (type);
        const wasm_valkind_t address = group->is64 ? WASM_I64 : WASM_I32;
        const bool matches = params->size == 1 && results->size == 1 && wasm_valtype_kind (params->data[0]) == address
                             && wasm_valtype_kind (results->data[0]) == address;
        wasm_functype_delete (type);
        if (! matches)
            return fail ("malloc() function signature mismatch");
        mallocFunc = item.of.func;
    }

    // Takes the first exported table that holds function references and skips other exports. There
    // is no upper bound in the loop header: running past the last export makes the lookup fail,
    // which ends the loop with an error.
    for (size_t i = 0;; ++i)
    {
        char* name = nullptr;
        size_t nameLength = 0;
        if (! wasmtime_instance_export_nth (context, &instance, i, &name, &nameLength, &item))
            return fail ("couldn't find function table in WCLAP");
        if (item.kind != WASMTIME_EXTERN_TABLE)
            continue;
        wasm_tabletype_t* type = wasmtime_table_type (context, &item.of.table);
        const bool isFunctionTable = wasm_valtype_kind (wasm_tabletype_element (type)) == WASM_FUNCREF;
        const wasm_limits_t limits = *wasm_tabletype_limits (type);
        wasm_tabletype_delete (type);
        if (! isFunctionTable)
            continue;
        constexpr uint64_t room = 65536;
        const uint64_t maximum = limits.max;
        // The table must be able to grow by 65536 entries beyond its minimum. With a maximum of
        // 70000, 4464 remain, so a minimum of 4000 passes and 5000 is refused. The first test
        // keeps the unsigned subtraction from wrapping.
        if (maximum < room || maximum - room < limits.min)
            return fail ("exported function table can't grow enough for CLAP host functions");
        functionTable = item.of.table;
        // Learn the guest's own functions now, so that no call (the audio thread's neither) has to.
        callShapes.assign (std::min<uint64_t> (wasmtime_table_size (context, &functionTable), 65536), 0);
        // The returned counts are ignored; the calls are made to fill `callShapes`. Index 0 is
        // left out because `wtCall` refuses it anyway, and an empty table gives an empty vector,
        // so the loop doesn't run.
        for (uint64_t index = 1; index < callShapes.size(); ++index)
        {
            wasmtime_val_t element;
            if (wasmtime_table_get (context, &functionTable, index, &element) && element.kind == WASMTIME_FUNCREF
                && ! wasmtime_funcref_is_null (&element.of.funcref))
                elementsNeeded (index, element.of.funcref);
        }
        break;
    }

    // The input event list runs in this store over this instance's memory.
    wasmtime_extern_t memoryImport;
    if (group->sharedMemory != nullptr)
    {
        memoryImport.kind = WASMTIME_EXTERN_SHAREDMEMORY;
        memoryImport.of.sharedmemory = group->sharedMemory; // borrowed: the runtime takes its own handle
    }
    else
    {
        memoryImport.kind = WASMTIME_EXTERN_MEMORY;
        memoryImport.of.memory = memory;
    }
    trap = nullptr;
    // The list's single import is the memory chosen above, so guest addresses mean the same in
    // both instances. It lives in the same store, which allows its functions to be placed in the
    // guest's function table.
    if (wasmtime_error_t* error = wasmtime_instance_new (context, group->eventListModule, &memoryImport, 1, &eventList, &trap))
        return failWith (error, "couldn't set up the input event list");
    if (group->setError (trap, "couldn't set up the input event list", "couldn't set up the input event list"))
        return false;

    // Set last, so that the call methods can rely on the store, malloc, the table and the event
    // list all being there.
    ready = true;
    return true;
}

// Looks in the `eventList` instance rather than in the module's own exports, so an export of the
// same name in the module can't be picked up instead.
uint64_t InstanceImpl::addEventListFunction (const char* name)
{
    constexpr uint64_t failed = std::numeric_limits<uint64_t>::max();
    if (group->hasError() || ! ready)
        return failed;
    wasmtime_extern_t item;
    if (! wasmtime_instance_export_get (context, &eventList, name, std::strlen (name), &item) || item.kind != WASMTIME_EXTERN_FUNC)
    {
        group->setError ("input event list function missing");
        return failed;
    }
    return addToTable (item.of.func);
}

// Growing by one answers the old size, which is the index of the new last slot: a table of 12
// entries becomes 13 and the function sits at index 12. Such an index lies beyond `callShapes`, so
// its signature is read on each call.
uint64_t InstanceImpl::addToTable (const wasmtime_func_t& function)
{
    wasmtime_val_t element;
    element.kind = WASMTIME_FUNCREF;
    element.of.funcref = function;
    uint64_t previousSize = 0;
    if (wasmtime_error_t* error = wasmtime_table_grow (context, &functionTable, 1, &element, &previousSize))
    {
        group->setError (error);
        group->setError ("failed to add function-table entries for host methods");
        return std::numeric_limits<uint64_t>::max();
    }
    return previousSize;
}

// `setError` returns true, hence the comma expressions that turn each failure into false. On
// failure `clapEntry` keeps its earlier value.
bool InstanceImpl::updateClapEntry()
{
    wasmtime_extern_t item;
    if (! lookupExport ("clap_entry", item))
        return group->setError ("clap_entry not exported"), false;
    if (item.kind != WASMTIME_EXTERN_GLOBAL)
        return group->setError ("clap_entry isn't a Global"), false;
    wasmtime_val_t value;
    wasmtime_global_get (context, &item.of.global, &value);
    // The global's type must match the memory width exactly. The 32-bit value passes through
    // uint32_t so that an address in the upper half isn't sign-extended: 0x80000000 stays that and
    // doesn't become 0xFFFFFFFF80000000.
    if (group->is64 && value.kind == WASMTIME_I64)
        clapEntry = static_cast<uint64_t> (value.of.i64);
    else if (! group->is64 && value.kind == WASMTIME_I32)
        clapEntry = static_cast<uint32_t> (value.of.i32);
    else
        return group->setError ("clap_entry is not a (correctly-sized) pointer"), false;
    return true;
}

bool InstanceImpl::wasiInit()
{
    wasmtime_extern_t item;
    // A module without `_initialize` is accepted and goes straight on to the `clap_entry` read.
    if (lookupExport ("_initialize", item))
    {
        if (item.kind != WASMTIME_EXTERN_FUNC)
            return group->setError ("_initialize isn't a function"), false;
        wasm_functype_t* type = wasmtime_func_type (context, &item.of.func);
        const bool empty = wasm_functype_params (type)->size == 0 && wasm_functype_results (type)->size == 0;
        wasm_functype_delete (type);
        if (! empty)
            return group->setError ("_initialize() function signature mismatch"), false;

        setWasmDeadline();
        wasm_trap_t* trap = nullptr;
        // Initialisation code may grow the memory, so the remembered base and size are dropped now
        // and again when this scope ends.
        const GuestRun running (*this);
        if (wasmtime_error_t* error = wasmtime_func_call (context, &item.of.func, nullptr, 0, nullptr, 0, &trap))
        {
            group->setError (error);
            group->setError ("error calling _initialize()");
            return false;
        }
        if (group->setError (trap, "_initialize() timeout", "_initialize() threw (trapped)"))
            return false;
    }
    // Guest code has run since `setup` read the global and may have stored another address in it.
    return updateClapEntry();
}

//==================================================================================================
void InstanceImpl::setWasmDeadline()
{
    // The deadline counts from the current epoch, so it must be set again before each guest call;
    // an old one may already have passed. A limit of 500 ms gives 500 / 10 + 2 = 52 ticks.
    if (const uint64_t ticks = timeLimitEpochs.load(); ticks != 0)
        wasmtime_context_set_epoch_deadline (context, ticks);
}

uint64_t InstanceImpl::wtMalloc (uint64_t size)
{
    if (! ready)
        return 0;
    // Lock order: after the arena lock of the arena that grows (or none, for a new pooled arena:
    // never under the pool's lock); before any lock the guest's host calls take.
    std::lock_guard lock (callMutex);
    wasmtime_val_t argument, result;
    if (group->is64)
    {
        argument.kind = WASMTIME_I64;
        argument.of.i64 = static_cast<int64_t> (size);
    }
    else
    {
        // Refused rather than cut: a request for 2^32 + 16 bytes would otherwise reach the guest
        // as 16, and the caller would write far past the block it got.
        if (size > UINT32_MAX)
            return 0;
        argument.kind = WASMTIME_I32;
        argument.of.i32 = static_cast<int32_t> (static_cast<uint32_t> (size));
    }
    setWasmDeadline();
    wasm_trap_t* trap = nullptr;
    // malloc may grow the memory and move it, so native pointers obtained earlier must be looked
    // up again after this call.
    const GuestRun running (*this);
    if (wasmtime_error_t* error = wasmtime_func_call (context, &mallocFunc, &argument, 1, &result, 1, &trap))
    {
        group->setError (error);
        group->setError ("calling malloc() failed");
        return 0;
    }
    if (group->setError (trap, "malloc() timeout", "malloc() threw (trapped)"))
        return 0;
    if (group->is64 && result.kind == WASMTIME_I64)
        return static_cast<uint64_t> (result.of.i64);
    if (! group->is64 && result.kind == WASMTIME_I32)
        return static_cast<uint32_t> (result.of.i32);
    return 0;
}

// `count` doubles as the failure flag: it drops to 0 on success, and any value left over at the
// end means the result slot has to be cleared.
void InstanceImpl::wtCall (uint64_t functionIndex, wasmtime_val_raw_t* values, size_t count)
{
    // Lock order: after the caller's arena lock, before a plug-in's event or stream lock and the
    // plug-in index's lock (which the guest's host calls take while this is held).
    std::lock_guard lock (callMutex);
    // The body is a lambda so that each early return still reaches the clearing of element 0
    // below.
    [&]
    {
        if (group->hasError() || ! ready)
            return;
        wasmtime_val_t element;
        if (! wasmtime_table_get (context, &functionTable, functionIndex, &element))
        {
            group->setError ("function pointer doesn't resolve");
            return;
        }
        // Index 0 is the guest's null function pointer: never called, whatever the table holds there.
        if (element.kind != WASMTIME_FUNCREF || wasmtime_funcref_is_null (&element.of.funcref) || functionIndex == 0)
        {
            wasmtime_val_unroot (&element);
            group->setError ("function pointer doesn't resolve to a function");
            return;
        }
        // The unchecked call trusts the array to be large enough for the function's real
        // signature, and the guest chooses what its table holds. This comparison is what keeps the
        // runtime inside `values`.
        if (elementsNeeded (functionIndex, element.of.funcref) > count)
        {
            group->setError ("function signature doesn't fit the call");
            return;
        }
        setWasmDeadline();
        wasm_trap_t* trap = nullptr;
        const GuestRun running (*this);
        // Arguments and results share the array, so the results overwrite the arguments from
        // element 0 on.
        wasmtime_error_t* error = wasmtime_func_call_unchecked (context, &element.of.funcref, values, count, &trap);
        if (error == nullptr && trap == nullptr)
        {
            count = 0; // success: element 0 holds the result
            return;
        }
        // At most one of the two is set, and `setError` ignores a null one, so both can be passed
        // without a test.
        group->setError (error);
        group->setError (trap, "WCLAP function call timeout", "WCLAP function call threw (trapped)");
    }();
    // A caller that passed no elements also arrives here with 0, so `values` isn't touched when it
    // may have none.
    if (count != 0)
        values[0].i64 = 0;
}

// Answers from the one-byte cache where possible. A function with three parameters and one result
// needs 3 elements and is stored as 4; one with neither is stored as 1, which keeps it apart from
// 0 for not known.
size_t InstanceImpl::elementsNeeded (uint64_t functionIndex, const wasmtime_func_t& function)
{
    constexpr uint8_t unknown = 0, references = 255;
    uint8_t shape = functionIndex < callShapes.size() ? callShapes[functionIndex] : unknown;
    if (shape == unknown)
    {
        wasm_functype_t* type = wasmtime_func_type (context, &function);
        const wasm_valtype_vec_t* params = wasm_functype_params (type);
        const wasm_valtype_vec_t* results = wasm_functype_results (type);
        bool numeric = true;
        for (const auto* list : { params, results })
            for (size_t i = 0; i < list->size; ++i)
                numeric = numeric && wasm_valkind_is_num (wasm_valtype_kind (list->data[i]));
        const size_t needed = std::max (params->size, results->size);
        wasm_functype_delete (type);
        // The largest count that fits is 253, stored as 254, so a count never collides with the
        // marker 255. A numeric function that needs more is treated like one with references and
        // is refused.
        shape = numeric && needed < references - 1 ? static_cast<uint8_t> (needed + 1) : references;
        if (functionIndex < callShapes.size())
            callShapes[functionIndex] = shape;
    }
    // SIZE_MAX exceeds the element count of a real array, so the comparison in `wtCall` rejects
    // these functions without a separate case.
    return shape == references ? SIZE_MAX : shape - 1u;
}

// The caller must hold `callMutex` and have checked `hasMemory`, since `memory` is only then a
// real handle.
void InstanceImpl::ownMemory (uint8_t*& data, uint64_t& available)
{
    if (! memoryKnown)
    {
        // A memory moves only when it grows, so an unchanged size keeps the base.
        const uint64_t size = wasmtime_memory_data_size (context, &memory);
        if (memoryData == nullptr || size != memoryDataSize)
        {
            memoryData = wasmtime_memory_data (context, &memory);
            memoryDataSize = size;
        }
        // While guest code is running, the values serve this one access but aren't marked as
        // known, so the next access asks for the size again. A `HostCall` lowers the count, which
        // lets a host function keep them.
        memoryKnown = guestRuns == 0; // guest code now running may grow it at any time
    }
    data = memoryData;
    available = memoryDataSize;
}

// One pointer per thread, covering all instances. With a `CallLock` on one instance nested inside
// another's, accesses to the outer one take the slower path, where the recursive mutex lets the
// same thread in again.
thread_local InstanceImpl* InstanceImpl::lockedHere = nullptr;

void* InstanceImpl::lookUpMemory (uint64_t address, uint64_t size)
{
    uint8_t* data;
    uint64_t available;
    // Another thread's instance can grow a shared memory at any time, and this instance's
    // `callMutex` wouldn't stop it. So no lock is taken and nothing is remembered.
    if (group->sharedMemory != nullptr)
    {
        data = wasmtime_sharedmemory_data (group->sharedMemory);
        available = wasmtime_sharedmemory_data_size (group->sharedMemory);
    }
    else
    {
        std::lock_guard lock (callMutex);
        if (! hasMemory)
            return nullptr;
        ownMemory (data, available);
    }
    // Written as a subtraction because `address + size` could wrap. With 65536 bytes available,
    // address 65530 leaves 6, so a size of 10 answers null. The address test has to come first, or
    // the subtraction itself would wrap.
    if (data == nullptr || address > available || size > available - address)
        return nullptr;
    return data + address;
}

uint64_t InstanceImpl::memorySize()
{
    if (group->sharedMemory != nullptr)
        return wasmtime_sharedmemory_data_size (group->sharedMemory);
    std::lock_guard lock (callMutex);
    if (! hasMemory)
        return 0;
    uint8_t* data;
    uint64_t available;
    ownMemory (data, available);
    return available;
}

bool InstanceImpl::writeBytes (uint64_t address, const void* bytes, uint64_t size)
{
    void* p = wasmMemory (address, size);
    if (p == nullptr)
        return false;
    // An empty write may come with a null `bytes`, which memcpy doesn't allow even for zero bytes.
    // The address is still checked above.
    if (size != 0)
        std::memcpy (p, bytes, size);
    return true;
}

// `text` is emptied first, so it holds nothing stale after a failure.
bool InstanceImpl::readString (uint64_t address, size_t maxLength, std::string& text)
{
    text.clear();
    const uint64_t available = memorySize();
    if (address >= available)
        return false;
    // Cutting the span to the end of memory makes the range check succeed for a string that lies
    // close to it. With 10 bytes left and a `maxLength` of 256, 10 bytes are scanned.
    const uint64_t span = std::min<uint64_t> (available - address, maxLength);
    const auto* p = static_cast<const char*> (wasmMemory (address, span));
    if (p == nullptr)
        return false;
    // The scan is bounded by `span`, since the guest may not have written a terminator. With a
    // `maxLength` of 4, "filter" comes out as "filt".
    size_t length = 0;
    while (length < span && p[length] != '\0')
        ++length;
    text.assign (p, length);
    return true;
}

//==================================================================================================
void InstanceImpl::runThread (uint32_t threadId, uint64_t startArg)
{
    if (! ready)
        return;
    // The first test spares the wait once the module is initialised. Otherwise the thread blocks
    // here before any guest code runs, and a stop request or a group error ends the wait with
    // false.
    if (! group->initialised() && ! group->waitUntilInitialised (owner->stopRequested))
    {
        group->setError ("Instance Group not initialised before .runThread()");
        return;
    }
    wasmtime_extern_t item;
    if (! lookupExport ("wasi_thread_start", item))
    {
        group->setError ("wasi_thread_start not found");
        return;
    }
    if (item.kind != WASMTIME_EXTERN_FUNC)
    {
        group->setError ("wasi_thread_start isn't a function");
        return;
    }
    {
        // The call below is unchecked and reads the array by the function's own signature, so
        // exactly two parameters of the right widths and no result are required first.
        wasm_functype_t* type = wasmtime_func_type (context, &item.of.func);
        const wasm_valtype_vec_t* params = wasm_functype_params (type);
        const bool matches = params->size == 2 && wasm_functype_results (type)->size == 0
                             && wasm_valtype_kind (params->data[0]) == WASM_I32
                             && wasm_valtype_kind (params->data[1]) == (group->is64 ? WASM_I64 : WASM_I32);
        wasm_functype_delete (type);
        if (! matches)
        {
            group->setError ("wasi_thread_start() function signature mismatch");
            return;
        }
    }
    // Zeroed first, because a 32-bit value fills just the low 4 bytes of its 16-byte element.
    wasmtime_val_raw_t values[2] {};
    values[0].i32 = static_cast<int32_t> (threadId);
    if (group->is64)
        values[1].i64 = static_cast<int64_t> (startArg);
    else
        values[1].i32 = static_cast<int32_t> (static_cast<uint32_t> (startArg));

    setWasmDeadline();
    // From here on, a passed deadline asks `continueChecker` instead of trapping, so a guest
    // thread may run far longer than the limit of a normal call. `owner` is lent, with no
    // finalizer, and must outlive the call.
    wasmtime_store_epoch_deadline_callback (store, &InstanceImpl::continueChecker, owner, nullptr);
    wasm_trap_t* trap = nullptr;
    if (wasmtime_error_t* error = wasmtime_func_call_unchecked (context, &item.of.func, values, 2, &trap))
    {
        group->setError (error);
        group->setError ("error calling wasi_thread_start()");
    }
    group->setError (trap, "wasi_thread_start() terminated early", "wasi_thread_start() threw (trapped)");
}

// Runs on the guest thread each time its deadline passes, so a stop request is noticed after at
// most about one period of guest execution.
wasmtime_error_t* InstanceImpl::continueChecker (wasmtime_context_t*, void* owner, uint64_t* deadlineDelta,
                                                 wasmtime_update_deadline_kind_t* updateKind)
{
    auto* instance = static_cast<wclap::Instance*> (owner);
    // The runtime takes over the returned error and ends the guest call with it, which brings
    // control back to `runThread`.
    if (instance->stopRequested.load())
        return wasmtime_error_new ("WCLAP thread terminated");
    *deadlineDelta = timeLimitEpochs.load();
    *updateKind = WASMTIME_UPDATE_DEADLINE_CONTINUE;
    // Null tells the runtime to go on, using the delta and the kind filled in above.
    return nullptr;
}

} // namespace wclap_wasmtime
