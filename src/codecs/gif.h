// gif: GIF89a files. The writer makes looping animations of full-screen
// frames (colours reduced by dithering until a 256-entry local table holds
// them, 9-bit LZW codes) into a mapped file or memory; the reader walks the
// frames of a file and draws one at a time into an image. A frame's pixels of
// the transparent index that its graphic control extension names (when its
// flag is set) are not drawn, so frame after frame builds the animation in
// one image, which starts as the background colour, or fully transparent in a
// file that has transparent pixels. Before the next frame is drawn, the
// frame's disposal method acts on its area: 2 restores it to that starting
// value, 3 to what it held before the frame was drawn.
//
// Trust: a file is outside input. The frame walk and the LZW reader stay
// inside the data's length and every extension's sub-blocks; at most 1536
// frames are recorded; a frame's codes above the next table entry, output
// past w * h + 100 indices or more than 10,000,000 codes end that frame, and
// the frame's rectangle is clipped to the screen. Nothing is allocated for
// more pixels than the data's LZW codes could give (a code of b bits gives at
// most 2^b indices): a screen is refused when it passes a megapixel (the
// background, cheap to clear whatever the file) plus what the frames' LZW
// data could give, so that comments or bytes after the trailer buy no
// screen, and a frame's indices are bounded by its own data. Every refusal
// is one line that names its cause.
//
// Frames are drawn in any order: the next one goes on from the last, the
// same one again is what the image holds, and one further back starts again
// from a copy of the picture kept on the way (before a frame some way
// before the one asked for), or from the background.
#pragma once
#include "runtime/types.h"
#include "storage/mapfile.h"

struct memory;
struct image;

struct gifcodec {
  struct memory* memory;
  mappedfile file;  // writing to a file
  u8* loaded;       // reading a file: its bytes (a temporary block)
  const u8* data;   // reading: the GIF bytes
  u32 frames;       // frames written
  u8 tofile;
  u32 length;  // reading: bytes of data
  u8* buffer;  // writing to memory: the output block (temporary)
  u32 capacity, used;
  u32 width, height;
  u32 framecount;
  u32* palettes;  // zeroed: global palette, local palette, frame offsets, transparent indices, disposals
  u32* palette;
  u32* localpalette;
  u32* frameoffsets;
  u16* transparentof;  // each frame's transparent index, GIF_OPAQUE for none
  u8* disposalof;      // each frame's disposal method (0 to 7)
  u8 transparency;     // some frame has a transparent index
  // What the reader's image holds: frames 0 to drawn - 1 composed in the
  // pixel block drawnto, and, when the last of them restores to what was
  // there before it, that area as it was (a temporary block).
  u32 drawn;
  const void* drawnto;
  u32* saved;
  u8 drawnok;     // the last frame drawn was drawn (its data could be read)
  u32* snapshot;  // the picture before frame snapat, disposals done (a temporary block)
  u32 snapat;
  u32 draws;     // frames drawn since the file was opened, each time counted
  u32 lzwbytes;  // the recorded frames' LZW data, in bytes
  u32 background;
  u8 codewidth;
  u32 bitbuffer, bitcount;
  const u8* readptr;
  u32 blockleft;
  u8 hasglobal;
  u32 tablesize;
  u32 outwidth;
  u32 outbits, outcount;
  u32 blocklen;  // output position of the current sub-block's length byte
  u32 blockcount;
  u8 finished;  // the trailer is written
  u8 failed;    // the output ran out of room: the file is not complete
};

enum : u32 { GIF_FILESIZE = 67108864, GIF_MAXFRAMES = 1536, GIF_OPAQUE = 0xFFFF, GIF_SCREENFREE = 1048576 };

void gif_init(gifcodec* gif, struct memory* m);
void gif_init2(gifcodec* gif, struct memory* m);
void gif_construct(gifcodec* gif);

// ---- writing ------------------------------------------------------------------------
bool gif_create(gifcodec* gif, const char* path, u32 width, u32 height);
bool gif_creatememory(gifcodec* gif, u32 width, u32 height, u32 count);
// An 888, 1888 or 8888 image of the screen's size shown for delay ms.
bool gif_addframe(gifcodec* gif, const image* im, u32 delay);
void gif_finish(gifcodec* gif);
// A copy of the bytes in a temporary block (trailer added once); closes the writer.
u8* gif_getdata(gifcodec* gif, u32* length);
// "data:image/gif;base64," and the Base64 text in lines of 72 (temporary block).
char* gif_dataurl(gifcodec* gif);
void gif_close(gifcodec* gif);
void gif_free(gifcodec* gif);
void gif_putcodefile(gifcodec* gif, u32 code);
void gif_putcodemem(gifcodec* gif, u32 code);
bool mem_equal(const u8* a, const u8* b, u32 n);
// The first place of the NUL-terminated pattern in length bytes of data.
const u8* mem_find(const u8* data, const char* pattern, u32 length);

// ---- reading ------------------------------------------------------------------------
bool gif_open(gifcodec* gif, const u8* data);  // length already in gif->length
bool gif_openmem(gifcodec* gif, const u8* data, u32 length);
bool gif_openfile(gifcodec* gif, const char* path);
// Draws frame index into the image (made the screen's size when it is not:
// 8888 with a global table or transparent pixels, else 888). After frames up
// to index - 1 of the same file in the same image, the frames after them are
// drawn over it, each once the disposal of the one before is done; the frame
// drawn last is not drawn again. Otherwise (frame 0 always) the image starts
// as the background colour (black without a global table), or 0 (fully
// transparent) when the file has transparent pixels, or as a kept picture
// of the frames before some frame up to index, and the frames from there to
// index are composed on it. False, with a line that names the cause, when
// the frame is not drawn.
bool gif_decodeframe(gifcodec* gif, image* im, u32 index);
// The next code of the frame being read; all ones at the end of its data.
u32 gif_getcode(gifcodec* gif);
