// imagefile: images from files and archive entries and into files. The image
// library knows no file format; these loaders and savers sit above it and
// call its allocation (image_alloc) and release (image_free).
#pragma once
#include "runtime/types.h"

struct image;

// Decodes a vx3 image file of len bytes into the image, which first gives
// back its old pixel block by its own memtype. The pixels are a dynamic
// block (memtype 4) in the format of the file's type. 1 when decoded; 0 for
// short data, a type without reader, a size over the image library's cap or
// damaged data, with "error loading fmt=%u" and a dump of the data's start,
// and width and height 0.
u32 image_loadvx3(image* im, const u8* data, u32 len);
// The same from an entry of the resource archive; true when the entry exists
// (even when it does not decode), false with the image unchanged otherwise.
bool image_loadresource(image* im, const char* name);
// Writes the image as a vx3 file (type by fmt, cmpfmt and quality), coded
// in a temporary block sized for the type's largest output; a failed save
// leaves no file.
// An image whose block does not hold its picture (image_holdspicture) is
// refused with a line that says so.
bool image_savevx3(image* im, const char* path);

// A PNG file (8-bit palette, grey, RGB or RGBA) into the image as fmt 8,
// 80, 888 or 8888, allocated by the image library's rule (dynamic block).
// The image's old pixels are given back first; a failed load leaves the
// image cleared (no size without pixels). The file is read before the
// picture is allocated: one declaring more pixels than its bytes could
// inflate to allocates nothing.
bool image_loadpng(image* im, const char* path);
// A baseline JPEG file into an 888 image (cmpfmt 1), as image_loadpng does.
bool image_loadjpg(image* im, const char* path);
// Writes the image as a PNG file by its fmt (8888, 888, 8, 80, 232, 38, 34,
// 1; others false). keep false on a temporary block lets the encoder give the
// block back; the image is then cleared. An image whose block does not hold
// its picture is refused, as by image_savevx3.
bool image_savepng(image* im, const char* path, bool keep);
// The same PNG file's bytes (*len of them) in a temporary block of the
// image's memory, for a caller that writes them its own way; NULL as
// image_savepng fails.
u8* image_encodepng(image* im, bool keep, u32* len);
