/* The biquad cascade as a native CLAP plug-in (only `process` is filled in). */
#pragma once
#include <clap/clap.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The one native plug-in, its filter freshly initialised. */
const clap_plugin_t* nativeBiquadPlugin(void);

#ifdef __cplusplus
}
#endif
