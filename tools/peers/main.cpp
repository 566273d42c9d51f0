// nembrix-peers: shows the live Nembrix session of this user: one line per registry slot in use, read
// from the shared-memory segment without taking its lock and without writing anything.
#include "tools/peers/PeerReport.h"
#include "tools/peers/RegistryReader.h"

#include "peerlink/RegistryLayout.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Written only by onSignal; being a volatile sig_atomic_t, the handler's store is seen by the
// checks in sleepMs and in main's loop.
volatile std::sig_atomic_t gStop = 0;

void onSignal(int) {
    gStop = 1;
}

const char* kUsage =
    "usage: nembrix-peers [--watch] [--json]\n"
    "Lists the Nembrix instances of this user that meet in the shared-memory registry: slot, name,\n"
    "process, heartbeat age, whether its audio is moving, and its recent level.\n"
    "  -w, --watch   refresh once a second until interrupted (Ctrl-C)\n"
    "  -j, --json    print the same as JSON (one object per line)\n"
    "  -h, --help    this text\n"
    "The registry is the segment named by NEMBRIX_REGISTRY, else nembrix_dry_registry_v2.\n"
    "Exit status: 0 when the registry was read, 1 when there is none or it cannot be read, 2 on bad\n"
    "arguments.\n";

// Sleeps ms milliseconds or until a signal asks to stop.
void sleepMs(int ms) {
    // Splits ms into seconds and nanoseconds: 900 gives {0, 900000000}, 1500 gives {1, 500000000}.
    struct timespec ts = {ms / 1000, long(ms % 1000) * 1000000L};
    // nanosleep writes the time still left back into ts, so a sleep cut short by a signal resumes
    // for the rest. The loop ends when the time is up, on any error other than EINTR, or once
    // gStop is set.
    while (!gStop && nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// One look at the registry: two copies 100 ms apart. Returns the text to print and whether it worked.
bool look(const std::string& segment, bool json, std::string& text) {
    // The second read runs only when the first succeeded, so r describes whichever read failed. On
    // success buildReport receives both images, which lets it compare the two moments.
    std::vector<uint8_t> first, second;
    nx::peers::SegmentRead r = nx::peers::readSegment(segment, first);
    if (r.status == nx::peers::SegmentStatus::Ok) {
        sleepMs(100);
        r = nx::peers::readSegment(segment, second);
    }
    if (r.status != nx::peers::SegmentStatus::Ok) {
        // Indexed by int(r.status), so the order must follow the enumerators of SegmentStatus,
        // starting with Ok.
        static const char* kCodes[] = {
            "ok",         "invalid-name", "missing",   "permission-denied", "symbolic-link",
            "not-a-file", "wrong-size",   "read-error"};
        const std::string message = nx::peers::describeFailure(r);
        text = json ? nx::peers::formatJsonError(segment, kCodes[int(r.status)], message) + "\n"
                    : message + "\n";
        return false;
    }
    const auto report =
        nx::peers::buildReport(segment, first.data(), second.data(), int64_t(std::time(nullptr)));
    text = json ? nx::peers::formatJson(report) + "\n" : nx::peers::formatText(report);
    // Only in text mode and only when the owner's uid was read. A JSON line carries no such note.
    if (!json && r.statKnown && r.ownerUid != geteuid())
        text += "note: the registry belongs to " + nx::peers::userName(r.ownerUid) +
                "; instances of this user cannot join it\n";
    return true;
}

} // namespace

int main(int argc, char** argv) {
    bool watch = false, json = false;
    // Arguments are taken left to right: --help prints and exits at once, and any unknown argument
    // exits with 2 before anything is read.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-w" || a == "--watch") {
            watch = true;
        } else if (a == "-j" || a == "--json") {
            json = true;
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "nembrix-peers: unknown argument '%s'\n%s", argv[i], kUsage);
            return 2;
        }
    }

    // The same choice the plug-in makes: a valid NEMBRIX_REGISTRY, else the default name.
    std::string segment = nx::kRegistryDefaultName;
    // An empty NEMBRIX_REGISTRY counts as unset. The probe read only tests the name: every status
    // other than InvalidName, Missing included, keeps the variable's value.
    if (const char* env = std::getenv("NEMBRIX_REGISTRY"); env && *env) {
        std::vector<uint8_t> probe;
        if (nx::peers::readSegment(env, probe).status == nx::peers::SegmentStatus::InvalidName)
            std::fprintf(
                stderr,
                "nembrix-peers: NEMBRIX_REGISTRY is not a valid segment name (1 to 200 characters of "
                "A-Z a-z 0-9 _ . -, not starting with '.'); the plug-in then uses %s, and so does "
                "this command\n",
                nx::kRegistryDefaultName);
        else
            segment = env;
    }

    // The handlers only set gStop, so a signal ends the watch loop instead of killing the process
    // mid-print.
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    const bool tty = isatty(STDOUT_FILENO) != 0;
    bool ok = false;
    do {
        std::string text;
        ok = look(segment, json, text);
        // A signal that arrives during look, including its 100 ms pause, drops that look's text
        // unprinted.
        if (gStop) break;
        if (watch && tty && !json) std::fputs("\033[H\033[2J", stdout);
        // A failure goes to stderr only for a single text look. In watch or JSON mode it is
        // printed to stdout like any other result.
        std::fputs(text.c_str(), !ok && !watch && !json ? stderr : stdout);
        // Piped watch output cannot be cleared, so a blank line separates one look from the next.
        if (watch && !json && !tty) std::fputc('\n', stdout);
        std::fflush(stdout);
        // With the 100 ms pause inside look, this gives about one look a second.
        if (watch) sleepMs(900);
    } while (watch && !gStop);
    // Watch mode ends only on a signal, so it exits with 0 whatever the last look found.
    if (watch) return 0;
    return ok ? 0 : 1;
}
