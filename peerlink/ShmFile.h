// POSIX shared-memory objects opened with care, and their mappings. /dev/shm is writable by every user,
// so every open is non-blocking and refuses anything that is not a regular file owned by this user: a
// FIFO, a device, a symlink or another user's file planted under a registry name can neither hang the
// host nor be mapped. Host threads.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace nx {

class ShmFile {
public:
    enum class Result { Ok, Absent, Refused };

    ShmFile() = default;
    ~ShmFile();
    ShmFile(const ShmFile&) = delete;
    ShmFile& operator=(const ShmFile&) = delete;

    // name without the leading slash. Absent: nothing under the name; Refused: something that is not
    // a regular file of this user, or no access.
    Result openExisting(const char* name, bool writable);
    // Creates a new object (0600); false when anything exists under the name or creation failed.
    bool createExclusive(const char* name);
    // Opens or creates (0600), with the same checks as openExisting.
    Result openOrCreate(const char* name);

    bool isOpen() const { return mFd >= 0; }
    int fd() const { return mFd; }
    // The current size in bytes, or -1.
    off_t size() const;
    // Device and inode of the open object; false when not open.
    bool identity(dev_t& dev, ino_t& ino) const;
    bool sameObject(const ShmFile& other) const;
    void close();
    void swap(ShmFile& other);

    // Device and inode of what the name names now, opened the same careful way; false when nothing
    // usable is there.
    static bool identityOf(const char* name, dev_t& dev, ino_t& ino);
    // Unlinks the name; false when nothing was removed.
    static bool unlink(const char* name);

private:
    Result adopt(int fd);
    int mFd = -1;
};

// One shared mapping of a ShmFile, watched by the SIGBUS guard (MappingGuard.h) while it exists;
// unmapped by the destructor.
class ShmMapping {
public:
    ShmMapping() = default;
    ~ShmMapping();
    ShmMapping(const ShmMapping&) = delete;
    ShmMapping& operator=(const ShmMapping&) = delete;

    bool map(const ShmFile& file, size_t bytes, bool writable);
    void* address() const { return mAddress; }
    size_t bytes() const { return mBytes; }
    void reset();
    void swap(ShmMapping& other);

private:
    void* mAddress = nullptr;
    size_t mBytes = 0;
};

} // namespace nx
