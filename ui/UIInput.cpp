// Pointer and keyboard input of the editor, on the UI thread: drags of the pad, faders, sliders and
// knobs (each inside a host gesture), buttons, presets, peer mutes, renaming, undo/redo, the advanced
// panel toggle and the resize grip. Handlers hold stateMutex and release it before window-size calls.
#include "ui/NembrixUI.h"

#include "plugin/Nembrix.h"
#include "presets/NembrixPresetMgr.h"

extern "C" {
#include "pugl/pugl.h"
}

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace nx {
namespace {

// Two presses on the same control within 0.35 s count as a double click in onButtonPress.
constexpr int64_t kDoubleClickNs = 350000000;

// std::lround rounds halves away from zero, so 640.5 gives 641 and -2.5 gives -3. The result is
// then narrowed to int.
int roundHalfAway(double v) {
    return static_cast<int>(std::lround(v));
}

// Preset rows take kMaxPresetRows consecutive ids starting at ctl::kPresetRow, and row r is
// ctl::kPresetRow + r.
bool isPresetRow(int id) {
    return id >= ctl::kPresetRow && id < ctl::kPresetRow + NembrixUI::kMaxPresetRows;
}
// Knob k (0..8) is id ctl::kKnob + k and drives parameter pid::kCharacter + k.
bool isKnob(int id) {
    return id >= ctl::kKnob && id < ctl::kKnob + 9;
}

} // namespace

// ---- Parameter changes ----------------------------------------------------------------------------------

void NembrixUI::applyParam(int index, float normalized) {
    // The value is clamped first, so 1.3 becomes 1.0. Both the parameter and the host then get
    // that same normalized value. No gesture is opened here: drags wrap this call in beginGesture,
    // and clicks use applyParamOnce.
    if (index < 0 || !plug) return;
    Param* p = plug->GetParam(index);
    if (!p) return;
    const double n = std::clamp(static_cast<double>(normalized), 0.0, 1.0);
    p->Set(p->FromNormalized(n));
    plug->SendParameterValueFromUI(index, n);
}

// The host is sent the default's normalized form, clamped to 0..1 just as applyParam clamps.
void NembrixUI::resetParamToDefault(int index) {
    if (index < 0 || !plug) return;
    Param* p = plug->GetParam(index);
    if (!p) return;
    p->SetToDefault();
    plug->SendParameterValueFromUI(index, std::clamp(p->ToNormalized(p->GetDefault()), 0.0, 1.0));
}

// gestureParams is a fixed set of slots in which -1 means free. An index that is already open is
// not begun twice. If every slot is taken, nothing is begun.
void NembrixUI::beginGesture(int index) {
    if (!plug || !plug->GetParam(index)) return;
    for (int& g : gestureParams) {
        if (g == index) return;
        if (g < 0) {
            g = index;
            plug->BeginInformHostOfParamChangeFromUI(index);
            return;
        }
    }
}

// Every open gesture is ended and every slot is freed together, which closes all of a drag's
// gestures (for example the pad's two) on button release.
void NembrixUI::endGestures() {
    for (int& g : gestureParams) {
        if (g >= 0 && plug) plug->EndInformHostOfParamChangeFromUI(g);
        g = -1;
    }
}

// A click-style change wraps begin, set and end around a single value, as opposed to a drag that
// stays open until release.
void NembrixUI::applyParamOnce(int index, float normalized) {
    if (!plug || !plug->GetParam(index)) return;
    plug->BeginInformHostOfParamChangeFromUI(index);
    applyParam(index, normalized);
    plug->EndInformHostOfParamChangeFromUI(index);
}

void NembrixUI::resetParamOnce(int index) {
    if (!plug || !plug->GetParam(index)) return;
    plug->BeginInformHostOfParamChangeFromUI(index);
    resetParamToDefault(index);
    plug->EndInformHostOfParamChangeFromUI(index);
}

// Returns 0 when there is no plugin or no such parameter.
double NembrixUI::currentNormalized(int index) const {
    const Param* p = plug ? plug->GetParam(index) : nullptr;
    return p ? std::clamp(p->ToNormalized(p->Value()), 0.0, 1.0) : 0.0;
}

void NembrixUI::applyPresetWithGestures(int presetIndex) {
    if (!plug) return;
    // The preset sets many parameters at once; the host hears each change as one complete gesture so
    // that automation in write or touch mode records it. The values are already set: the host is only
    // told them, so the freshly applied preset does not read as modified.
    // Every index below NParams() names a parameter; a missing one is skipped all the same.
    constexpr int kMaxParams = 32;
    // Only the first 32 parameters are snapshotted and compared, so count is min(NParams(), 32).
    double before[kMaxParams] = {};
    const int count = std::min(plug->NParams(), kMaxParams);
    for (int i = 0; i < count; ++i)
        if (const Param* p = plug->GetParam(i)) before[i] = p->Value();
    plug->applyPreset(presetIndex);
    for (int i = 0; i < count; ++i) {
        const Param* p = plug->GetParam(i);
        // Unchanged values are skipped, so the host records only the parameters the preset
        // actually moved.
        if (!p || p->Value() == before[i]) continue;
        plug->BeginInformHostOfParamChangeFromUI(i);
        plug->InformHostOfParamValueFromUI(i);
        plug->EndInformHostOfParamChangeFromUI(i);
    }
}

// ---- Name editing ---------------------------------------------------------------------------------------

void NembrixUI::beginNameEdit() {
    if (!plug) return;
    // Editing starts from the current name rather than from an empty field. Taking the focus lets
    // key events reach onKeyPress and onText.
    nameBuffer = plugInstanceName();
    nameEditing = true;
    takeKeyboardFocus();
}

void NembrixUI::commitNameEdit() {
    if (!nameEditing) return;
    // An empty buffer is discarded, so the instance keeps its old name.
    if (plug && !nameBuffer.empty()) plug->SetInstanceName(nameBuffer.c_str());
    nameEditing = false;
    nameBuffer.clear();
    // The name edit and the save dialog share one focus grab, so the focus is only handed back
    // when neither is still typing.
    if (!saveDialogOpen) releaseKeyboardFocus();
}

void NembrixUI::cancelNameEdit() {
    nameEditing = false;
    nameBuffer.clear();
    if (!saveDialogOpen) releaseKeyboardFocus();
}

// ---- Pointer --------------------------------------------------------------------------------------------

void NembrixUI::dragTo(int id, float dx, float dy) {
    // Pad y is inverted: the bottom edge (dy = pad.y + pad.h) maps to 0 and the top edge to 1. For
    // example, with pad.y 100 and h 200, dy 150 gives (100 - 150) / 200 + 1 = 0.75.
    if (id == ctl::kPad) {
        float x = std::clamp((dx - L.pad.x) / L.pad.w, 0.0f, 1.0f);
        float y = std::clamp((L.pad.y - dy) / L.pad.h + 1.0f, 0.0f, 1.0f);
        if (snapToGrid) {
            // Snapping rounds to eighths: 0.3 becomes round(2.4) / 8 = 0.25.
            x = static_cast<float>(std::round(x * 8.0f)) / 8.0f;
            y = static_cast<float>(std::round(y * 8.0f)) / 8.0f;
        }
        applyParam(pid::kXYx, x);
        applyParam(pid::kXYy, y);
    } else if (id >= ctl::kFaderFirst && id <= ctl::kFaderLast) {
        const Rect& F = L.faders[id - ctl::kFaderFirst];
        // A fader's parameter index is its control id + 1. The vertical mapping works like the
        // pad's, with the bottom at 0.
        applyParam(id + 1, std::clamp((F.y - dy) / F.h + 1.0f, 0.0f, 1.0f));
    } else if (id >= ctl::kSliderHP && id <= ctl::kSliderWow) {
        static const int kParams[3] = {pid::kHP, pid::kLP, pid::kWow};
        const Rect& R = L.sliders[id - ctl::kSliderHP];
        // The sliders are horizontal, with the left edge at 0 and the right edge at 1.
        applyParam(kParams[id - ctl::kSliderHP], std::clamp((dx - R.x) / R.w, 0.0f, 1.0f));
    }
}

void NembrixUI::onMotion(void* v, float x, float y, float xRoot) {
    float dx, dy;
    mouseToDesign(x, y, dx, dy);
    std::unique_lock<std::mutex> lock(stateMutex);
    const int id = activeId;
    if (id == ctl::kPad || (id >= ctl::kFaderFirst && id <= ctl::kSliderWow)) {
        dragTo(id, dx, dy);
    } else if (isKnob(id)) {
        const int k = id - ctl::kKnob;
        // Knob drags are relative and vertical. Moving up raises the value, and one knob height of
        // travel covers the whole range: with h 60, a 30-unit upward drag adds 0.5. The h > 1
        // guard avoids dividing by a degenerate height.
        float d = knobDragStartY - dy;
        if (L.knobs[k].h > 1.0f) d /= L.knobs[k].h;
        applyParam(pid::kCharacter + k, std::clamp(knobDragStartNorm + d, 0.0f, 1.0f));
    } else if (id == ctl::kGrip) {
        // Only horizontal travel in root coordinates counts, since those do not shift as the
        // window resizes under the pointer. Height follows width at the design ratio: with Hd 622,
        // dragging 96 px adds 62.2 to the height.
        const float Hd = designHeight();
        const float dxr = xRoot - resizeStartX;
        const int w = std::clamp(roundHalfAway(resizeStartW + dxr), 640, 3840);
        const int h = std::clamp(roundHalfAway(resizeStartH + dxr * Hd / 960.0f), 420, 3200);
        // The host is told only once either side has moved at least 6 px since the last size sent
        // to it.
        const bool tellHost = std::abs(w - resizeSentW) >= 6 || std::abs(h - resizeSentH) >= 6;
        if (tellHost) {
            resizeSentW = w;
            resizeSentH = h;
        }
        lock.unlock();
        if ((w != windowW || h != windowH) && v) puglSetSize(static_cast<PuglView*>(v), w, h);
        if (tellHost && plug) plug->EditorResizeFromUI(w, h);
    } else {
        // When no drag is active, motion only updates the hovered control.
        hoverId = hitTest(dx, dy);
    }
}

// Releasing the grip snaps the height to the width's design ratio. With windowW 1440 and Hd 622, h
// = round(1440 × 622 / 960) = 933. The host is always told on release, even when the last step
// stayed under the 6 px threshold.
void NembrixUI::onButtonRelease(void* v) {
    std::unique_lock<std::mutex> lock(stateMutex);
    const int released = activeId;
    activeId = -1;
    endGestures();
    if (released != ctl::kGrip) return;
    const float Hd = designHeight();
    const int w0 = std::clamp(windowW, 100, 4000);
    const int h = std::clamp(roundHalfAway(w0 * Hd / 960.0f), 420, 3200);
    const int w = std::clamp(windowW, 640, 3840);
    lock.unlock();
    if ((w != windowW || h != windowH) && v) puglSetSize(static_cast<PuglView*>(v), w, h);
    if (plug) plug->EditorResizeFromUI(w, h);
}

void NembrixUI::closeSaveDialog() {
    saveDialogOpen = false;
    saveName.clear();
    if (!nameEditing) releaseKeyboardFocus();
}

// Callers have already checked that plug is non-null. A factory preset's name gets " (copy)"
// appended and a user preset's name is offered unchanged. With no valid current preset, the
// default text is "Init (copy)".
void NembrixUI::openSaveDialog() {
    presetMenuOpen = peerListOpen = rootListOpen = false;
    std::string name = "Init";
    bool copy = true;
    if (auto* mgr = plug->presetMgr.get()) {
        std::lock_guard<std::recursive_mutex> lock(mgr->mutex);
        const int c = mgr->currentIndex;
        if (c >= 0 && c < static_cast<int>(mgr->presets.size())) {
            name = mgr->presets[c].name;
            copy = mgr->presets[c].isFactory;
        }
    }
    saveName = copy ? name + " (copy)" : name;
    saveDialogOpen = true;
    const float dy = (designHeight() - 120) / 2;
    // There are four rectangles in design units: the 320×120 box, which spans x 320..640 of the
    // 960-wide design and is centred vertically, then the name field and two buttons.
    dialogRects = {
        {320, dy, 320, 120}, {332, dy + 32, 296, 28}, {460, dy + 82, 80, 26}, {548, dy + 82, 80, 26}};
    takeKeyboardFocus();
}

// The visible row is mapped to a preset index through presetRows, and the call returns false
// without touching anything for an invalid index or a factory preset.
bool NembrixUI::deletePresetRow(int row) {
    NembrixPresetMgr* mgr = plug ? plug->presetMgr.get() : nullptr;
    if (!mgr) return false;
    std::lock_guard<std::recursive_mutex> lock(mgr->mutex);
    const int idx = presetRows.presetIndex[row];
    if (idx < 0 || idx >= static_cast<int>(mgr->presets.size()) || mgr->presets[idx].isFactory) return false;
    // Removes the file the preset was read from (never another preset's file that its display name
    // happens to map to), rescans, and keeps the modified flag unless the current preset went away.
    return mgr->DeleteUserPreset(idx);
}

// mutedPeerIds is a fixed set of slots in which 0 means free, which is why peer id 0 is ignored. A
// stored id is removed (unmute), and any other id takes the first free slot (mute).
void NembrixUI::toggleMute(uint64_t peerId) {
    if (!plug || peerId == 0 || !plug->shm.isConnected()) return;
    auto& muted = plug->mutedPeerIds;
    for (auto& e : muted) {
        if (e.load(std::memory_order_relaxed) == peerId) {
            e.store(0, std::memory_order_relaxed);
            return;
        }
    }
    auto storeInFree = [&] {
        for (auto& e : muted) {
            if (e.load(std::memory_order_relaxed) == 0) {
                e.store(peerId, std::memory_order_relaxed);
                return true;
            }
        }
        return false;
    };
    if (storeInFree()) return;
    // Every entry is in use: forget mutes of peers that are gone, then try again.
    PeerEntry present[kMaxPeerRows];
    const int n = gatherPeers(present, kMaxPeerRows);
    for (auto& e : muted) {
        const uint64_t id = e.load(std::memory_order_relaxed);
        bool live = false;
        for (int i = 0; i < n && !live; ++i) live = present[i].id == id;
        if (!live) e.store(0, std::memory_order_relaxed);
    }
    // If every stored id still belongs to a present peer, no slot frees up and this mute is not
    // recorded.
    storeInFree();
}

// plug must be non-null and lock must be held on entry. The height is rescaled between the 622 and
// 762 design heights at the current scale: a closed window 933 high gives s = 1.5 and opens to
// 1143. The width is kept unless it is still 0. The lock is released before the resize calls.
void NembrixUI::toggleAdvancedPanel(std::unique_lock<std::mutex>& lock) {
    const bool opening = !advancedOpen;
    advancedOpen = opening;
    plug->advancedPanelOpen.store(opening);
    panelAnimStart = panelAnim;
    panelTarget = opening ? 1.0f : 0.0f;
    panelAnimT0 = nowNs();
    computeLayout();
    const double s = windowH < 1 ? 1.0 : windowH / (opening ? 622.0 : 762.0);
    const int newH = roundHalfAway((opening ? 762.0 : 622.0) * s);
    const int newW = windowW >= 1 ? windowW : roundHalfAway(960.0 * s);
    lastClickId = ctl::kAdvToggle;
    lastClickTime = nowNs();
    lock.unlock();
    requestResize(newW, newH);
    plug->EditorResizeFromUI(newW, newH);
}

// The order of the checks sets priority. The save dialog takes every click, then come the one-shot
// buttons, then open popups (which close on a click elsewhere and let it fall through), then
// double-click resets, and last the start of a drag.
void NembrixUI::onButtonPress(float x, float y, float xRoot, float yRoot) {
    float dx, dy;
    mouseToDesign(x, y, dx, dy);
    std::unique_lock<std::mutex> lock(stateMutex);
    const int id = hitTest(dx, dy);
    const int64_t now = nowNs();
    auto finish = [&] {
        activeId = -1;
        lastClickId = id;
        lastClickTime = now;
    };

    // The snapshot is pushed before any edit through these controls, on every such press, whether
    // or not the press ends up changing a value.
    if (plug && ((id >= ctl::kPad && id <= ctl::kMode) || id == ctl::kBypass || id == ctl::kPrevPreset ||
                 id == ctl::kNextPreset || isKnob(id) || isPresetRow(id)))
        plug->pushUndoSnapshot();

    // A press anywhere except on the name field commits a name edit in progress.
    if (nameEditing && id != ctl::kName) commitNameEdit();

    // The dialog is modal: a click on its name field keeps the dialog open, and any other click
    // closes it. Save with an empty name just closes it.
    if (saveDialogOpen) {
        if (id == ctl::kDialogSave) {
            if (!saveName.empty() && plug) plug->savePresetAs(saveName.c_str());
            closeSaveDialog();
        } else if (id == ctl::kDialogCancel) {
            closeSaveDialog();
        } else if (id == ctl::kDialogName) {
            takeKeyboardFocus();
        } else {
            closeSaveDialog();
        }
        activeId = -1;
        return;
    }

    if (id == ctl::kName && !nameEditing) {
        peerListOpen = false;
        beginNameEdit();
        return finish();
    }
    if (id == ctl::kBypass) {
        applyParamOnce(pid::kBypass, paramValue(pid::kBypass) == 0.0 ? 1.0f : 0.0f);
        return finish();
    }
    if (id == ctl::kLogo) {
        studioMode = !studioMode;
        return finish();
    }
    if (id == ctl::kSnap) {
        snapToGrid = !snapToGrid;
        return finish();
    }
    if ((id == ctl::kPrevPreset || id == ctl::kNextPreset) && plug) {
        int n = 0, c = 0;
        if (auto* mgr = plug->presetMgr.get()) {
            std::lock_guard<std::recursive_mutex> mgrLock(mgr->mutex);
            n = static_cast<int>(mgr->presets.size());
            c = mgr->currentIndex;
        }
        if (n > 0) {
            // Both directions wrap. For n 5, prev from 0 gives 4. With no current preset (-1),
            // next gives 0 and prev gives ((-2 % 5) + 5) % 5 = 3.
            const int target = id == ctl::kPrevPreset ? ((c - 1) % n + n) % n : ((c + 1) % n + n) % n;
            applyPresetWithGestures(target);
        }
        return finish();
    }
    if (id == ctl::kPresetBox) {
        presetMenuOpen = !presetMenuOpen;
        peerListOpen = false;
        return finish();
    }
    if (id == ctl::kSave && plug) {
        openSaveDialog();
        return finish();
    }
    // A click outside the open menu closes it and is then handled as an ordinary click below.
    if (presetMenuOpen) {
        if (id >= ctl::kPresetDelete && id < ctl::kPresetDelete + kMaxPresetRows) {
            const int row = id - ctl::kPresetDelete;
            // After a delete the rows move: none can be hit until the next frame has drawn them again.
            if (row < presetRows.count && deletePresetRow(row)) presetRows.count = 0;
            return finish();
        }
        if (isPresetRow(id)) {
            const int row = id - ctl::kPresetRow;
            if (row < presetRows.count) applyPresetWithGestures(presetRows.presetIndex[row]);
            presetMenuOpen = false;
            return finish();
        }
        presetMenuOpen = false;
    }
    if (id == ctl::kRootBox) {
        rootListOpen = !rootListOpen;
        presetMenuOpen = peerListOpen = false;
        return finish();
    }
    if (rootListOpen) {
        if (id >= ctl::kRootRow && id < ctl::kRootRow + kMaxRootRows) {
            const int row = id - ctl::kRootRow;
            if (row < rootRows.count && plug) {
                // Root rows are not in the snapshot list above, so they push their own snapshot
                // before the note changes.
                plug->pushUndoSnapshot();
                const Param* root = plug->GetParam(pid::kRootNote);
                if (root)
                    applyParamOnce(pid::kRootNote,
                                   static_cast<float>(root->ToNormalized(rootRows.note[row])));
            }
            rootListOpen = false;
            return finish();
        }
        rootListOpen = false;
    }
    if (id == ctl::kAdvToggle && plug) {
        // toggleAdvancedPanel records the click and unlocks, so finish() must not run after it.
        toggleAdvancedPanel(lock);
        return;
    }
    if (id == ctl::kGrip) {
        activeId = ctl::kGrip;
        resizeStartX = xRoot;
        resizeStartY = yRoot;
        // resizeSent starts at the current size, so the 6 px threshold counts from the press.
        resizeStartW = resizeSentW = windowW;
        resizeStartH = resizeSentH = windowH;
        lastClickId = id;
        lastClickTime = now;
        return;
    }
    // The peer pill leaves lastClickId alone, so it takes no part in double-click detection.
    if (id == ctl::kPeersPill) {
        peerListOpen = !peerListOpen;
        activeId = -1;
        return;
    }
    if (peerListOpen) {
        if (id >= ctl::kPeerRow && id < ctl::kPeerRow + kMaxPeerRows) {
            const int row = id - ctl::kPeerRow;
            if (row < peerRows.count) toggleMute(peerRows.ids[row]);
            return finish();
        }
        peerListOpen = false;
    }

    // A double click is two presses on the same id within kDoubleClickNs. Two quick presses on
    // empty space match too, but no branch acts on kNone.
    const bool doubleClick = id == lastClickId && now - lastClickTime < kDoubleClickNs;
    lastClickId = id;
    lastClickTime = now;
    if (doubleClick) {
        activeId = -1;
        if (id == ctl::kPad) {
            resetParamOnce(pid::kXYx);
            resetParamOnce(pid::kXYy);
        } else if (id >= ctl::kFaderFirst && id <= ctl::kFaderLast) {
            resetParamOnce(id + 1);
        } else if (id >= ctl::kSliderHP && id <= ctl::kSliderWow) {
            static const int kParams[3] = {pid::kHP, pid::kLP, pid::kWow};
            resetParamOnce(kParams[id - ctl::kSliderHP]);
        } else if (isKnob(id) && plug) {
            // The override is dropped first, so the knob follows the morph again, and the
            // parameter is then reset.
            plug->setAdvOverride(id - ctl::kKnob, false);
            resetParamOnce(pid::kCharacter + id - ctl::kKnob);
        }
        return;
    }
    if (id == ctl::kNone) {
        activeId = -1;
        return;
    }
    if (isKnob(id)) {
        const int k = id - ctl::kKnob;
        const int param = pid::kCharacter + k;
        beginGesture(param);
        if (plug && !((plug->advOverrideMask.load() >> k) & 1u)) {
            // The knob shows the morph's value: the parameter takes that value before the override
            // turns on, so the press alone changes nothing audible and the drag starts from what is seen.
            if (const Param* p = plug->GetParam(param))
                applyParam(param, static_cast<float>(p->ToNormalized(anchorValue(shownAnchors(), k))));
        }
        if (plug) plug->setAdvOverride(k, true);
        knobDragStartY = dy;
        // The start value is read after the morph value may have been adopted, so a drag of d
        // moves from what the knob showed.
        knobDragStartNorm = static_cast<float>(currentNormalized(param));
        activeId = id;
        return;
    }
    // Setting activeId makes onMotion continue the drag, and the first dragTo jumps the value to
    // the press point.
    activeId = id;
    if (id == ctl::kPad) {
        beginGesture(pid::kXYx);
        beginGesture(pid::kXYy);
        dragTo(id, dx, dy);
    } else if (id >= ctl::kFaderFirst && id <= ctl::kFaderLast) {
        beginGesture(id + 1);
        dragTo(id, dx, dy);
    } else if (id >= ctl::kSliderHP && id <= ctl::kSliderWow) {
        static const int kParams[3] = {pid::kHP, pid::kLP, pid::kWow};
        beginGesture(kParams[id - ctl::kSliderHP]);
        dragTo(id, dx, dy);
    } else if (id == ctl::kMode) {
        // Mode is a one-shot toggle: activeId is cleared, so motion does not drag it.
        applyParamOnce(pid::kMode, paramValue(pid::kMode) == 0.0 ? 1.0f : 0.0f);
        activeId = -1;
    }
}

// ---- Keyboard -------------------------------------------------------------------------------------------

void NembrixUI::onKeyPress(uint32_t key, uint32_t mods) {
    std::lock_guard<std::mutex> lock(stateMutex);
    const bool enter = key == '\r' || key == '\n';
    // A name edit takes precedence over the save dialog. Backspace drops one byte, which is one
    // character because onText stores only ASCII.
    if (nameEditing) {
        if (key == PUGL_KEY_ESCAPE)
            cancelNameEdit();
        else if (enter)
            commitNameEdit();
        else if (key == PUGL_KEY_BACKSPACE && !nameBuffer.empty())
            nameBuffer.pop_back();
        return;
    }
    if (saveDialogOpen) {
        if (key == PUGL_KEY_ESCAPE) {
            closeSaveDialog();
        } else if (enter) {
            // Enter with an empty save name does nothing and leaves the dialog open.
            if (!saveName.empty()) {
                if (plug) plug->savePresetAs(saveName.c_str());
                closeSaveDialog();
            }
        } else if (key == PUGL_KEY_BACKSPACE && !saveName.empty()) {
            saveName.pop_back();
        }
        return;
    }
    // Ctrl+Z undoes and Ctrl+Shift+Z redoes. Ctrl+Y redoes and Ctrl+Shift+Y undoes. Other keys are
    // ignored.
    if (!(mods & PUGL_MOD_CTRL) || !plug) return;
    const bool shift = (mods & PUGL_MOD_SHIFT) != 0;
    if (key == 'z' || key == 'Z') {
        if (shift)
            plug->redo();
        else
            plug->undo();
    } else if (key == 'y' || key == 'Y') {
        if (shift)
            plug->undo();
        else
            plug->redo();
    }
}

void NembrixUI::onText(uint32_t codepoint) {
    // Only printable ASCII (32..126) is accepted, so each code point is stored as one byte. Both
    // buffers stop growing at 40 characters.
    if (codepoint < 32 || codepoint > 126) return;
    std::lock_guard<std::mutex> lock(stateMutex);
    if (nameEditing) {
        if (nameBuffer.size() < 40) nameBuffer.push_back(static_cast<char>(codepoint));
    } else if (saveDialogOpen) {
        if (saveName.size() < 40) saveName.push_back(static_cast<char>(codepoint));
    }
}

} // namespace nx
