// The layers drawFrame paints after the mode button: peer list, preset menu, root-note list, save-as
// dialog, advanced panel, status line with hints, resize grip. Popups store the rectangles they drew
// under stateMutex (one critical section each) for the next hit test. UI thread.
#include "ui/NembrixUI.h"
#include "ui/UIDrawing.h"
#include "ui/UIHints.h"

#include "plugin/Nembrix.h"
#include "presets/NembrixPresetMgr.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace nx {

using namespace draw;

namespace {

constexpr const char* kAdvNames[9] = {"Char", "Sat",    "Dark",   "Duck",  "Width",
                                      "Pre",  "WashLP", "Freeze", "FrzTon"};

} // namespace

// Returns with the row count at zero when the list is closed, or there is no plugin or font, so
// the next hit test finds no rows left over from an earlier frame.
void NembrixUI::drawPeerList(const FrameState& f) {
    if (!f.peerListOpen || !plug || fontId < 0) {
        std::lock_guard<std::mutex> lock(stateMutex);
        peerRows.count = 0;
        return;
    }
    // gatherPeers fills at most kMaxPeerRows entries, and n is how many it filled.
    PeerEntry entries[kMaxPeerRows];
    const int n = gatherPeers(entries, kMaxPeerRows);
    const Rect K = L.peersPill;
    const float pc = K.x + K.w / 2, pb = K.y + K.h;
    // The popup is 280 wide and centred 6 below the pill. Its height is 36 plus 26 per peer, so 3
    // peers give 114. With no peers it is 74, which leaves room for the hint text.
    const Rect popup{pc - 140, pb + 6, 280, n > 0 ? 36.0f + 26.0f * static_cast<float>(n) : 74.0f};
    {
        // The popup, count and ids are published in one critical section, so a hit test sees
        // either all of this frame's rows or none of them.
        std::lock_guard<std::mutex> lock(stateMutex);
        peerRows.popup = popup;
        peerRows.count = n;
        for (int i = 0; i < n; ++i) {
            peerRows.rows[i] = {popup.x, 106.0f + 26.0f * static_cast<float>(i), 280, 26};
            peerRows.ids[i] = entries[i].id;
        }
    }
    roundedRect(vg, popup, 6, kPopupBg, kAccent, 1.0f);
    text(vg, fontId, pc - 126, pb + 20, 11, kAccent, NVG_ALIGN_LEFT | NVG_ALIGN_MIDDLE, "PEERS");
    text(vg, fontId, pc + 126, pb + 20, 9.5f, nvgRGB(96, 96, 114), NVG_ALIGN_RIGHT | NVG_ALIGN_MIDDLE,
         "click to mute / unmute");
    setFont(vg, fontId, 9.5f);
    // stateLeft is where a right-aligned "MUTED" begins at pc + 122. "LIVE" is narrower and ends
    // at the same edge, so names cut off before stateLeft never touch either label.
    const float stateLeft = pc + 122 - nvgTextBounds(vg, 0, 0, "MUTED", nullptr, nullptr);
    for (int i = 0; i < n; ++i) {
        // Row i is centred at cy = 119 + 26·i. Its hover band starts 30 below top, at 108 + 26·i,
        // and is 22 high.
        const float top = 78.0f + 26.0f * static_cast<float>(i), cy = top + 41;
        if (f.hover == ctl::kPeerRow + i)
            roundedRect(vg, {pc - 136, top + 30, 272, 22}, 3, nvgRGBA(255, 255, 255, 18));
        const bool muted = entries[i].muted;
        nvgBeginPath(vg);
        nvgCircle(vg, pc - 122, cy, 5);
        // A muted peer gets a grey outlined dot and a live peer gets a filled accent dot, so the
        // state shows even when the labels are small.
        if (muted) {
            nvgStrokeColor(vg, nvgRGB(96, 96, 114));
            nvgStrokeWidth(vg, 1.2f);
            nvgStroke(vg);
        } else {
            nvgFillColor(vg, kAccent);
            nvgFill(vg);
        }
        // The name ends before the state text ("MUTED" is the wider one).
        text(vg, fontId, pc - 106, cy, 12.5f, muted ? nvgRGB(112, 112, 128) : nvgRGB(224, 224, 238),
             NVG_ALIGN_LEFT | NVG_ALIGN_MIDDLE, std::string(entries[i].name), stateLeft - 8 - (pc - 106));
        text(vg, fontId, pc + 122, cy, 9.5f, muted ? nvgRGB(192, 96, 96) : nvgRGB(64, 128, 96),
             NVG_ALIGN_RIGHT | NVG_ALIGN_MIDDLE, muted ? "MUTED" : "LIVE");
    }
    // The empty message is centred at pb + 47, inside the 74-high empty popup.
    if (n == 0)
        text(vg, fontId, pc, pb + 47, 11, nvgRGB(128, 128, 146), NVG_ALIGN_CENTER | NVG_ALIGN_MIDDLE,
             "no peers \xE2\x80\x94 drop another Nembrix");
}

