// bench_idle: a process that connects through the host binder (its process
// connection and one thread connection) and then sleeps, as an idle client of
// a set does. Kept small so a thousand of them are cheap.
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <unistd.h>

int main() {
    android::ProcessState::self();
    android::defaultServiceManager()->checkService(android::String16("bench.echo"));
    for (;;) pause();
}
