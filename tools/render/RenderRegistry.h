// A registry segment private to one render: NEMBRIX_REGISTRY is set to a name unique to this run before
// any module loads, so the render never meets a live session's instances, and the segment (with its
// guard file) is removed when the render ends, on error and on SIGINT/SIGTERM/SIGHUP too; such a signal
// also removes the half-written output file. A render killed outright (SIGKILL) cannot clean up: every
// render first removes the private segments of earlier renders whose process no longer exists.
#pragma once

#include <string>

namespace nx::tools {

class RenderRegistry {
public:
    // The name is "<prefix>_<pid>_<random>". Leftovers of dead renders with the same prefix go first.
    explicit RenderRegistry(const char* prefix = "nembrix_render");
    ~RenderRegistry();
    RenderRegistry(const RenderRegistry&) = delete;
    RenderRegistry& operator=(const RenderRegistry&) = delete;

    const std::string& name() const { return mName; }
    // Removes the segment and its guard file now (idempotent).
    void remove();
    // A file that an interrupting signal removes too (the half-written output); empty to forget it.
    static void removeOnInterrupt(const std::string& path);
    // Removes "<prefix>_<pid>_<8 hex digits>" segments and their guard files in /dev/shm that belong to
    // this user and whose pid names no process. Returns how many names were removed.
    static int removeLeftovers(const char* prefix);

private:
    std::string mName;
};

} // namespace nx::tools
