/* A C program that waits for what the service sends of its own accord.
 *   c_listener start   the pool started, the main thread reading standard
 *                      input until its end
 *   c_listener join    the main thread joining the pool
 * Each callback prints one line and answers 7, which the service logs as its
 * reply. "ready" follows once the program is connected. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "NimbrelClientInterface.h"
#include "NimbrelPool.h"

static int32_t onEvent(int32_t evtType, int32_t index) {
    printf("event %d index %d\n", evtType, index);
    fflush(stdout);
    return 7;
}

static int32_t onMessage(int32_t evtType, const char* msg) {
    printf("message %d %s\n", evtType, msg);
    fflush(stdout);
    return 7;
}

int main(int argc, char** argv) {
    int join = argc > 1 && strcmp(argv[1], "join") == 0;
    char line[256];
    char state[16] = "";

    Nimbrel_RegisterOnReceiveEvent(onEvent);
    Nimbrel_RegisterOnReceiveMessage(onMessage);
    if (!join) NimbrelPool_Start();
    /* The first command connects; the service then knows this client. */
    if (Nimbrel_SendQuery(E_NIMBREL_QUERY_STATE, sizeof state, state) != 0) {
        fprintf(stderr, "no service\n");
        return 3;
    }
    printf("ready\n");
    fflush(stdout);
    if (join) {
        NimbrelPool_Join();
        return 1;
    }
    while (fgets(line, sizeof line, stdin) != NULL) {
    }
    return 0;
}
