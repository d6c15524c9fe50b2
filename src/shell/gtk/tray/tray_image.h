#pragma once
// The tray's template image: decoded once, then drawn for a panel whose colour we cannot know.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string_view>

#include "shell/result.h"

namespace hushlet::shell::gtk {

// Owns one reference to a GObject.
template <class T>
struct GRef {
  T* p = nullptr;
  GRef() = default;
  explicit GRef(T* owned) : p(owned) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  GRef(GRef&& o) noexcept : p(o.p) { o.p = nullptr; }
  GRef& operator=(GRef&& o) noexcept { std::swap(p, o.p); return *this; }
  ~GRef() { if (p) g_object_unref(p); }
  T* get() const { return p; }
};

// The PNG as an RGBA pixbuf; fails on anything that is not a decodable image.
Result<GRef<GdkPixbuf>> decode_template_png(std::string_view png);

// The template at `size` pixels: a white glyph with a 1-pixel dark outline. Linux panels have no
// template flag, and light and dark panels are both common, so the outline keeps it readable on
// either: on a dark panel the white glyph shows, on a light one the outline draws the shape.
GRef<GdkPixbuf> render_for_panel(GdkPixbuf* template_image, int size);

// StatusNotifierItem pixmaps, a(iiay): ARGB32 in network byte order, several sizes for the host to
// pick from. Floating reference.
GVariant* sni_pixmaps(GdkPixbuf* template_image);

}  // namespace hushlet::shell::gtk
