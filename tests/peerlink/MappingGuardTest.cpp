// The SIGBUS guard of the registry mappings living beside a host's own SIGBUS handler: a host that
// installs a chaining handler over the guard's must never be sent round in a loop, whatever order the
// mappings come and go in. Each case runs in a child process, since it changes process-wide signal state.
#include "peerlink/MappingGuard.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct sigaction gGuardHandler;
volatile sig_atomic_t gHostCalls = 0;

// A host's crash handler that passes the signal on to whatever was installed before it, as crash
// reporters do.
void hostHandler(int sig, siginfo_t* info, void* context) {
    gHostCalls = gHostCalls + 1;
    if (gHostCalls > 8) _exit(3); // sent round in a loop
    if ((gGuardHandler.sa_flags & SA_SIGINFO) && gGuardHandler.sa_sigaction)
        gGuardHandler.sa_sigaction(sig, info, context);
}

void installHostHandler() {
    struct sigaction sa {};
    sa.sa_sigaction = hostHandler;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &gGuardHandler);
}

// Runs body in a child; the child's exit status (or 100 + the signal that ended it).
template <typename Body>
int inChild(Body body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(MappingGuard, AHostHandlerOverTheGuardNeverLoopsWhateverOrderMappingsComeAndGo) {
    struct Case {
        const char* name;
        bool rewatchAfterHost; // every mapping gone after the host's handler came, then a new one
    } cases[] = {{"mapping kept", false}, {"mappings gone and a new one watched", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int status = inChild([&] {
            // Start from the default disposition, as a host without handlers of its own (a sanitizer's
            // runtime may have installed one that ends the process on any SIGBUS).
            signal(SIGBUS, SIG_DFL);
            const size_t bytes = 4096;
            void* a = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            void* b = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (a == MAP_FAILED || b == MAP_FAILED || !nx::watchMapping(a, bytes)) return 10;
            installHostHandler();
            if (c.rewatchAfterHost) {
                nx::unwatchMapping(a);
                if (!nx::watchMapping(b, bytes)) return 11;
            }
            // A SIGBUS that no mapping of ours caused (sent, not faulted) reaches the host's handler once
            // and comes back; the guard passes it on to the default, which a sent signal does not repeat.
            raise(SIGBUS);
            return gHostCalls == 1 ? 0 : 20 + static_cast<int>(gHostCalls);
        });
        EXPECT_EQ(status, 0);
    }
}

} // namespace
