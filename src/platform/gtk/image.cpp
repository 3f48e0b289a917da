/*
 * Turns encoded image bytes into tightly packed RGBA through a GdkPixbuf loader, which is fed
 * once, closed and then asked for its picture.
 */
#include "platform/gtk/image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstddef>
#include <string>

namespace tq::shell {

Result<Image> decode_image(std::string_view bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                    bytes.size(), &error);
  // A loader must be closed before its last reference goes. After a failed write the close passes
  // no error slot, so the first error is kept.
  if (!ok) {
    gdk_pixbuf_loader_close(loader, nullptr);
  } else {
    ok = gdk_pixbuf_loader_close(loader, &error);
  }
  GdkPixbuf* decoded = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!decoded) {
    g_object_unref(loader);
    std::string text = error && error->message ? error->message : "not an image";
    if (error) g_error_free(error);
    return fail(std::move(text));
  }
  // The decoded picture belongs to the loader, so this copy is made before the loader is released.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(loader);
  Image image;
  image.width = gdk_pixbuf_get_width(rgba);
  image.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  image.rgba.reserve(static_cast<std::size_t>(image.width) * image.height * 4);
  for (int y = 0; y < image.height; ++y) {
    // Rows in the pixbuf may be padded to `stride`; only the width times 4 bytes of pixels are
    // copied.
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    image.rgba.insert(image.rgba.end(), row, row + image.width * 4);
  }
  g_object_unref(rgba);
  return image;
}

}  // namespace tq::shell
