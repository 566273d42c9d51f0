// The report of nembrix-peers; see PeerReport.h.
#include "tools/peers/PeerReport.h"

#include "peerlink/RegistryLayout.h"
#include "peerlink/SlotAccess.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace nx::peers {

namespace {

// A field of the copy at a byte offset. memcpy: the copy is private memory, but its contents are not
// trusted to be anything in particular.
template <typename T>
T field(const uint8_t* base, size_t offset) {
    // memcpy reads a T at any byte offset whatever its alignment, and turns whatever bytes are
    // there into a value of T without relying on an object of that type living at that address.
    T v;
    std::memcpy(&v, base + offset, sizeof(T));
    return v;
}

size_t slotOffset(int i) {
    // Slots follow the header back to back, so slot i (counted from 0) starts after the header
    // plus i whole slots: slot 2 starts at kRegistryHeaderBytes + 2 * kSlotBytes.
    return kRegistryHeaderBytes + size_t(i) * kSlotBytes;
}

// The scalar fields of one slot, copied out of an image. Offsets come from offsetof on PeerSlot,
// so they track RegistryLayout.h, while the bytes still go through memcpy. The audio ring is not
// copied; ringSample reads it in place.
struct RawSlot {
    uint64_t instanceId;
    int32_t pid;
    uint32_t state;
    int64_t heartbeat;
    char name[kSlotNameBytes];
    uint32_t writePos;
};

RawSlot rawSlot(const uint8_t* base, int i) {
    const size_t o = slotOffset(i);
    RawSlot s;
    s.instanceId = field<uint64_t>(base, o + offsetof(PeerSlot, instanceId));
    s.pid = field<int32_t>(base, o + offsetof(PeerSlot, pid));
    s.state = field<uint32_t>(base, o + offsetof(PeerSlot, state));
    s.heartbeat = field<int64_t>(base, o + offsetof(PeerSlot, heartbeat));
    // The whole name field is copied with no terminator assumed; buildReport looks for the NUL
    // itself.
    std::memcpy(s.name, base + o + offsetof(PeerSlot, name), kSlotNameBytes);
    s.writePos = field<uint32_t>(base, o + offsetof(PeerSlot, writePos));
    return s;
}

float ringSample(const uint8_t* base, int slot, uint32_t index) {
    // Masking with kRingMask maps a running position, however large, to a sample inside the ring.
    // Each sample takes 4 bytes, one float.
    return field<float>(base, slotOffset(slot) + offsetof(PeerSlot, ring) + size_t(index & kRingMask) * 4);
}

double toDb(double v) {
    // A level of 0 or less has no logarithm, so it becomes -inf (digital silence) rather than a
    // domain error; 0.5 gives 20 * log10(0.5), about -6.02.
    return v > 0.0 ? 20.0 * std::log10(v) : -INFINITY;
}

std::string fmt(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), format, v);
    // Results longer than 63 characters are cut by snprintf rather than overflowing buf.
    return buf;
}