// Same clearing rule as drawPeerList: a closed menu, no manager or no font leaves no preset rows
// to hit.
void NembrixUI::drawPresetMenu(const FrameState& f) {
    NembrixPresetMgr* mgr = plug ? plug->presetMgr.get() : nullptr;
    if (!f.presetMenuOpen || !mgr || fontId < 0) {
        std::lock_guard<std::mutex> lock(stateMutex);
        presetRows.count = 0;
        return;
    }
    // The category list and current index are copied under the manager's recursive mutex. The lock
    // is released before any drawing.
    std::vector<PresetManager::CategoryInfo> cats;
    int current = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(mgr->mutex);
        cats = mgr->BuildCategoryList();
        current = mgr->currentIndex;
    }
    const Rect B = L.presetBox;
    // The menu is the preset box widened by 30 on each side, but never narrower than 220. For
    // example, B.w = 100 gives w = 220 centred on the box, with x = B.x − 60.
    const bool wide = B.w + 60 > 220;
    const float w = wide ? B.w + 60 : 220;
    const float x = wide ? B.x - 30 : B.x + (B.w - 220) / 2;
    size_t total = 0;
    // Height is 16 plus, for each category, 22 for its header and 20 per preset. Categories
    // holding 3 and 2 presets give 16 + 82 + 62 = 160. With no presets at all it shrinks to 36 for
    // the message.
    float h = 16;
    for (const auto& c : cats) {
        total += c.presetIndices.size();
        h += 22 + 20 * static_cast<float>(c.presetIndices.size());
    }
    if (total == 0) h = 36;
    const Rect menu{x, B.y + B.h + 4, w, h};
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        presetRows.menu = menu;
        int count = 0;
        // Hit rows follow the drawing walk exactly: start 12 below the box, step 22 per header and
        // 20 per preset. Past kMaxPresetRows a row gets no hit rect, but the cursor still
        // advances, so later rows keep their drawn positions.
        float cursor = B.y + B.h + 12;
        for (const auto& c : cats) {
            cursor += 22;
            for (int idx : c.presetIndices) {
                if (count < kMaxPresetRows) {
                    presetRows.rows[count] = {x + 4, cursor, w - 8, 20};
                    presetRows.presetIndex[count] = idx;
                    ++count;
                }
                cursor += 20;
            }
        }
        presetRows.count = count;
    }
    roundedRect(vg, menu, 6, kPopupBg, kAccent, 1.0f);
    if (total == 0) {
        text(vg, fontId, x + w / 2, menu.y + h / 2, 11, nvgRGB(128, 128, 146),
             NVG_ALIGN_CENTER | NVG_ALIGN_MIDDLE, "no presets yet \xE2\x80\x94 click Save");
        return;
    }
    // This repeats the cursor walk of the hit-rect pass. Both must change together or clicks land
    // on the wrong preset.
    float cursor = B.y + B.h + 12;
    int row = 0;
    for (const auto& c : cats) {
        text(vg, fontId, x + 10, cursor + 11, 10.5f, kAccent, NVG_ALIGN_LEFT | NVG_ALIGN_MIDDLE, c.name,
             w - 20);
        cursor += 22;
        for (int idx : c.presetIndices) {
            const float y = cursor;
            std::string name;
            bool isFactory = true;
            {
                // Each name is read under the lock again, with the index checked against
                // presets.size(). An index that is now out of range draws an empty name with
                // isFactory still true, so no delete mark appears.
                std::lock_guard<std::recursive_mutex> lock(mgr->mutex);
                if (idx >= 0 && idx < static_cast<int>(mgr->presets.size())) {
                    name = mgr->presets[idx].name;
                    isFactory = mgr->presets[idx].isFactory;
                }
            }
            const bool isCurrent = idx == current;
            // Rows past kMaxPresetRows have no hover id and never highlight.
            const bool hot = row < kMaxPresetRows && f.hover == ctl::kPresetRow + row;
            if (isCurrent || hot)
                roundedRect(vg, {x + 4, y + 1, w - 8, 18}, 3,
                            isCurrent ? nvgRGBA(255, 140, 0, 48) : nvgRGBA(255, 255, 255, 16));
            // The name ends before the delete mark of a user preset, or the menu's edge.
            text(vg, fontId, x + 18, y + 10, 11, isCurrent ? kAccentLight : nvgRGB(208, 208, 220),
                 NVG_ALIGN_LEFT | NVG_ALIGN_MIDDLE, name, w - 18 - (isFactory ? 10 : 24));
            // Only user presets get the delete cross. It is an 8×8 X from 16 to 8 left of the
            // menu's right edge, red while its own hover id is hot.
            if (!isFactory) {
                const NVGcolor c2 = row < kMaxPresetRows && f.hover == ctl::kPresetDelete + row
                                        ? nvgRGB(255, 96, 96)
                                        : nvgRGB(104, 104, 124);
                const float right = x + w;
                line(vg, right - 16, y + 6, right - 8, y + 14, c2, 1.4f);
                line(vg, right - 8, y + 6, right - 16, y + 14, c2, 1.4f);
            }
            cursor += 20;
            ++row;
        }
    }
}

