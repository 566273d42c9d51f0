/* pugl's GL backend with one change: a frame in which only some regions were redrawn reaches the window
   by copying those regions from the back buffer (GLX_MESA_copy_sub_buffer) instead of swapping buffers,
   so that the rest of the last whole frame stays where it is. Whole frames are swapped as usual. Used on
   the editor's UI thread; the regions are set by the drawing just before the frame ends. */
#include "x11.h"

#include "pugl/gl.h"

#include <GL/glx.h>

#include <pthread.h>
#include <string.h>

const PuglBackend* nxPuglPresentGlBackend(void);
int nxPuglCanPresentRegions(PuglView* view);
void nxPuglSetPresentRegions(const int* rects, int count, int windowHeight);

typedef void (*NxCopySubBufferFn)(Display*, GLXDrawable, int, int, int, int);

static PuglBackend sPresent;
static pthread_once_t sPresentOnce = PTHREAD_ONCE_INIT;
static NxCopySubBufferFn sCopySubBuffer;
static pthread_once_t sCopySubBufferOnce = PTHREAD_ONCE_INIT;

/* Per UI thread (one view each): whether its frames are copied rather than swapped, and the regions of
   the frame being drawn (x, y, width, height in window pixels from the top left), with the window's
   height. */
enum { kMaxRegions = 4 };
static __thread int tCopyFrames;
static __thread int tRegions[4 * kMaxRegions];
static __thread int tRegionCount;
static __thread int tWindowHeight;

static void nxResolveCopySubBuffer(void) {
    sCopySubBuffer = (NxCopySubBufferFn)glXGetProcAddressARB((const GLubyte*)"glXCopySubBufferMESA");
}

static int hasExtension(const char* list, const char* name) {
    const size_t n = strlen(name);
    for (const char* p = list; p && (p = strstr(p, name)) != NULL; p += n)
        if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return 1;
    return 0;
}

int nxPuglCanPresentRegions(PuglView* view) {
    if (!view || !view->world || !view->impl || !view->hints[PUGL_DOUBLE_BUFFER]) return 0;
    Display* display = view->world->impl->display;
    const char* extensions = glXQueryExtensionsString(display, view->impl->screen);
    if (!hasExtension(extensions, "GLX_MESA_copy_sub_buffer")) return 0;
    pthread_once(&sCopySubBufferOnce, nxResolveCopySubBuffer);
    tCopyFrames = sCopySubBuffer != NULL;
    return tCopyFrames;
}

void nxPuglSetPresentRegions(const int* rects, int count, int windowHeight) {
    tRegionCount = count < 0 ? 0 : count > kMaxRegions ? kMaxRegions : count;
    memcpy(tRegions, rects, sizeof(int) * 4 * (size_t)tRegionCount);
    tWindowHeight = windowHeight;
}

static PuglStatus nxPresentLeave(PuglView* view, const PuglExposeEvent* expose) {
    Display* const display = view->world->impl->display;
    if (expose && view->hints[PUGL_DOUBLE_BUFFER]) {
        if (tCopyFrames && tRegionCount > 0 && tWindowHeight > 0) {
            for (int i = 0; i < tRegionCount; ++i) {
                const int* r = tRegions + 4 * i;
                /* GL counts rows from the bottom. */
                if (r[2] > 0 && r[3] > 0)
                    sCopySubBuffer(display, view->impl->win, r[0], tWindowHeight - (r[1] + r[3]), r[2], r[3]);
            }
        } else {
            glXSwapBuffers(display, view->impl->win);
        }
    }
    tRegionCount = 0;
    return glXMakeCurrent(display, None, NULL) ? PUGL_SUCCESS : PUGL_FAILURE;
}

static void nxInitPresent(void) {
    sPresent = *puglGlBackend();
    sPresent.leave = nxPresentLeave;
}

const PuglBackend* nxPuglPresentGlBackend(void) {
    pthread_once(&sPresentOnce, nxInitPresent);
    return &sPresent;
}