void measureLevel(const uint8_t* base, int slot, uint32_t writePos, SlotReport& r) {
    // The window is the last kLevelWindow positions before writePos, or fewer while less has been
    // written: at writePos 1000 it covers positions 0 to 999; at 10000 it covers 5904 to 9999. The
    // unsigned subtraction on the next lines wraps the same way the ring index does.
    const int n = writePos < uint32_t(kLevelWindow) ? int(writePos) : kLevelWindow;
    double sumSquares = 0.0, peak = 0.0;
    int finite = 0;
    for (int k = 0; k < n; ++k) {
        const float x = ringSample(base, slot, writePos - uint32_t(n) + uint32_t(k));
        // A non-finite sample is counted and left out of both the sum and the peak, so a single
        // NaN or infinity cannot turn the whole level into NaN.
        if (!std::isfinite(x)) {
            ++r.nonFiniteSamples;
            continue;
        }
        ++finite;
        sumSquares += double(x) * double(x);
        peak = std::max(peak, double(std::fabs(x)));
    }
    r.levelSamples = finite;
    // The RMS is taken over the finite samples only. With none, the level is -inf and levelSamples
    // stays 0, which lets levelText and the JSON tell "nothing measured" from silence. peak stays
    // 0 in that case, so toDb also gives -inf.
    r.rmsDbfs = finite > 0 ? toDb(std::sqrt(sumSquares / finite)) : -INFINITY;
    r.peakDbfs = toDb(peak);
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), i.e. one column per code
// point: "é", two bytes, counts as 1. An escape such as \x1b counts as its four characters.
size_t displayWidth(const std::string& s) {
    size_t w = 0;
    for (const char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++w;
    return w;
}

std::string pad(const std::string& s, size_t width) {
    const size_t w = displayWidth(s);
    // Never truncates: a string wider than width is returned whole and pushes the rest of its line
    // to the right.
    return w >= width ? s : s + std::string(width - w, ' ');
}

const char* statusWord(const SlotReport& s) {
    // Damage takes precedence over liveness; a slot that is neither damaged nor live is quiet.
    return s.damaged ? "damaged" : s.live ? "live" : "quiet";
}

std::string processText(const ProcessInfo& p) {
    switch (p.state) {
    case ProcessState::Running:
        // comm bytes come from another process, so they go through printable. An empty name is
        // shown as "?".
        return p.name.empty() ? "?" : printable(p.name.data(), p.name.size());
    case ProcessState::Gone:
        return "(not running)";
    case ProcessState::Unknown:
        return "(unknown)";
    case ProcessState::Invalid:
        return "(invalid pid)";
    }
    // Reached only for a value outside the four enumerators.
    return "?";
}

const char* processStateWord(ProcessState s) {
    switch (s) {
    case ProcessState::Running:
        return "running";
    case ProcessState::Gone:
        return "not running";
    case ProcessState::Unknown:
        return "unknown";
    case ProcessState::Invalid:
        return "invalid";
    }
    return "unknown";
}

std::string levelText(const SlotReport& s) {
    // With no finite sample, this separates a window made entirely of non-finite samples from a
    // slot that has written nothing. A finite level of -inf means every finite sample was zero.
    if (s.levelSamples == 0) return s.nonFiniteSamples > 0 ? "no finite samples" : "no audio yet";
    if (std::isinf(s.rmsDbfs)) return "silent";
    return fmt("%.1f dBFS", s.rmsDbfs);
}

std::string jsonNumberOrNull(double v, int levelSamples) {
    // JSON has no infinity or NaN, so those become null, as does any level measured over no
    // samples.
    if (levelSamples == 0 || !std::isfinite(v)) return "null";
    return fmt("%.2f", v);
}

} // namespace

ProcessInfo lookupProcess(int32_t pid) {
    ProcessInfo info;
    // A pid of 0 or below has no /proc entry to read, so it is not looked up.
    if (pid <= 0) {
        info.state = ProcessState::Invalid;
        return info;
    }
    const std::string path = "/proc/" + std::to_string(pid) + "/comm";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOENT means no such process directory; any other failure, such as EACCES, leaves the
        // state Unknown.
        info.state = errno == ENOENT ? ProcessState::Gone : ProcessState::Unknown;
        return info;
    }
    char buf[64];
    // One read of up to 64 bytes: comm is short on Linux, and anything longer would be cut at 64.
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    ::close(fd);
    if (n < 0) {
        info.state = ProcessState::Unknown;
        return info;
    }
    info.state = ProcessState::Running;
    info.name.assign(buf, size_t(n));
    // comm ends with a newline, which is not part of the name.
    if (!info.name.empty() && info.name.back() == '\n') info.name.pop_back();
    return info;
}

