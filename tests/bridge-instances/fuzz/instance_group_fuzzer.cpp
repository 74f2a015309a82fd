// libFuzzer target: any bytes through the instance layer (see ModuleExercise.h). Built with
// -DQUORVANE_FUZZ=ON and clang; run e.g. `instance_group_fuzzer -max_total_time=600 corpus/`.
#include "InstanceGroup.h"
#include "../ModuleExercise.h"

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    return wclap_wasmtime::InstanceGroup::globalInit (250) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    quorvane::test::exerciseModule (data, size);
    return 0;
}
