#include "shell/gtk/page/paint_mode.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <string>

namespace hushlet::shell::gtk {

namespace {

// A compositing manager owns the _NET_WM_CM_S<screen> selection (what GDK asks too).
bool composited() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  const Atom selection = XInternAtom(display, name.c_str(), False);
  const bool owned = XGetSelectionOwner(display, selection) != None;
  XCloseDisplay(display);
  return owned;
}

}  // namespace

void paint_without_gl_when_uncomposited() {
  if (composited()) return;
  // GTK's own GL (GLX) is loaded at display start; WebKit's compositing and DMA-BUF renderer set up
  // EGL in this process. The web process still needs EGL for itself.
  setenv("GDK_GL", "disable", 0);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace hushlet::shell::gtk
