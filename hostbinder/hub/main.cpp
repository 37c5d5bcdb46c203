#include <unistd.h>
#include <cstdio>
#include "Os.h"
int main() {
    int fd = hostbinder::os::listenUnix(hostbinder::os::hubSocketPath());
    if (fd < 0) return 1;
    for (;;) pause();
}
