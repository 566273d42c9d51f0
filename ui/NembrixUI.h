// The plug-in's editor: one object per plug-in instance, closed until the host opens the editor. Open()
// starts a UI thread that owns everything graphical (pugl world and view embedded in the host's X11
// window, the GL 2.1 context, NanoVG with the "sans" face and the logo); Close() stops and joins it.
// Host threads only call Open, Close and requestResize; everything else runs on the UI thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "dsp/DspCommon.h"

struct PuglWorldImpl;
struct PuglViewImpl;
struct NVGcontext;
struct _XDisplay;

namespace nx {

class Nembrix;

// Control ids of the editor (-1 = none). Range ids add the row or knob index to their base.
namespace ctl {
constexpr int kNone = -1;
constexpr int kPad = 0;
constexpr int kFaderFirst = 1; // 1..5: harmonic, rhythmic, wash, return, dry/wet
constexpr int kFaderLast = 5;
constexpr int kSliderHP = 6;
constexpr int kSliderLP = 7;
constexpr int kSliderWow = 8;
constexpr int kMode = 9;
constexpr int kName = 10;
constexpr int kPeersPill = 11;
constexpr int kBypass = 12;
constexpr int kLogo = 13;
constexpr int kGrip = 14;
constexpr int kSnap = 15;
constexpr int kAdvToggle = 16;
constexpr int kPrevPreset = 17;
constexpr int kPresetBox = 18;
constexpr int kNextPreset = 19;
constexpr int kSave = 20;
constexpr int kDialogSave = 21;
constexpr int kDialogCancel = 22;
constexpr int kDialogName = 23;
constexpr int kRootBox = 29;
constexpr int kPeerRow = 1000;
constexpr int kKnob = 2000;
constexpr int kPresetRow = 3000;
constexpr int kRootRow = 4000;
constexpr int kPresetDelete = 5000;
} // namespace ctl

// Parameter ids the editor drives.
namespace pid {
constexpr int kXYx = 0, kXYy = 1, kHarmonicLevel = 2, kDryWet = 6, kHP = 7, kLP = 8, kMode = 9, kWow = 11,
              kBypass = 12, kCharacter = 13, kRootNote = 22;
} // namespace pid

class NembrixUI {
public:
    // Design canvas, in design units.
    static constexpr float kDesignW = 960.0f;
    static constexpr float kDesignH = 622.0f;
    static constexpr float kDesignHAdvanced = 762.0f;

    struct Rect {
        float x = 0, y = 0, w = 0, h = 0;
        bool contains(float px, float py, float margin = 0.0f) const {
            return x - margin <= px && px <= x + w + margin && y - margin <= py && py <= y + h + margin;
        }
    };
    using HSlider = Rect;

    // Start-up record handed to the UI thread.
    struct InitData {
        void* parent = nullptr;
        int width = 0;
        int height = 0;
    };

    NembrixUI();
    ~NembrixUI();
    NembrixUI(const NembrixUI&) = delete;
    NembrixUI& operator=(const NembrixUI&) = delete;

    // ---- Host threads ---------------------------------------------------------------------------------
    // Opens the editor inside the X11 window `parent` (ignored while one is open). plug may be null: the
    // editor then shows only its own state.
    void Open(void* parent, int width, int height, Nembrix* plug);
    // Stops and joins the UI thread; returns whether the editor was running. Harmless when closed.
    bool Close();
    // Asks the UI thread to resize the view (both > 0); any thread.
    void requestResize(int w, int h);
    bool isRunning() const { return running.load(std::memory_order_acquire); }

    // Hooks of another platform's windowing; nothing on Linux.
    void macSetupOnMainThread(void*, int, int) {}
    void macTickOnMainThread() {}
    void macCleanupOnMainThread() {}

    // ---- Layout (Part of the UI thread's state; pure functions of the stored geometry) ------------------
    void computeLayout();
    void mouseToDesign(float px, float py, float& dx, float& dy) const;
    // Control id under a design-unit point; the caller holds stateMutex.
    int hitTest(float dx, float dy) const;
    float designHeight() const { return advancedOpen ? kDesignHAdvanced : kDesignH; }

    // ---- UI thread ------------------------------------------------------------------------------------
    // pugl event entry; returns pugl's status (0 success).
    int onEvent(void* view, const void* event);
    // Draws the frame, or only the region (window pixels) when the rest of the last frame still stands.
    void drawFrame(void* view, int regionX = 0, int regionY = 0, int regionW = 0, int regionH = 0);

