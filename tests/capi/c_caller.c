/* A plain C caller of libNimbrel: it includes the public header from C and
 * prints the result of each call, one line each. */
#include <stdio.h>
#include <string.h>

#include "NimbrelClientInterface.h"

/* Drives the C interface through one fixed sequence: main registers both callbacks first, then
   passes the result of each call to show. The callbacks print to the same stdout when something is
   delivered and return 0. main itself returns 0 whatever the calls return, so the printed text is
   the only record of how they went. */
static int32_t onEvent(int32_t evtType, int32_t index) {
    printf("event %d %d\n", (int)evtType, (int)index);
    return 0;
}

static int32_t onMessage(int32_t evtType, const char* msg) {
    printf("message %d %s\n", (int)evtType, msg);
    return 0;
}

static void show(const char* name, int32_t result) { printf("%s %d\n", name, (int)result); }

int main(void) {
    char answer[64];
    char url[] = "http://c.example/";
    /* The last key is 2^31, one above INT32_MAX, so it keeps its value only while keys stay
       unsigned. */
    uint32_t keys[] = {415, 416, 2147483648u};

    show("RegisterOnReceiveEvent", Nimbrel_RegisterOnReceiveEvent(onEvent));
    show("RegisterOnReceiveMessage", Nimbrel_RegisterOnReceiveMessage(onMessage));
    show("IsServiceAvailable", Nimbrel_IsServiceAvailable());
    show("SendKeyCode", Nimbrel_SendKeyCode(1, 415, 0, 2));
    show("LoadPage", Nimbrel_LoadPage("http://c.example/", 2));
    show("LoadPage(NULL)", Nimbrel_LoadPage(NULL, 2));
    show("ShowPage", Nimbrel_ShowPage(2));
    show("SetBrowserEnabled", Nimbrel_SetBrowserEnabled(true, "http://c.example/"));
    show("SendCommand", Nimbrel_SendCommand(E_NIMBREL_COMMAND_OSK, "on"));
    /* Gives the printf below a terminated string even when the query leaves the buffer untouched. */
    strcpy(answer, "seed");
    show("SendQuery", Nimbrel_SendQuery(E_NIMBREL_QUERY_STATE, sizeof answer, answer));
    printf("answer %s\n", answer);
    show("LaunchBrowser", Nimbrel_LaunchBrowser(10, 20, 300, 200, url, 1));
    show("RegisterHotkeySet", Nimbrel_RegisterHotkeySet(3, keys));
    show("ExitBrowser", Nimbrel_ExitBrowser("page"));
    show("ReInit", Nimbrel_ReInit());
    show("SendMessage", Nimbrel_SendMessage(3, "after-reinit"));
    return 0;
}
