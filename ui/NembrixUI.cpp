// NembrixUI's lifecycle and UI thread: Open/Close from the host's thread, then on the UI thread the pugl
// world and view inside the host's window, the GL and NanoVG resources, and the loop that sleeps on the X
// connection and a wake-up descriptor, draws a frame only when what it shows changed (slower when frames
// are slow), follows the host's container and runs the registry upkeep every 2 s.
#include "ui/NembrixUI.h"

#include "plugin/Nembrix.h"
#include "resources/Logo.h"
#include "ui/FontLookup.h"
#include "ui/XErrorTrap.h"

#include <glad/gl.h>

#include "nanovg.h"
#define NANOVG_GL2 1
#include "nanovg_gl.h"

extern "C" {
#include "pugl/gl.h"
#include "pugl/pugl.h"
const PuglBackend* nxPuglDetachedGlBackend(void);
const PuglBackend* nxPuglPresentGlBackend(void);
int nxPuglCanPresentRegions(PuglView* view);
}

#include <X11/Xlib.h>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace nx {
namespace {

std::once_flag sGladInit;
bool sGladOK = false;
std::atomic<unsigned> sClassCounter{0};
std::atomic<int64_t (*)()> sClock{nullptr};
std::atomic<bool> sSimulateGlLoaderFailure{false};
std::atomic<bool> sSimulateMissingFont{false};
std::atomic<uint64_t> sFramesDrawn{0};
std::atomic<uint64_t> sDrawNsTotal{0};
std::atomic<uint64_t> sDrawNsMax{0};
std::atomic<uint64_t> sUpToDatePasses{0};

constexpr int64_t kFrameNs = 16666667;        // at most 60 frames a second
constexpr int64_t kMaxLagNs = 83333333;       // no catch-up after a longer stall
constexpr int64_t kUpkeepNs = 2000000000;     // registry upkeep period
constexpr int64_t kIdleCheckNs = 33333333;    // how often an idle editor looks for changed values
constexpr int64_t kParentCheckNs = 500000000; // container size check without X news
constexpr int64_t kMaxFrameNs = 500000000;    // at least 2 frames a second while values move
constexpr double kCpuShare = 0.2;             // frames take at most this share of one core
constexpr int64_t kWallFactor = 2;            // and the thread rests at least as long as it drew
constexpr double kPanelAnimMs = 450.0;

PuglStatus dispatchAdapter(PuglView* view, const PuglEvent* event) {
    return static_cast<PuglStatus>(puglEventDispatch(view, event));
}

int roundHalfAway(double v) {
    return static_cast<int>(std::lround(v));
}

} // namespace

int puglEventDispatch(PuglViewImpl* view, const void* event) {
    auto* ui = static_cast<NembrixUI*>(puglGetHandle(view));
    return ui ? ui->onEvent(view, event) : 0;
}

