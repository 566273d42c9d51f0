/*
 * Test helpers that create, inspect and remove shared-memory segments under /dev/shm, and drive
 * helper processes over pipes. ScopedSegmentName gives each test a name unique by pid and counter,
 * and removes any segment under it both when the object is built and when it is destroyed.
 * RawSegment maps an existing segment only if it holds at least kRegistryBytes. makeFixtureSegment
 * builds a segment with a chosen size, magic and slots. PeerProcess forks a helper whose stdin and
 * stdout are pipes; each command is one line and each reply one line, read from a buffer, so every
 * send must be matched by a readReply.
 */
#include "tests/peerlink/RegistryTestSupport.h"

#include "peerlink/NembrixSHM.h"
#include "peerlink/RegistryLock.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef NX_REGISTRY_PEER_PATH
#error "NX_REGISTRY_PEER_PATH must name the helper executable"
#endif

namespace nx::test {

namespace {
// Counts names made in this process; the pid in the name keeps different test processes apart.
std::atomic<int> sNameCounter{0};

std::string shmPath(const char* name) {
    return std::string("/dev/shm/") + name;
}
} // namespace

ScopedSegmentName::ScopedSegmentName(const char* tag) {
    mName =
        std::string("nxtest_") + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(sNameCounter++);
    // Clears anything already under the name, so each test starts with no segment.
    NembrixSHM::removeSegment(mName.c_str());
}

ScopedSegmentName::~ScopedSegmentName() {
    NembrixSHM::removeSegment(mName.c_str());
}

uint64_t segmentInode(const char* name) {
    struct stat st {};
    // Returns 0 when the segment does not exist, and segmentExists relies on that.
    return stat(shmPath(name).c_str(), &st) == 0 ? uint64_t(st.st_ino) : 0;
}

int segmentMode(const char* name) {
    struct stat st {};
    // Keeps only the permission bits, so a segment created with 0600 reads back as 0600; -1 if
    // stat fails.
    return stat(shmPath(name).c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

bool segmentExists(const char* name) {
    return segmentInode(name) != 0;
}

RawSegment::RawSegment(const char* name) {
    const int fd = shm_open(("/" + std::string(name)).c_str(), O_RDWR, 0);
    if (fd < 0) return;
    struct stat st {};
    // A segment shorter than kRegistryBytes is not mapped. A longer one maps only its first
    // kRegistryBytes.
    if (fstat(fd, &st) == 0 && size_t(st.st_size) >= kRegistryBytes) {
        void* p = mmap(nullptr, kRegistryBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) {
            mBase = static_cast<uint8_t*>(p);
            mSize = kRegistryBytes;
        }
    }
    ::close(fd);
}

RawSegment::~RawSegment() {
    if (mBase) munmap(mBase, mSize);
}

bool makeFixtureSegment(const char* name, size_t sizeBytes, uint32_t magic,
                        const std::vector<FixtureSlot>& slots) {
    const std::string path = "/" + std::string(name);
    // O_EXCL makes this fail if the name already exists, so a fixture never writes into a live
    // segment.
    const int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, off_t(sizeBytes)) == 0;
    // Only full-size segments get content. Other sizes, such as 0 or 4096, stay as zero-filled
    // bytes of that length.
    if (ok && sizeBytes == kRegistryBytes) {
        void* p = mmap(nullptr, kRegistryBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ok = p != MAP_FAILED;
        if (ok) {
            auto* base = static_cast<uint8_t*>(p);
            registryHeader(base)->version = kRegistryVersion;
            ok = initRegistryMutex(registryMutex(base));
            // Slots past kRegistrySlots are ignored.
            for (size_t i = 0; i < slots.size() && i < size_t(kRegistrySlots); ++i) {
                PeerSlot* s = registrySlot(base, int(i));
                s->state = slots[i].state;
                s->instanceId = slots[i].instanceId;
                s->pid = slots[i].pid;
                s->heartbeat = slots[i].heartbeat;
            }
            // The magic is written after the mutex and slots. A magic of 0 models a creator that
            // never finished.
            registryHeader(base)->magic = magic;
            munmap(p, kRegistryBytes);
        }
    }
    ::close(fd);
    return ok;
}

PeerProcess::PeerProcess(const char* segment, const char* program) {
    if (!program) program = NX_REGISTRY_PEER_PATH;
    // A helper that died must fail the test's expectations, not end the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) return;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // The pipe ends become the child's stdin and stdout. O_CLOEXEC closes the original
        // descriptors at exec.
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        execl(program, program, segment, static_cast<char*>(nullptr));
        // If exec fails, the child exits, so the parent reads end-of-file and gets empty replies.
        _exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (pid < 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        return;
    }
    mPid = pid;
    mIn = toChild[1];
    mOut = fromChild[0];
}

PeerProcess::~PeerProcess() {
    if (mIn >= 0) ::close(mIn);
    if (mPid > 0) {
        // Closing stdin ends the helper normally (its handles release their slots); kill it if it hangs.
        int status = 0;
        // 200 polls 10 ms apart give the helper about 2 s to exit.
        for (int i = 0; i < 200; ++i) {
            if (waitpid(mPid, &status, WNOHANG) == mPid) {
                mPid = -1;
                break;
            }
            usleep(10000);
        }
        if (mPid > 0) killHard();
    }
    if (mOut >= 0) ::close(mOut);
}

void PeerProcess::killHard() {
    if (mPid <= 0) return;
    ::kill(mPid, SIGKILL);
    int status = 0;
    // Retries on EINTR so the killed child is always reaped.
    while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
    }
    mPid = -1;
}

bool PeerProcess::send(const std::string& line) {
    if (mPid <= 0 || mIn < 0) return false;
    const std::string data = line + "\n";
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t w = ::write(mIn, data.data() + done, data.size() - done);
        // A short write resumes where it stopped. A zero or failed write returns false, for
        // example EPIPE once the helper has died, since SIGPIPE is ignored.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += size_t(w);
    }
    return true;
}

std::string PeerProcess::readReply(int timeoutMs) {
    while (true) {
        // A line left in the buffer by an earlier read is returned before anything new is read.
        const size_t nl = mBuffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = mBuffer.substr(0, nl);
            mBuffer.erase(0, nl + 1);
            return line;
        }
        pollfd pfd{mOut, POLLIN, 0};
        const int r = poll(&pfd, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        // A timeout or poll error returns "", the same as end-of-file below.
        if (r <= 0) return "";
        char buf[65536];
        const ssize_t n = ::read(mOut, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        mBuffer.append(buf, size_t(n));
    }
}

std::string PeerProcess::command(const std::string& line, int timeoutMs) {
    if (!send(line)) return "";
    return readReply(timeoutMs);
}

namespace {
PeerProcess::Attach parseAttach(const std::string& reply) {
    PeerProcess::Attach a;
    std::istringstream in(reply);
    std::string ok;
    int connected = 0;
    // "ok 1 3 42" gives connected true, slot 3 and id 42. Any other reply leaves connected at
    // Attach's default.
    if (in >> ok >> connected >> a.slot >> a.id && ok == "ok") a.connected = connected != 0;
    return a;
}
} // namespace

PeerProcess::Attach PeerProcess::open(int handle) {
    return parseAttach(command(std::to_string(handle) + " open"));
}

PeerProcess::Attach PeerProcess::state(int handle) {
    return parseAttach(command(std::to_string(handle) + " state"));
}

std::vector<float> PeerProcess::gather(int handle, int n, int linkSlot, uint64_t linkedId,
                                       const std::vector<uint64_t>& muted) {
    std::ostringstream cmd;
    cmd << handle << " gather " << n << " " << linkSlot << " " << linkedId;
    for (uint64_t id : muted) cmd << " " << id;
    std::istringstream in(command(cmd.str()));
    std::string ok;
    std::vector<float> out;
    if (!(in >> ok) || ok != "ok") return out;
    std::string tok;
    while (in >> tok) out.push_back(std::strtof(tok.c_str(), nullptr));
    return out;
}

} // namespace nx::test
