// gif write: the writer into a mapped file or a growing temporary block.
// The LZW coder finds an extension of the current string through an index
// keyed by (string's code, next byte): the table holds each string once and
// every entry's prefix is an entry, so the index finds the entry a search of
// the table's bytes would.
#include <cstring>

#include "codecs/gif.h"
#include "image/image.h"
#include "runtime/base64.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/strbuf.h"
#include "storage/fileutil.h"

// Turns 32-bit images into the bytes of an animated GIF. gif_create or gif_creatememory opens a
// target and writes the header; gif_addframe then reduces an image to 8-bit indices, which pass
// through lzwencode, putcode, putdata and putbyte. The steps share the gifcodec: used is the next
// output position, a nonzero width marks an open writer, and failed, once set, turns later writes
// into nothing, so callers test it at the end. gif_init must come first, because opening calls
// gif_close, which reads every pointer.
void gif_construct(gifcodec* gif) { mappedfile_init(&gif->file); }

void gif_init2(gifcodec* gif, struct memory* m) {
  memset(gif, 0, sizeof(*gif));
  gif->memory = m;
}

void gif_init(gifcodec* gif, struct memory* m) {
  gif_init2(gif, m);
  gif_construct(gif);
}

bool mem_equal(const u8* a, const u8* b, u32 n) { return n == 0 || memcmp(a, b, n) == 0; }

const u8* mem_find(const u8* data, const char* pattern, u32 length) {
  const u32 plen = static_cast<u32>(strlen(pattern));
  // Without this test length - plen would wrap: 3 - 5 gives 4294967294 and the loop would run far
  // past the data.
  if (plen > length) return nullptr;
  for (u32 i = 0; i <= length - plen; i++)
    if (mem_equal(data + i, reinterpret_cast<const u8*>(pattern), plen)) return data + i;
  return nullptr;
}

