/* What the sanitizers must know about the libraries the host binder stands on.
 * Plain C, so that C programs that link the host binder can carry it too. */
#if defined(__SANITIZE_THREAD__)
/* Debian's libutils is not built with ThreadSanitizer, so the atomic counts of
 * RefBase are invisible to it: the last decStrong on one thread then looks
 * like a race with every earlier use of the object on another thread. */
__attribute__((visibility("default"))) const char* __tsan_default_suppressions(void);

const char* __tsan_default_suppressions(void) { return "race:libutils.so\n"; }
#else
/* An empty unit is not valid C. */
typedef int hostbinder_sanitizer_hints_unused;
#endif
