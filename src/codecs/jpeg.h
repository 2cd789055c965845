// jpeg: baseline JPEG files. The decoder reads sequential Huffman-coded
// frames with 8-bit samples (one interleaved scan, or one scan per group of
// components) into 32-bit 0x00RRGGBB pixels or planar 4:2:0, from YCbCr,
// RGB, grey, CMYK or YCCK samples; the encoder writes 4:4:4 JFIF files with
// its own fixed Huffman tables and one flat quantiser.
//
// Trust: a file is outside input. Every read of the headers is bounded by the
// data's length; table ids, counts and component counts are checked before
// use, and a scan that names a table the file never defined is refused. A
// frame is allocated only when the data after its first scan header holds at
// least one byte per four of its blocks (a block takes two bits at the
// least), and sizes over the image library's pixel cap are refused. The
// entropy-coded data ends at the first marker that is not a restart, or at
// the data's end; a scan that ends early has the rest of its blocks filled
// with mid grey and the decode says so in one line (a picture of which no
// block was decoded is refused), and damage inside the data (codes found
// nowhere, restart markers inside a value, restart markers missing, out of
// order or after data an interval did not use) is counted and logged once
// with the blocks it cost. With a restart interval, the data goes on at the
// next restart marker after damage whose number fits the intervals counted
// (a stray marker is passed over, and one inside an interval's data with the
// number due at its end is stepped over), each interval in its own place, and
// an interval whose marker is lost, or of which no block was decoded, is
// filled and named in the damage line. So the work follows the bytes given,
// never a read or write outside the buffers.
#pragma once
#include "runtime/bytebuf.h"
#include "runtime/types.h"

struct memory;

struct jpegcomponent {
  u32 id;
  u32 quanttable;
  u32 h, v;  // sampling factors
  u32 blocks;
  u32 blocksdone;
  u32 mcux, mcuy;
  u32 dctable;  // slot 0 or 1
  u32 actable;  // slot 2 or 3
  i32 dcpred;
  u32 blockx, blocky;
  u32 xscale, yscale;  // replication: Hmax / h, Vmax / v
  u32 mode;            // 16 * xscale + yscale
};

// The canonical code of every symbol of one table, and the decode tables.
struct jpeghufftable {
  u16 code[256];
  u8 length[256];
  u8* lengthbycode;  // 65536 entries: the length of the code with that value, 0 for none
  u8* symbolbycode;  // 65536 entries
  u16 fast[512];     // the first 9 bits: length << 8 | symbol, 0 when longer or none
  // The first 9 bits when they hold an AC code and its value bits: value
  // << 16 | zero run << 8 | code length << 4 | length with the value bits.
  u32 fastac[512];
};

struct jpegdecoder {
  struct memory* memory;
  u32 width, height;
  u32 fmt;
  const u8* scandata;
  const u8* quanttables[4];
  u32 framewidth, frameheight;
  const u8* huffcounts[4];
  const u8* huffsymbols[4];
  u32 ncomponents;  // of the scan
  jpegcomponent components[4];
  u8 lumaquant[64], chromaquant[64];
  // Bit reader of the entropy-coded data (one bit at a time).
  u32 bitvalue;
  u32 bitpos;
  u32 curbyte;
  const u8* readptr;
  const u8* end;  // the data's end; past it the reader feeds 1-bits
  bytebuf out;
  bitwriter bits;
  // What the parse found beyond the fields above.
  u32 framecomponents;    // Nf of the frame
  u32 scanorder[4];       // frame index of each scan component
  u8 slowhuffman;         // 1: codes matched one bit at a time (a test seam)
  jpeghufftable* tables;  // the four slots while a scan is decoded
  const u8* data;         // the data's start, where the scans after the first are looked for
  // Adobe's APP14 segment: present, and its colour transform (0 none, 1
  // YCbCr, 2 YCCK), which says what three and four components hold.
  u8 adobe, adobetransform;
  // The scan's data has met its end (a marker other than a restart, or the
  // data's end): the readers give 0-bits from there, and the one-bit reader
  // notes when it gave one.
  u8 stopped, pastend;
  // The buffered reader's state outside its hot loop: what lies at its
  // position (data, a restart marker, the end) and the 0-bits it has given
  // past the end.
  u8 readahead;
  u32 padbits;
  u32 badcodes;    // codes found nowhere within 16 bits, in this decode
  u32 badmarkers;  // restart markers inside a value's bits, taken as 0xFF data
  // The restart interval in MCUs (0: none declared), the number (0 to 7) of
  // the restart marker due next in the scan, and the restart points where
  // that marker was not found right after the interval's data, in this decode.
  u32 restartinterval;
  u32 nextrestart;
  u32 badrestarts;
  // The intervals of this decode that had no data, for the damage line: the
  // restart points passed in the scan, and up to four runs of lost interval
  // numbers (counted from 0 in their scan; lostmore: there were more).
  u32 restartpoints;
  u32 lostruns;
  u32 lostfrom[4], lostto[4];
  u8 lostmore;
};