namespace {

u8* outbase(gifcodec* gif) { return gif->tofile ? gif->file.view : gif->buffer; }

// One byte of output; the memory block grows as it fills, the file fails at its size.
void putbyte(gifcodec* gif, u8 b) {
  if (gif->failed) return;
  if (gif->used == gif->capacity) {
    // A file keeps the size it was created with; a memory block stops growing before capacity +
    // 32768 could wrap 32 bits.
    if (gif->tofile || gif->capacity > 0xFFFFF000u - 32768) {
      dbg_println("gif output full");
      gif->failed = 1;
      return;
    }
    u8* p = static_cast<u8*>(memory_trealloc(gif->memory, gif->buffer, gif->capacity + 32768));
    if (p == nullptr) {
      gif->failed = 1;
      return;
    }
    gif->buffer = p;
    gif->capacity += 32768;
  }
  outbase(gif)[gif->used++] = b;
}

void putbytes(gifcodec* gif, const u8* p, u32 n) {
  for (u32 i = 0; i < n; i++) putbyte(gif, p[i]);
}

void put16(gifcodec* gif, u32 v) {
  putbyte(gif, static_cast<u8>(v));
  putbyte(gif, static_cast<u8>(v >> 8));
}

void header(gifcodec* gif, u32 w, u32 h) {
  putbytes(gif, reinterpret_cast<const u8*>("GIF89a"), 6);
  put16(gif, w);
  put16(gif, h);
  // The flag byte 0x70 has bit 7 clear, so there is no global table and each frame brings its own.
  // The application extension ends in a loop count of 0, which means repeat for ever.
  const u8 rest[22] = {0x70, 0,   0,   0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C',
                       'A',  'P', 'E', '2',  '.',  '0',  3,   1,   0,   0,   0};
  putbytes(gif, rest, sizeof(rest));
  gif->width = w;
  gif->height = h;
}

// A data byte into the current sub-block, whose length byte is reserved first.
void putdata(gifcodec* gif, u8 b) {
  if (gif->blockcount == 0) {
    // Kept as a position, not a pointer, since putbyte may move the block while the sub-block
    // fills.
    gif->blocklen = gif->used;
    putbyte(gif, 0);
  }
  putbyte(gif, b);
  if (++gif->blockcount == 254) {
    // After a failure blocklen can equal capacity, one past the end, so the length is not patched
    // then.
    if (!gif->failed) outbase(gif)[gif->blocklen] = 254;
    gif->blockcount = 0;
  }
}

// Packs codes lowest bit first. At most 7 bits wait between calls, so a 9-bit code brings at most
// 16. Example: 256 gives byte 0x00 and leaves one bit, 1; code 5 then makes 1 + (5 << 1) = 11, so
// byte 0x0B goes out and two zero bits wait.
void putcode(gifcodec* gif, u32 code) {
  gif->outbits |= code << gif->outcount;
  gif->outcount += gif->outwidth;
  while (gif->outcount >= 8) {
    putdata(gif, static_cast<u8>(gif->outbits));
    gif->outbits >>= 8;
    gif->outcount -= 8;
  }
}

// The (code, byte) index of the string table, emptied by a new generation.
struct lzwindex {
  enum : u32 { SLOTS = 4096 };
  u32 key[SLOTS];  // generation << 20 | code << 8 | byte
  u16 code[SLOTS];
  u32 generation;
  static u32 slot(u32 k) { return (k * 2654435761u) >> 20; }
  i32 find(u32 prefix, u32 byte) const {
    const u32 k = generation << 20 | prefix << 8 | byte;
    // Linear probing from a hash of the low 20 bits. Nothing is removed within a generation, so
    // the first slot of another generation proves the pair absent.
    for (u32 s = slot(k & 0xFFFFF);; s = (s + 1) & (SLOTS - 1)) {
      if (key[s] == k) return code[s];
      if ((key[s] >> 20) != generation) return -1;
    }
  }
  void add(u32 prefix, u32 byte, u32 c) {
    const u32 k = generation << 20 | prefix << 8 | byte;
    u32 s = slot(k & 0xFFFFF);
    while ((key[s] >> 20) == generation) s = (s + 1) & (SLOTS - 1);
    key[s] = k;
    code[s] = static_cast<u16>(c);
  }
};

// Indices 7 7 7 give the codes 256, 7, 258, 257: the pair (7, 7) is missed once and becomes entry
// 258, which then stands for the last two.
void lzwencode(gifcodec* gif, const u8* idx, u64 n, lzwindex* ix) {
  gif->tablesize = 512;
  gif->outwidth = 9;
  gif->outbits = gif->outcount = gif->blockcount = 0;
  // Starts at 1 because the zeroed keys read as generation 0, which must count as empty.
  ix->generation = 1;
  memset(ix->key, 0, sizeof(ix->key));
  u32 next = 258;
  putcode(gif, 256);
  if (n == 0) {
    putcode(gif, 257);
    return;
  }
  u32 cur = idx[0];
  for (u64 i = 1; i < n; i++) {
    const i32 e = ix->find(cur, idx[i]);
    if (e >= 0) {
      cur = static_cast<u32>(e);
      continue;
    }
    ix->add(cur, idx[i], next++);
    putcode(gif, cur);
    // Clearing at 508 keeps every code below 512, so the width stays at 9 bits and never has to
    // grow in step with the reader. cur has already been put out, and the next string starts from
    // a single byte, which needs no table entry.
    if (next == gif->tablesize - 4) {
      putcode(gif, 256);
      next = 258;
      ix->generation++;
    }
    cur = idx[i];
  }
  putcode(gif, cur);
  putcode(gif, 257);
}

// Flushes the last bits padded with zeros, then patches the length of a part-filled sub-block.
// This comes before the closing 0 byte, which readers take as the end of the frame's data.
void endcodes(gifcodec* gif) {
  if (gif->outcount > 0) putdata(gif, static_cast<u8>(gif->outbits));
  gif->outbits = gif->outcount = 0;
  if (gif->blockcount > 0 && !gif->failed) outbase(gif)[gif->blocklen] = static_cast<u8>(gif->blockcount);
  gif->blockcount = 0;
  putbyte(gif, 0);
}

// The precisions a frame is reduced through until its colours fit the table.
const u8 kSteps[18][3] = {{8, 8, 7}, {7, 8, 7}, {7, 7, 7}, {7, 7, 6}, {6, 7, 6}, {6, 6, 6},
                          {6, 6, 5}, {5, 6, 5}, {5, 5, 5}, {5, 5, 4}, {4, 5, 4}, {4, 4, 4},
                          {4, 4, 3}, {3, 4, 3}, {3, 3, 3}, {3, 3, 2}, {2, 3, 2}, {2, 2, 2}};

}  // namespace