void NembrixUI::drawRootList(const FrameState& f) {
    // The list is only shown when the advanced panel, where the root box lives, is open.
    if (!f.rootListOpen || !advancedOpen || !plug || fontId < 0) {
        std::lock_guard<std::mutex> lock(stateMutex);
        rootRows.count = 0;
        return;
    }
    const Rect T = L.rootBox;
    // The list is at least 120 wide, or the root box plus 12 on each side. It is then kept between
    // x = 4 and a right edge of 956.
    const bool wide = T.w + 24 > 120;
    const float w = wide ? T.w + 24 : 120;
    float x = wide ? T.x - 12 : T.x + (T.w - 120) / 2;
    x = std::max(x, 4.0f);
    if (x + w > 956) x = 956 - w;
    const float h = 254;
    const float limit = advancedOpen ? 750.0f : 610.0f;
    // The popup opens below the box unless 260 below would pass the limit. In that case it opens
    // 260 above the box's top.
    const float y = T.y + T.h + 260 > limit ? T.y - 260 : T.y + T.h + 6;
    RootRows rows;
    rows.popup = {x, y, w, h};
    // Row 0 is the Auto entry, with note −1, directly under the ROOT title.
    rows.rows[0] = {x + 4, y + 22, w - 8, 16};
    rows.note[0] = -1;
    rows.count = 1;
    // Note rows start at note 36, 16 apart from y + 38. The row whose top lies more than 214 below
    // y is the last one added: that is k = 13 at offset 230, so notes 36 to 48 fit inside h = 254,
    // unless kMaxRootRows stops the loop first.
    for (int note = 36; note <= 96 && rows.count < kMaxRootRows; ++note) {
        const int k = rows.count;
        const float top = y + 38 + 16 * static_cast<float>(k - 1);
        rows.rows[k] = {x + 4, top, w - 8, 16};
        rows.note[k] = note;
        rows.count = k + 1;
        if (top - y > 214) break;
    }
    {
        // The rows are built in a local copy and published in one assignment, so the hit test
        // never reads a partly filled list.
        std::lock_guard<std::mutex> lock(stateMutex);
        rootRows = rows;
    }
    roundedRect(vg, rows.popup, 6, kPopupBg, kAccent, 1.0f);
    text(vg, fontId, x + w / 2, y + 11, 11, kAccent, NVG_ALIGN_CENTER | NVG_ALIGN_MIDDLE, "ROOT");
    // A root parameter of −1 matches the Auto row, so Auto is highlighted when no root is locked.
    const int currentNote = static_cast<int>(paramValue(pid::kRootNote));
    for (int i = 0; i < rows.count; ++i) {
        const Rect& r = rows.rows[i];
        const bool isCurrent = rows.note[i] == currentNote;
        if (isCurrent || f.hover == ctl::kRootRow + i)
            roundedRect(vg, r, 3, isCurrent ? nvgRGBA(255, 140, 0, 48) : nvgRGBA(255, 255, 255, 16));
        const std::string label = rows.note[i] < 0 ? std::string("Auto") : noteName(rows.note[i]);
        text(vg, fontId, r.x + r.w / 2, r.y + r.h / 2, 11, isCurrent ? kAccentLight : nvgRGB(208, 208, 220),
             NVG_ALIGN_CENTER | NVG_ALIGN_MIDDLE, label.c_str());
    }
}