void jpeg_init(jpegdecoder* c, struct memory* m);
void jpeg_init2(jpegdecoder* c, struct memory* m);
void jpeg_free(jpegdecoder* c);
void jpeg_reset(jpegdecoder* c);

// ---- decoding -----------------------------------------------------------------------
// 888 pixels in a new dynamic block of 4 * h * (w + 16) bytes, rows w apart.
u32* jpeg_loadfile(jpegdecoder* c, const char* path, u32* width, u32* height, u32* fmt);
u32* jpeg_loadfiletmp(jpegdecoder* c, const char* path, u32* width, u32* height, u32* fmt);
// 888 pixels in a temporary block of 4 * w * h bytes. consumed: bytes to the
// end of the entropy-coded data, plus 2 when the end marker follows; 0 on
// failure. dconly: every block flat at its mean (no inverse transform).
u32* jpeg_decodemem(jpegdecoder* c, const u8* data, u32 len, u32* width, u32* height, u32* fmt, u32* consumed,
                    u8 dconly);
bool jpeg_readinfo(jpegdecoder* c, const char* path, u32* width, u32* height, u32* fmt);
bool jpeg_readinfomem(jpegdecoder* c, const u8* data, u32 len, u32* width, u32* height, u32* fmt);
// Planar 4:2:0 (image library layout, yuv420_layout) in a temporary block.
u8* jpeg_loadfile4411(jpegdecoder* c, const char* path, u32* width, u32* height);
u8* jpeg_decodemem4411(jpegdecoder* c, const u8* data, u32 len, u32* width, u32* height, u32* consumed);
// Decodes into the caller's block of at least 4 * w * h bytes after a parse
// (the image loader's path); false when the tables do not fit the scan.
bool jpeg_decodeinto(jpegdecoder* c, u32* pixels, u8 dconly);

// The parse up to the scan; len bounds every read.
bool jpeg_parseheaders(jpegdecoder* c, const u8* data, u32 len);
bool jpeg_decodescan(jpegdecoder* c, u32* pixels, u8 dconly);
bool jpeg_decodescan4411(jpegdecoder* c, u8* planes);
// Dequantised inverse transform of one block of natural-order coefficients
// (qtable in zigzag order, as stored); out gets sample - 128.
void jpeg_idct(jpegdecoder* c, const i32* coefficients, const u8* quant, i32* out);
u32 jpeg_getbits(jpegdecoder* c, u32 n);
u32 jpeg_receive(jpegdecoder* c, u32 n);
// The next symbol; 0 (counted in badcodes) when no code matches within 16 bits.
u32 jpeg_decodehuffman(jpegdecoder* c, const u8* lengthbycode, const u8* symbolbycode);
i32 jpeg_extend(jpegdecoder* c, u32 bits, u32 size);
// Codes, lengths and decode tables of the slots that have counts; false
// when the block for the tables cannot be had.
bool jpeg_buildhufftables(jpegdecoder* c);
inline bool jpeg_buildhufftables2(jpegdecoder* c) { return jpeg_buildhufftables(c); }
void jpeg_buildcodes(const u8* counts, const u8* symbols, jpeghufftable* t);
void jpeg_freehufftables(jpegdecoder* c);
// One 8x8 block of Y (signed, rows of 8) with the 4x4 Cr and Cb samples
// that cover it (rows of 8, 128 neutral) into pixels with the line length stride.
void jpeg_ycc420torgb(const i32* y, const i32* cr, const i32* cb, u32* pixels, u32 stride);

// ---- encoding -----------------------------------------------------------------------
// The file in a temporary block (length in *length); NULL for a width or
// height of 0 or above 65535.
u8* jpeg_encode(jpegdecoder* c, u32* length, const u32* pixels, u32 fmt, u32 width, u32 height, u32 quality);
void jpeg_writesof(jpegdecoder* c, u32 width, u32 height);
void jpeg_writedht(jpegdecoder* c);
void jpeg_writedqt(jpegdecoder* c, u32 quality);
void jpeg_writeapp0(jpegdecoder* c);
void jpeg_writesos(jpegdecoder* c);
// The forward transform with the 2^20-scaled cosine matrix: columns divided
// by 2^20, rows not (coefficients keep the scale).
void jpeg_fdct(const i32* samples, i32* coefficients);
void jpeg_fdctcolumns(jpegdecoder* c, const i32 (*matrix)[8], const i32* in, i32* out);
void jpeg_fdctrows(jpegdecoder* c, const i32 (*matrix)[8], const i32* in, i32* out);
void jpeg_encodeblockluma(jpegdecoder* c, i16* previousdc, const i16* block);
void jpeg_encodeblockchroma(jpegdecoder* c, i16* previousdc, const i16* block);
