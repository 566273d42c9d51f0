// Advisory flock guard on "/<segment>.lock" in POSIX shared memory.
#include "peerlink/SegmentGuard.h"

#include "peerlink/RegistryLock.h"
#include "peerlink/ShmFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

namespace nx {

namespace {

bool guardPath(const char* segmentName, char (&out)[256]) {
    const int n = std::snprintf(out, sizeof(out), "/%s.lock", segmentName);
    return n > 0 && n < int(sizeof(out));
}

bool tryFlock(int fd) {
    while (true) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EINTR) return false;
    }
}

} // namespace

SegmentGuard::SegmentGuard(const char* segmentName) {
    char path[256];
    if (!segmentName || !guardPath(segmentName, path)) return;
    // Non-blocking, and only a regular file of this user: anything else planted there means no guard.
    ShmFile file;
    if (file.openOrCreate(path + 1) != ShmFile::Result::Ok) return;
    mFd = fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
    if (mFd < 0) return;
    if (tryFlock(mFd)) {
        mHeld = true;
        return;
    }
    for (int i = 0; i < 50 && !mHeld; ++i) {
        sleepMs(10);
        mHeld = tryFlock(mFd);
    }
}

SegmentGuard::~SegmentGuard() {
    if (mFd >= 0) {
        if (mHeld) flock(mFd, LOCK_UN);
        ::close(mFd);
    }
}

void SegmentGuard::removeGuardFile(const char* segmentName) {
    char path[256];
    if (segmentName && guardPath(segmentName, path)) shm_unlink(path);
}

} // namespace nx
