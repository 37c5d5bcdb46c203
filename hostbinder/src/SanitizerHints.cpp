// What the sanitizers must know about the libraries the host binder stands on.
#if defined(__SANITIZE_THREAD__)
// Debian's libutils is not built with ThreadSanitizer, so the atomic counts
// of RefBase are invisible to it: the last decStrong on one thread then looks
// like a race with every earlier use of the object on another thread.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:libutils.so\n";
}
#endif