    // Parameter changes from the editor: set the value and inform the host (gesture handled by callers).
    void applyParam(int index, float normalized);
    void resetParamToDefault(int index);
    void beginNameEdit();
    void commitNameEdit();
    void cancelNameEdit();

    // ---- Process-wide test controls -------------------------------------------------------------------
    // Replaces the steady clock (nanoseconds) used by the interaction and animation; null restores it.
    static void setClockForTesting(int64_t (*clock)());
    // Makes the next realize behave as if loading the GL functions failed.
    static void simulateGlLoaderFailureForTesting(bool fail);
    // Makes the next realize behave as if fontconfig found no font.
    static void simulateMissingFontForTesting(bool missing);
    // Counts frames drawn by any editor of this module, and X errors swallowed on editor connections.
    static uint64_t framesDrawnForTesting();
    static uint64_t xErrorsSwallowedForTesting();
    // Time the UI threads of this module spent per drawn frame in event handling, drawing and the buffer
    // swap (nanoseconds): total and longest.
    static uint64_t drawTimeTotalNs();
    static uint64_t drawTimeMaxNs();
    // Counts the passes of any editor's loop that ended with its window showing what its inputs say
    // (it drew them, or nothing it draws had changed). A test that changed a value waits for a few.
    static uint64_t upToDatePassesForTesting();

private:
    friend struct NembrixUITestAccess;
    friend int puglEventDispatch(PuglViewImpl* view, const void* event);

    void UIThreadFunc(InitData init);
    void runFrameLoop(const InitData& init);
    // Sleeps until an X event, a wake-up (Close, a resize request) or timeoutNs, whichever comes first;
    // returns whether X had something to read.
    bool waitForWork(int64_t timeoutNs);
    void wake();
    // At the end of each event dispatch (pugl's update event): asks for a frame when what the window
    // shows changed and the frame rate allows one now; otherwise remembers that one is due.
    void onUpdate(void* view);
    // Hashes of everything a frame draws (values, meters to a visible step, hover, popups, texts, window
    // size, animations in motion), one for each region that can be redrawn alone and one for the rest;
    // also moves the orb clock while the meters move.
    struct FrameKeys {
        uint64_t rest = 0;  // anything outside the regions below, or that reaches beyond them
        uint64_t pad = 0;   // pad glows and orbs
        uint64_t diag = 0;  // the studio line under the pad
        uint64_t panel = 0; // advanced knobs that follow the morph, the detected root note
        bool operator==(const FrameKeys&) const = default;
    };
    FrameKeys frameKey(int64_t nowNs);
    void followParentWindow();
    void registryUpkeep();
    bool windowStillExists();
    void onRealize();
    void onUnrealize();
    void advancePanelAnimation(int64_t nowNs);
    void seedOrbs();
    // Input handlers (UIInput.cpp); coordinates in window pixels, root x in root-window pixels.
    void onMotion(void* view, float x, float y, float xRoot);
    void onButtonPress(float x, float y, float xRoot, float yRoot);
    void onButtonRelease(void* view);
    void onKeyPress(uint32_t key, uint32_t mods);
    void onText(uint32_t codepoint);
    // Interaction helpers (UIInput.cpp); called with stateMutex held unless noted.
    void dragTo(int id, float dx, float dy);
    void beginGesture(int index);
    void endGestures();
    void applyParamOnce(int index, float normalized); // begin, value, end
    void resetParamOnce(int index);
    double currentNormalized(int index) const;
    void applyPresetWithGestures(int presetIndex);
    void openSaveDialog();
    void closeSaveDialog();
    bool deletePresetRow(int row);
    void toggleMute(uint64_t peerId);
    void toggleAdvancedPanel(std::unique_lock<std::mutex>& lock); // releases the lock
    // Keyboard focus while text is typed (UIFocus.cpp): taking it remembers who had it, releasing it
    // hands it back (or to the host's top-level window) unless the user has moved it elsewhere.
    void takeKeyboardFocus();
    void releaseKeyboardFocus();
    int activeIdLocked();
    static int64_t nowNs();

