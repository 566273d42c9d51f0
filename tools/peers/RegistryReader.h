// Read-only access to a registry segment for nembrix-peers: the whole segment is copied into private
// memory with pread, never mapped and never written, and the lock is never touched. Whatever sits under
// the name in /dev/shm (a file of another user, a fifo, a symlink, a segment of the wrong size) is
// reported, never trusted. Runs on the tool's only thread.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace nx::peers {

enum class SegmentStatus {
    Ok,
    InvalidName,      // not a segment name an instance could use
    Missing,          // no such object
    PermissionDenied, // exists, but this user may not read it
    SymbolicLink,     // a symlink: never followed
    NotRegularFile,   // a fifo, a directory, a device...
    WrongSize,        // not the registry's 526400 bytes (or changed size while being read)
    ReadError,        // any other failure of open, fstat or pread
};

struct SegmentRead {
    SegmentStatus status = SegmentStatus::ReadError;
    std::string name; // segment name, without the leading slash
    std::string path; // where it lives in the file system
    int error = 0;    // errno of the failing call, 0 when none
    bool statKnown = false;
    uid_t ownerUid = 0;
    mode_t mode = 0; // type and permission bits
    int64_t sizeBytes = 0;
};

// Copies the segment into image (resized to the registry's size on success).
SegmentRead readSegment(const std::string& name, std::vector<uint8_t>& image);

// One or two sentences for a failed read: what was found, why it cannot be listed, what it means.
std::string describeFailure(const SegmentRead& r);

// The user name of uid, or its number.
std::string userName(uid_t uid);

} // namespace nx::peers