NembrixUI::NembrixUI() {
    computeLayout();
    // Lives as long as the object, so host threads may wake the UI thread at any time.
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

NembrixUI::~NembrixUI() {
    Close();
    if (wakeFd >= 0) close(wakeFd);
}

int64_t NembrixUI::nowNs() {
    if (auto clock = sClock.load(std::memory_order_acquire)) return clock();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void NembrixUI::setClockForTesting(int64_t (*clock)()) {
    sClock.store(clock, std::memory_order_release);
}
void NembrixUI::simulateGlLoaderFailureForTesting(bool fail) {
    sSimulateGlLoaderFailure.store(fail);
}
void NembrixUI::simulateMissingFontForTesting(bool missing) {
    sSimulateMissingFont.store(missing);
}
uint64_t NembrixUI::framesDrawnForTesting() {
    return sFramesDrawn.load(std::memory_order_relaxed);
}
uint64_t NembrixUI::drawTimeTotalNs() {
    return sDrawNsTotal.load(std::memory_order_relaxed);
}
uint64_t NembrixUI::drawTimeMaxNs() {
    return sDrawNsMax.load(std::memory_order_relaxed);
}
void NembrixUI::countFrameDrawn() {
    sFramesDrawn.fetch_add(1, std::memory_order_relaxed);
}
uint64_t NembrixUI::upToDatePassesForTesting() {
    return sUpToDatePasses.load(std::memory_order_relaxed);
}
void NembrixUI::countUpToDatePass() {
    sUpToDatePasses.fetch_add(1, std::memory_order_relaxed);
}

void NembrixUI::countFrameTime(uint64_t drawNs) {
    sDrawNsTotal.fetch_add(drawNs, std::memory_order_relaxed);
    uint64_t seen = sDrawNsMax.load(std::memory_order_relaxed);
    while (drawNs > seen && !sDrawNsMax.compare_exchange_weak(seen, drawNs, std::memory_order_relaxed)) {
    }
}
uint64_t NembrixUI::xErrorsSwallowedForTesting() {
    return xtrap::swallowedCount();
}

void NembrixUI::Open(void* parentWindow, int width, int height, Nembrix* p) {
    // Without a host window there is nothing to embed into (a top-level window would float free).
    if (!parentWindow || running.load(std::memory_order_acquire)) return;
    // A UI thread that ended by itself (window-system close, start-up failure) is joined first.
    if (thread.joinable()) thread.join();

    parent = parentWindow;
    windowW = width;
    windowH = height;
    plug = p;
    advancedOpen = p ? p->advancedPanelOpen.load() : false;
    const float open = advancedOpen ? 1.0f : 0.0f;
    panelAnim = panelTarget = panelAnimStart = open;
    panelAnimT0 = nowNs();
    computeLayout();
    seedOrbs();
    orbClockT0 = nowNs();
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        activeId = -1;
        hoverId = -1;
    }
    drawScale = 1.0f;
    drawOffsetX = drawOffsetY = 0.0f;
    parentSeenW.store(0, std::memory_order_release);
    parentSeenH.store(0, std::memory_order_release);
    pendingW.store(0);
    pendingH.store(0);
    hdRequestW = hdRequestH = 0;
    frameCount = 0;
    framesDrawn = 0;
    upkeepDone = false;
    windowGone = false;
    nativeWindow = 0;
    drawnKeyValid = false;
    settleFrames = 0;
    drawnW = drawnH = 0;
    frameDue = animating = false;
    frameCostNs = 0.0;
    orbTimeNs = 0;
    lastOrbTickNs = orbClockT0;
    lastMeterChangeNs = orbClockT0 - kMeterRestNs;
    lastKeyChangeNs = orbClockT0;
    meterKey = 0;
    if (wakeFd >= 0) {
        uint64_t stale = 0;
        [[maybe_unused]] const ssize_t n = read(wakeFd, &stale, sizeof stale);
    }

    running.store(true, std::memory_order_release);
    InitData init{parentWindow, width, height};
    thread = std::thread([this, init] { UIThreadFunc(init); });
}

bool NembrixUI::Close() {
    const bool was = running.exchange(false, std::memory_order_acq_rel);
    wake();
    if (thread.joinable()) thread.join();
    if (was) {
        plug = nullptr;
        parent = nullptr;
    }
    return was;
}

void NembrixUI::requestResize(int w, int h) {
    if (w <= 0 || h <= 0) return;
    pendingW.store(w, std::memory_order_relaxed);
    pendingH.store(h, std::memory_order_release);
    wake();
}

int NembrixUI::activeIdLocked() {
    std::lock_guard<std::mutex> lock(stateMutex);
    return activeId;
}

void NembrixUI::UIThreadFunc(InitData init) {
    // Named so that a host's or a profiler's thread list shows whose thread this is.
    pthread_setname_np(pthread_self(), "nembrix-ui");
    PuglWorld* w = puglNewWorld(PUGL_MODULE, PUGL_WORLD_THREADS);
    if (!w) {
        running.store(false, std::memory_order_release);
        return;
    }
    world = w;
    display = static_cast<_XDisplay*>(puglGetNativeWorld(w));
    xtrap::registerDisplay(display);

    std::snprintf(className, sizeof className, "Nembrix-%p-%u", static_cast<void*>(this),
                  sClassCounter.fetch_add(1, std::memory_order_relaxed));
    puglSetClassName(w, className);

    PuglView* v = puglNewView(w);
    if (!v) {
        puglFreeWorld(w);
        world = nullptr;
        xtrap::unregisterDisplay(display);
        display = nullptr;
        running.store(false, std::memory_order_release);
        return;
    }
    view = v;
    puglSetHandle(v, this);
    puglSetEventFunc(v, dispatchAdapter);
    puglSetBackend(v, nxPuglPresentGlBackend());
    puglSetViewHint(v, PUGL_CONTEXT_VERSION_MAJOR, 2);
    puglSetViewHint(v, PUGL_CONTEXT_VERSION_MINOR, 1);
    puglSetViewHint(v, PUGL_USE_COMPAT_PROFILE, 1);
    puglSetViewHint(v, PUGL_DOUBLE_BUFFER, 1);
    puglSetViewHint(v, PUGL_STENCIL_BITS, 8);
    puglSetParentWindow(v, reinterpret_cast<PuglNativeView>(init.parent));
    puglSetSizeHint(v, PUGL_DEFAULT_SIZE, static_cast<PuglSpan>(std::max(1, init.width)),
                    static_cast<PuglSpan>(std::max(1, init.height)));

    if (puglRealize(v) != PUGL_SUCCESS) {
        puglFreeView(v);
        view = nullptr;
        puglFreeWorld(w);
        world = nullptr;
        xtrap::unregisterDisplay(display);
        display = nullptr;
        running.store(false, std::memory_order_release);
        return;
    }
    nativeWindow = static_cast<unsigned long>(puglGetNativeView(v));
    // Regions alone are redrawn with software GL, where frames are dear and the back buffer stays as it
    // was drawn; with a GPU whole frames are cheap and swapped as usual.
    copyFrames = softwareGl && nxPuglCanPresentRegions(v) != 0;
    // The container's size changes reach this connection as events and wake the loop at once (pugl
    // passes over them; the loop then looks at the container). A container already gone is harmless:
    // the error lands in the editor's own error trap.
    XSelectInput(display, reinterpret_cast<Window>(init.parent), StructureNotifyMask);
    puglShow(v);

    // One-time size request on high-density displays opened at the default size.
    const double scale = puglGetScaleFactor(v);
    if (init.width == 960 && scale > 1.05 && init.height == static_cast<int>(designHeight())) {
        hdRequestW = roundHalfAway(960.0 * scale);
        hdRequestH = roundHalfAway(designHeight() * scale);
    }

    runFrameLoop(init);

    // Teardown. When the host destroyed our window, the GL context is destroyed without ever binding it
    // to the dead drawable again.
    if (!windowGone && !windowStillExists()) windowGone = true;
    // Typing ends with the editor: the keyboard goes back to the host.
    releaseKeyboardFocus();
    if (windowGone) {
        onUnrealize();
        puglSetBackend(v, nxPuglDetachedGlBackend());
    }
    puglFreeView(v);
    view = nullptr;
    puglFreeWorld(w);
    world = nullptr;
    xtrap::unregisterDisplay(display);
    display = nullptr;
}

void NembrixUI::runFrameLoop(const InitData&) {
    const int64_t start = nowNs();
    nextFrameNs = start;
    nextParentCheckNs = start;
    bool xActivity = true;
    while (running.load(std::memory_order_acquire)) {
        PuglView* v = view;
        // 1. Pending resize from the host.
        const int pw = pendingW.exchange(0, std::memory_order_acquire);
        const int ph = pendingH.exchange(0, std::memory_order_acquire);
        if (pw > 0 && ph > 0 && !windowGone)
            puglSetSize(v, static_cast<unsigned>(pw), static_cast<unsigned>(ph));

        // 2. Follow the host's container unless the user drags our own grip: after X reported anything
        // (the container's own configure events reach this connection) and, as a safety net, twice a
        // second.
        int64_t now = nowNs();
        if (!windowGone && (xActivity || now >= nextParentCheckNs) && activeIdLocked() != ctl::kGrip) {
            followParentWindow();
            nextParentCheckNs = now + kParentCheckNs;
        }

        advancePanelAnimation(now);

        // 4. Registry upkeep on the first pass, then every 2 s.
        if (plug && (!upkeepDone || now - lastUpkeepNs >= kUpkeepNs)) {
            registryUpkeep();
            upkeepDone = true;
            lastUpkeepNs = now;
        }

        // 5. Events; the update event at their end asks for a frame when one is due and allowed.
        if (!windowGone) {
            const uint64_t drawnBefore = framesDrawn;
            const auto t0 = std::chrono::steady_clock::now();
            const int64_t cpu0 = frameCpuNs();
            puglUpdate(world, 0.0);
            if (framesDrawn != drawnBefore) {
                const int64_t wallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now() - t0)
                                           .count();
                countFrameTime(static_cast<uint64_t>(wallNs));
                // A frame that cost much lowers the frame rate instead of keeping the machine busy: frames
                // take at most a fifth of a core, and the thread waits at least as long as a frame took.
                const double cpuNs = static_cast<double>(std::max<int64_t>(0, frameCpuNs() - cpu0));
                frameCostNs = frameCostNs <= 0.0 ? cpuNs : 0.7 * frameCostNs + 0.3 * cpuNs;
                const int64_t interval =
                    std::clamp(std::max(static_cast<int64_t>(frameCostNs / kCpuShare), kWallFactor * wallNs),
                               kFrameNs, kMaxFrameNs);
                nextFrameNs = now + interval;
            }
        }
        ++frameCount;
        if (hdRequestW > 0 && frameCount >= 3 && framesDrawn > 0) {
            if (plug) plug->EditorResizeFromUI(hdRequestW, hdRequestH);
            hdRequestW = hdRequestH = 0;
        }

        // 6. Sleep until X has news, the host wakes us, a due frame may start, or the next look at the
        // values (which change without telling the editor: automation, meters, the registry).
        now = nowNs();
        int64_t until = now + (animating ? kFrameNs : kIdleCheckNs);
        if (frameDue || animating) until = std::max(std::min(until, nextFrameNs), now);
        until = std::min(until, nextParentCheckNs);
        if (plug) until = std::min(until, lastUpkeepNs + kUpkeepNs);
        xActivity = waitForWork(until - now);
    }
}

