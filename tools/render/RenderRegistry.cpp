// Private registry segment of one render (see RenderRegistry.h).
#include "tools/render/RenderRegistry.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nx::tools {

namespace {
// Paths unlinked by the signal handler; written before the handler is installed.
char sSegmentPath[128];
char sGuardPath[136];
char sPartialFile[4096];

void unlinkSegment() {
    if (sSegmentPath[0]) shm_unlink(sSegmentPath);
    if (sGuardPath[0]) shm_unlink(sGuardPath);
}

extern "C" void onTerminatingSignal(int sig) {
    unlinkSegment(); // async-signal-safe
    if (sPartialFile[0]) unlink(sPartialFile);
    std::signal(sig, SIG_DFL);
    raise(sig);
}

// Parses "<prefix>_<pid>_<8 hex>" with an optional ".lock"; returns the pid or -1.
long leftoverPid(const std::string& name, const std::string& prefix) {
    if (name.size() <= prefix.size() + 1 || name.compare(0, prefix.size(), prefix) != 0 ||
        name[prefix.size()] != '_')
        return -1;
    std::string rest = name.substr(prefix.size() + 1);
    if (rest.size() > 5 && rest.compare(rest.size() - 5, 5, ".lock") == 0) rest.resize(rest.size() - 5);
    const size_t us = rest.find('_');
    if (us == std::string::npos || us == 0 || us > 9 || rest.size() - us - 1 != 8) return -1;
    long pid = 0;
    for (size_t i = 0; i < us; ++i) {
        if (rest[i] < '0' || rest[i] > '9') return -1;
        pid = pid * 10 + (rest[i] - '0');
    }
    for (size_t i = us + 1; i < rest.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(rest[i]))) return -1;
    return pid > 0 ? pid : -1;
}
} // namespace

int RenderRegistry::removeLeftovers(const char* prefix) {
    DIR* dir = opendir("/dev/shm");
    if (!dir) return 0;
    int removed = 0;
    const std::string pre = prefix;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        const long pid = leftoverPid(name, pre);
        if (pid < 0) continue;
        struct stat st {};
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        // Only a render that no longer exists; a live one (or a reused pid) keeps its segment.
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
        if (shm_unlink(("/" + name).c_str()) == 0) ++removed;
    }
    closedir(dir);
    return removed;
}

RenderRegistry::RenderRegistry(const char* prefix) {
    removeLeftovers(prefix);
    std::random_device rd;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.40s_%d_%08x", prefix, int(getpid()), unsigned(rd()));
    mName = buf;
    std::snprintf(sSegmentPath, sizeof sSegmentPath, "/%s", buf);
    std::snprintf(sGuardPath, sizeof sGuardPath, "/%s.lock", buf);
    setenv("NEMBRIX_REGISTRY", buf, 1);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, onTerminatingSignal);
}

RenderRegistry::~RenderRegistry() {
    remove();
}

void RenderRegistry::remove() {
    unlinkSegment();
}

void RenderRegistry::removeOnInterrupt(const std::string& path) {
    // Too long a path is not registered rather than cut (a cut path could name another file).
    if (path.size() >= sizeof sPartialFile) {
        sPartialFile[0] = 0;
        return;
    }
    std::snprintf(sPartialFile, sizeof sPartialFile, "%s", path.c_str());
}

} // namespace nx::tools
