// Linked into the sanitized desktop program of the test build only
// (tests/CMakeLists.txt), beside the sanitizers' defaults with whole
// allocation stacks. The unwinder that reads unwind tables deadlocks GTK's
// OpenGL renderer: Mesa's llvmpipe registers the frames of the code it
// compiles with libgcc, which allocates under its unwinder lock, and the
// stack of that allocation needs the same lock. The windowed tests draw
// without OpenGL for this reason (GDK_DEBUG=gl-disable); so does the program
// here, unless whoever starts it sets GDK_DEBUG.
#include <cstdlib>

namespace {

[[gnu::constructor]] void draw_without_opengl() { ::setenv("GDK_DEBUG", "gl-disable", 0); }

} // namespace
