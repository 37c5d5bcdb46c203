/* bench_mem: what the library and the host binder add to a C client's
 * resident memory. It measures itself, loads a module that links libNimbrel
 * and uses it as a C client does (a pool thread for callbacks, commands and a
 * query), and measures again.
 *   bench_mem MODULE -> "rss_before rss_after anon_before anon_after runtime platform"
 * in KiB. runtime is what the C++ runtime (libstdc++, libgcc_s, libm) holds
 * resident, which every C++ program has; platform is what the framework's
 * own libraries hold (Debian's libutils, liblog and what they load), which on
 * a set every binder process has already. With BENCH_MEM_DETAIL set, the
 * resident KiB of each mapping go to stderr. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static long statusKiB(const char* key) {
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    long value = -1;
    size_t len = strlen(key);
    if (f == NULL) return -1;
    while (fgets(line, sizeof line, f) != NULL) {
        if (strncmp(line, key, len) == 0) {
            value = strtol(line + len, NULL, 10);
            break;
        }
    }
    fclose(f);
    return value;
}

static int isRuntime(const char* path) {
    return strstr(path, "libstdc++") != NULL || strstr(path, "libgcc_s") != NULL ||
           strstr(path, "/libm.so") != NULL;
}

static int isPlatform(const char* path) {
    /* libbacktrace of Debian's libutils loads p7zip's 7z.so. */
    return strstr(path, "/android/") != NULL || strstr(path, "/p7zip/") != NULL;
}

/* Resident KiB of the C++ runtime's and the platform's mappings, listing
 * every mapping on request. */
static void sharedKiB(int detail, long* runtime, long* platform) {
    FILE* f = fopen("/proc/self/smaps", "r");
    char line[4096];
    char path[4096] = "";
    *runtime = *platform = 0;
    if (f == NULL) return;
    while (fgets(line, sizeof line, f) != NULL) {
        long kib;
        char* slash;
        if (strncmp(line, "Rss:", 4) == 0) {
            kib = strtol(line + 4, NULL, 10);
            if (isRuntime(path)) *runtime += kib;
            if (isPlatform(path)) *platform += kib;
            if (detail && kib > 0) fprintf(stderr, "%6ld KiB %s\n", kib, path[0] ? path : "[anon]");
        } else if (strchr(line, '-') != NULL && strchr(line, '-') < strchr(line, ' ')) {
            slash = strchr(line, '/');
            if (slash == NULL) slash = strchr(line, '[');
            snprintf(path, sizeof path, "%s", slash != NULL ? slash : "");
            path[strcspn(path, "\n")] = '\0';
        }
    }
    fclose(f);
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    long rssBefore = statusKiB("VmRSS:");
    long anonBefore = statusKiB("RssAnon:");
    void* module = dlopen(argv[1], RTLD_NOW);
    if (module == NULL) {
        fprintf(stderr, "bench_mem: %s\n", dlerror());
        return 1;
    }
    int (*run)(void) = (int (*)(void))dlsym(module, "bench_mem_run");
    if (run == NULL || run() != 0) return 1;
    long rssAfter = statusKiB("VmRSS:");
    long anonAfter = statusKiB("RssAnon:");
    long runtime, platform;
    sharedKiB(getenv("BENCH_MEM_DETAIL") != NULL, &runtime, &platform);
    printf("%ld %ld %ld %ld %ld %ld\n", rssBefore, rssAfter, anonBefore, anonAfter, runtime,
           platform);
    return 0;
}