void NembrixUI::drawSaveDialog(const FrameState& f) {
    if (!f.saveDialogOpen || fontId < 0) return;
    // The 120-high dialog is centred vertically. For example, designH = 620 gives dy = 250.
    const float dy = (f.designH - 120) / 2;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // The rects are stored in order: dialog, name field, Cancel, Save. They match the shapes
        // drawn below.
        dialogRects = {
            {320, dy, 320, 120}, {332, dy + 32, 296, 28}, {460, dy + 82, 80, 26}, {548, dy + 82, 80, 26}};
    }
    fillRect(vg, {0, 0, 960, f.designH}, nvgRGBA(0, 0, 0, 128));
    roundedRect(vg, {320, dy, 320, 120}, 8, kTrackBg, kAccent, 1.2f);
    text(vg, fontId, 480, dy + 10, 13, kAccentLight, NVG_ALIGN_CENTER | NVG_ALIGN_TOP,
         "Save preset as\xE2\x80\xA6");
    roundedRect(vg, {332, dy + 32, 296, 28}, 4, nvgRGB(10, 10, 16), kAccent, 1.0f);
    nvgSave(vg);
    // The scissor keeps a long name inside the field's inner 288 width.
    nvgScissor(vg, 336, dy + 32, 288, 28);
    if (f.saveName.empty()) {
        text(vg, fontId, 340, dy + 46, 13, nvgRGB(106, 82, 48), NVG_ALIGN_LEFT | NVG_ALIGN_MIDDLE,
             "type a name\xE2\x80\xA6");
    } else {
        text(vg, fontId, 340, dy + 46, 13, nvgRGB(255, 224, 168), NVG_ALIGN_LEFT | NVG_ALIGN_MIDDLE,
             f.saveName.c_str());
        const double t = static_cast<double>(nowNs()) / 1e9;
        // The caret blinks. It shows during the first half of each second, taken from the
        // fractional part of the time, and sits just after the text's right edge, bounds[2].
        if (t - std::floor(t) < 0.5) {
            float bounds[4];
            nvgTextBounds(vg, 340, dy + 46, f.saveName.c_str(), nullptr, bounds);
            fillRect(vg, {bounds[2] + 1, dy + 38, 1.5f, 16}, kAccent);
        }
    }
    nvgRestore(vg);
    const bool cancelHot = f.hover == ctl::kDialogCancel, saveHot = f.hover == ctl::kDialogSave;
    const Rect cancel{460, dy + 82, 80, 26}, save{548, dy + 82, 80, 26};
    roundedRect(vg, cancel, 4, cancelHot ? kButtonHoverBg : nvgRGB(34, 34, 48),
                cancelHot ? kStrokeHover : kStrokeIdle, 1.0f);
    text(vg, fontId, cancel.x + 40, cancel.y + 13, 12, kTextMain, NVG_ALIGN_CENTER | NVG_ALIGN_MIDDLE,
         "Cancel");
    roundedRect(vg, save, 4, saveHot ? kAccentHot : kAccent, saveHot ? kStrokeHover : kStrokeIdle, 1.0f);
    text(vg, fontId, save.x + 40, save.y + 13, 12, nvgRGB(16, 16, 20), NVG_ALIGN_CENTER | NVG_ALIGN_MIDDLE,
         "Save");
}