std::string printable(const char* bytes, size_t n, bool* valid) {
    std::string out;
    bool ok = true;
    // Writes the byte as \xNN and clears ok; the caller learns of it only through valid.
    auto escape = [&](unsigned char b) {
        char buf[8];
        std::snprintf(buf, sizeof(buf), "\\x%02x", b);
        out += buf;
        ok = false;
    };
    size_t i = 0;
    while (i < n) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        // ASCII: the C0 controls and DEL are escaped, everything else is copied as it is.
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7F)
                escape(b);
            else
                out += char(b);
            ++i;
            continue;
        }
        // A UTF-8 sequence: lead byte, length, smallest code point, then continuation bytes.
        int len = 0;
        uint32_t cp = 0;
        // C0 and C1 are not accepted as lead bytes because they could only start overlong two-byte
        // forms. F5 to FF, and continuation bytes found in lead position, leave len at 0 and are
        // escaped.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
        }
        // A sequence that would run past n is rejected, so a sequence cut short at the end is
        // escaped byte by byte.
        bool good = len > 0 && i + size_t(len) <= n;
        for (int k = 1; good && k < len; ++k) {
            const auto c = static_cast<unsigned char>(bytes[i + size_t(k)]);
            if ((c & 0xC0) != 0x80) good = false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (good) {
            // Rejects overlong three- and four-byte forms, surrogates, C1 controls and code points
            // above U+10FFFF. For example, C2 85 gives cp = (0x02 << 6) | 0x05 = 0x85, a C1
            // control, and E0 80 80 gives 0, which is overlong.
            const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
            const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
            const bool c1 = cp >= 0x80 && cp <= 0x9F;
            good = !overlong && !surrogate && !c1 && cp <= 0x10FFFF;
        }
        if (!good) {
            // Only the lead byte is escaped; scanning resumes at the next byte. Stray continuation
            // bytes are then escaped one at a time, and a valid character that follows is kept.
            escape(b);
            ++i;
            continue;
        }
        out.append(bytes + i, size_t(len));
        i += size_t(len);
    }
    if (valid) *valid = ok;
    return out;
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        // Quote, backslash, control bytes and DEL are escaped. Bytes from 0x80 up are copied
        // unchanged, so the result is valid JSON text when s is valid UTF-8, as printable's output
        // is.
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (b < 0x20 || b == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", b);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string formatAge(int64_t s) {
    // A negative age is shown as 0 s. 185 gives "3 min 5 s"; 7800 gives 7800 / 3600 = 2 and (7800
    // % 3600) / 60 = 10, "2 h 10 min".
    if (s < 0) s = 0;
    char buf[64];
    if (s < 60)
        std::snprintf(buf, sizeof(buf), "%" PRId64 " s", s);
    else if (s < 3600)
        std::snprintf(buf, sizeof(buf), "%" PRId64 " min %" PRId64 " s", s / 60, s % 60);
    else if (s < 86400)
        std::snprintf(buf, sizeof(buf), "%" PRId64 " h %" PRId64 " min", s / 3600, (s % 3600) / 60);
    else
        std::snprintf(buf, sizeof(buf), "%" PRId64 " d", s / 86400);
    return buf;
}

