/*
 * Turns the template PNG into pixels for a panel. Decoding insists on an alpha channel because
 * drawing reads nothing else from the template: its alpha becomes the white glyph, and the
 * strongest alpha among the neighbours becomes the dark outline. For D-Bus, the same drawing is
 * done once per size from the one decoded pixbuf, and its bytes are reordered and packed into a
 * single variant.
 */
#include "shell/gtk/tray/tray_image.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace hushlet::shell::gtk {

Result<GRef<GdkPixbuf>> decode_template_png(std::string_view png) {
  GRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  GError* error = nullptr;
  if (!loader.get() ||
      !gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), &error) ||
      !gdk_pixbuf_loader_close(loader.get(), &error)) {
    std::string why = error ? error->message : "no PNG loader";
    g_clear_error(&error);
    // A loader has to be closed before its last reference goes. Closing it twice does no harm, so
    // this serves a failed write and a failed close alike.
    if (loader.get()) gdk_pixbuf_loader_close(loader.get(), nullptr);
    return fail("the tray icon image cannot be decoded: " + why);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf) return fail("the tray icon image cannot be decoded: no image");
  // Template images draw with alpha only; one without alpha would be a solid square.
  if (!gdk_pixbuf_get_has_alpha(pixbuf)) return fail("the tray icon image has no alpha channel");
  // The loader owns the pixbuf and goes when this function returns, so the result takes its own
  // reference.
  return GRef<GdkPixbuf>(GDK_PIXBUF(g_object_ref(pixbuf)));
}

GRef<GdkPixbuf> render_for_panel(GdkPixbuf* template_image, int size) {
  GRef<GdkPixbuf> scaled(gdk_pixbuf_scale_simple(template_image, size, size, GDK_INTERP_HYPER));
  const int in_stride = gdk_pixbuf_get_rowstride(scaled.get());
  const int in_step = gdk_pixbuf_get_n_channels(scaled.get());
  const guchar* in = gdk_pixbuf_read_pixels(scaled.get());
  // Outside the image counts as transparent, which lets border pixels look at all nine positions.
  // Offset 3 is the alpha byte of an RGBA pixel, so the template must have passed the alpha check
  // above.
  auto alpha = [&](int x, int y) -> int {
    if (x < 0 || y < 0 || x >= size || y >= size) return 0;
    return in[y * in_stride + x * in_step + 3];
  };

  GRef<GdkPixbuf> out(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size));
  const int stride = gdk_pixbuf_get_rowstride(out.get());
  guchar* px = gdk_pixbuf_get_pixels(out.get());
  constexpr double kOutline = 0.85;  // a touch translucent, so it reads as an edge, not a border
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      int around = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) around = std::max(around, alpha(x + dx, y + dy));
      // White glyph over its dark outline.
      const double a = alpha(x, y) / 255.0, h = kOutline * around / 255.0;
      // Pixbuf colour is not multiplied by alpha, so the glyph's share is divided by the combined
      // alpha below. Next to a solid glyph, a = 0 and h = 0.85 give grey 0, alpha 217; a glyph
      // edge of alpha 128 beside a solid pixel gives grey 138, alpha 236.
      const double out_a = a + h * (1 - a);
      guchar* p = px + y * stride + x * 4;
      const guchar grey = out_a > 0 ? static_cast<guchar>(std::lround(255 * a / out_a)) : 0;
      p[0] = p[1] = p[2] = grey;
      p[3] = static_cast<guchar>(std::lround(255 * out_a));
    }
  return out;
}

GVariant* sni_pixmaps(GdkPixbuf* template_image) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  for (int size : {16, 22, 24, 32, 44}) {
    GRef<GdkPixbuf> image = render_for_panel(template_image, size);
    const int stride = gdk_pixbuf_get_rowstride(image.get());
    const guchar* px = gdk_pixbuf_read_pixels(image.get());
    std::string argb(static_cast<size_t>(size) * size * 4, '\0');
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        const guchar* p = px + y * stride + x * 4;
        // The target has no row padding, so its offset uses the size and not the stride. RGBA 0,
        // 0, 0, 217 is stored as 217, 0, 0, 0.
        char* q = argb.data() + (static_cast<size_t>(y) * size + x) * 4;
        q[0] = static_cast<char>(p[3]);
        q[1] = static_cast<char>(p[0]);
        q[2] = static_cast<char>(p[1]);
        q[3] = static_cast<char>(p[2]);
      }
    // The byte array copies the buffer, which may therefore go at the end of each round.
    g_variant_builder_add(&list, "(ii@ay)", size, size,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  }
  return g_variant_builder_end(&list);
}

}  // namespace hushlet::shell::gtk
