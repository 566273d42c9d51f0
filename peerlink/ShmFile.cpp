// Careful opens of POSIX shared-memory objects and their mappings (see ShmFile.h).
#include "peerlink/ShmFile.h"

#include "peerlink/MappingGuard.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace nx {

namespace {

// Builds "/name" as shm_open expects. False for a null or empty name, and for a name of 255 or
// more characters, because snprintf returns the untruncated length (1 + 255 = 256 is not below
// 256).
bool shmPath(const char* name, char (&out)[256]) {
    if (!name || !name[0]) return false;
    const int n = std::snprintf(out, sizeof(out), "/%s", name);
    return n > 0 && n < int(sizeof(out));
}

// O_NONBLOCK: opening a FIFO never waits for its other end; O_NOFOLLOW: a symlink is not followed.
constexpr int kOpenFlags = O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

} // namespace

ShmFile::~ShmFile() {
    close();
}

// Takes ownership of fd either way. A descriptor that is not a regular file of the effective user
// is closed at once, and any descriptor already held stays open. Only on success is the old one
// closed and replaced.
ShmFile::Result ShmFile::adopt(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        ::close(fd);
        return Result::Refused;
    }
    close();
    mFd = fd;
    return Result::Ok;
}

ShmFile::Result ShmFile::openExisting(const char* name, bool writable) {
    char path[256];
    if (!shmPath(name, path)) return Result::Refused;
    const int fd = shm_open(path, (writable ? O_RDWR : O_RDONLY) | kOpenFlags, 0);
    // Absent only for ENOENT, so callers can tell a missing object from one they may not open.
    if (fd < 0) return errno == ENOENT ? Result::Absent : Result::Refused;
    return adopt(fd);
}

bool ShmFile::createExclusive(const char* name) {
    char path[256];
    if (!shmPath(name, path)) return false;
    // O_EXCL makes this fail when the name already exists, so among racing creators only one
    // succeeds.
    const int fd = shm_open(path, O_RDWR | O_CREAT | O_EXCL | kOpenFlags, 0600);
    if (fd < 0) return false;
    // The umask may have narrowed the mode; the registry's is exactly 0600.
    fchmod(fd, 0600);
    return adopt(fd) == Result::Ok;
}

ShmFile::Result ShmFile::openOrCreate(const char* name) {
    char path[256];
    if (!shmPath(name, path)) return Result::Refused;
    // Succeeds for a new object and for an existing one; the mode 0600 applies only when the
    // object is created.
    const int fd = shm_open(path, O_RDWR | O_CREAT | kOpenFlags, 0600);
    if (fd < 0) return Result::Refused;
    return adopt(fd);
}

off_t ShmFile::size() const {
    struct stat st {};
    if (mFd < 0 || fstat(mFd, &st) != 0) return -1;
    return st.st_size;
}

bool ShmFile::identity(dev_t& dev, ino_t& ino) const {
    struct stat st {};
    if (mFd < 0 || fstat(mFd, &st) != 0) return false;
    dev = st.st_dev;
    ino = st.st_ino;
    return true;
}

bool ShmFile::sameObject(const ShmFile& other) const {
    dev_t d1 = 0, d2 = 0;
    ino_t i1 = 0, i2 = 0;
    // False when either handle is closed or either fstat fails; otherwise the same device and
    // inode mean the same object.
    return identity(d1, i1) && other.identity(d2, i2) && d1 == d2 && i1 == i2;
}

void ShmFile::close() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
}

void ShmFile::swap(ShmFile& other) {
    std::swap(mFd, other.mFd);
}

bool ShmFile::identityOf(const char* name, dev_t& dev, ino_t& ino) {
    // The descriptor is opened read-only and closed when f leaves scope.
    ShmFile f;
    return f.openExisting(name, false) == Result::Ok && f.identity(dev, ino);
}

bool ShmFile::unlink(const char* name) {
    char path[256];
    return shmPath(name, path) && shm_unlink(path) == 0;
}

ShmMapping::~ShmMapping() {
    reset();
}

bool ShmMapping::map(const ShmFile& file, size_t bytes, bool writable) {
    if (!file.isOpen() || bytes == 0) return false;
    // A failed mmap returns before reset(), so the current mapping stays as it was.
    void* p = mmap(nullptr, bytes, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, file.fd(), 0);
    if (p == MAP_FAILED) return false;
    reset();
    mAddress = p;
    mBytes = bytes;
    // A truncation of the object under it must not raise SIGBUS in whoever reads the mapping next.
    watchMapping(p, bytes);
    return true;
}

// Leaves the mapping empty, so a second call or the destructor after reset() does nothing more.
void ShmMapping::reset() {
    if (mAddress) {
        unwatchMapping(mAddress);
        munmap(mAddress, mBytes);
    }
    mAddress = nullptr;
    mBytes = 0;
}

void ShmMapping::swap(ShmMapping& other) {
    std::swap(mAddress, other.mAddress);
    std::swap(mBytes, other.mBytes);
}

} // namespace nx