RegistryReport buildReport(const std::string& segment, const uint8_t* first, const uint8_t* second,
                           int64_t now, const ProcessLookup& lookup) {
    RegistryReport rep;
    rep.segment = segment;
    // Header fields come from the later copy, like everything else except the moving check. ready
    // is set only when the magic matches kRegistryMagic.
    rep.version = field<uint32_t>(second, offsetof(RegistryHeader, version));
    rep.ready = field<uint32_t>(second, offsetof(RegistryHeader, magic)) == kRegistryMagic;
    for (int i = 0; i < kRegistrySlots; ++i) {
        const RawSlot s = rawSlot(second, i);
        // State 0 is a free slot: it gets no record and is counted nowhere.
        if (s.state == 0) continue;
        SlotReport r;
        r.slot = i + 1;
        r.instanceId = s.instanceId;
        r.pid = s.pid;
        r.writePos = s.writePos;
        // A bad state marks the slot damaged, but every other field is still checked and reported,
        // so one slot can collect several problems.
        if (s.state != 1) {
            r.damaged = true;
            r.problems.push_back("state field holds " + std::to_string(s.state) + " (1 = in use)");
        }
        if (s.instanceId == 0) {
            r.damaged = true;
            r.problems.push_back("no instance id: the other instances ignore this slot");
        }

        const void* nul = std::memchr(s.name, 0, kSlotNameBytes);
        // The name runs to its first NUL or, with none, fills the whole field.
        const size_t nameLen = nul ? size_t(static_cast<const char*>(nul) - s.name) : size_t(kSlotNameBytes);
        bool nameText = true;
        r.name = printable(s.name, nameLen, &nameText);
        if (!nul) {
            r.damaged = true;
            r.problems.push_back("name not terminated within 40 bytes");
        } else if (!nameText) {
            r.damaged = true;
            r.problems.push_back("name holds bytes that are not text (shown as \\xNN)");
        }

        if (s.pid <= 0) {
            r.damaged = true;
            r.problems.push_back("process id " + std::to_string(s.pid) + " is not valid");
            r.process.state = ProcessState::Invalid;
        } else {
            // The lookup is passed in (lookupProcess by default), so a caller can supply process
            // states without /proc.
            r.process = lookup(s.pid);
        }

        r.heartbeatAgeSec = heartbeatAge(s.heartbeat, now);
        // A heartbeat ahead of now is recorded, capped at INT32_MAX. Only more than 1 s ahead adds
        // a problem line; 1 s shows only in heartbeatAheadSec.
        if (s.heartbeat > now) {
            r.heartbeatAheadSec = std::min<int64_t>(s.heartbeat - now, INT32_MAX);
            if (r.heartbeatAheadSec > 1)
                r.problems.push_back("heartbeat " + formatAge(r.heartbeatAheadSec) +
                                     " in the future (was the clock set back?)");
        }
        // Live only when undamaged and the heartbeat is at most kStaleSeconds old.
        r.live = !r.damaged && r.heartbeatAgeSec <= kStaleSeconds;

        const RawSlot before = rawSlot(first, i);
        // The unsigned difference survives the write position wrapping: 0xFFFFFFF0 to 0x10
        // advances by 0x20. A difference of 2^31 or more is taken as going backwards. The slot
        // must also have been in use, under the same instance id, in the first copy; otherwise a
        // slot taken over between the two reads would count as moving.
        const uint32_t advanced = s.writePos - before.writePos;
        r.moving =
            before.state != 0 && before.instanceId == s.instanceId && advanced != 0 && advanced < 0x80000000u;

        measureLevel(second, i, s.writePos, r);
        if (r.nonFiniteSamples > 0)
            r.problems.push_back(std::to_string(r.nonFiniteSamples) +
                                 " non-finite samples in its recent audio (the other instances drop them)");

        // Each slot is counted exactly once, damaged before live. The ages of quiet slots are kept
        // in slot order for summaryLine.
        if (r.damaged)
            ++rep.damaged;
        else if (r.live)
            ++rep.live;
        else {
            ++rep.quiet;
            rep.quietAgesSec.push_back(r.heartbeatAgeSec);
        }
        rep.slots.push_back(std::move(r));
    }
    return rep;
}

std::string summaryLine(const RegistryReport& r) {
    const size_t n = r.slots.size();
    if (n == 0) return "no instances (no slot in use)";
    std::string s =
        std::to_string(n) + (n == 1 ? " instance, " : " instances, ") + std::to_string(r.live) + " live";
    if (r.quiet > 0) {
        s += ", " + std::to_string(r.quiet) + " quiet for ";
        for (size_t k = 0; k < r.quietAgesSec.size(); ++k) {
            // Joins the ages with ", ", and " and " before the last: ages 14 and 200 give "14 s
            // and 3 min 20 s".
            if (k > 0) s += k + 1 == r.quietAgesSec.size() ? " and " : ", ";
            s += formatAge(r.quietAgesSec[k]);
        }
    }
    if (r.damaged > 0) s += ", " + std::to_string(r.damaged) + " damaged";
    return s;
}

