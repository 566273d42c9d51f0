// Bytes and files that another program of the user (or another user) puts under the registry's names
// never crash, hang or lock out a host: a lock whose kind is not the creator's, a lock word naming an
// owner that does not exist, FIFOs and foreign files under the segment's or its guard's name, and
// segments of the wrong size. Every attach runs in a helper process, so a crash or hang shows as a
// missing reply instead of taking the test down.
#include "peerlink/NembrixSHM.h"
#include "peerlink/RegistryLock.h"
#include "peerlink/SlotAccess.h"
#include "tests/peerlink/RegistryTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace nx {
namespace {

using test::PeerProcess;
using test::RawSegment;
using test::ScopedSegmentName;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string devShm(const char* name, const char* suffix = "") {
    return std::string("/dev/shm/") + name + suffix;
}

// A process id that names no process: a child that has exited and been reaped.
pid_t missingPid() {
    const pid_t p = fork();
    if (p == 0) _exit(0);
    int status = 0;
    waitpid(p, &status, 0);
    return p;
}

// glibc's kind field of the mutex (see RegistryLock.cpp), and the lock word at its start.
int32_t* kindField(RawSegment& raw) {
    return reinterpret_cast<int32_t*>(raw.header()->mutex + 16);
}
int32_t* lockWord(RawSegment& raw) {
    return reinterpret_cast<int32_t*>(raw.header()->mutex);
}

TEST(RegistryHostile, ForeignLockKindNeverAbortsAndTheSegmentIsReplaced) {
    struct Case {
        const char* what;
        void (*damage)(RawSegment&);
    } cases[] = {
        {"priority-protect kind", [](RawSegment& r) { *kindField(r) = 64 | 128; }},
        {"priority-inherit robust kind", [](RawSegment& r) { *kindField(r) = 32 | 16 | 128; }},
        {"random bytes over the lock",
         [](RawSegment& r) {
             uint32_t x = 0x9E3779B9u;
             for (unsigned char& b : r.header()->mutex) {
                 x ^= x << 13;
                 x ^= x >> 17;
                 x ^= x << 5;
                 b = static_cast<unsigned char>(x);
             }
         }},
        {"random bytes over the whole header",
         [](RawSegment& r) {
             for (size_t i = 0; i < kRegistryHeaderBytes; ++i)
                 r.base()[i] = static_cast<uint8_t>(i * 151 + 7);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedSegmentName seg("kind");
        PeerProcess holder(seg.c_str());
        ASSERT_TRUE(holder.open().connected);
        const uint64_t inodeBefore = test::segmentInode(seg.c_str());
        {
            RawSegment raw(seg.c_str());
            ASSERT_TRUE(raw.ok());
            c.damage(raw);
        }
        // A newcomer neither aborts nor gives up: it replaces the damaged segment.
        PeerProcess newcomer(seg.c_str());
        const auto n = newcomer.open();
        ASSERT_TRUE(n.connected) << "the newcomer crashed or stayed out";
        EXPECT_EQ(n.slot, 0);
        EXPECT_NE(test::segmentInode(seg.c_str()), inodeBefore);
        RawSegment fresh(seg.c_str());
        ASSERT_TRUE(fresh.ok());
        EXPECT_TRUE(registryMutexIntact(registryMutex(fresh.base())));
        // The existing instance is destroyed on the damaged segment without aborting.
        EXPECT_EQ(holder.command("0 close"), "ok");
        EXPECT_NE(holder.command("pid"), "") << "the holder died";
    }
}

TEST(RegistryHostile, LockHeldByAMissingOwnerIsReplacedAndReleasesStayPrompt) {
    ScopedSegmentName seg("ghost");
    PeerProcess holder(seg.c_str());
    const auto h = holder.open();
    ASSERT_TRUE(h.connected);
    const uint64_t inodeBefore = test::segmentInode(seg.c_str());
    RawSegment old(seg.c_str()); // keeps the old segment readable after it is replaced
    ASSERT_TRUE(old.ok());
    relaxedStore(*lockWord(old), int32_t(missingPid()));

    PeerProcess newcomer(seg.c_str());
    auto t0 = Clock::now();
    const auto n = newcomer.open();
    const double openS = secondsSince(t0);
    ASSERT_TRUE(n.connected) << "locked out by a lock nobody holds";
    EXPECT_NE(test::segmentInode(seg.c_str()), inodeBefore);
    EXPECT_LT(openS, 1.5);
    RecordProperty("open_s", std::to_string(openS));

    // Destroying the instance still on the damaged segment is prompt and frees its slot there.
    t0 = Clock::now();
    ASSERT_EQ(holder.command("0 close"), "ok");
    const double closeS = secondsSince(t0);
    EXPECT_LT(closeS, 0.4);
    RecordProperty("close_s", std::to_string(closeS));
    EXPECT_EQ(old.slot(h.slot)->state, 0u);
}

// The owner id may name a thread of another PID namespace (a sandboxed host sharing /dev/shm): while the
// session shows life, one bounded attempt does not split it. A word stuck for 10 s still gives way.
TEST(RegistryHostile, MissingOwnerInALiveSessionIsGivenTimeBeforeTheSegmentIsReplaced) {
    ScopedSegmentName seg("ghost_live");
    PeerProcess holder(seg.c_str());
    ASSERT_TRUE(holder.open().connected);
    ASSERT_EQ(holder.command("0 play"), "ok");
    const uint64_t inodeBefore = test::segmentInode(seg.c_str());
    {
        RawSegment raw(seg.c_str());
        relaxedStore(*lockWord(raw), int32_t(missingPid()));
    }
    PeerProcess newcomer(seg.c_str());
    const auto first = newcomer.open();
    EXPECT_FALSE(first.connected);
    EXPECT_EQ(test::segmentInode(seg.c_str()), inodeBefore) << "a live session was split at once";

    // Retried every 2 s, as a processing instance does: after 10 s of the same word the segment goes.
    const auto t0 = Clock::now();
    bool joined = false;
    while (!joined && secondsSince(t0) < 16.0) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        joined = newcomer.open().connected;
    }
    EXPECT_TRUE(joined);
    EXPECT_NE(test::segmentInode(seg.c_str()), inodeBefore);
    EXPECT_EQ(holder.command("stop"), "ok");
}

TEST(RegistryHostile, NonRegularOrForeignFilesUnderTheNamesAreRefusedPromptly) {
    const bool root = geteuid() == 0;
    struct Case {
        const char* what;
        bool liveSegment;  // a real segment of this user exists
        const char* plant; // "fifo", "dir", "foreign" (another user's file)
        const char* at;    // "" = the segment's name, ".lock" = the guard's
        bool attaches;
    } cases[] = {
        {"FIFO at the segment's name", false, "fifo", "", false},
        {"directory at the segment's name", false, "dir", "", false},
        {"FIFO at the guard's name, no segment", false, "fifo", ".lock", false},
        {"FIFO at the guard's name, live segment", true, "fifo", ".lock", true},
        {"another user's file at the segment's name", false, "foreign", "", false},
        {"another user's file at the guard's name, live segment", true, "foreign", ".lock", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::strcmp(c.plant, "foreign") == 0 && !root) continue; // needs chown
        ScopedSegmentName seg("plant");
        std::unique_ptr<NembrixSHM> live;
        if (c.liveSegment) {
            live = std::make_unique<NembrixSHM>(seg.c_str());
            live->open();
            ASSERT_TRUE(live->isConnected());
        }
        const std::string path = devShm(seg.c_str(), c.at);
        ::unlink(path.c_str());
        if (std::strcmp(c.plant, "fifo") == 0) {
            ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
        } else if (std::strcmp(c.plant, "dir") == 0) {
            ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
        } else {
            const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_EXCL, 0666);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ftruncate(fd, off_t(kRegistryBytes)), 0);
            ASSERT_EQ(fchown(fd, 65534, 65534), 0);
            ::close(fd);
        }
        PeerProcess p(seg.c_str());
        const auto t0 = Clock::now();
        const std::string reply = p.command("0 open", 5000);
        const double took = secondsSince(t0);
        ASSERT_FALSE(reply.empty()) << "the attach hung or crashed";
        EXPECT_EQ(reply.rfind(c.attaches ? "ok 1 " : "ok 0 ", 0), 0u) << reply;
        EXPECT_LT(took, 2.0);
        // What was planted is left alone.
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        if (std::strcmp(c.plant, "dir") == 0)
            rmdir(path.c_str());
        else
            ::unlink(path.c_str());
    }
}

TEST(RegistryHostile, WrongSizedSegmentsAreReplacedNeverResizedUnderTheirMappers) {
    for (size_t size : {kRegistryBytes + 8192, kRegistryBytes / 2}) {
        SCOPED_TRACE(size);
        ScopedSegmentName seg("size");
        ASSERT_TRUE(test::makeFixtureSegment(seg.c_str(), size, 0, {}));
        // Another program maps it whole.
        const int fd = shm_open(("/" + std::string(seg.c_str())).c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(p, MAP_FAILED);

        PeerProcess newcomer(seg.c_str());
        ASSERT_TRUE(newcomer.open().connected);
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(size_t(st.st_size), size) << "resized in place";
        // Its last byte is still there (a shrink would raise SIGBUS here).
        volatile uint8_t* last = static_cast<uint8_t*>(p) + size - 1;
        *last = 7;
        EXPECT_EQ(*last, 7);
        munmap(p, size);
        ::close(fd);
    }
}

} // namespace
} // namespace nx
