/* Uses the C functions of an installed libNimbrel and libNimbrelPool: the
 * binder threads started, a page load with its event, a launch, and the query
 * that sees it. */
#include <stdint.h>
#include <stdio.h>

#include "NimbrelClientInterface.h"
#include "NimbrelPool.h"
#include "NimbrelVersion.h"

#if NIMBREL_VERSION_NUMBER < NIMBREL_VERSION_OF(1, 0, 0)
#error "libNimbrel 1.0.0 or later is needed"
#endif

static int32_t onEvent(int32_t evtType, int32_t index) {
    printf("event %d %d\n", evtType, index);
    return 0;
}

int main(int argc, char** argv) {
    char* url = argc > 1 ? argv[1] : "http://example.com/";
    char answer[64] = "";

    Nimbrel_RegisterOnReceiveEvent(onEvent);
    NimbrelPool_Start();
    printf("version %s\n", NIMBREL_VERSION_STRING);
    printf("available %d\n", Nimbrel_IsServiceAvailable());
    printf("load %d\n", Nimbrel_LoadPage(url, 7));
    printf("launch %d\n", Nimbrel_LaunchBrowser(0, 0, 1920, 1080, url, 1));
    printf("query %d\n", Nimbrel_SendQuery(E_NIMBREL_QUERY_APPNAME, sizeof answer, answer));
    printf("app %s\n", answer);
    return 0;
}