int64_t NembrixUI::frameCpuNs() const {
    // With software GL the rasteriser threads do most of a frame's work: the process's CPU time counts
    // them (and whatever else runs meanwhile, which errs on the side of fewer frames). With a GPU only
    // this thread's own work costs the CPU.
    timespec ts{};
    clock_gettime(softwareGl ? CLOCK_PROCESS_CPUTIME_ID : CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool NembrixUI::waitForWork(int64_t timeoutNs) {
    Display* d = display;
    if (!d) return false;
    XFlush(d);
    // Events Xlib already read (during a geometry query, say) are not announced on the socket again.
    if (XEventsQueued(d, QueuedAlready) > 0) return true;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int nfds = wakeFd >= 0 ? 2 : 1;
    const int ms =
        static_cast<int>(std::clamp<int64_t>((std::max<int64_t>(timeoutNs, 0) + 999999) / 1000000, 0, 1000));
    if (running.load(std::memory_order_acquire) && poll(fds, nfds, ms) > 0) {
        if (nfds == 2 && (fds[1].revents & POLLIN)) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = read(wakeFd, &count, sizeof count);
        }
        return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
    return false;
}

void NembrixUI::wake() {
    if (wakeFd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wakeFd, &one, sizeof one);
}

void NembrixUI::onUpdate(void* viewPtr) {
    if (windowGone || !vg) return;
    const int64_t now = nowNs();
    currentKey = frameKey(now);
    if (drawnKeyValid && currentKey == drawnKey && settleFrames == 0) {
        frameDue = false;
        countUpToDatePass();
        return;
    }
    frameDue = now < nextFrameNs;
    if (frameDue) return;
    // Within the update event the request joins this dispatch's exposures: the frame is drawn at once.
    auto* v = static_cast<PuglView*>(viewPtr);
    if (!drawnKeyValid || currentKey.rest != drawnKey.rest || !copyFrames || settleFrames > 0) {
        puglPostRedisplay(v);
        return;
    }
    // Only regions changed: redraw those (design units to window pixels, a little wider for edges).
    damageCount = 0;
    auto add = [this](const Rect& d) {
        const float sc = drawScale;
        const int x0 = static_cast<int>(std::floor((d.x + drawOffsetX) * sc)) - 2;
        const int y0 = static_cast<int>(std::floor((d.y + drawOffsetY) * sc)) - 2;
        const int x1 = static_cast<int>(std::ceil((d.x + d.w + drawOffsetX) * sc)) + 2;
        const int y1 = static_cast<int>(std::ceil((d.y + d.h + drawOffsetY) * sc)) + 2;
        damage[damageCount++] = PixelRect{x0, y0, x1 - x0, y1 - y0}.clippedTo(windowW, windowH);
    };
    if (currentKey.pad != drawnKey.pad) add(L.pad);
    const float padBottom = L.pad.y + L.pad.h;
    if (currentKey.diag != drawnKey.diag) add({0, padBottom, 960, 600 - kFooterH - padBottom});
    if (currentKey.panel != drawnKey.panel) add(L.advPanel);
    const PixelRect b = damageBounds();
    puglPostRedisplayRect(v, PuglRect{static_cast<PuglCoord>(b.x), static_cast<PuglCoord>(b.y),
                                      static_cast<PuglSpan>(b.w), static_cast<PuglSpan>(b.h)});
}

NembrixUI::PixelRect NembrixUI::damageBounds() const {
    if (damageCount == 0) return {};
    int x0 = damage[0].x, y0 = damage[0].y, x1 = damage[0].x + damage[0].w, y1 = damage[0].y + damage[0].h;
    for (int i = 1; i < damageCount; ++i) {
        x0 = std::min(x0, damage[i].x);
        y0 = std::min(y0, damage[i].y);
        x1 = std::max(x1, damage[i].x + damage[i].w);
        y1 = std::max(y1, damage[i].y + damage[i].h);
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

bool NembrixUI::windowStillExists() {
    if (!display || !nativeWindow) return false;
    XSync(display, False);
    XWindowAttributes attrs;
    return XGetWindowAttributes(display, nativeWindow, &attrs) != 0;
}

void NembrixUI::followParentWindow() {
    Display* d = display;
    const Window win = nativeWindow;
    // The host may destroy its container (and so our window) at any time; X then reports it here.
    XEvent ev;
    if (XCheckTypedWindowEvent(d, win, DestroyNotify, &ev)) {
        windowGone = true;
        return;
    }
    Window root = 0, par = 0;
    Window* kids = nullptr;
    unsigned nKids = 0;
    if (!XQueryTree(d, win, &root, &par, &kids, &nKids)) {
        windowGone = true;
        return;
    }
    if (kids) XFree(kids);

    Window r;
    int x, y;
    unsigned w, h, border, depth;
    if (par && par != root && XGetGeometry(d, par, &r, &x, &y, &w, &h, &border, &depth)) {
        const int pw = static_cast<int>(w), ph = static_cast<int>(h);
        const int seenW = parentSeenW.load(std::memory_order_acquire);
        const int seenH = parentSeenH.load(std::memory_order_acquire);
        if (pw > 0 && ph > 0 && (seenW == 0 || seenH == 0 || pw != seenW || ph != seenH)) {
            unsigned ow, oh;
            if (XGetGeometry(d, win, &r, &x, &y, &ow, &oh, &border, &depth) &&
                (static_cast<int>(ow) != pw || static_cast<int>(oh) != ph)) {
                XResizeWindow(d, win, w, h);
                XFlush(d);
            }
            parentSeenW.store(pw, std::memory_order_release);
            parentSeenH.store(ph, std::memory_order_release);
        }
    }
    if (XGetGeometry(d, win, &r, &x, &y, &w, &h, &border, &depth) && w > 0 && h > 0 &&
        (static_cast<int>(w) != windowW || static_cast<int>(h) != windowH)) {
        windowW = static_cast<int>(w);
        windowH = static_cast<int>(h);
        puglSetSize(view, w, h);
        puglPostRedisplay(view);
    }
}

void NembrixUI::advancePanelAnimation(int64_t now) {
    const double p = std::clamp(static_cast<double>(now - panelAnimT0) / 1e6 / kPanelAnimMs, 0.0, 1.0);
    const double e = 1.0 - std::pow(1.0 - p, 3.0);
    panelAnim = static_cast<float>(panelAnimStart + (panelTarget - panelAnimStart) * e);
}

void NembrixUI::registryUpkeep() {
    NembrixSHM& shm = plug->shm;
    shm.refreshHeartbeat();
    shm.reapStale();
    const int link = plug->linkSlot.load();
    if (link != 0 && plug->linkedPeerId.load() == 0) plug->linkedPeerId.store(shm.resolveLink(link));
}

void NembrixUI::seedOrbs() {
    uint32_t s = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)) | 1u;
    auto next = [&s] {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return static_cast<float>(static_cast<double>(s & 0x7FFFFFFFu) * (1.0 / 2147483648.0));
    };
    constexpr float kTwoPi = 6.28318530718f;
    for (Orb& o : orbs) {
        o.x = 0.08f + 0.84f * next();
        o.y = 0.08f + 0.84f * next();
        o.speedX = 0.12f + 0.45f * next();
        o.speedY = 0.10f + 0.40f * next();
        o.phaseX = kTwoPi * next();
        o.phaseY = kTwoPi * next();
        o.phasePulse = kTwoPi * next();
        o.size = 6.0f + 8.0f * next();
    }
}

void NembrixUI::onRealize() {
    std::call_once(sGladInit,
                   [] { sGladOK = gladLoadGL(reinterpret_cast<GLADloadfunc>(puglGetProcAddress)) != 0; });
    glLoadFailed = !sGladOK || sSimulateGlLoaderFailure.load();
    if (glLoadFailed) return;
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    softwareGl = renderer && (std::strstr(renderer, "llvmpipe") || std::strstr(renderer, "softpipe") ||
                              std::strstr(renderer, "Software") || std::strstr(renderer, "SWR"));
    vg = nvgCreateGL2(NVG_ANTIALIAS);
    if (!vg) return;
    const std::string font = sSimulateMissingFont.load() ? std::string() : findSansFontFile();
    fontId = font.empty() ? -1 : nvgCreateFont(vg, "sans", font.c_str());
    logoImage =
        nvgCreateImageMem(vg, 0, const_cast<unsigned char*>(kLogoPng), static_cast<int>(kLogoPngSize));
}

void NembrixUI::onUnrealize() {
    if (vg) {
        if (logoImage >= 0) nvgDeleteImage(vg, logoImage);
        nvgDeleteGL2(vg);
    }
    vg = nullptr;
    fontId = -1;
    logoImage = -1;
}

} // namespace nx