    // ---- Drawing (UIDraw.cpp, UIDrawPanels.cpp) ---------------------------------------------------------
    // What one frame reads once: states, hover and active ids, popups and edit buffers.
    struct FrameState {
        float designH = 622.0f;
        bool sendMode = false, bypassed = false, padInactive = false;
        float bodyAlpha = 1.0f;
        int hover = -1, active = -1;
        bool studio = false, snap = false;
        bool nameEditing = false;
        std::string nameBuffer;
        bool peerListOpen = false, presetMenuOpen = false, rootListOpen = false, saveDialogOpen = false;
        std::string saveName;
    };
    struct PresetLabel {
        std::string text; // name, " *" when modified
        bool isUser = false;
    };
    struct PeerEntry {
        int slot = -1;
        uint64_t id = 0;
        char name[40] = {};
        bool muted = false;
    };
    void drawPad(const FrameState& f);
    void drawFaders(const FrameState& f);
    void drawHeader(const FrameState& f);
    void drawFooter();
    void drawSliders(const FrameState& f);
    void drawModeButton(const FrameState& f);
    void drawPeerList(const FrameState& f);
    void drawPresetMenu(const FrameState& f);
    void drawRootList(const FrameState& f);
    void drawSaveDialog(const FrameState& f);
    void drawPadOverlay(const FrameState& f);
    void drawAdvancedPanel(const FrameState& f);
    void drawStatusLine(const FrameState& f);
    void drawGrip(const FrameState& f);
    void paintLayers(const FrameState& f, int W, int H, float s);
    static void countFrameDrawn();
    static void countFrameTime(uint64_t ns);
    static void countUpToDatePass();

    // Reads of the plug-in (UIPlugAccess.cpp); each is safe without a plug-in.
    double paramValue(int id) const;
    double paramNormalized(int id, double value) const;
    std::string plugInstanceName() const;
    PresetLabel currentPresetLabel() const;
    // Other live instances in the registry, read without its lock (at most 16).
    int gatherPeers(PeerEntry* out, int max) const;
    // The engine settings the knobs show: the engine's published morph, or, until the engine has run a
    // block, the same morph of the pad position computed here. The detected pitch is 0 until then.
    bool enginePublished() const;
    AnchorParams shownAnchors() const;
    double detectedF0Hz() const;
    // The setting of knob k (0..8) in an AnchorParams.
    static float anchorValue(const AnchorParams& a, int k);
    static constexpr float kMorphSharpness = 2.6f; // the engine's, which the plug-in never changes
    int countPeers() const;

    // ---- Window and thread -----------------------------------------------------------------------------
    PuglWorldImpl* world = nullptr;
    PuglViewImpl* view = nullptr;
    NVGcontext* vg = nullptr;
    int fontId = -1;
    int logoImage = -1;
    Nembrix* plug = nullptr;
    void* parent = nullptr;
    int windowW = 0, windowH = 0;
    std::thread thread;
    std::atomic<bool> running{false};
    std::mutex stateMutex;

public:
    // ---- Layout rectangles (design units), written by computeLayout ------------------------------------
    struct Layout {
        Rect header, footer, pad;
        Rect faders[5];
        HSlider sliders[3];
        Rect mode, name, peersPill, bypass, logo, grip, snap, advToggle, prevPreset, presetBox, nextPreset,
            save;
        Rect advPanel;
        Rect knobs[9];
        Rect rootBox;
    };
    static constexpr float kHeaderH = 72.0f;
    static constexpr float kFooterH = 64.0f;

    // Popup geometry written by the drawing and read by the hit test, under stateMutex.
    static constexpr int kMaxPeerRows = 16;
    static constexpr int kMaxPresetRows = 64;
    static constexpr int kMaxRootRows = 64;
    struct PeerRows {
        Rect popup;
        int count = 0;
        Rect rows[kMaxPeerRows];
        uint64_t ids[kMaxPeerRows] = {}; // the peer each row was drawn for
    };
    struct PresetRows {
        Rect menu;
        int count = 0;
        Rect rows[kMaxPresetRows];
        int presetIndex[kMaxPresetRows] = {};
    };
    struct RootRows {
        Rect popup;
        int count = 0;
        Rect rows[kMaxRootRows];
        int note[kMaxRootRows] = {};
    };
    struct DialogRects {
        Rect dialog, nameField, cancel, save;
    };

private:
    Layout L;

