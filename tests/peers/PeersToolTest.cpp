// nembrix-peers as a user runs it: the built tool in a process of its own, on a private registry segment,
// against real instances of the built deliverables in other processes, and against whatever else may sit
// under the segment's name in /dev/shm.
#include "tests/peerlink/RegistryTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef NX_PEERS_TOOL_PATH
#error "NX_PEERS_TOOL_PATH and NX_PEERS_HOST_PATH must name the tool and its test helper"
#endif

namespace nx {
namespace {

using test::PeerProcess;
using test::ScopedSegmentName;

// The result of one run of the tool; status -1 and empty output also come back when the pipes
// cannot be made.
struct ToolRun {
    int status = -1; // exit status, or -1 when it did not exit normally
    std::string out, err;
};

// Runs the tool with NEMBRIX_REGISTRY=segment (unset when null). interruptAfterMs > 0 sends SIGINT then.
// uid >= 0 runs it as that user (needs root).
ToolRun runTool(const char* segment, std::vector<std::string> args, int interruptAfterMs = 0, int uid = -1,
                const char* program = NX_PEERS_TOOL_PATH) {
    // Close-on-exec keeps the original pipe ends out of the tool; the dup2 copies on 1 and 2 lack
    // the flag and survive execv.
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // Null leaves the variable unset, so the tool falls back to its default name.
        if (segment)
            setenv("NEMBRIX_REGISTRY", segment, 1);
        else
            unsetenv("NEMBRIX_REGISTRY");
        // The group is set first, since once setuid drops root, setgid would fail; the uid doubles
        // as the gid. A failed switch exits 99 rather than run the tool as root.
        if (uid >= 0 && (setgid(gid_t(uid)) != 0 || setuid(uid_t(uid)) != 0)) _exit(99);
        // args is a copy owned by this call, so its data() pointers stay valid through execv.
        std::vector<char*> argv{const_cast<char*>(program)};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails.
        _exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ToolRun r;
    const auto start = std::chrono::steady_clock::now();
    bool interrupted = false;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    // Reads both pipes until both report end of file; draining them together keeps the tool from
    // blocking on a full pipe.
    while (open > 0) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        // SIGINT is sent once, on the first pass after the given delay.
        if (interruptAfterMs > 0 && !interrupted && elapsed >= interruptAfterMs) {
            kill(pid, SIGINT);
            interrupted = true;
        }
        // After 20 s the tool is killed and the loop left with whatever output came so far.
        if (elapsed > 20000) {
            kill(pid, SIGKILL); // a hang fails the test below, never the whole run
            break;
        }
        // The 50 ms timeout lets the interrupt and deadline checks run while the tool prints
        // nothing.
        if (poll(fds, 2, 50) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe keeps fd -1; poll ignores negative descriptors, and so does this loop.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            // Zero is end of file; an error also closes the pipe, so the loop cannot spin on it.
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.out : r.err).append(buf, size_t(n));
            }
        }
    }
    // Only pipes still open after the 20 s break are left here.
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int ws = 0;
    // Blocks until the tool is gone, killed or not; a death by signal gives status -1.
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return r;
}

// The slot objects of a --json line, in order.
std::vector<std::string> jsonSlots(const std::string& json) {
    // A slot object holds no nested braces, so each match stops at its own closing brace and never
    // runs into the next slot.
    std::vector<std::string> slots;
    const std::regex slot(R"(\{"slot":[^{}]*\})");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), slot); it != std::sregex_iterator(); ++it)
        slots.push_back(it->str());
    return slots;
}

std::string jsonField(const std::string& object, const std::string& key) {
    // The value is either a quoted string with its quotes and escapes kept, or the raw text up to
    // the next comma, brace or bracket. The first occurrence in the text wins. An absent key gives
    // "<missing>", which no expected value equals.
    const std::regex re("\"" + key + R"(":("(?:[^"\\]|\\.)*"|[^,}\]]*))");
    std::smatch m;
    return std::regex_search(object, m, re) ? m[1].str() : std::string("<missing>");
}

// Waits up to 30 s for the helper's reply and fails the test unless it starts with "ok"; rfind at
// 0 tests only the prefix.
std::string reply(PeerProcess& p, const std::string& cmd) {
    const std::string r = p.command(cmd, 30000);
    EXPECT_EQ(r.rfind("ok", 0), 0u) << cmd << " -> " << r;
    return r;
}