void NembrixUI::drawAdvancedPanel(const FrameState& f) {
    if (!advancedOpen || !plug) return;
    const Rect Q = L.advPanel;
    // panelAnim from 0 to 1 reveals the panel from its top down. At 0.5 only the upper half of Q
    // is visible.
    const float visible = std::clamp(panelAnim, 0.0f, 1.0f) * Q.h;
    nvgSave(vg);
    nvgScissor(vg, Q.x, Q.y, Q.w, visible);
    fillRect(vg, Q, kBandBg);
    line(vg, 0, Q.y + 0.5f, 960, Q.y + 0.5f, kBandLine, 1.0f);
    // A second save isolates the body alpha from the scissor. Both are undone by the two restores
    // at the end, so the later layers start from clean state.
    nvgSave(vg);
    nvgGlobalAlpha(vg, f.bodyAlpha);

    // Group frames: wash (knob 6 .. root box), harmonic (0), rhythmic (7 .. 8), post-mix (1 .. 5).
    const Rect* members[10];
    // members indexes 0–8 as the nine knobs and 9 as the root box, so a group range of 6..9 spans
    // from knob 6 through the root box.
    for (int k = 0; k < 9; ++k) members[k] = &L.knobs[k];
    members[9] = &L.rootBox;
    const struct {
        const char* label;
        int first, last;
    } groups[] = {{"WASH", 6, 9}, {"HARM", 0, 0}, {"RHYT", 7, 8}, {"POST-MIX", 1, 5}};
    const NVGcolor dot = nvgRGB(70, 70, 88);
    for (const auto& g : groups) {
        // Each frame runs from 8 left of its first member to 8 right of its last.
        const float x0 = members[g.first]->x - 8, x1 = members[g.last]->x + members[g.last]->w + 8;
        const float span = x1 - x0, mid = (x0 + x1) / 2;
        float labelW = 0;
        if (fontId >= 0) {
            text(vg, fontId, mid, Q.y + 14, 10.5f, nvgRGB(170, 170, 182), NVG_ALIGN_CENTER | NVG_ALIGN_MIDDLE,
                 g.label);
            setFont(vg, fontId, 10.5f);
            labelW = nvgTextBounds(vg, 0, 0, g.label, nullptr, nullptr);
        }
        // Top-edge dots skip a gap as wide as the label plus 8, widened by the dot radius on each
        // side.
        const float gapL = mid - (labelW + 8) / 2 - 1.2f, gapR = mid + (labelW + 8) / 2 + 1.2f;
        // Dots are 6 apart along the top and bottom edges. Side dots start 6 below the top and
        // stop within Q.h − 28, so the corners are not doubled.
        for (int j = 0; 6.0f * static_cast<float>(j) <= span; ++j) {
            const float dx = x0 + 6.0f * static_cast<float>(j);
            if (dx < gapL || dx > gapR) circle(vg, dx, Q.y + 14, 1.2f, dot);
            circle(vg, dx, Q.y + Q.h - 8, 1.2f, dot);
        }
        for (int j = 1; 6.0f * static_cast<float>(j) <= Q.h - 28; ++j) {
            const float dy = Q.y + 14 + 6.0f * static_cast<float>(j);
            circle(vg, x0, dy, 1.2f, dot);
            circle(vg, x1, dy, 1.2f, dot);
        }
    }

    const uint32_t mask = plug->advOverrideMask.load();
    const AnchorParams anchors = shownAnchors();
    for (int k = 0; k < 9; ++k) {
        const Rect K = L.knobs[k];
        const int param = pid::kCharacter + k;
        // Bit k of the override mask decides what the knob shows. When the bit is set, the knob
        // shows the parameter's own value in accent colours; otherwise it shows the anchor value,
        // dimmed.
        const bool overridden = (mask >> k) & 1u;
        const bool armed = f.hover == ctl::kKnob + k || f.active == ctl::kKnob + k;
        const float cx = K.x + K.w / 2, cy = Q.y + 14 + (Q.h - 44) / 2;
        // The radius is half the free panel height or 0.42 of the knob width, whichever is
        // smaller.
        const float r = std::min((Q.h - 44) / 2, 0.42f * K.w);
        const double shown = overridden ? paramValue(param) : static_cast<double>(anchorValue(anchors, k));
        nvgBeginPath(vg);
        nvgCircle(vg, cx, cy, r);
        nvgFillColor(vg, overridden ? nvgRGB(28, 28, 40) : kTrackBg);
        nvgFill(vg);
        nvgStrokeColor(vg, armed ? kStrokeHover : overridden ? kAccent : kStrokeIdle);
        nvgStrokeWidth(vg, overridden ? 1.6f : 1.0f);
        nvgStroke(vg);
        const Param* p = plug->GetParam(param);
        double n = 0.0;
        // n is the shown value normalised over the parameter's range. It stays 0 with no parameter
        // or an empty range, which puts the pointer at the start.
        if (p && p->GetMax() > p->GetMin()) n = (shown - p->GetMin()) / (p->GetMax() - p->GetMin());
        // The pointer sweeps 270°, from −2.356 to +2.356 rad, and values outside the range pin to
        // the ends. For example, n = 0.5 gives 0 rad, pointing straight up, and n = 1 points
        // down-right.
        const float a = n < 0.0 ? -2.356f : n > 1.0 ? 2.356f : static_cast<float>(n) * 4.712f - 2.356f;
        line(vg, cx + 0.25f * r * std::sin(a), cy - 0.25f * r * std::cos(a), cx + 0.95f * r * std::sin(a),
             cy - 0.95f * r * std::cos(a), overridden ? kAccentLight : nvgRGB(128, 128, 144), 1.8f);
        if (overridden) circle(vg, cx + 0.78f * r, cy - 0.78f * r, 2.5f, kAccent);
        if (fontId >= 0) {
            text(vg, fontId, cx, cy + r + 2, 10, overridden ? nvgRGB(224, 224, 236) : nvgRGB(136, 136, 154),
                 NVG_ALIGN_CENTER | NVG_ALIGN_TOP, kAdvNames[k]);
            const std::string display = p ? knobValueText(k, p->Constrain(shown)) : std::string();
            text(vg, fontId, cx, cy + r + 13, 9, overridden ? kAccentLight : nvgRGB(85, 85, 104),
                 NVG_ALIGN_CENTER | NVG_ALIGN_TOP, display.c_str());
        }
    }

    // Root box.
    const Rect T = L.rootBox;
    // A root of 0 or more is locked, and the box shows that note, clamped to 127.
    const int root = static_cast<int>(paramValue(pid::kRootNote));
    const bool locked = root >= 0;
    std::string big = "\xE2\x80\x94";
    if (locked) {
        big = noteName(std::min(root, 127));
    } else {
        const double f0 = detectedF0Hz();
        if (f0 >= 30.0 && f0 < 8000.0) {
            // In Auto mode the box shows the detected pitch, rounded to a MIDI note: 220 Hz gives
            // 12·(−1) + 69 = 57. Outside 30 Hz to 8 kHz, or outside 0..127, the box keeps the
            // placeholder string.
            const long note = std::lround(12.0 * std::log2(f0 / 440.0) + 69.0);
            if (note >= 0 && note <= 127) big = noteName(static_cast<int>(note));
        }
    }
    // The box is 70% of a knob's diameter plus its 22-unit label space, never under 28 high, and
    // is centred in the knob row.
    const float hb = std::max(28.0f, 0.7f * (2 * std::min((Q.h - 44) / 2, 0.42f * T.w) + 22));
    const Rect box{T.x, Q.y + 6 + (Q.h - 22 - hb) / 2, T.w, hb};
    const bool hot = f.hover == ctl::kRootBox;
    // Outline precedence runs: list open, then hover, then locked, then idle.
    const NVGcolor outline = f.rootListOpen ? kAccent : hot ? kStrokeHover : locked ? kAccent : kStrokeIdle;
    roundedRect(vg, box, 5, f.rootListOpen ? nvgRGB(34, 26, 16) : kTrackBg, outline, locked ? 1.4f : 1.0f);
    if (fontId >= 0) {
        text(vg, fontId, box.x + box.w / 2, box.y + box.h / 2, 17,
             locked ? kAccentLight : nvgRGB(200, 200, 216), NVG_ALIGN_CENTER | NVG_ALIGN_MIDDLE, big.c_str());
        text(vg, fontId, box.x + box.w / 2, box.y + box.h + 4, 10,
             locked ? nvgRGB(224, 224, 236) : nvgRGB(136, 136, 154), NVG_ALIGN_CENTER | NVG_ALIGN_TOP,
             locked ? "Root" : "Root \xC2\xB7 Auto");
    }
    nvgRestore(vg);
    nvgRestore(vg);
}