    // ---- Interaction state (stateMutex) ----------------------------------------------------------------
    int activeId = -1;
    int hoverId = -1;
    int64_t lastClickTime = 0;
    int lastClickId = -1;
    bool nameEditing = false;
    std::string nameBuffer;
    bool peerListOpen = false;
    bool presetMenuOpen = false;
    bool rootListOpen = false;
    bool saveDialogOpen = false;
    std::string saveName;
    bool studioMode = false;
    bool snapToGrid = false;
    float knobDragStartY = 0.0f;
    float knobDragStartNorm = 0.0f;
    float resizeStartX = 0.0f, resizeStartY = 0.0f;
    int resizeStartW = 0, resizeStartH = 0;
    int resizeSentW = 0, resizeSentH = 0;
    int gestureParams[2] = {-1, -1}; // parameters inside an open host gesture (pad uses both)
    PeerRows peerRows;
    PresetRows presetRows;
    RootRows rootRows;
    DialogRects dialogRects;

    // ---- Panel animation and window tracking -----------------------------------------------------------
    bool advancedOpen = false;
    float panelAnim = 0.0f;
    float panelTarget = 0.0f;
    int64_t panelAnimT0 = 0;
    float panelAnimStart = 0.0f;
    _XDisplay* display = nullptr;
    std::atomic<int32_t> parentSeenW{0}, parentSeenH{0};
    std::atomic<int32_t> pendingW{0}, pendingH{0};

    struct Orb {
        float x, y, speedX, speedY, phaseX, phaseY, phasePulse, size;
    };
    static constexpr int kOrbCount = 28;
    Orb orbs[kOrbCount] = {};
    int64_t orbClockT0 = 0;
    float drawScale = 1.0f;
    float drawOffsetX = 0.0f, drawOffsetY = 0.0f;

    // Frame scheduling (UI thread): the key of the frame on screen, when the next frame may start (the
    // interval grows when frames are slow), whether a changed frame waits for that time, and the orb
    // clock, which runs only while the meters move.
    FrameKeys drawnKey;
    FrameKeys currentKey; // computed by the last update event
    bool drawnKeyValid = false;
    bool copyFrames = false;    // frames reach the window by copying regions of a kept back buffer
    int drawnW = 0, drawnH = 0; // window size of the last frame drawn whole
    int settleFrames = 0;       // whole frames still to draw after a size change
    // Regions (window pixels) the update event asked to redraw alone; the expose covers their bounds.
    struct PixelRect {
        int x = 0, y = 0, w = 0, h = 0;
        bool empty() const { return w <= 0 || h <= 0; }
        bool operator==(const PixelRect&) const = default;
        PixelRect clippedTo(int W, int H) const {
            const int x0 = std::clamp(x, 0, W), y0 = std::clamp(y, 0, H);
            const int x1 = std::clamp(x + w, 0, W), y1 = std::clamp(y + h, 0, H);
            return {x0, y0, x1 - x0, y1 - y0};
        }
    };
    static constexpr int kMaxRegions = 3;
    PixelRect damage[kMaxRegions];
    int damageCount = 0;
    PixelRect damageBounds() const;
    bool frameDue = false;
    bool animating = false;
    int64_t nextFrameNs = 0;
    double frameCostNs = 0.0; // smoothed CPU time of one drawn frame
    bool softwareGl = false;  // the GL renderer runs on the CPU (Mesa's llvmpipe and the like)
    int64_t frameCpuNs() const;
    int64_t orbTimeNs = 0;
    int64_t lastOrbTickNs = 0;
    int64_t lastMeterChangeNs = 0;
    int64_t lastKeyChangeNs = 0;
    uint64_t meterKey = 0;
    int wakeFd = -1; // eventfd for the object's life: host threads wake the UI thread through it
    // The meters count as resting once they kept still (to a visible step) this long: the orbs stop.
    static constexpr int64_t kMeterRestNs = 500000000;

    // UI-thread bookkeeping beyond the window: the one-time high-density request, the registry upkeep
    // clock, and whether the host destroyed the window under us (GL then stays untouched).
    int hdRequestW = 0, hdRequestH = 0;
    uint64_t frameCount = 0;  // loop passes
    uint64_t framesDrawn = 0; // frames drawn by this editor since Open
    int64_t lastUpkeepNs = 0;
    int64_t nextParentCheckNs = 0;
    bool upkeepDone = false;
    bool windowGone = false;
    bool focusTaken = false;
    unsigned long focusReturn = 0; // the window that had the keyboard focus before the editor took it
    bool glLoadFailed = false;
    unsigned long nativeWindow = 0;
    char className[64] = {};
};

// pugl event callback: forwards to the NembrixUI stored as the view's handle.
int puglEventDispatch(PuglViewImpl* view, const void* event);

} // namespace nx