TEST(PeersTool, ShowsRealInstancesInOtherProcesses) {
    ScopedSegmentName seg("peers_tool");
    PeerProcess daw(seg.c_str(), NX_PEERS_HOST_PATH);
    PeerProcess other(seg.c_str(), NX_PEERS_HOST_PATH);
    ASSERT_TRUE(daw.running() && other.running());
    reply(daw, "load clap");   // slot 1: plays a 0.5 sine
    reply(daw, "load vst3");   // slot 2: processes silence
    reply(other, "load clap"); // slot 3: loaded, never processed
    // Renames the second process's only instance; the name carries double quotes to test their
    // escaping.
    reply(other, "name 0 Bass \"DI\"");
    // Instance 0 plays a 0.5 sine; instance 1 processes zero amplitude, so it moves but stays
    // silent.
    reply(daw, "play 0 0.5");
    reply(daw, "play 1 0");
    std::this_thread::sleep_for(std::chrono::milliseconds(400)); // more than the level window of audio

    const ToolRun json = runTool(seg.c_str(), {"--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // --json writes exactly one line.
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
    EXPECT_EQ(jsonField(json.out, "instances"), "3") << json.out;
    EXPECT_EQ(jsonField(json.out, "live"), "3");
    const auto slots = jsonSlots(json.out);
    ASSERT_EQ(slots.size(), 3u) << json.out;

    const std::string dawPid = std::to_string(daw.pid()), otherPid = std::to_string(other.pid());
    struct Expect {
        const char* slot;
        // Refers to the two pid strings above, which outlive the loop.
        const std::string& pid;
        const char* moving;
    };
    // All three slots are live; only slot 3 was never processed, so it alone does not move.
    const Expect expect[] = {{"1", dawPid, "true"}, {"2", dawPid, "true"}, {"3", otherPid, "false"}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(slots[i]);
        EXPECT_EQ(jsonField(slots[i], "slot"), expect[i].slot);
        // Unnamed instances are named after their slot; the third was renamed.
        const std::string name =
            i < 2 ? "\"Nembrix #" + std::string(expect[i].slot) + "\"" : "\"Bass \\\"DI\\\"\"";
        EXPECT_EQ(jsonField(slots[i], "name"), name);
        EXPECT_EQ(jsonField(slots[i], "pid"), expect[i].pid);
        // The process name comes from the helper's executable.
        EXPECT_EQ(jsonField(slots[i], "process"), "\"nx_peers_host\"");
        EXPECT_EQ(jsonField(slots[i], "status"), "\"live\"");
        EXPECT_EQ(jsonField(slots[i], "moving"), expect[i].moving);
        EXPECT_EQ(jsonField(slots[i], "damaged"), "false");
    }
    // A 0.5 sine on both channels publishes a 0.5 mono sine: RMS -9.03 dBFS, peak -6.02 dBFS.
    EXPECT_NEAR(std::atof(jsonField(slots[0], "levelDbfs").c_str()), -9.03, 0.2);
    EXPECT_NEAR(std::atof(jsonField(slots[0], "peakDbfs").c_str()), -6.02, 0.2);
    // Silence over a full window gives a null level rather than a number.
    EXPECT_EQ(jsonField(slots[1], "levelDbfs"), "null"); // silent
    EXPECT_EQ(jsonField(slots[1], "levelSamples"), "4096");
    EXPECT_EQ(jsonField(slots[2], "levelSamples"), "0"); // nothing written yet

    // The same as text; then the other process dies without releasing its slot.
    const ToolRun text = runTool(seg.c_str(), {});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("3 instances, 3 live"), std::string::npos) << text.out;
    // The text rounds -9.03 to one decimal.
    EXPECT_NE(text.out.find("-9.0 dBFS"), std::string::npos) << text.out;
    // Slot 3 was never processed, so its level reads "no audio yet".
    EXPECT_NE(text.out.find("no audio yet"), std::string::npos) << text.out;

    reply(daw, "stop 0");
    // Killed without releasing its slot, so slot 3 stays listed with a dead owner.
    other.killHard();
    const ToolRun after = runTool(seg.c_str(), {"--json"});
    ASSERT_EQ(after.status, 0) << after.err;
    const auto slotsAfter = jsonSlots(after.out);
    ASSERT_EQ(slotsAfter.size(), 3u) << after.out;
    // Instance 0 is stopped, so its write position no longer advances between the tool's two
    // reads; instance 1 still plays.
    EXPECT_EQ(jsonField(slotsAfter[0], "moving"), "false");
    EXPECT_EQ(jsonField(slotsAfter[1], "moving"), "true");
    // The process lookup now fails for the killed host.
    EXPECT_EQ(jsonField(slotsAfter[2], "processState"), "\"not running\"");
    EXPECT_EQ(jsonField(slotsAfter[2], "process"), "null");
}

TEST(PeersTool, WatchRefreshesUntilInterrupted) {
    ScopedSegmentName seg("peers_watch");
    PeerProcess daw(seg.c_str(), NX_PEERS_HOST_PATH);
    reply(daw, "load clap");
    // SIGINT comes after 2.6 s, and the tool must still exit with status 0.
    const ToolRun text = runTool(seg.c_str(), {"--watch"}, 2600);
    EXPECT_EQ(text.status, 0) << text.err;
    size_t refreshes = 0;
    for (size_t p = text.out.find("1 instance, 1 live"); p != std::string::npos;
         p = text.out.find("1 instance, 1 live", p + 1))
        ++refreshes;
    // The summary is printed once per refresh; accepting 2 to 4 copies in 2.6 s leaves room for
    // timing.
    EXPECT_GE(refreshes, 2u) << text.out;
    EXPECT_LE(refreshes, 4u) << text.out;

    // -w is the short form; in JSON mode the output starts with the first object, with nothing
    // before it.
    const ToolRun json = runTool(seg.c_str(), {"--json", "-w"}, 1600);
    EXPECT_EQ(json.status, 0);
    EXPECT_GE(std::count(json.out.begin(), json.out.end(), '\n'), 1);
    EXPECT_EQ(json.out.rfind("{\"segment\":", 0), 0u) << json.out;
}

// Slots left in use by processes that no longer run.
TEST(PeersTool, QuietAndStaleSlotsOfCrashedHosts) {
    ScopedSegmentName seg("peers_quiet");
    // The real clock, since the tool reads the real clock too.
    const int64_t now = int64_t(std::time(nullptr));
    ASSERT_TRUE(test::makeFixtureSegment(seg.c_str(), kRegistryBytes, kRegistryMagic,
                                         {{1, 11, 2147483000, now}, {1, 12, 2147483001, now - 14}}));
    const ToolRun r = runTool(seg.c_str(), {});
    ASSERT_EQ(r.status, 0) << r.err;
    // A second may pass between taking now and the tool's read, so 14 and 15 s are both accepted.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("2 instances, 1 live, 1 quiet for 1[45] s"))) << r.out;
    // The fixture's owner processes do not run.
    EXPECT_NE(r.out.find("(not running)"), std::string::npos) << r.out;
}

TEST(PeersTool, NeverWritesAndNeverWaitsForTheLock) {
    ScopedSegmentName seg("peers_lock");
    test::PeerProcess holder(seg.c_str()); // nx_registry_peer: takes the registry lock and keeps it
    // The holder's instance puts one slot in use, which the tool must count below.
    ASSERT_TRUE(holder.open(0).connected);
    ASSERT_EQ(holder.command("lock"), "ok");
    test::RawSegment raw(seg.c_str());
    ASSERT_TRUE(raw.ok());
    // A copy of every byte, compared after the run.
    const std::vector<uint8_t> before(raw.base(), raw.base() + kRegistryBytes);
    struct stat st0 = {};
    // The segment is a file in /dev/shm; its modification time must not change either.
    ASSERT_EQ(stat(("/dev/shm/" + std::string(seg.c_str())).c_str(), &st0), 0);

    const auto start = std::chrono::steady_clock::now();
    const ToolRun r = runTool(seg.c_str(), {"--json"});
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    // The tool reads the held segment without taking the lock and still exits 0.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(jsonField(r.out, "instances"), "1") << r.out;
    EXPECT_LT(ms, 5000); // a lock waiter would hang here until the test's watchdog

    // The tool left every byte as it was.
    EXPECT_EQ(std::memcmp(before.data(), raw.base(), kRegistryBytes), 0);
    struct stat st1 = {};
    ASSERT_EQ(stat(("/dev/shm/" + std::string(seg.c_str())).c_str(), &st1), 0);
    // Both parts of the time are compared, down to the nanosecond.
    EXPECT_EQ(st0.st_mtim.tv_sec, st1.st_mtim.tv_sec);
    EXPECT_EQ(st0.st_mtim.tv_nsec, st1.st_mtim.tv_nsec);
}

// Whatever may sit under the segment's name: a plain failure message and status 1, never a hang or crash.
TEST(PeersTool, SaysPlainlyWhyThereIsNothingToShow) {
    struct Case {
        const char* what;
        bool (*make)(const std::string& path, const char* name);
        const char* message; // a part of the text on stderr
        const char* code;    // the --json error code
    };
    // Each case plants something at the segment path: nothing, objects of 1000 and 0 bytes, a
    // fifo, a directory or a symbolic link. Text mode prints a sentence on stderr; --json names
    // the case with a short error code.
    const Case cases[] = {
        {"no segment", [](const std::string&, const char*) { return true; }, "no instance of Nembrix runs",
         "missing"},
        {"wrong size",
         [](const std::string&, const char* n) { return test::makeFixtureSegment(n, 1000, 0, {}); },
         "has 1000 bytes; a registry has 526400", "wrong-size"},
        {"empty object",
         [](const std::string&, const char* n) { return test::makeFixtureSegment(n, 0, 0, {}); },
         "has 0 bytes", "wrong-size"},
        {"fifo", [](const std::string& p, const char*) { return mkfifo(p.c_str(), 0600) == 0; }, "is a fifo",
         "not-a-file"},
        {"directory", [](const std::string& p, const char*) { return mkdir(p.c_str(), 0700) == 0; },
         "is a directory", "not-a-file"},
        {"symbolic link",
         [](const std::string& p, const char*) { return symlink("/etc/passwd", p.c_str()) == 0; },
         "symbolic link", "symbolic-link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedSegmentName seg("peers_bad");
        const std::string path = "/dev/shm/" + std::string(seg.c_str());
        // The missing case makes nothing and only returns true.
        ASSERT_TRUE(c.make(path, seg.c_str()));
        const ToolRun text = runTool(seg.c_str(), {});
        EXPECT_EQ(text.status, 1);
        // In text mode errors go to stderr only.
        EXPECT_TRUE(text.out.empty()) << text.out;
        EXPECT_NE(text.err.find(c.message), std::string::npos) << text.err;
        const ToolRun json = runTool(seg.c_str(), {"--json"});
        EXPECT_EQ(json.status, 1);
        // In --json mode the error is a JSON field on stdout, with status still 1.
        EXPECT_NE(json.out.find(std::string("\"error\":\"") + c.code + "\""), std::string::npos) << json.out;
        // rmdir removes the directory case and unlink every other; each fails harmlessly where it
        // does not apply.
        rmdir(path.c_str());
        unlink(path.c_str());
    }
}

TEST(PeersTool, AnotherUsersSegmentCannotBeReadAndSaysWhose) {
    // Switching to another user needs root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
    ScopedSegmentName seg("peers_user");
    // The fixture belongs to root, since the test runs as root.
    ASSERT_TRUE(test::makeFixtureSegment(seg.c_str(), kRegistryBytes, kRegistryMagic, {{1, 5, 1, 0}}));
    // A copy of the tool that the other user can run wherever the build folder lies.
    char dir[] = "/tmp/nx_peers_tool_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string copy = std::string(dir) + "/nembrix-peers";
    // Both paths are wrapped in single quotes for the shell.
    ASSERT_EQ(std::system(("cp '" + std::string(NX_PEERS_TOOL_PATH) + "' '" + copy + "'").c_str()), 0);
    // The directory and the copy must be readable and runnable by the other user.
    ASSERT_EQ(chmod(dir, 0755), 0);
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    // Runs the copy as uid 65534, which cannot open root's segment.
    const ToolRun r = runTool(seg.c_str(), {}, 0, 65534, copy.c_str());
    // Cleaned up before the checks, so a failed check leaves no copy behind.
    unlink(copy.c_str());
    rmdir(dir);
    EXPECT_EQ(r.status, 1);
    // The message names the owner and the mode.
    EXPECT_NE(r.err.find("permission denied; it belongs to root, mode 0600"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Instances of different users never meet"), std::string::npos) << r.err;
}

TEST(PeersTool, ArgumentsAndTheRegistryName) {
    // With no segment variable set, an unknown argument ends with status 2.
    const ToolRun bad = runTool(nullptr, {"--frobnicate"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("unknown argument '--frobnicate'"), std::string::npos);
    const ToolRun help = runTool(nullptr, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--watch"), std::string::npos);
    // An invalid NEMBRIX_REGISTRY makes the plug-in use the default name; the tool says so and does too.
    const ToolRun invalid = runTool("../etc/passwd", {"--json"});
    EXPECT_NE(invalid.err.find("not a valid segment name"), std::string::npos) << invalid.err;
    // The tool then reports the default name in its JSON output.
    EXPECT_NE(invalid.out.find("\"segment\":\"nembrix_dry_registry_v2\""), std::string::npos) << invalid.out;
}

} // namespace
} // namespace nx
