/* The C way in: register two callbacks, start the binder threads, then call
 * Nimbrel_* functions. The first command finds the service and connects;
 * NimbrelWatch_Leave says goodbye at the end.
 *
 * libNimbrel starts no threads. The events that answer a command come back to
 * the thread waiting for it; every other event and message (one the service
 * sends of its own accord) needs a binder thread of this process, which
 * NimbrelPool_Start of libNimbrelPool provides.
 *
 * With --follow it stays until SIGTERM or SIGINT, watching the service: a
 * service started again starts empty, so the page is loaded again. */
/* sigwait and pthread_sigmask, also under -std=c11; the name is the
 * system's own to define. */
#define _POSIX_C_SOURCE 200809L /* NOLINT(bugprone-reserved-identifier) */

#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "NimbrelClientInterface.h"
#include "NimbrelPool.h"
#include "NimbrelWatch.h"

static int pageLoaded = 0;

/* Runs on the watch's thread. */
static void onServiceChange(int32_t what, void* context) {
    char* url = context;
    if (what == NIMBREL_WATCH_GONE) {
        printf("service gone\n");
        return;
    }
    printf("service back: loading the page again\n");
    printf("LoadPage: %d\n", Nimbrel_LoadPage(url, 1));
    printf("ShowPage: %d\n", Nimbrel_ShowPage(1));
}

static int32_t onEvent(int32_t evtType, int32_t index) {
    printf("event %d index %d\n", evtType, index);
    if (evtType == E_NIMBREL_EVENT_LOAD_FINISHED && index == 1) pageLoaded = 1;
    return 0;
}

/* The picture-in-picture message arrives as {"x":..,"y":..,"w":..,"h":..}. */
static int32_t onMessage(int32_t evtType, const char* msg) {
    printf("message %d %s\n", evtType, msg);
    return 0;
}

int main(int argc, char** argv) {
    int follow = argc > 1 && strcmp(argv[argc - 1], "--follow") == 0;
    char* url = argc > 1 + follow ? argv[1] : "http://example.com/";
    uint32_t hotkeys[] = {415, 416};
    char answer[512] = "";
    sigset_t stop;
    int sig = 0;

    /* Lines come from the binder and watch threads too: one at a time. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    /* Blocked before any thread starts, so that only sigwait takes them. */
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    if (follow) pthread_sigmask(SIG_BLOCK, &stop, NULL);

    Nimbrel_RegisterOnReceiveEvent(onEvent);
    Nimbrel_RegisterOnReceiveMessage(onMessage);
    NimbrelPool_Start();
    if (Nimbrel_IsServiceAvailable() != 1) {
        fprintf(stderr, "halvex.nimbrel is not published\n");
        return 3;
    }

    /* 0: done, 1: refused, -1: no connection to the service. */
    printf("LoadPage: %d\n", Nimbrel_LoadPage(url, 1));
    printf("ShowPage: %d\n", Nimbrel_ShowPage(1));
    printf("SendKeyCode: %d\n", Nimbrel_SendKeyCode(0, 415, 0, 1));

    /* 0: launched, 13: already running, 10: another application runs. */
    printf("LaunchBrowser: %d\n", Nimbrel_LaunchBrowser(100, 50, 1280, 720, url, 0));
    Nimbrel_SendQuery(E_NIMBREL_QUERY_APPNAME, sizeof answer, answer);
    printf("running: %s\n", answer);
    printf("RegisterHotkeySet: %d\n", Nimbrel_RegisterHotkeySet(2, hotkeys));
    printf("SendCommand PIP: %d\n", Nimbrel_SendCommand(E_NIMBREL_COMMAND_PIP, "10^20^640^360"));
    printf("ExitBrowser: %d\n", Nimbrel_ExitBrowser(""));

    if (follow) {
        NimbrelWatch_Start(onServiceChange, url);
        printf("following the service until SIGTERM\n");
        sigwait(&stop, &sig);
    }
    /* The service hears us leave, rather than die. */
    NimbrelWatch_Leave();
    return pageLoaded ? 0 : 1;
}
