// The plug-in's editor hooks: open, close and resize the editor window on the host's main thread. The
// editor itself runs on its own UI thread (ui/NembrixUI). Without the editor built, nothing opens.
#include "plugin/Nembrix.h"

#include <algorithm>
#include <cmath>

namespace nx {

void* Nembrix::OpenWindow(void* parent) {
#if NX_HAS_UI
    int w = 0, h = 0;
    GetEditorSize(w, h);
    if (w <= 0 || h <= 0) {
        w = 960;
        h = 622;
    }
    ui.Open(parent, w, h, this);
#endif
    return parent;
}

void Nembrix::CloseWindow() {
#if NX_HAS_UI
    ui.Close();
#endif
}

void Nembrix::ConstrainEditorResize(int& width, int& height) const {
    // The largest size inside the one asked for that has the shape of the panel as it is shown (960 wide,
    // 622 high, or 762 with the advanced panel open), within 640..3840 x 420..3200: a host that honours it
    // shows the editor without bands. A size that is not positive counts as the smallest.
    const double designH = advancedPanelOpen.load(std::memory_order_relaxed) ? 762.0 : 622.0;
    const double aspect = 960.0 / designH;
    const double w = std::clamp(width > 0 ? width : 0, 640, 3840);
    const double h = std::clamp(height > 0 ? height : 0, 420, 3200);
    double fitW = std::min(w, h * aspect);
    // Keep both within their limits while holding the shape.
    fitW = std::clamp(fitW, std::max(640.0, 420.0 * aspect), std::min(3840.0, 3200.0 * aspect));
    width = static_cast<int>(std::lround(fitW));
    height = std::clamp(static_cast<int>(std::lround(fitW / aspect)), 420, 3200);
}

bool Nembrix::EditorAspectRatio(int& width, int& height) const {
    width = 960;
    height = advancedPanelOpen.load(std::memory_order_relaxed) ? 762 : 622;
    return true;
}

void Nembrix::OnParentWindowResize(int width, int height) {
    if (width <= 0 || height <= 0) return;
    SetEditorSize(width, height);
#if NX_HAS_UI
    ui.requestResize(width, height);
#endif
}

} // namespace nx
