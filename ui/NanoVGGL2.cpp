// NanoVG's OpenGL 2 back end, compiled against the glad loader (which must come before it). NanoVG's
// flush switches GL's scissor test off; the editor redraws a changed region alone with that test on (it
// switches it on and off itself around a frame), so here the back end leaves the scissor test as it is.
#include <glad/gl.h>

namespace {
void keepScissorTest(GLenum capability) {
    if (capability != GL_SCISSOR_TEST) glad_glDisable(capability);
}
} // namespace
#undef glDisable
#define glDisable keepScissorTest

#include "nanovg.h"
#define NANOVG_GL2_IMPLEMENTATION
#include "nanovg_gl.h"
