// Holds one connection to the X server while CTest runs the editor tests (their fixture). A bare X
// server such as Xvfb started without -noreset resets when its last client leaves, and it drops every
// connection that arrives meanwhile: with each test in a process of its own, the next test's first
// connection could meet the reset that the previous test's exit set off, and fail before the test began.
// While this holder is connected, the server never runs out of clients.
//
//   editor_x_server_hold start <pid-file>   connects, leaves a holder process behind, returns once it holds
//   editor_x_server_hold stop <pid-file>    ends that holder
//
// The holder also ends by itself when the X server goes away or when the CTest run that started it ends.
#include <X11/Xlib.h>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>

namespace {

constexpr const char* kName = "editor_x_server_hold";

int ioErrorExit(Display*) {
    _exit(0); // the server went away: nothing left to hold
}

bool alive(pid_t pid) {
    return kill(pid, 0) == 0 || errno == EPERM;
}

// The holder's life: until the server closes the connection, SIGTERM arrives, or `watched` (the CTest
// process) ends.
[[noreturn]] void hold(Display* d, pid_t watched) {
    XSetIOErrorHandler(ioErrorExit);
#ifdef SYS_pidfd_open
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, watched, 0));
#else
    const int pidFd = -1; // then looked at once a second
#endif
    for (;;) {
        pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {pidFd, POLLIN, 0}};
        const int n = poll(fds, pidFd >= 0 ? 2 : 1, 1000);
        if (n < 0 && errno != EINTR) _exit(1);
        if (fds[0].revents & (POLLHUP | POLLERR)) _exit(0);
        if (fds[0].revents & POLLIN) {
            while (XPending(d) > 0) { // reads; a closed connection ends in ioErrorExit
                XEvent ev;
                XNextEvent(d, &ev);
            }
        }
        if ((pidFd >= 0 && (fds[1].revents & POLLIN)) || !alive(watched)) _exit(0);
    }
}

int start(const char* pidFile) {
    if (!std::getenv("DISPLAY")) {
        std::printf("no DISPLAY: nothing to hold\n");
        return 0;
    }
    int ready[2];
    if (pipe(ready) != 0) return 1;
    const pid_t ctest = getppid();
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        close(ready[0]);
        setsid();
        Display* d = XOpenDisplay(nullptr);
        const char ok = d ? 1 : 0;
        [[maybe_unused]] const ssize_t w = write(ready[1], &ok, 1);
        close(ready[1]);
        if (!d) _exit(1);
        // CTest waits for the end of the test's output: the holder keeps none of it open.
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            if (null > 2) close(null);
        }
        hold(d, ctest);
    }
    close(ready[1]);
    char ok = 0;
    const bool told = read(ready[0], &ok, 1) == 1;
    close(ready[0]);
    if (!told || !ok) {
        waitpid(child, nullptr, 0);
        std::fprintf(stderr, "%s: cannot connect to the X server on DISPLAY=%s\n", kName,
                     std::getenv("DISPLAY"));
        return 1;
    }
    std::ofstream(pidFile) << child << '\n';
    std::printf("holding the X server on DISPLAY=%s (process %d)\n", std::getenv("DISPLAY"),
                static_cast<int>(child));
    return 0;
}

// Ends the holder named in the file, but only when that process is still our holder.
int stop(const char* pidFile) {
    long pid = 0;
    if (!(std::ifstream(pidFile) >> pid) || pid <= 0) return 0;
    std::remove(pidFile);
    std::string comm;
    std::ifstream(("/proc/" + std::to_string(pid) + "/comm").c_str()) >> comm;
    // The kernel keeps the first 15 characters of a process's name.
    if (comm.empty() || std::string(kName).rfind(comm, 0) != 0) return 0;
    kill(static_cast<pid_t>(pid), SIGTERM);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "start") == 0) return start(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "stop") == 0) return stop(argv[2]);
    std::fprintf(stderr, "usage: %s start|stop <pid-file>\n", kName);
    return 2;
}