void gif_putcodefile(gifcodec* gif, u32 code) { putcode(gif, code); }
void gif_putcodemem(gifcodec* gif, u32 code) { putcode(gif, code); }

bool gif_create(gifcodec* gif, const char* path, u32 width, u32 height) {
  gif_close(gif);
  if (mappedfile_create(&gif->file, path, GIF_FILESIZE) == nullptr) {
    mappedfile_init(&gif->file);
    return false;
  }
  gif->tofile = 1;
  gif->capacity = GIF_FILESIZE;
  header(gif, width, height);
  return true;
}

bool gif_creatememory(gifcodec* gif, u32 width, u32 height, u32 count) {
  gif_close(gif);
  gif->buffer = static_cast<u8*>(memory_tmalloc(gif->memory, 8192));
  if (gif->buffer == nullptr) return false;
  gif->capacity = 8192;
  gif->framecount = count;
  header(gif, width, height);
  return !gif->failed;
}

bool gif_addframe(gifcodec* gif, const image* im, u32 delay) {
  if (gif->width == 0 || gif->finished || im->pixels == nullptr || !image_is32(im->fmt) || im->width != gif->width ||
      im->height != gif->height) {
    dbg_printf_iii("gif frame refused fmt=%d %dx%d\n", static_cast<i32>(im->fmt), static_cast<i32>(im->width),
                   static_cast<i32>(im->height));
    return false;
  }
  image cl;
  image_init(&cl, gif->memory);
  image_clone(&cl, im);
  u32 colours = image_countcolors(&cl, 256);
  for (u32 s = 0; s < 18 && colours > 255 && cl.pixels != nullptr; s++) {
    // Each step starts again from the source image, so the dithering of one step is not piled on
    // that of the step before.
    image_copyrect(&cl, im, 0, 0, 0, 0, 0, 0);
    colours = image_ditherbitscount(&cl, kSteps[s][0], kSteps[s][1], kSteps[s][2], 256);
  }
  if (cl.pixels != nullptr) image_convertto(&cl, PIXFMT_8, 0);
  lzwindex* ix = static_cast<lzwindex*>(memory_tmalloc(gif->memory, sizeof(lzwindex)));
  // Tested before any byte of the frame is put out, so a refusal here leaves the stream as it was.
  if (cl.pixels == nullptr || cl.fmt != PIXFMT_8 || ix == nullptr) {
    if (ix != nullptr) memory_tfree(gif->memory, ix);
    image_free(&cl);
    dbg_println("gif frame not reduced");
    return false;
  }
  // Flags 0x08 are disposal method 2 with the transparency bit clear, so the index 0 at the end is
  // not used. The delay goes from milliseconds to hundredths: 5000 becomes 500, stored as 0xF4,
  // 0x01.
  const u8 gce[8] = {0x21, 0xF9, 0x04, 0x08, static_cast<u8>(delay / 10), static_cast<u8>(delay / 10 >> 8), 0, 0};
  putbytes(gif, gce, sizeof(gce));
  putbyte(gif, 0x2C);
  put16(gif, 0);
  put16(gif, 0);
  put16(gif, gif->width);
  put16(gif, gif->height);
  if (colours < 256) {
    // 0x87 is a local table of 2 << 7 = 256 entries, so all 256 are written however few colours
    // are in use.
    putbyte(gif, 0x87);
    for (u32 i = 0; i < 256; i++) {
      const u32 c = cl.palette[i];
      putbyte(gif, static_cast<u8>(c >> 16));
      putbyte(gif, static_cast<u8>(c >> 8));
      putbyte(gif, static_cast<u8>(c));
    }
  } else {
    putbyte(gif, 0);
  }
  // The minimum code size: 8 makes 256 the clear code and 257 the stop code, the values lzwencode
  // uses.
  putbyte(gif, 8);
  lzwencode(gif, image_pix8(&cl), u64(cl.width) * cl.height, ix);
  endcodes(gif);
  memory_tfree(gif->memory, ix);
  image_free(&cl);
  gif->frames++;
  return !gif->failed;
}

