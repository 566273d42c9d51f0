// The SIGBUS guard of the registry mappings (see MappingGuard.h).
#include "peerlink/MappingGuard.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <dlfcn.h>
#include <mutex>
#include <sys/mman.h>

namespace nx {

namespace {

constexpr int kMaxWatched = 256;

// Read by the signal handler without a lock: a start of 0 marks a free entry; bytes is written before
// start is published.
std::atomic<uintptr_t> sStart[kMaxWatched];
std::atomic<size_t> sBytes[kMaxWatched];

std::mutex sMutex; // registration and (un)installation
int sWatched = 0;
bool sInstalled = false;
struct sigaction sPrevious;

void passOn(int sig, siginfo_t* info, void* context) {
    const struct sigaction& prev = sPrevious;
    if (prev.sa_flags & SA_SIGINFO) {
        if (prev.sa_sigaction) {
            prev.sa_sigaction(sig, info, context);
            return;
        }
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
        prev.sa_handler(sig);
        return;
    }
    // Default (an ignored SIGBUS from a fault would only repeat): restore it; returning re-executes the
    // faulting access, which then ends the process as it would have without this guard.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGBUS, &dfl, nullptr);
}

extern "C" void onSigbus(int sig, siginfo_t* info, void* context) {
    // Only a fault the kernel raised carries an address; a SIGBUS sent by kill() goes on as it came.
    const bool fault = info && info->si_code > 0;
    const auto addr = fault ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
    for (int i = 0; fault && i < kMaxWatched; ++i) {
        const uintptr_t start = sStart[i].load(std::memory_order_acquire);
        if (start == 0 || addr < start) continue;
        const size_t bytes = sBytes[i].load(std::memory_order_relaxed);
        if (addr - start >= bytes) continue;
        // The object under this mapping was cut short. Private zero pages take the whole mapping's place
        // (mmap is a plain system call, safe here); the faulting access then completes on them.
        void* p = mmap(reinterpret_cast<void*>(start), bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (p != MAP_FAILED) return;
        break;
    }
    passOn(sig, info, context);
}

bool install() {
    struct sigaction sa {};
    sa.sa_sigaction = onSigbus;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGBUS, &sa, &sPrevious) == 0;
}

// Keeps this module in memory for the rest of the process: a handler installed over ours may call it.
void pinModule() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&onSigbus), &info) == 0 || info.dli_fname == nullptr) return;
    // The extra reference is never released, so the module is never unmapped.
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// True when the handler is no longer installed. When someone installed a handler over this one (it may
// pass faults on to it), both stay in place: this one stays installed for good, and its module pinned, so
// that no chain ever reaches freed code or loops back into itself through a second installation.
bool uninstall() {
    struct sigaction current {};
    if (sigaction(SIGBUS, nullptr, &current) != 0) return false;
    if (!(current.sa_flags & SA_SIGINFO) || current.sa_sigaction != onSigbus) {
        pinModule();
        return false;
    }
    return sigaction(SIGBUS, &sPrevious, nullptr) == 0;
}

} // namespace

bool watchMapping(void* address, size_t bytes) {
    if (!address || bytes == 0) return false;
    std::lock_guard<std::mutex> lock(sMutex);
    int freeEntry = -1;
    for (int i = 0; i < kMaxWatched && freeEntry < 0; ++i)
        if (sStart[i].load(std::memory_order_relaxed) == 0) freeEntry = i;
    if (freeEntry < 0) return false;
    if (!sInstalled) {
        if (!install()) return false;
        sInstalled = true;
    }
    sBytes[freeEntry].store(bytes, std::memory_order_relaxed);
    sStart[freeEntry].store(reinterpret_cast<uintptr_t>(address), std::memory_order_release);
    ++sWatched;
    return true;
}

void unwatchMapping(void* address) {
    if (!address) return;
    std::lock_guard<std::mutex> lock(sMutex);
    for (int i = 0; i < kMaxWatched; ++i) {
        if (sStart[i].load(std::memory_order_relaxed) != reinterpret_cast<uintptr_t>(address)) continue;
        sStart[i].store(0, std::memory_order_release);
        if (--sWatched == 0 && sInstalled) sInstalled = !uninstall();
        return;
    }
}

} // namespace nx
