// Keyboard focus of the editor: taken only while text is typed (the save dialog, the instance name) and
// handed back afterwards to the window that had it, or to the host's top-level window, so that the host's
// shortcuts keep working. Plain Xlib on the editor's own connection; UI thread.
#include "ui/NembrixUI.h"

#include <X11/Xlib.h>

namespace nx {
namespace {

bool isViewable(Display* d, Window w) {
    XWindowAttributes attrs;
    return w != None && w != PointerRoot && XGetWindowAttributes(d, w, &attrs) != 0 &&
           attrs.map_state == IsViewable;
}

} // namespace

void NembrixUI::takeKeyboardFocus() {
    Display* d = display;
    if (!d || !nativeWindow || windowGone) return;
    const Window own = nativeWindow;
    if (!focusTaken) {
        Window previous = None;
        int revert = 0;
        XGetInputFocus(d, &previous, &revert);
        focusReturn = previous == own ? None : previous;
        focusTaken = true;
    }
    // Should our window go away while it has the focus, the focus falls back to the host's window.
    XSetInputFocus(d, own, RevertToParent, CurrentTime);
    XFlush(d);
}

void NembrixUI::releaseKeyboardFocus() {
    if (!focusTaken) return;
    focusTaken = false;
    Display* d = display;
    if (!d || !nativeWindow || windowGone) return;
    // The user may have moved on (clicked into the host): then the focus is no longer ours to give.
    Window current = None;
    int revert = 0;
    XGetInputFocus(d, &current, &revert);
    if (current != nativeWindow) return;
    Window target = static_cast<Window>(focusReturn);
    if (!isViewable(d, target)) {
        // The host's top-level window: the ancestor of ours just below the root.
        target = None;
        Window w = nativeWindow;
        for (int depth = 0; depth < 64; ++depth) {
            Window root = None, parentWin = None;
            Window* kids = nullptr;
            unsigned n = 0;
            if (!XQueryTree(d, w, &root, &parentWin, &kids, &n)) break;
            if (kids) XFree(kids);
            if (parentWin == None || parentWin == root) {
                target = w != nativeWindow ? w : None;
                break;
            }
            w = parentWin;
        }
    }
    XSetInputFocus(d, isViewable(d, target) ? target : PointerRoot, RevertToPointerRoot, CurrentTime);
    XFlush(d);
}

} // namespace nx
