// What nembrix-peers shows: one record per slot in use, built from two copies of the registry segment
// taken about 100 ms apart, and its text and JSON forms. Every byte of the copies is untrusted: damaged
// fields are reported, never relied on. Pure functions apart from the process lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nx::peers {

enum class ProcessState {
    Running, // /proc/<pid> exists; name holds its command name
    Gone,    // no such process (crashed or exited without releasing its slot, or another pid namespace)
    Unknown, // /proc/<pid> not readable
    Invalid, // the pid field is not a possible process id
};

struct ProcessInfo {
    ProcessState state = ProcessState::Unknown;
    std::string name; // raw bytes of /proc/<pid>/comm without the newline
};

// Looks a process up by id; the default reads /proc.
using ProcessLookup = std::function<ProcessInfo(int32_t pid)>;
ProcessInfo lookupProcess(int32_t pid);

struct SlotReport {
    int slot = 0; // counted from 1, as the link setting and the default names count
    uint64_t instanceId = 0;
    std::string name; // printable: control bytes and invalid UTF-8 escaped as \xNN
    int32_t pid = 0;
    ProcessInfo process;
    int64_t heartbeatAgeSec = 0;   // 0 for a heartbeat in the future
    int64_t heartbeatAheadSec = 0; // how far in the future it is, when it is
    bool live = false;             // heard by the other instances: heartbeat at most 10 s old
    bool moving = false;           // write position advanced between the two reads
    uint32_t writePos = 0;
    int levelSamples = 0; // finite samples the level was measured over (0: nothing written yet)
    double rmsDbfs = 0.0; // -inf for digital silence
    double peakDbfs = 0.0;
    int nonFiniteSamples = 0; // in the measured window; the other instances drop them
    bool damaged = false;
    std::vector<std::string> problems; // what is wrong with the slot, in words
};

struct RegistryReport {
    std::string segment;
    bool ready = true; // the ready marker is set
    uint32_t version = 0;
    std::vector<SlotReport> slots;
    int live = 0, quiet = 0, damaged = 0;
    std::vector<int64_t> quietAgesSec; // of the quiet slots, in slot order
};

// Samples the level is measured over: the most recent ones before the write position.
constexpr int kLevelWindow = 4096;

// first and second: two copies of a whole segment (the registry's size), second the later one.
RegistryReport buildReport(const std::string& segment, const uint8_t* first, const uint8_t* second,
                           int64_t now, const ProcessLookup& lookup = lookupProcess);

// "4 instances, 3 live, 1 quiet for 14 s" (and ", 1 damaged").
std::string summaryLine(const RegistryReport& r);
// A table with a header line, one line per slot, and the summary.
std::string formatText(const RegistryReport& r);
// One JSON object on one line.
std::string formatJson(const RegistryReport& r);
// A failure as one JSON object on one line: {"segment":...,"error":...,"message":...}.
std::string formatJsonError(const std::string& segment, const std::string& code, const std::string& message);

// "14 s", "3 min 5 s", "2 h 10 min", "12 d".
std::string formatAge(int64_t seconds);
// Untrusted bytes as printable UTF-8: control characters, DEL, C1 controls and invalid sequences become
// \xNN. valid is cleared when anything had to be escaped.
std::string printable(const char* bytes, size_t n, bool* valid = nullptr);
std::string jsonString(const std::string& s);

} // namespace nx::peers
