/* Linked into the static worker only, in place of the C library's dynamic loading. The HDF5
 * library loads filter plugins with dlopen; the worker never loads code (plugin loading is
 * switched off at start-up), and the C library's static dlopen would need the shared C
 * library at run time. The build renames the HDF5 archive's references to these names. */

#include <stddef.h>

void* korvane_no_dlopen(const char* file, int mode) {
    (void)file;
    (void)mode;
    return NULL;
}

void* korvane_no_dlsym(void* handle, const char* name) {
    (void)handle;
    (void)name;
    return NULL;
}

int korvane_no_dlclose(void* handle) {
    (void)handle;
    return 0;
}

char* korvane_no_dlerror(void) {
    static char text[] = "dynamic loading is not available in this program";
    return text;
}
