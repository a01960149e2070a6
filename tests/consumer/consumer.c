/*
 * Uses an installed KORVA as a host does: the driver linked and also loaded by the name hosts
 * load it by (the same library must come back), the VPI information asked for, a client call
 * refused before cold start, and the driver's log reaching the host stand-in.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "korva/korva.h"
#include "korva/version.h"
#include "korva/vpi.h"
#include "korva/zunpro_host.h"

static int Fail(const char* what) {
    fprintf(stderr, "korva_consumer: %s\n", what);
    return 1;
}

int main(void) {
    char expected[32];
    snprintf(expected, sizeof expected, "%d.%d.%d", KORVA_VERSION_MAJOR, KORVA_VERSION_MINOR,
             KORVA_VERSION_PATCH);
    if (strcmp(expected, KORVA_VERSION) != 0) return Fail("KORVA_VERSION disagrees with its parts");

    void* loaded = dlopen(KORVA_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
    if (loaded == NULL) return Fail(dlerror());
    if (dlsym(loaded, "VpiMain") != (void*)VpiMain)
        return Fail(KORVA_DRIVER_PATH " is not the library the program is linked with");

    ZunHostEchoLog(0);
    ZunHostCaptureLog(1);
    KorvaVpiInfo info;
    memset(&info, 0, sizeof info);
    KorvaRequest request;
    memset(&request, 0, sizeof request);
    request.function = KORVA_FN_GET_VPI_INFO;
    request.vpi = 3;
    request.block = &info;
    VpiMain(&request);
    if (info.version != 70 || info.banner == NULL) return Fail("no VPI information");
    if (ZunHostLogCount() == 0) return Fail("the driver's log did not reach the host's err");

    uint16_t line = 0;
    if (KORVA_Connect(1, 100, &line) != KORVA_STATUS_NOT_READY)
        return Fail("a dial before cold start was not refused as not ready");
    printf("korva %s\n", KORVA_VERSION);
    return 0;
}
