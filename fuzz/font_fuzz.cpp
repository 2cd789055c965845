// Loads arbitrary bytes as a vx3 font file and uses it: printing into 888 and
// 8888 images, widths, and the markup renderer laying out and drawing text
// with it. A file the loader accepts must never lead a read outside it.
#include <cstdlib>

#include "fuzz_support.h"
#include "graphics/font.h"
#include "graphics/markup.h"
#include "image/image.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 65536) return 0;
  memory& mem = *fuzz_memory();
  fontcache c;
  font_initcache(&c, &mem);
  const u32 ok = font_load(&c, data, static_cast<u32>(size), "fuzz.vx3");
  if (ok && (!c.current || c.current->type == 0)) abort();
  image im, argb;
  image_init(&im, &mem);
  image_init(&argb, &mem);
  image_create(&im, 96, 48, PIXFMT_888, 0);
  image_create(&argb, 40, 20, PIXFMT_8888, 0);
  static const u16 text[] = {'A', 'V', 'a', ' ', 'g', 0xC4, 0x20AC, 0x2022, 0x2013, 'W', 'y', 0};
  textrender_print(&c, &im, -3, 12, 0xFF102030u, text);
  textrender_print(&c, &argb, 5, 30, 0x80FFFFFFu, text);
  textrender_printatpen(&c, &im, text);
  if (c.current) textrender_width(&c, text);
  textrender_textwidth(&c, text);
  static const char16_t markup[] =
      u"Lamp <b>bold</b> text&nbsp;wraps here and <br>there<hr><savepos=3><x=40>AV<setxbreak=20>Wa "
      u"<left=10>more words to wrap<font=Fuzz></left>end";
  markup_printrect(&c, &im, 2, 1, 80, 0xFFFFFFFFu, reinterpret_cast<const u16*>(markup));
  markup_calcrect(&c, 50, reinterpret_cast<const u16*>(markup));
  markup_loadfont(&c, data, static_cast<u32>(size));
  markup_calcrect(&c, 30, reinterpret_cast<const u16*>(markup));
  image_free(&argb);
  image_free(&im);
  font_freecache(&c);
  pool_freeall(&c.pl);
  return 0;
}
