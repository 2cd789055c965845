#include "image/image.h"
#include "runtime/smallmath.h"

void color_blendpixel(image* img, i32 x, i32 y, u32 c) {
  // Other formats do not hold one 0xAARRGGBB word per pixel.
  if (img->fmt != PIXFMT_888 && img->fmt != PIXFMT_1888 && img->fmt != PIXFMT_2888 && img->fmt != PIXFMT_8888) return;
  color_blendinto(image_pix32(img), img->width, img->height, img->linelength, x, y, c);
}