std::string formatText(const RegistryReport& r) {
    std::string out = "Nembrix registry '" + r.segment + "'\n";
    if (!r.ready)
        out += "warning: the registry's ready marker is not set: its creator never finished, or it is "
               "damaged; instances that start now replace it\n";
    if (r.slots.empty()) return out + summaryLine(r) + "\n";

    // The minimum widths are the lengths of the header words "name" and "process".
    size_t nameWidth = 4, processWidth = 7;
    std::vector<std::string> procs;
    for (const auto& s : r.slots) {
        nameWidth = std::max(nameWidth, displayWidth(s.name));
        // Process texts are built once here and reused for the rows below.
        procs.push_back(processText(s.process));
        processWidth = std::max(processWidth, displayWidth(procs.back()));
    }
    out += "slot  " + pad("name", nameWidth) + "  pid      " + pad("process", processWidth) +
           "  status   heartbeat   audio    level\n";
    for (size_t k = 0; k < r.slots.size(); ++k) {
        const SlotReport& s = r.slots[k];
        char head[32];
        // Slot numbers are right-aligned in four columns; pids on the next lines are left-aligned
        // in seven.
        std::snprintf(head, sizeof(head), "%4d  ", s.slot);
        char pid[32];
        std::snprintf(pid, sizeof(pid), "%-7d  ", int(s.pid));
        out += head + pad(s.name, nameWidth) + "  " + pid + pad(procs[k], processWidth) + "  " +
               pad(statusWord(s), 7) + "  " + pad(formatAge(s.heartbeatAgeSec), 10) + "  " +
               pad(s.moving ? "moving" : "stopped", 7) + "  " + levelText(s) + "\n";
        // Each problem goes on its own indented line under its slot.
        for (const auto& p : s.problems) out += "      ! " + p + "\n";
    }
    return out + summaryLine(r) + "\n";
}

std::string formatJson(const RegistryReport& r) {
    std::string out = "{\"segment\":" + jsonString(r.segment) + ",\"ready\":" + (r.ready ? "true" : "false") +
                      ",\"version\":" + std::to_string(r.version) +
                      ",\"instances\":" + std::to_string(r.slots.size()) +
                      ",\"live\":" + std::to_string(r.live) + ",\"quiet\":" + std::to_string(r.quiet) +
                      ",\"damaged\":" + std::to_string(r.damaged) +
                      ",\"summary\":" + jsonString(summaryLine(r)) + ",\"slots\":[";
    for (size_t k = 0; k < r.slots.size(); ++k) {
        const SlotReport& s = r.slots[k];
        char id[32];
        // The id goes out as a 16-digit hex string, because many JSON readers store numbers as
        // doubles and would lose bits above 2^53.
        std::snprintf(id, sizeof(id), "0x%016" PRIx64, s.instanceId);
        if (k > 0) out += ",";
        out += "{\"slot\":" + std::to_string(s.slot) + ",\"instanceId\":" + jsonString(id) +
               ",\"name\":" + jsonString(s.name) + ",\"pid\":" + std::to_string(s.pid) + ",\"process\":" +
               (s.process.state == ProcessState::Running ? jsonString(processText(s.process)) : "null") +
               ",\"processState\":" + jsonString(processStateWord(s.process.state)) +
               ",\"status\":" + jsonString(statusWord(s)) +
               ",\"heartbeatAgeSec\":" + std::to_string(s.heartbeatAgeSec) +
               ",\"heartbeatAheadSec\":" + std::to_string(s.heartbeatAheadSec) +
               ",\"moving\":" + (s.moving ? "true" : "false") +
               ",\"writePos\":" + std::to_string(s.writePos) +
               ",\"levelDbfs\":" + jsonNumberOrNull(s.rmsDbfs, s.levelSamples) +
               ",\"peakDbfs\":" + jsonNumberOrNull(s.peakDbfs, s.levelSamples) +
               ",\"levelSamples\":" + std::to_string(s.levelSamples) +
               ",\"nonFiniteSamples\":" + std::to_string(s.nonFiniteSamples) +
               ",\"damaged\":" + (s.damaged ? "true" : "false") + ",\"problems\":[";
        for (size_t p = 0; p < s.problems.size(); ++p) out += (p > 0 ? "," : "") + jsonString(s.problems[p]);
        out += "]}";
    }
    return out + "]}";
}

std::string formatJsonError(const std::string& segment, const std::string& code, const std::string& message) {
    // Same framing as formatJson, so a reader can check for "error" before looking for "slots".
    return "{\"segment\":" + jsonString(segment) + ",\"error\":" + jsonString(code) +
           ",\"message\":" + jsonString(message) + "}";
}

} // namespace nx::peers