void NembrixUI::drawStatusLine(const FrameState& f) {
    if (fontId < 0) return;
    // The status line follows the bottom edge, which moves down 140 when the advanced panel is
    // open. The separator sits 10 above it.
    const float y = advancedOpen ? 749.0f : 609.0f;
    line(vg, 14, y - 10, 922, y - 10, nvgRGB(26, 26, 36), 1.0f);
    const int lm = NVG_ALIGN_LEFT | NVG_ALIGN_MIDDLE;
    const Hint* hint = hintFor(f.hover);
    static const int kAlwaysHinted[] = {9, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20};
    const bool alwaysHinted =
        std::find(std::begin(kAlwaysHinted), std::end(kAlwaysHinted), f.hover) != std::end(kAlwaysHinted);
    // Hover hints normally give way to the bypass and send-mode warnings. Controls listed in
    // kAlwaysHinted keep their hint even then.
    if (hint && (!(f.sendMode || f.bypassed) || alwaysHinted)) {
        const float end = text(vg, fontId, 14, y, 11, kAccentLight, lm, hint->title);
        // The description starts 10 after the title's advance and is cut with an ellipsis to end
        // by x = 936.
        text(vg, fontId, end + 10, y, 10.5f, nvgRGB(136, 136, 154), lm, std::string(hint->description),
             936 - (end + 10));
    } else if (f.bypassed) {
        text(vg, fontId, 14, y, 11, nvgRGB(255, 128, 128), lm,
             "BYPASSED \xE2\x80\x94 click the BYPASS button to re-engage");
    } else if (f.sendMode) {
        text(vg, fontId, 14, y, 11, nvgRGB(208, 144, 240), lm,
             "SEND ONLY \xE2\x80\x94 pushing dry to SHM, no audio modification");
    } else {
        text(vg, fontId, 14, y, 10.5f, nvgRGB(80, 80, 98), lm,
             "Nembrix v1.0.0 \xE2\x80\x94 hover any control for help");
    }
}

void NembrixUI::drawGrip(const FrameState& f) {
    const Rect G = L.grip;
    // The grip is lit while hovered or while being dragged.
    const NVGcolor c = f.hover == ctl::kGrip || f.active == ctl::kGrip ? kAccent : nvgRGB(85, 85, 101);
    for (int t = 1; t <= 3; ++t) {
        // The three strokes are 4, 8 and 12 in from the bottom-right corner. Each runs from 2
        // above the bottom edge to 2 inside the right edge.
        const float d = 4.0f * static_cast<float>(t);
        line(vg, G.x + G.w - d, G.y + G.h - 2, G.x + G.w - 2, G.y + G.h - d, c, 1.4f);
    }
}

} // namespace nx
