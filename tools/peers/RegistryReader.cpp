// Read-only access to a registry segment; see RegistryReader.h.
#include "tools/peers/RegistryReader.h"

#include "peerlink/RegistryLayout.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nx::peers {

namespace {

// Same rule as the plug-in's: 1 to 200 characters of [A-Za-z0-9_.-], not starting with '.'.
bool validName(const std::string& name) {
    // With no '/' allowed and no leading '.', the name cannot hold a separator or be "." or "..",
    // so "/dev/shm/" + name is one entry directly in that directory.
    if (name.empty() || name.size() > 200 || name[0] == '.') return false;
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

void noteStat(SegmentRead& r, const struct stat& st) {
    // Owner, mode and size are kept for describeFailure's messages.
    r.statKnown = true;
    r.ownerUid = st.st_uid;
    r.mode = st.st_mode;
    r.sizeBytes = int64_t(st.st_size);
}

const char* fileKind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a fifo";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

std::string octal(mode_t mode) {
    char buf[8];
    // Permission bits, including setuid, setgid and sticky, as four octal digits, such as 0600.
    std::snprintf(buf, sizeof(buf), "%04o", unsigned(mode & 07777));
    return buf;
}

} // namespace

std::string userName(uid_t uid) {
    struct passwd pw = {};
    struct passwd* found = nullptr;
    char buf[1024];
    // When there is no entry, or the name does not fit in buf, the uid is shown instead, as "uid
    // 1001".
    if (getpwuid_r(uid, &pw, buf, sizeof(buf), &found) == 0 && found && found->pw_name) return found->pw_name;
    return "uid " + std::to_string(unsigned(uid));
}

SegmentRead readSegment(const std::string& name, std::vector<uint8_t>& image) {
    SegmentRead r;
    r.name = name;
    r.path = "/dev/shm/" + name;
    // The image is cleared first, so every failure return leaves it empty.
    image.clear();
    if (!validName(name)) {
        r.status = SegmentStatus::InvalidName;
        return r;
    }
    // O_NONBLOCK: a fifo planted under the name must not block the open. glibc adds O_NOFOLLOW.
    const std::string shmName = "/" + name;
    // The mode argument matters only with O_CREAT, which is not passed.
    const int fd = shm_open(shmName.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        r.error = errno;
        struct stat st = {};
        // lstat does not follow a link, so it can report the owner and mode of whatever sits at
        // the path. That information feeds the permission message and the symbolic-link check
        // below.
        if (lstat(r.path.c_str(), &st) == 0) noteStat(r, st);
        if (r.error == ENOENT)
            r.status = SegmentStatus::Missing;
        else if (r.error == EACCES || r.error == EPERM)
            r.status = SegmentStatus::PermissionDenied;
        else if (r.error == ELOOP || (r.statKnown && S_ISLNK(r.mode)))
            r.status = SegmentStatus::SymbolicLink;
        else
            r.status = SegmentStatus::ReadError;
        return r;
    }
    struct stat st = {};
    if (fstat(fd, &st) != 0) {
        r.error = errno;
        r.status = SegmentStatus::ReadError;
        ::close(fd);
        return r;
    }
    noteStat(r, st);
    // fstat on the open descriptor checks the object actually opened, not whatever the path names
    // now.
    if (!S_ISREG(st.st_mode)) {
        r.status = SegmentStatus::NotRegularFile;
        ::close(fd);
        return r;
    }
    // Only the exact registry size is accepted; anything else is reported with the size found.
    if (st.st_size != off_t(kRegistryBytes)) {
        r.status = SegmentStatus::WrongSize;
        ::close(fd);
        return r;
    }
    image.resize(kRegistryBytes);
    size_t got = 0;
    while (got < kRegistryBytes) {
        // pread may return fewer bytes than asked, so the loop continues from where it stopped;
        // EINTR is retried.
        const ssize_t n = pread(fd, image.data() + got, kRegistryBytes - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.error = errno;
            r.status = SegmentStatus::ReadError;
            break;
        }
        // End of file before the full size means the segment shrank after fstat.
        if (n == 0) {
            // Truncated between fstat and the read.
            r.status = SegmentStatus::WrongSize;
            r.sizeBytes = int64_t(got);
            break;
        }
        got += size_t(n);
    }
    ::close(fd);
    if (got == kRegistryBytes) {
        r.status = SegmentStatus::Ok;
    } else {
        // A partial image is dropped: status is Ok only when every byte was read.
        image.clear();
    }
    return r;
}

std::string describeFailure(const SegmentRead& r) {
    const std::string where = "registry '" + r.name + "' (" + r.path + ")";
    std::string owner;
    if (r.statKnown) owner = "it belongs to " + userName(r.ownerUid) + ", mode " + octal(r.mode);
    switch (r.status) {
    case SegmentStatus::Ok:
        // No failure, so the message is empty.
        return {};
    case SegmentStatus::InvalidName:
        return "'" + r.name +
               "' is not a registry name: 1 to 200 characters of A-Z a-z 0-9 _ . -, not starting with '.'.";
    case SegmentStatus::Missing:
        return "No " + where +
               ": no instance of Nembrix runs for this user on this machine (or they run in a sandbox with "
               "a private /dev/shm).";
    case SegmentStatus::PermissionDenied:
        return "Cannot read the " + where + ": permission denied" + (owner.empty() ? "" : "; " + owner) +
               ". Instances of different users never meet.";
    case SegmentStatus::SymbolicLink:
        return "The " + where + " is a symbolic link, not a registry: it is not followed.";
    case SegmentStatus::NotRegularFile:
        return "The " + where + " is " + fileKind(r.mode) + ", not a registry.";
    case SegmentStatus::WrongSize:
        return "The " + where + " has " + std::to_string(r.sizeBytes) + " bytes; a registry has " +
               std::to_string(kRegistryBytes) +
               ": it is not a registry of this version of Nembrix, or it is being created or replaced.";
    case SegmentStatus::ReadError:
        break;
    }
    // When no errno was recorded, EIO's message is used.
    return "Cannot read the " + where + ": " + std::strerror(r.error ? r.error : EIO) + ".";
}

} // namespace nx::peers
