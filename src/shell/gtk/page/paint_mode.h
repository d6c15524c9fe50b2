#pragma once
// How the window's page is painted, chosen once before the toolkit starts.

namespace hushlet::shell::gtk {

// Without a compositor the page is painted in software anyway (the web view's acceleration policy
// follows the compositor), so the process keeps GTK and WebKit from setting up a GL stack of their
// own: Mesa's software GL maps libLLVM and costs about 20 MiB in every process that loads it.
// Sets GDK_GL, WEBKIT_DISABLE_COMPOSITING_MODE and WEBKIT_DISABLE_DMABUF_RENDERER for this process
// and the web processes it starts, each only when the environment does not set it already.
// Call before GTK opens the display and before any other thread runs.
void paint_without_gl_when_uncomposited();

}  // namespace hushlet::shell::gtk
