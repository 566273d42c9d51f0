// drawFrame: the editor, once per expose event, with NanoVG on the UI thread: the whole window, or only
// the regions that changed. Frame set-up and design scaling, then the layers in order: pad and faders,
// header and footer, sliders, mode button, peer list, preset menu, pad overlay, advanced panel, root-note
// list, status line, resize grip and, last, the modal save dialog (UIDrawPanels.cpp).
#include "ui/NembrixUI.h"
#include "ui/UIDrawing.h"
#include "ui/UIHints.h"

#include "plugin/Nembrix.h"

#include <glad/gl.h>

extern "C" {
#include "pugl/pugl.h"
}

#include <X11/Xlib.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

// The present backend reads these regions when the expose ends. If the count is above 0, it copies
// each x, y, w, h rectangle from the back buffer. If the count is 0, it swaps the whole frame. It
// keeps at most four regions for the calling thread and forgets them after each frame, so
// drawFrame must set them on every expose.
extern "C" void nxPuglSetPresentRegions(const int* rects, int count, int windowHeight);

namespace nx {

using namespace draw;

// Runs inside pugl's expose, between the GL backend's enter and leave. The region arguments are
// the exposed rectangle in window pixels. The all-zero defaults give an empty region, which always
// leads to a whole frame. Nothing is drawn while vg is null.
void NembrixUI::drawFrame(void* viewPtr, int regionX, int regionY, int regionW, int regionH) {
    if (!vg) return;
    auto* v = static_cast<PuglView*>(viewPtr);
    const float Hd = designHeight();

    // Window size: the X geometry of our window, else pugl's frame, else the design size at the scale.
    int W = 0, H = 0;
    // XGetGeometry returns zero on failure, which leaves W and H at 0 so the next fallback runs.
    if (display && nativeWindow) {
        Window root;
        int x, y;
        unsigned w, h, border, depth;
        if (XGetGeometry(display, nativeWindow, &root, &x, &y, &w, &h, &border, &depth)) {
            W = static_cast<int>(w);
            H = static_cast<int>(h);
        }
    }
    if (W <= 0 || H <= 0) {
        const PuglRect frame = puglGetFrame(v);
        W = static_cast<int>(frame.width);
        H = static_cast<int>(frame.height);
    }
    // In the last fallback, scale 1.5 with the panel closed gives 1440 × 933, since 622 × 1.5 =
    // 933.
    if (W <= 0 || H <= 0) {
        const double scale = puglGetScaleFactor(v);
        W = static_cast<int>(std::lround(960.0 * scale));
        H = static_cast<int>(std::lround(Hd * scale));
    }
    // s fits the whole canvas inside the window. For a 1920 × 900 window with the panel closed,
    // 900/622 ≈ 1.447 and 1920/960 = 2, so s ≈ 1.447 and paintLayers centres the canvas
    // horizontally. The clamp keeps s within 0.4..4 for tiny or huge windows.
    const float s =
        std::clamp(std::min(static_cast<float>(H) / Hd, static_cast<float>(W) / 960.0f), 0.4f, 4.0f);

    // Regions alone are redrawn when the back buffer still holds the last whole frame at this size:
    // the regions the update event asked for when this expose is exactly theirs, else the exposed one.
    // Everything inside a region is painted again in order; nothing outside is touched.
    PixelRect regions[kMaxRegions];
    int count = 0;
    // With the default zero size the clipped rectangle is empty, which rules out a partial frame.
    const PixelRect exposed = PixelRect{regionX, regionY, regionW, regionH}.clippedTo(W, H);
    // A size change forces two whole frames. Widening from 960 to 1200 sets 2, the next whole
    // frame leaves 1, and the one after leaves 0. Only then may regions be redrawn alone. Later
    // frames at the same size leave the counter alone.
    if (W != drawnW || H != drawnH) settleFrames = 2;
    // A partial frame needs all of these: the copy backend, a whole frame already on screen, no
    // settle frames left, and an exposure that is neither empty nor the whole window. A 200 × 100
    // expose in a 960 × 622 window qualifies; a 960 × 622 expose does not.
    if (copyFrames && drawnKeyValid && settleFrames == 0 && !exposed.empty() &&
        !(exposed.w == W && exposed.h == H)) {
        // The damage list is used only when this expose equals its bounding box, so the regions
        // onUpdate asked for are redrawn one by one. Each region is clipped again in case the
        // window shrank. Any other expose is redrawn as the single exposed rectangle.
        if (damageCount > 0 && exposed == damageBounds()) {
            for (int i = 0; i < damageCount; ++i) regions[count++] = damage[i].clippedTo(W, H);
        } else {
            regions[count++] = exposed;
        }
    }
    // The damage list is used up by this frame in every case, so a later expose never redraws old
    // regions.
    damageCount = 0;
    const bool partial = count > 0;
    // In a whole frame, the only region covers the window, and its size becomes the reference for
    // the next size check.
    if (!partial) {
        regions[count++] = {0, 0, W, H};
        drawnW = W;
        drawnH = H;
        // GL learns a new window size only at a buffer swap: the first whole frame at a new size may be
        // drawn at the old one, so a second follows, and regions are redrawn alone only after that.
        if (settleFrames > 0) --settleFrames;
    }
    // This frame shows the state the last update event looked at.
    drawnKey = currentKey;
    // Once a frame has been drawn, a later expose can be redrawn in regions (see the condition
    // above).
    drawnKeyValid = true;
    // The frame that onUpdate was holding back is now drawn, so the scheduler stops waiting for
    // it.
    frameDue = false;
    ++framesDrawn;

    FrameState f;
    f.designH = Hd;
    // Mode and bypass count as on only at exactly 1.0. Bypass dims the body to 0.2 and takes
    // priority over send mode's 0.35.
    f.sendMode = paramValue(pid::kMode) == 1.0;
    f.bypassed = paramValue(pid::kBypass) == 1.0;
    f.padInactive = f.sendMode || f.bypassed;
    f.bodyAlpha = f.bypassed ? 0.2f : f.sendMode ? 0.35f : 1.0f;
    {
        // The interaction fields are copied together under stateMutex, so every layer of this
        // frame and every region sees one consistent set.
        std::lock_guard<std::mutex> lock(stateMutex);
        f.hover = hoverId;
        f.active = activeId;
        f.studio = studioMode;
        f.snap = snapToGrid;
        f.nameEditing = nameEditing;
        f.nameBuffer = nameBuffer;
        f.peerListOpen = peerListOpen;
        f.presetMenuOpen = presetMenuOpen;
        f.rootListOpen = rootListOpen;
        f.saveDialogOpen = saveDialogOpen;
        f.saveName = saveName;
    }

    // Each drawn region is stored as x, y, w, h in window pixels from the top left, which is the
    // layout the present backend expects.
    int present[4 * kMaxRegions];
    glViewport(0, 0, W, H);
    glClearColor(0.0235f, 0.0235f, 0.0314f, 1.0f);
    // For every region the clear and the whole scene run again. In a partial frame the scissor
    // limits both the clear and NanoVG's output, so pixels outside the region keep the last frame.
    // Three damaged regions therefore cost three full NanoVG passes.
    for (int i = 0; i < count; ++i) {
        const PixelRect& r = regions[i];
        if (partial) {
            glEnable(GL_SCISSOR_TEST);
            // glScissor counts rows from the bottom. A region at y 100 with height 50 in a
            // 622-pixel window starts at row 622 − 150 = 472.
            glScissor(r.x, H - (r.y + r.h), r.w, r.h);
        }
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        paintLayers(f, W, H, s);
        present[4 * i] = r.x;
        present[4 * i + 1] = r.y;
        present[4 * i + 2] = r.w;
        present[4 * i + 3] = r.h;
    }
    // Scissoring is turned off so that the next whole frame's clear covers the entire window.
    if (partial) glDisable(GL_SCISSOR_TEST);
    // Whole frames are swapped; regions are copied from the back buffer, which keeps the rest.
    nxPuglSetPresentRegions(present, partial ? count : 0, H);
    countFrameDrawn();
}

void NembrixUI::paintLayers(const FrameState& f, int W, int H, float s) {
    // One design unit maps to s pixels. For example, a 1440 × 933 window at s = 1.5 gives a
    // logical frame of 960 × 622 units.
    nvgBeginFrame(vg, static_cast<float>(W) / s, static_cast<float>(H) / s, s);
    nvgSave(vg);
    // The offsets centre the canvas in the logical frame. A 1920 × 900 window at s ≈ 1.447 is
    // about 1327 units wide, so ox ≈ 183 and oy = 0. nvgRestore below undoes the translation.
    const float ox = (static_cast<float>(W) / s - 960.0f) / 2.0f;
    const float oy = (static_cast<float>(H) / s - f.designH) / 2.0f;
    nvgTranslate(vg, ox, oy);
    // The mapping of this frame is kept on the object. tDesignScale passes the scale on to
    // drawPad's grid line width.
    drawScale = s;
    tDesignScale = s;
    drawOffsetX = ox;
    drawOffsetY = oy;

    // Paint order is the stacking order. The pad, faders and sliders fade with bodyAlpha. The
    // header, footer, buttons, popups and overlays stay at full alpha, so bypass and mode controls
    // remain readable.
    nvgGlobalAlpha(vg, f.bodyAlpha);
    drawPad(f);
    drawFaders(f);
    nvgGlobalAlpha(vg, 1.0f);
    drawHeader(f);
    drawFooter();
    nvgGlobalAlpha(vg, f.bodyAlpha);
    drawSliders(f);
    nvgGlobalAlpha(vg, 1.0f);
    drawModeButton(f);
    drawPeerList(f);
    drawPresetMenu(f);
    drawPadOverlay(f);
    drawAdvancedPanel(f);
    // Above the panel it may reach into, so that what is hit is what is seen.
    drawRootList(f);
    drawStatusLine(f);
    drawGrip(f);
    // Modal: its dim layer covers everything else.
    drawSaveDialog(f);

    nvgRestore(vg);
    nvgEndFrame(vg);
}

// ---- XY pad -----------------------------------------------------------------------------------------------

void NembrixUI::drawPad(const FrameState& f) {
    const Rect P = L.pad;
    // The pad border brightens while it is hovered or dragged.
    const bool padHot = f.hover == ctl::kPad || f.active == ctl::kPad;
    const float xyX = static_cast<float>(paramValue(pid::kXYx));
    const float xyY = static_cast<float>(paramValue(pid::kXYy));

    roundedRect(vg, P, 8, nvgRGB(22, 22, 31), padHot ? nvgRGB(112, 112, 130) : nvgRGB(50, 50, 66), 1.5f);

    // The meter glows and orbs are drawn only with a plug-in and while the pad is active, meaning
    // neither send mode nor bypass.
    if (plug && !f.padInactive) {
        const PhantomEngine& e = plug->engine;
        const float harm = e.harmonicMeter(), rhyt = e.rhythmicMeter(), wash = e.washMeter();
        const float peer = e.peerSumMeter();
        // The glow follows the summed peer meter when any peer signal exceeds 0.0001; otherwise it
        // uses this instance's own phantom meter.
        const float glow = peer > 0.0001f ? peer : e.phantomMeter();
        nvgSave(vg);
        // The scissor is inset 4 units so the glows stay inside the rounded border.
        nvgScissor(vg, P.x + 4, P.y + 4, P.w - 8, P.h - 8);
        struct Corner {
            float x, y, level;
            NVGcolor c;
        } corners[4] = {
            {P.x, P.y + P.h, harm, kWhisper},
            {P.x, P.y, 0.6f * wash + 0.4f * harm, kAbyss},
            {P.x + P.w, P.y + P.h, rhyt, kPoltergeist},
            {P.x + P.w, P.y, 0.6f * wash + 0.4f * rhyt, kMonolith},
        };
        for (const Corner& c : corners) {
            // The corner glow saturates at a level of 0.25. A level of 0.1 gives m = 0.4, radius
            // 60 + 60 = 120 and alpha 0.1 + 0.28 = 0.38. Any level above 0.25 gives radius 210 and
            // alpha 0.8.
            const float m = 4.0f * c.level;
            const float R = m > 1.0f ? 210.0f : 60.0f + 150.0f * m;
            const float a = m > 1.0f ? 0.8f : 0.1f + 0.7f * m;
            radialCircle(vg, c.x, c.y, 8.0f, R, withAlpha(c.c, a), withAlpha(c.c, 0.0f));
        }
        // b is the orb brightness. It is 0.18 at silence and grows with the glow, and with glow
        // present it is capped at 1; for example, glow 0.1 gives 0.68.
        float b = 0.18f + 5.0f * glow;
        if (glow > 0.0001f) {
            const float m = 4.0f * glow;
            // The x parameter runs left to right and the y parameter bottom to top, hence 1 − xyY.
            const float px = P.x + P.w * xyX, py = P.y + P.h * (1.0f - xyY);
            const NVGcolor c = characterBlend(xyX, xyY);
            radialCircle(vg, px, py, 2.0f, m > 1.0f ? 120.0f : 30.0f + 90.0f * m,
                         withAlpha(c, m > 1.0f ? 0.45f : 0.45f * m), withAlpha(c, 0.0f));
            b = std::min(b, 1.0f);
        }
        // The orb clock advances in frameKey only while the meters move, so the orbs freeze when
        // the meters rest.
        const float t = static_cast<float>(static_cast<double>(orbTimeNs) / 1e9);
        for (const Orb& o : orbs) {
            const float sx = std::sin(1.1f * t * o.speedX + o.phaseX);
            const float sy = std::sin(1.1f * t * o.speedY + o.phaseY);
            // Each orb wanders up to ±0.05 of the pad around its seeded position, clamped to
            // 0.02..0.98 of the pad.
            const float px = std::clamp(o.x + 0.05f * sx, 0.02f, 0.98f);
            const float py = std::clamp(o.y + 0.05f * sy, 0.02f, 0.98f);
            // pulse ranges over (−0.1..0.8)·b. At silence (b = 0.18), an orb shows only while its
            // sine is above about −0.53.
            const float pulse = (0.45f * std::sin(0.4f * t + o.phasePulse) + 0.35f) * b;
            if (pulse <= 0.02f) continue;
            const float radius = (0.6f + 0.4f * b) * o.size;
            // The colour is characterBlend at the orb's pad position, the same function that
            // colours the glow under the handle.
            const NVGcolor c = characterBlend(px, py);
            radialCircle(vg, P.x + P.w * px, P.y + P.h * py, 0.5f, radius, withAlpha(c, 0.55f * pulse),
                         withAlpha(c, 0.0f));
        }
        nvgRestore(vg);
    }

    // This diagnostic line appears in studio mode with a font and plug-in; snprintf cuts any
    // output longer than the buffer.
    if (f.studio && fontId >= 0 && plug) {
        const PhantomEngine& e = plug->engine;
        char line[320];
        std::snprintf(
            line, sizeof line,
            "PB %llu  fwByp=%d byp=%d mode=%d  dry %.3f  peer %.3f  phnt %.3f   harm %.3f  rhyt %.3f  "
            "wash %.3f   f0=%.0fHz",
            static_cast<unsigned long long>(plug->processBlockCount.load()), plug->GetHostBypassed() ? 1 : 0,
            static_cast<int>(paramValue(pid::kBypass)), static_cast<int>(paramValue(pid::kMode)),
            e.localDryMeter(), e.peerSumMeter(), e.phantomMeter(), e.harmonicMeter(), e.rhythmicMeter(),
            e.washMeter(), static_cast<double>(e.harmonicF0Hz()));
        nvgSave(vg);
        nvgGlobalAlpha(vg, 1.0f);
        text(vg, fontId, P.x, P.y + P.h + 4, 10.5f, nvgRGBA(255, 192, 96, 208),
             NVG_ALIGN_LEFT | NVG_ALIGN_TOP, line);
        nvgRestore(vg);
    }

    // The snap grid: eighths, the middle ones brighter. Lines of at least one pixel, clearly lighter than
    // the pad (thinner, fainter lines vanish into it).
    const float gridW = std::max(1.0f, 1.0f / std::max(tDesignScale, 0.01f));
    // i = 1..7 gives the seven inner eighth lines; i = 4 is the centre line and is drawn brighter.
    for (int i = 1; i <= 7; ++i) {
        const NVGcolor c = i == 4 ? nvgRGBA(120, 120, 144, 150) : nvgRGBA(86, 86, 108, 130);
        const float gx = P.x + P.w * static_cast<float>(i) / 8.0f;
        const float gy = P.y + P.h * static_cast<float>(i) / 8.0f;
        line(vg, gx, P.y + 4, gx, P.y + P.h - 4, c, gridW);
        line(vg, P.x + 4, gy, P.x + P.w - 4, gy, c, gridW);
    }
    // A faint centre cross is drawn over the grid, inset 6 units from the border.
    const float cx = P.x + P.w / 2, cy = P.y + P.h / 2;
    line(vg, cx, P.y + 6, cx, P.y + P.h - 6, nvgRGBA(136, 136, 154, 64), std::max(0.8f, gridW));
    line(vg, P.x + 6, cy, P.x + P.w - 6, cy, nvgRGBA(136, 136, 154, 64), std::max(0.8f, gridW));

    if (fontId >= 0) {
        const NVGcolor c = nvgRGBA(184, 184, 202, 221);
        text(vg, fontId, P.x + 10, P.y + P.h - 10, 15, c, NVG_ALIGN_LEFT | NVG_ALIGN_BOTTOM, "WHISPER");
        text(vg, fontId, P.x + P.w - 10, P.y + P.h - 10, 15, c, NVG_ALIGN_RIGHT | NVG_ALIGN_BOTTOM,
             "POLTERGEIST");
        text(vg, fontId, P.x + 10, P.y + 10, 15, c, NVG_ALIGN_LEFT | NVG_ALIGN_TOP, "ABYSS");
        text(vg, fontId, P.x + P.w - 10, P.y + 10, 15, c, NVG_ALIGN_RIGHT | NVG_ALIGN_TOP, "MONOLITH");
    }

    const Rect S = L.snap;
    // The snap icon uses accent colour when snapping is on, a lighter grey when hovered, and dim
    // otherwise. Its four lines each way form a 3 × 3 cell grid.
    const NVGcolor snapColor = f.snap                  ? kAccent
                               : f.hover == ctl::kSnap ? nvgRGB(160, 160, 178)
                                                       : nvgRGB(85, 85, 104);
    for (int j = 0; j <= 3; ++j) {
        const float sx = S.x + S.w * static_cast<float>(j) / 3.0f;
        const float sy = S.y + S.h * static_cast<float>(j) / 3.0f;
        line(vg, sx, S.y + 1, sx, S.y + S.h - 1, snapColor, 1.2f);
        line(vg, S.x + 1, sy, S.x + S.w - 1, sy, snapColor, 1.2f);
    }

    // The handle is drawn in every mode: a halo, then a dot that grows from 7 to 9 while dragged,
    // outlined when hovered or dragged.
    const float px = P.x + P.w * xyX, py = P.y + P.h * (1.0f - xyY);
    radialCircle(vg, px, py, 4.0f, 28.0f, nvgRGBA(255, 160, 64, 96), nvgRGBA(255, 160, 64, 0));
    const bool dragging = f.active == ctl::kPad;
    nvgBeginPath(vg);
    nvgCircle(vg, px, py, dragging ? 9.0f : 7.0f);
    nvgFillColor(vg, kAccentLight);
    nvgFill(vg);
    if (dragging || f.hover == ctl::kPad) {
        nvgStrokeColor(vg, nvgRGB(255, 255, 255));
        nvgStrokeWidth(vg, 1.8f);
        nvgStroke(vg);
    }
}

// ---- Faders, header, footer, sliders, mode button --------------------------------------------------------

void NembrixUI::drawFaders(const FrameState& f) {
    static const char* const kLabels[5] = {"Harm", "Rhyt", "Wash", "Ret", "D/W"};
    for (int i = 0; i < 5; ++i) {
        const int id = ctl::kFaderFirst + i;
        // Fader i drives parameter 2 + i, so control ids 1..5 map to parameters 2..6, the last
        // being dry/wet.
        const int param = pid::kHarmonicLevel + i;
        const Rect F = L.faders[i];
        const double value = paramValue(param);
        // Clamping keeps an out-of-range value from drawing outside the track; the fill rises from
        // the bottom.
        const float n = static_cast<float>(std::clamp(paramNormalized(param, value), 0.0, 1.0));
        const float fill = n * F.h;
        const bool dragged = f.active == id;
        roundedRect(vg, F, 4, kTrackBg, f.hover == id || dragged ? nvgRGB(96, 96, 114) : nvgRGB(42, 42, 54),
                    1.0f);
        if (fill > 0.5f)
            roundedRect(vg, {F.x + 2, F.y + F.h - fill, F.w - 4, fill}, 3, dragged ? kAccentLight : kBarFill);
        // The white cap marks the fill top and is drawn even at zero, where it sits on the bottom
        // edge.
        fillRect(vg, {F.x - 2, F.y + F.h - fill - 1.5f, F.w + 4, 3}, nvgRGB(255, 255, 255));
        if (fontId >= 0) {
            const std::string valueText = faderValueText(param == pid::kDryWet, value);
            text(vg, fontId, F.x + F.w / 2, F.y - 4, 11,
                 dragged ? nvgRGB(255, 255, 255) : nvgRGB(200, 200, 210), NVG_ALIGN_CENTER | NVG_ALIGN_BOTTOM,
                 valueText.c_str());
            text(vg, fontId, F.x + F.w / 2, F.y + F.h + 5, 11.5f, nvgRGB(160, 160, 178),
                 NVG_ALIGN_CENTER | NVG_ALIGN_TOP, kLabels[i]);
        }
    }
}

void NembrixUI::drawHeader(const FrameState& f) {
    // The band spans the full 960-unit width. The line sits half a unit inside so a one-unit
    // stroke stays inside the header.
    fillRect(vg, {0, 0, 960, kHeaderH}, kBandBg);
    line(vg, 0, kHeaderH - 0.5f, 960, kHeaderH - 0.5f, kBandLine, 1.0f);

    const Rect Lg = L.logo;
    nvgBeginPath(vg);
    nvgRoundedRect(vg, Lg.x, Lg.y, Lg.w, Lg.h, 4);
    nvgFillColor(vg, kAccent);
    nvgFill(vg);
    if (f.hover == ctl::kLogo) {
        nvgStrokeColor(vg, nvgRGB(255, 255, 255));
        nvgStrokeWidth(vg, 1.2f);
        nvgStroke(vg);
    }
    // The logo image is painted over the accent square when it loaded; otherwise the square shows
    // alone.
    if (logoImage >= 0) {
        nvgBeginPath(vg);
        nvgRect(vg, Lg.x, Lg.y, Lg.w, Lg.h);
        nvgFillPaint(vg, nvgImagePattern(vg, Lg.x, Lg.y, Lg.w, Lg.h, 0.0f, logoImage, 1.0f));
        nvgFill(vg);
    }

    if (fontId >= 0) {
        const float x0 = Lg.x + Lg.w + 10, yc = Lg.y + Lg.h / 2;
        const int lm = NVG_ALIGN_LEFT | NVG_ALIGN_MIDDLE;
        if (!f.studio) {
            text(vg, fontId, x0, yc, 18, kAccent, lm, "NX");
            text(vg, fontId, x0 + 48, yc - 6, 18, nvgRGB(230, 230, 238), lm, "Nembrix");
            text(vg, fontId, x0 + 48, yc + 10, 11.5f, kTextDim, lm, "shared phantom layer");
        } else {
            text(vg, fontId, x0, yc - 5, 20, kAccent, lm, "vorn-audio");
            text(vg, fontId, x0, yc + 11, 11.5f, kTextDim, lm, "v1.0.0");
        }
    }

    // Instance name.
    const Rect N = L.name;
    // While editing, the typed buffer is shown; otherwise the instance's current name.
    const std::string name = f.nameEditing ? f.nameBuffer : plugInstanceName();
    const int cm = NVG_ALIGN_CENTER | NVG_ALIGN_MIDDLE;
    if (f.nameEditing) {
        roundedRect(vg, N, 4, nvgRGBA(34, 20, 54, 204), kAccent, 1.2f);
        if (fontId >= 0) {
            // A long name being typed stays inside its box.
            nvgSave(vg);
            nvgIntersectScissor(vg, N.x + 2, N.y, N.w - 4, N.h);
            text(vg, fontId, 480, N.y + N.h - 7, 13.5f, nvgRGB(255, 255, 255), cm, name.c_str());
            setFont(vg, fontId, 13.5f);
            // The font is set before measuring so the width matches the drawn text. The caret goes
            // at 480 + width/2 + 2 and is clamped to 4 units inside the box's right edge.
            const float a = nvgTextBounds(vg, 0, 0, name.c_str(), nullptr, nullptr);
            fillRect(vg, {std::min(482 + a / 2, N.x + N.w - 4), N.y + N.h - 14, 1.5f, 14}, kAccent);
            nvgRestore(vg);
        }
    } else {
        if (f.hover == ctl::kName) roundedRect(vg, N, 4, nvgRGBA(34, 34, 44, 128));
        // When not editing, the name is limited to the box width minus 8 units.
        if (fontId >= 0) text(vg, fontId, 480, N.y + N.h - 7, 13.5f, kTextMain, cm, name, N.w - 8);
    }

    // Peers pill.
    const Rect K = L.peersPill;
    const int n = countPeers();
    const bool pillHot = f.peerListOpen || f.hover == ctl::kPeersPill;
    if (pillHot)
        roundedRect(vg, K, K.h / 2, f.peerListOpen ? nvgRGBA(255, 140, 0, 32) : nvgRGBA(255, 255, 255, 16));
    if (fontId >= 0) {
        char buf[48];
        // Gives, for example, "1 peer linked" or "3 peers linked".
        std::snprintf(buf, sizeof buf, "%d peer%s linked", n, n == 1 ? "" : "s");
        text(vg, fontId, 480, K.y + K.h / 2, 10.5f,
             pillHot ? kAccentLight
             : n > 0 ? kAccent
                     : kTextDim,
             cm, buf);
    }

    // Preset row.
    PresetLabel preset = currentPresetLabel();
    const Rect B = L.presetBox;
    // Box styles in priority order: hover, open menu, user preset, factory preset.
    if (f.hover == ctl::kPresetBox)
        roundedRect(vg, B, 4, kButtonHoverBg, kStrokeHover, 1.0f);
    else if (f.presetMenuOpen)
        roundedRect(vg, B, 4, kButtonBg, kAccent, 1.0f);
    else if (preset.isUser)
        roundedRect(vg, B, 4, nvgRGB(34, 26, 16), nvgRGB(106, 68, 20), 1.0f);
    else
        roundedRect(vg, B, 4, nvgRGB(24, 24, 36), nvgRGB(50, 50, 66), 1.0f);
    if (fontId >= 0)
        text(vg, fontId, B.x + B.w / 2, B.y + B.h / 2, 12, preset.isUser ? kAccentLight : kTextMain, cm,
             preset.text, B.w - 8);
    // The previous, next and save buttons share one drawing loop, each with its own id, label and
    // text size.
    const struct {
        Rect r;
        int id;
        const char* label;
        float size;
    } smallButtons[] = {{L.prevPreset, ctl::kPrevPreset, "<", 14},
                        {L.nextPreset, ctl::kNextPreset, ">", 14},
                        {L.save, ctl::kSave, "Save", 11}};
    for (const auto& b : smallButtons) {
        const bool hot = f.hover == b.id;
        roundedRect(vg, b.r, 4, hot ? kButtonHoverBg : nvgRGB(24, 24, 36),
                    hot ? kStrokeHover : nvgRGB(50, 50, 66), 1.0f);
        if (fontId >= 0)
            text(vg, fontId, b.r.x + b.r.w / 2, b.r.y + b.r.h / 2, b.size, kTextMain, cm, b.label);
    }

    // Bypass.
    const Rect Y = L.bypass;
    const bool byHot = f.hover == ctl::kBypass;
    if (f.bypassed) {
        roundedRect(vg, Y, Y.h / 2, byHot ? nvgRGB(200, 68, 68) : nvgRGB(176, 48, 48),
                    byHot ? kStrokeHover : kStrokeIdle, 1.0f);
        if (fontId >= 0)
            text(vg, fontId, Y.x + Y.w / 2, Y.y + Y.h / 2, 12, nvgRGB(255, 255, 255), cm, "BYPASSED");
    } else {
        roundedRect(vg, Y, Y.h / 2, byHot ? kButtonHoverBg : kButtonBg, byHot ? kStrokeHover : kStrokeIdle,
                    1.0f);
        if (fontId >= 0) text(vg, fontId, Y.x + Y.w / 2, Y.y + Y.h / 2, 12, kTextMain, cm, "BYPASS");
    }

    // Advanced toggle.
    const Rect A = L.advToggle;
    const bool advHot = f.hover == ctl::kAdvToggle;
    // advancedOpen is read directly rather than from the snapshot; it is not among the fields
    // stateMutex guards.
    if (advancedOpen) {
        roundedRect(vg, A, A.h / 2, advHot ? kAccentHot : kAccent, advHot ? kStrokeHover : kStrokeIdle, 1.0f);
        if (fontId >= 0)
            text(vg, fontId, A.x + A.w / 2, A.y + A.h / 2, 11, nvgRGB(16, 16, 20), cm, "ADVANCED");
    } else {
        roundedRect(vg, A, A.h / 2, advHot ? kButtonHoverBg : kButtonBg, advHot ? kStrokeHover : kStrokeIdle,
                    1.0f);
        if (fontId >= 0) text(vg, fontId, A.x + A.w / 2, A.y + A.h / 2, 11, kTextMain, cm, "ADVANCED");
    }
}

void NembrixUI::drawFooter() {
    // The footer is fixed at y 536..600 regardless of the design height, so it stays put when the
    // advanced panel grows the canvas to 762.
    fillRect(vg, {0, 600 - kFooterH, 960, kFooterH}, kBandBg);
    line(vg, 0, 600 - kFooterH + 0.5f, 960, 600 - kFooterH + 0.5f, kBandLine, 1.0f);
}

void NembrixUI::drawSliders(const FrameState& f) {
    // Slider ids 6..8 map to parameters 7, 8 and 11, in that order.
    static const int kParams[3] = {pid::kHP, pid::kLP, pid::kWow};
    static const char* const kLabels[3] = {"HP", "LP", "Wow"};
    for (int i = 0; i < 3; ++i) {
        const int id = ctl::kSliderHP + i;
        const Rect R = L.sliders[i];
        const double value = paramValue(kParams[i]);
        const float n = static_cast<float>(std::clamp(paramNormalized(kParams[i], value), 0.0, 1.0));
        const bool dragged = f.active == id;
        roundedRect(vg, R, R.h / 2, kTrackBg,
                    f.hover == id || dragged ? nvgRGB(96, 96, 114) : nvgRGB(42, 42, 54), 1.0f);
        // The fill is skipped below half a unit and never drawn narrower than 1 unit.
        if (n * R.w > 0.5f)
            roundedRect(vg, {R.x + 2, R.y + 2, std::max(1.0f, n * R.w - 4), R.h - 4}, (R.h - 4) / 2,
                        dragged ? kAccentLight : kBarFill);
        // The 3-unit thumb is centred on n·R.w, so at n = 0 and n = 1 it overhangs the track ends.
        fillRect(vg, {R.x - 1.5f + n * R.w, R.y - 3, 3, R.h + 6}, nvgRGB(255, 255, 255));
        if (fontId >= 0) {
            text(vg, fontId, R.x - 8, R.y + R.h / 2, 12, nvgRGB(176, 176, 194),
                 NVG_ALIGN_RIGHT | NVG_ALIGN_MIDDLE, kLabels[i]);
            const std::string valueText = sliderValueText(kParams[i] == pid::kWow, value);
            text(vg, fontId, R.x + R.w / 2, R.y - 4, 11,
                 dragged ? nvgRGB(255, 255, 255) : nvgRGB(200, 200, 210), NVG_ALIGN_CENTER | NVG_ALIGN_BOTTOM,
                 valueText.c_str());
        }
    }
}

void NembrixUI::drawModeButton(const FrameState& f) {
    const Rect M = L.mode;
    const bool hot = f.hover == ctl::kMode;
    // Send mode is drawn in purple and receive mode in blue; each brightens when hovered.
    const NVGcolor fill = f.sendMode ? (hot ? nvgRGB(106, 54, 192) : nvgRGB(85, 42, 160))
                                     : (hot ? nvgRGB(60, 102, 144) : nvgRGB(42, 74, 112));
    roundedRect(vg, M, M.h / 2, fill, hot ? kStrokeHover : kStrokeIdle, 1.0f);
    if (fontId >= 0)
        text(vg, fontId, M.x + M.w / 2, M.y + M.h / 2, 13, nvgRGB(255, 255, 255),
             NVG_ALIGN_CENTER | NVG_ALIGN_MIDDLE, f.sendMode ? "SEND" : "RECV");
}

void NembrixUI::drawPadOverlay(const FrameState& f) {
    if (fontId < 0) return;
    const float cx = L.pad.x + L.pad.w / 2, cy = L.pad.y + L.pad.h / 2;
    const int cm = NVG_ALIGN_CENTER | NVG_ALIGN_MIDDLE;
    // The bypass message takes priority over the send-mode notice. Both are drawn after the pad at
    // full alpha.
    if (f.bypassed) {
        text(vg, fontId, cx, cy - 18, 44, nvgRGBA(255, 96, 96, 224), cm, "BYPASSED");
        text(vg, fontId, cx, cy + 18, 13, nvgRGBA(255, 128, 128, 192), cm,
             "click BYPASS in the header to re-engage");
    } else if (f.sendMode) {
        text(vg, fontId, cx, cy - 18, 36, nvgRGBA(208, 144, 240, 208), cm, "SEND ONLY");
        text(vg, fontId, cx, cy + 14, 13, nvgRGBA(208, 144, 240, 176), cm,
             "feeding peers \xE2\x80\x94 audio passes through");
        // In send mode with no peers, a warning is added, since nothing receives this instance's
        // feed.
        if (countPeers() == 0)
            text(vg, fontId, cx, cy + 34, 11, nvgRGBA(255, 128, 128, 192), cm,
                 "no peers linked \xE2\x80\x94 drop another Nembrix instance");
    }
}

} // namespace nx
