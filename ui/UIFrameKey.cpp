// What one frame of the editor shows, reduced to one hash: the editor draws a frame only when it
// changes. Meters count to the step that changes a pixel, animations only while they move. Also keeps
// the orb clock, which runs while the meters move and stands still while they rest. UI thread.
#include "ui/NembrixUI.h"

#include "plugin/Nembrix.h"
#include "presets/NembrixPresetMgr.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

namespace nx {
namespace {

class KeyHash {
public:
    void add(uint64_t v) { h = mix(h ^ mix(v + 0x9E3779B97F4A7C15ull)); }
    void add(bool b) { add(static_cast<uint64_t>(b ? 1 : 2)); }
    void add(int v) { add(static_cast<uint64_t>(static_cast<int64_t>(v))); }
    void add(double v) {
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        add(bits);
    }
    void add(std::string_view s) {
        add(static_cast<uint64_t>(s.size()));
        uint64_t word = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            word = word << 8 | static_cast<unsigned char>(s[i]);
            if (i % 8 == 7) add(word);
        }
        add(word);
    }
    // A value counted in steps of `step` (non-finite values all count as one).
    void addSteps(double v, double step) {
        add(std::isfinite(v) ? static_cast<uint64_t>(std::llround(v / step)) : ~uint64_t{0});
    }
    uint64_t value() const { return h; }

private:
    static uint64_t mix(uint64_t z) {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t h = 0x6A09E667F3BCC908ull;
};

// A pad glow level: 1/1024 moves a corner glow's radius by about half a unit and its alpha by less than
// one 8-bit step; above 0.25 the glows no longer change.
constexpr double kGlowStep = 1.0 / 1024.0;
constexpr double kGlowMax = 0.25;

} // namespace

NembrixUI::FrameKeys NembrixUI::frameKey(int64_t now) {
    KeyHash k, padKey, diagKey, panelKey;
    k.add(windowW);
    k.add(windowH);
    k.add(advancedOpen);
    k.addSteps(panelAnim, 1.0 / 1024.0);
    const bool panelMoving = panelAnim != panelTarget;

    bool blinkingCaret = false, peerList = false, studio = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        k.add(hoverId);
        k.add(activeId);
        k.add(studioMode);
        k.add(snapToGrid);
        k.add(nameEditing);
        k.add(std::string_view(nameBuffer));
        k.add(peerListOpen);
        k.add(presetMenuOpen);
        k.add(rootListOpen);
        k.add(saveDialogOpen);
        k.add(std::string_view(saveName));
        blinkingCaret = saveDialogOpen && !saveName.empty();
        peerList = peerListOpen;
        studio = studioMode;
    }
    if (blinkingCaret) {
        const double t = static_cast<double>(now) / 1e9;
        k.add(t - std::floor(t) < 0.5);
    }

    bool orbsMoving = false;
    if (plug) {
        const int n = plug->NParams();
        for (int i = 0; i < n; ++i) k.add(paramValue(i));
        k.add(plugInstanceName());
        const PresetLabel preset = currentPresetLabel();
        k.add(std::string_view(preset.text));
        k.add(preset.isUser);
        if (NembrixPresetMgr* mgr = plug->presetMgr.get()) {
            std::lock_guard<std::recursive_mutex> lock(mgr->mutex);
            k.add(static_cast<int>(mgr->presets.size()));
            k.add(mgr->currentIndex);
        }
        k.add(countPeers());
        if (peerList) {
            PeerEntry peers[kMaxPeerRows];
            const int count = gatherPeers(peers, kMaxPeerRows);
            for (int i = 0; i < count; ++i) {
                k.add(peers[i].id);
                k.add(std::string_view(peers[i].name));
                k.add(peers[i].muted);
            }
        }
        k.add(static_cast<uint64_t>(plug->advOverrideMask.load()));

        const PhantomEngine& e = plug->engine;
        if (advancedOpen) {
            // Knob values and the detected root note.
            const AnchorParams a = shownAnchors();
            for (int i = 0; i < 9; ++i)
                panelKey.addSteps(paramNormalized(pid::kCharacter + i, anchorValue(a, i)), 1.0 / 2000.0);
            const double f0 = detectedF0Hz();
            panelKey.add(f0 >= 30.0 && f0 < 8000.0
                             ? static_cast<int>(std::lround(12.0 * std::log2(f0 / 440.0) + 69.0))
                             : -1);
        }
        const bool padInactive = paramValue(pid::kMode) == 1.0 || paramValue(pid::kBypass) == 1.0;
        if (!padInactive) {
            KeyHash meters;
            const double peer = e.peerSumMeter();
            meters.addSteps(std::min<double>(e.harmonicMeter(), kGlowMax), kGlowStep);
            meters.addSteps(std::min<double>(e.rhythmicMeter(), kGlowMax), kGlowStep);
            meters.addSteps(std::min<double>(e.washMeter(), kGlowMax), kGlowStep);
            meters.addSteps(std::min<double>(peer > 0.0001 ? peer : e.phantomMeter(), kGlowMax), kGlowStep);
            if (meters.value() != meterKey) {
                meterKey = meters.value();
                lastMeterChangeNs = now;
            }
            padKey.add(meterKey);
            orbsMoving = now - lastMeterChangeNs < kMeterRestNs;
        }
        if (studio) {
            // The diagnostic line: block counter, bypass flags and the meters to three decimals.
            diagKey.add(static_cast<uint64_t>(plug->processBlockCount.load()));
            diagKey.add(plug->GetHostBypassed());
            const double meters[6] = {e.localDryMeter(), e.peerSumMeter(),  e.phantomMeter(),
                                      e.harmonicMeter(), e.rhythmicMeter(), e.washMeter()};
            for (double m : meters) diagKey.addSteps(m, 0.0005);
            diagKey.addSteps(e.harmonicF0Hz(), 0.5);
        }
    }

    // The orbs drift on their own clock, which stands still while the meters rest.
    if (orbsMoving) orbTimeNs += std::max<int64_t>(0, now - lastOrbTickNs);
    lastOrbTickNs = now;
    if (orbsMoving) padKey.add(static_cast<uint64_t>(orbTimeNs));

    const FrameKeys key{k.value(), padKey.value(), diagKey.value(), panelKey.value()};
    if (!drawnKeyValid || !(key == drawnKey)) lastKeyChangeNs = now;
    // Values that just moved (a drag, automation, a meter) are looked at every frame for a while.
    animating = orbsMoving || panelMoving || now - lastKeyChangeNs < kMeterRestNs;
    return key;
}

} // namespace nx