namespace {
void trailer(gifcodec* gif) {
  if (gif->finished || gif->width == 0) return;
  putbyte(gif, 0x3B);
  gif->finished = 1;
}
}  // namespace

void gif_finish(gifcodec* gif) {
  trailer(gif);
  if (gif->tofile && gif->file.file != nullptr) {
    // The file was created at GIF_FILESIZE, so the count of bytes really written is handed over on
    // closing.
    mappedfile_closesize(&gif->file, gif->used);
    mappedfile_init(&gif->file);
  }
  // Ends the writer: gif_addframe refuses a width of 0. A memory block stays, so gif_getdata can
  // still copy it.
  gif->width = gif->height = 0;
}

u8* gif_getdata(gifcodec* gif, u32* length) {
  *length = 0;
  trailer(gif);
  u8* copy = nullptr;
  const u8* base = outbase(gif);
  if (base != nullptr && !gif->failed && gif->used != 0) {
    // Copied before gif_close, which frees the block or closes the file that base points into.
    copy = static_cast<u8*>(memory_tmalloc(gif->memory, gif->used));
    if (copy != nullptr) {
      memcpy(copy, base, gif->used);
      *length = gif->used;
    }
  }
  gif_close(gif);
  return copy;
}

// Leaves the writer open, unlike gif_getdata, but the trailer is in place, so no more frames are
// accepted.
char* gif_dataurl(gifcodec* gif) {
  trailer(gif);
  const u8* base = outbase(gif);
  if (base == nullptr || gif->failed || gif->used == 0) return nullptr;
  strbuf sb;
  strbuf_init(&sb, gif->memory);
  strbuf_addstr(&sb, "data:image/gif;base64,");
  base64 b;
  base64_init(&b, gif->memory);
  base64_encode(&b, base, gif->used, &sb, 1);
  base64_clear(&b);
  char* text = strbuf_detach(&sb);
  strbuf_free(&sb);
  return text;
}

void gif_close(gifcodec* gif) {
  // A file still being written gets its trailer and final size first; this must precede the reset
  // below, which clears used.
  if (gif->tofile && gif->file.file != nullptr) gif_finish(gif);
  if (gif->file.file != nullptr) mappedfile_close(&gif->file);
  if (gif->loaded != nullptr) memory_tfree(gif->memory, gif->loaded);
  if (gif->palettes != nullptr) memory_tfree(gif->memory, gif->palettes);
  if (gif->saved != nullptr) memory_tfree(gif->memory, gif->saved);
  if (gif->snapshot != nullptr) memory_tfree(gif->memory, gif->snapshot);
  if (gif->buffer != nullptr) memory_tfree(gif->memory, gif->buffer);
  struct memory* m = gif->memory;
  gif_init(gif, m);
}

void gif_free(gifcodec* gif) {
  gif_close(gif);
  mappedfile_close(&gif->file);
}
