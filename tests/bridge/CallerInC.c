/* The exported interface used from C: the header compiles as C and every function links. */
#include <wclap_bridge.h>

#include <string.h>

/* Opens `path`, checks what a caller of the interface checks, closes it: 0 on success, else the
 * number of the step that failed. */
int wclapBridgeUsedFromC(const char* path)
{
    char error[512];
    memset(error, 0, sizeof(error));
    if (!wclap_global_init(250))
        return 1;
    wclap_set_strings(NULL, NULL, NULL);
    wclap_module* module = wclap_open_with_dirs(path, NULL, NULL, NULL);
    if (module == NULL)
        return 2;
    int result = 0;
    const clap_plugin_factory_t* factory = wclap_get_factory(module, CLAP_PLUGIN_FACTORY_ID);
    const clap_version_t* version = wclap_version(module);
    if (wclap_get_error(module, error, sizeof(error)))
        result = 3;
    else if (factory == NULL || factory->get_plugin_count(factory) == 0)
        result = 4;
    else if (version->major != 1 || wclap_bridge_version()->minor != 2)
        result = 5;
    if (!wclap_close(module))
        result = 6;
    return result;
}
