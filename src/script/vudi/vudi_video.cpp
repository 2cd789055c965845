// vudi: video objects: the decoding state and its one buffer, the runtime's
// table of videos with their key-frame lists, the worker step that decodes
// requested frames, and the conversion of decoded planes into frame images.
#include "script/vudi/vudi_video.h"

#include <cstring>

#include "codecs/dct.h"
#include "graphics/swrast.h"
#include "runtime/dbg.h"
#include "script/vm/vm.h"
#include "script/vudi/vudi.h"

// Keeps compressed video groups in memory and turns requested frames into images that can be
// drawn. vudi_videosetup() makes an object a video and allocates its buffer, vudi_videoregister()
// gives it a place in the table, and vudi_videoaddgroup() copies compressed groups into that
// place. vudi_decodevideoframe() merely notes a request; vudi_videostep() later decodes it into
// coefficients, then pixel planes, then a frame image that vudi_videoframe() hands out. The buffer
// comes from rt->mem and the groups from rt->workermem, so each must be freed where it was
// allocated. The buffer can be released and rebuilt while the groups stay.
void vudi_freemem(rtgrproc* rt, rtgrobject* o, vmvar* mb);

// Both macros expect a local mb that points to the object's members.
#define I(name) vudi_int(&mb[VM_OBJECT_##name])
#define SETI(name, v) vudi_setint(&mb[VM_OBJECT_##name], (v))

namespace {

// Up to the next multiple of 16: 1 gives 16, 16 stays 16, 17 gives 32.
u64 round16(u64 n) { return (n + 15) & ~u64{15}; }

tvideo* videoof(rtgrobject* o) {
  return o != nullptr && o->type == RTGRT_VIDEO ? static_cast<tvideo*>(o->payload) : nullptr;
}

// Counters wrap as script integers do.
void addint(vmvar* mb, u32 member, i32 d) {
  vudi_setint(&mb[member], static_cast<i32>(static_cast<u32>(vudi_int(&mb[member])) + static_cast<u32>(d)));
}

// A null object is refused because free places hold a null object and would match it.
vudivideoplace* placeof(rtgrproc* rt, const rtgrobject* o) {
  if (rt->videos == nullptr || o == nullptr) return nullptr;
  for (u32 i = 0; i < VUDI_VIDEOS; i++)
    if (rt->videos->places[i].object == o) return &rt->videos->places[i];
  return nullptr;
}

// g holds luma columns and rows, chroma columns and rows, then the luma and chroma block counts,
// in 8x8 blocks. The two chroma formulas agree for multiples of 16 but not in general: a width of
// 100 gives 13 luma columns and 7 chroma columns with halfchroma, 6 without.
void geometry(u32 w, u32 h, bool halfchroma, u32* g) {
  g[0] = (w + 7) / 8;
  g[1] = (h + 7) / 8;
  g[2] = halfchroma ? ((w / 2) + 7) / 8 : (w + 7) / 16;
  g[3] = halfchroma ? ((h / 2) + 7) / 8 : (h + 7) / 16;
  g[4] = g[0] * g[1];
  g[5] = g[2] * g[3];
}

// The blocks the decoders and the converter touch fit the planes.
bool fits(const tvideo* v, const u32* g) {
  // The converter works in whole macroblocks, four luma blocks to each chroma block, which can be
  // more than g[4]: at width 100, 7 chroma columns need 14 luma columns where g[0] is 13. The
  // product is 64-bit so that it cannot wrap.
  u64 c = g[2], r = g[3];
  return g[4] <= v->capacity[0] && g[5] <= v->capacity[1] && 4 * c * r <= v->capacity[0];
}

// The image records lie inside v->buffer, so here their pixels are freed and the pointer to the
// records is merely dropped. This has to run while the buffer still exists.
void freeimages(tvideo* v) {
  if (v->images != nullptr)
    for (u32 i = 0; i < v->imagecount; i++) image_free(&v->images[i]);
  v->images = nullptr;
  image_free(&v->decode);
}

// Frees the frame images, the decode image and the buffer.
void freebuffers(rtgrproc* rt, rtgrobject* o, tvideo* v) {
  // The compositor asks for the object's image again before it draws it.
  if (v->images != nullptr) rtgrproc_cmd2(rt, SCCMD_SUBID, static_cast<i32>(o->slot), static_cast<i32>(o->frame));
  freeimages(v);
  if (v->buffer != nullptr) memory_free(rt->mem, v->buffer);
  v->buffer = nullptr;
  // These pointers all lead into the buffer just freed.
  v->available = nullptr;
  for (u32 i = 0; i < 3; i++) {
    v->coef[i] = nullptr;
    v->pix[i] = nullptr;
    v->flags[i] = nullptr;
  }
  // The group's data belongs to the table and stays there. Dropping the pointer makes the next
  // decode start from a key frame, since the coefficients it would build on are gone.
  v->group = nullptr;
  v->pending = 0;
  for (u32 i = 0; i < VUDI_FRAMEIMAGES; i++) v->requested[i] = 0;
  // The script's byte array was bound to v->available inside the buffer; unbound, it no longer
  // reaches freed memory.
  if (o->members != nullptr) vm_bindbytearray(&rt->program, &o->members[VM_OBJECT_KEYFRAMEAVAILABLE], 0, nullptr);
}

// Returns at once when the buffer exists, so it can be called before every request. It reads geo,
// groups, imagecount and the image size, which must be set first.
bool allocbuffers(rtgrproc* rt, rtgrobject* o, tvideo* v) {
  if (v->buffer != nullptr) return true;
  // Two spare rows of blocks are added to each plane. For 320x240 the luma plane has (30 + 2) * 40
  // = 1280 blocks, and each chroma plane (15 + 2) * 20 = 340, rounded to 352.
  const u64 a = round16((u64{v->geo[1]} + 2) * v->geo[0]), b = round16((u64{v->geo[3]} + 2) * v->geo[2]);
  const u64 avail = round16(v->groups), records = round16(u64{v->imagecount} * sizeof(image));
  // Each block takes 128 bytes of coefficients (64 of 16 bits), 64 bytes of pixels and one flag
  // byte.
  const u64 size = avail + records + a * (128 + 64 + 1) + 2 * b * (128 + 64 + 1);
  // Tested on the 64-bit values, before the size is narrowed for the allocation.
  if (size > IMAGE_MAXBYTES || a > IMAGE_MAXPIXELS || u64{v->imgwidth} * v->imgheight > IMAGE_MAXPIXELS) {
    dbg_printf_l("video buffer %llu refused\n", size);
    return false;
  }
  u8* p = static_cast<u8*>(memory_allocz(rt->mem, static_cast<u32>(size)));
  if (p == nullptr) return false;
  v->buffer = p;
  v->capacity[0] = static_cast<u32>(a);
  v->capacity[1] = static_cast<u32>(b);
  v->available = p;
  p += avail;
  v->images = reinterpret_cast<image*>(p);
  p += records;
  // The sections follow in the order the size was summed: availability, image records,
  // coefficients, pixels, flags. Each has a length that is a multiple of 16, so the records and
  // the 16-bit coefficients keep the alignment of the buffer's start.
  const u64 n[3] = {a, b, b};
  for (u32 i = 0; i < 3; i++) {
    v->coef[i] = reinterpret_cast<i16*>(p);
    p += n[i] * 128;
  }
  for (u32 i = 0; i < 3; i++) {
    v->pix[i] = p;
    p += n[i] * 64;
  }
  for (u32 i = 0; i < 3; i++) {
    v->flags[i] = p;
    p += n[i];
  }
  // The frame images get their pixels when a frame is first decoded into
  // them (toimage): a video of many large frame images shows its first frame
  // without waiting for the memory of all of them.
  for (u32 i = 0; i < v->imagecount; i++) image_init(&v->images[i], rt->mem);
  image_init(&v->decode, rt->mem);
  // Groups outlive a released buffer, while the new availability bytes start at zero, so they are
  // marked again from the table. Group numbers past the end, left from a longer video, are passed
  // over.
  vudivideoplace* pl = placeof(rt, o);
  if (pl != nullptr)
    for (u32 i = 0; i < VUDI_VIDEOGROUPS; i++)
      if (pl->list[i].data != nullptr && pl->list[i].group < v->groups) v->available[pl->list[i].group] = 1;
  if (o->members != nullptr)
    vm_bindbytearray(&rt->program, &o->members[VM_OBJECT_KEYFRAMEAVAILABLE], v->groups, v->available);
  return true;
}

// Points v at the table's own data without copying it, so whoever frees an entry must also clear
// v->group. On failure v is left unchanged; callers clear v->group beforehand.
bool findgroup(vudivideoplace* pl, u32 g, tvideo* v) {
  if (pl == nullptr) return false;
  for (u32 i = 0; i < VUDI_VIDEOGROUPS; i++) {
    const vudivideogroup* e = &pl->list[i];
    if (e->data == nullptr || e->group != g) continue;
    v->group = e->data;
    v->groupsize = e->size;
    v->groupnumber = g;
    return true;
  }
  return false;
}

// The size found in the stream when the last key frame differed from the declared size, else the
// declared one.
const u32* activegeometry(const tvideo* v) { return v->sizechanged ? v->ng : v->geo; }

// Brings the coefficients forward by one frame; pixels are made later by idct(). The size is
// compared on key frames alone, and the frames after one use the geometry it selected.
bool decodeframe(tvideo* v, u32 k, bool key) {
  dctvideoframe f;
  if (!dct_videoframe(v->group, v->groupsize, k, &f)) return false;
  if (key) {
    if (f.width != v->width || f.height != v->height) {
      u32 g[6];
      geometry(f.width, f.height, true, g);
      // Checked before ng is written, so a size that does not fit the buffer leaves the current
      // geometry in force.
      if (f.width == 0 || f.height == 0 || !fits(v, g)) {
        dbg_println("error video data!");
        return false;
      }
      for (u32 i = 0; i < 6; i++) v->ng[i] = g[i];
      v->newwidth = f.width;
      v->newheight = f.height;
      v->sizechanged = 1;
    } else {
      v->sizechanged = 0;
    }
  }
  const u32* g = activegeometry(v);
  // The counts come from the geometry that matches the allocated planes.
  f.blocks[0] = g[4];
  f.blocks[1] = f.blocks[2] = g[5];
  // Kept for idct(), which runs after the last of several decoded frames and so uses that frame's
  // value.
  v->q = f.q;
  v->keyframe = key ? 1 : 0;
  i16* const planes[3] = {v->coef[0], v->coef[1], v->coef[2]};
  u8* const flags[3] = {v->flags[0], v->flags[1], v->flags[2]};
  return dct_videodecode(&f, planes, flags, key);
}

// changedonly is right only while the pixel planes show the frame directly before this one;
// otherwise every block has to be worked out again.
void idct(tvideo* v, bool changedonly) {
  const u32* g = activegeometry(v);
  for (u32 i = 0; i < 3; i++) {
    u32 n = i == 0 ? g[4] : g[5];
    if (changedonly)
      dct_idctchangedblocks(v->coef[i], v->pix[i], v->q, n, v->flags[i]);
    else
      dct_idctblocks(v->coef[i], v->pix[i], v->q, n);
  }
}

// c and r count chroma blocks, so dst must hold 16 * c by 16 * r pixels. No row length is passed
// on, which is why toimage() comes here directly only when the image is exactly that wide.
void convert(tvideo* v, void* dst, u32 c, u32 r) {
  // The stream's U plane is Cb, its V plane Cr.
  if (v->fmt == PIXFMT_565)
    swrast_yuvtorgb565(static_cast<u16*>(dst), v->pix[0], v->pix[2], v->pix[1], static_cast<i32>(c),
                       static_cast<i32>(r));
  else
    swrast_yuvtorgb32(static_cast<u32*>(dst), v->pix[0], v->pix[2], v->pix[1], static_cast<i32>(c),
                      static_cast<i32>(r));
}

// The planes into frame image i: straight when the image's rows are the
// converter's, else through the decode image (macroblock-sized), then
// scaled or, for a size that differs too little to scale, copied.
void toimage(rtgrproc* rt, rtgrobject* o, tvideo* v, u32 i) {
  vmvar* mb = o->members;
  const u32* g = activegeometry(v);
  u32 fw = v->sizechanged ? v->newwidth : v->width, fh = v->sizechanged ? v->newheight : v->height;
  if (v->sizechanged && mb != nullptr) {
    SETI(CURRENTVIDEOXS, static_cast<i32>(fw));
    SETI(CURRENTVIDEOYS, static_cast<i32>(fh));
  }
  image* dst = &v->images[i];
  // Sixteen spare rows: the converter writes whole macroblock rows.
  if (dst->pixels == nullptr) image_create(dst, v->imgwidth, v->imgheight, v->fmt, 16);
  // Without memory the frame still counts as decoded by the caller, but vudi_videoframe() returns
  // NULL for this image.
  if (dst->pixels == nullptr) return;
  const u32 c = g[2], r = g[3], bpp = v->fmt == PIXFMT_565 ? 2 : 4;
  const u64 mw = u64{c} * 16, mh = u64{r} * 16;
  const bool scale = v->sizechanged ? (fw != dst->width || fh != dst->height) : v->scaled != 0;
  // Whole macroblock rows can reach below the image, so the spare rows are counted in when testing
  // whether the output fits.
  if (!scale && mw == dst->width && mw * mh * bpp <= image_blocksize(dst->fmt, dst->width, dst->height, 16)) {
    convert(v, dst->pixels, c, r);
  } else if (mw > 0 && mh > 0) {
    image* d = &v->decode;
    // The decode image is kept between frames and made anew when the macroblock size changes.
    if (d->pixels == nullptr || d->width != mw || d->height != mh) {
      image_free(d);
      image_init(d, rt->mem);
      image_create(d, static_cast<u32>(mw), static_cast<u32>(mh), v->fmt, 0);
      if (d->pixels == nullptr) return;
    }
    convert(v, d->pixels, c, r);
    // Limits the source to the real picture, leaving out macroblock padding: 100 of 112 columns
    // for a stream 100 wide.
    const u32 sw_ = fw < mw ? fw : static_cast<u32>(mw), sh = fh < mh ? fh : static_cast<u32>(mh);
    if (scale) {
      swrast sw;
      swrast_init(&sw);
      swrast_setdst(&sw, dst);
      swrast_setsrcraw(&sw, d->pixels, v->fmt, sw_, sh, static_cast<u32>(mw) * bpp);
      i32 w = static_cast<i32>(dst->width), h = static_cast<i32>(dst->height);
      if (rt->renderfast != 0)
        swrast_bltzoomnn(&sw, 0, 0, w, h);
      else
        swrast_bltzoominterpolated(&sw, rt->mem, 0, 0, w, h);
      swrast_free(&sw);
    } else {
      // Only the part common to both is copied. The rows differ in length, linelength pixels in
      // the target and mw in the source, so they are copied one by one.
      const u32 w = sw_ < dst->width ? sw_ : dst->width, h = sh < dst->height ? sh : dst->height;
      const u8* s = static_cast<const u8*>(d->pixels);
      u8* t = static_cast<u8*>(dst->pixels);
      for (u32 y = 0; y < h; y++) memcpy(t + u64{y} * dst->linelength * bpp, s + u64{y} * mw * bpp, u64{w} * bpp);
    }
  } else {
    return;
  }
  if (mb != nullptr) addint(mb, VM_OBJECT_VIDEOFRAMESDECODED, 1);
}

// Decodes frame f into frame image i; false when nothing reaches the image.
bool decode(rtgrproc* rt, rtgrobject* o, tvideo* v, u32 f, u32 i) {
  vudivideoplace* pl = placeof(rt, o);
  // g is the group that holds frame f and k its position there; frame 0 of a group is the key
  // frame, the others build on the one before.
  const u32 g = f / VUDI_GROUPFRAMES, k = f % VUDI_GROUPFRAMES, last = v->lastframe;
  // True while the coefficients belong to the wanted group and no failure or release has
  // invalidated them.
  const bool here = v->group != nullptr && v->groupnumber == g;
  if (k == 0) {
    v->group = nullptr;
    if (!findgroup(pl, g, v)) {
      dbg_printf_ii("kf not found! f=%d kf=%d\n", static_cast<i32>(f), static_cast<i32>(g));
      return false;
    }
    if (!decodeframe(v, 0, true)) return false;
  } else if (here && f == last + 1) {
    // A damaged or missing frame leaves the image as it was.
    if (!decodeframe(v, k, false)) return false;
    // The frame directly after the last one: the planes are up to date but for the blocks this
    // frame changed.
    idct(v, true);
    toimage(rt, o, v, i);
    return true;
  } else if (here && f > last) {
    // Catching up within the group: the frames between go into the coefficients alone, without
    // pixels or image. From position 3 to 7 it decodes 4, 5, 6 and 7.
    for (u32 j = last % VUDI_GROUPFRAMES + 1; j <= k; j++)
      if (!decodeframe(v, j, false)) return false;
  } else {
    // Another group, a step back or the same frame again: coefficients cannot be undone, so
    // decoding restarts at the key frame. Position 5 then costs six frames.
    dbg_printf_ii("korr 2 %d => %d\n", static_cast<i32>(last), static_cast<i32>(f));
    v->group = nullptr;
    if (!findgroup(pl, g, v)) {
      dbg_printf_iiii("nkf out of order! l=%d c=%d lkf=%d kf=%d\n", static_cast<i32>(last), static_cast<i32>(f),
                      static_cast<i32>(v->groupnumber), static_cast<i32>(g));
      return false;
    }
    if (!decodeframe(v, 0, true)) return false;
    for (u32 j = 1; j <= k; j++)
      if (!decodeframe(v, j, false)) return false;
  }
  // The pixel planes may be several frames behind here, so all blocks are transformed.
  idct(v, false);
  toimage(rt, o, v, i);
  return true;
}

void stepvideo(rtgrproc* rt, rtgrobject* o) {
  tvideo* v = videoof(o);
  if (v == nullptr || v->buffer == nullptr || o->members == nullptr) return;
  for (u32 n = 0; n < VUDI_VIDEODECODES && v->pending > 0; n++) {
    // The lowest requested frame goes first, whatever its image. Requests for 12, 10 and 11 are
    // decoded as 10, 11, 12, which lets the later two take the short way in decode().
    u32 best = VUDI_FRAMEIMAGES;
    for (u32 i = 0; i < v->imagecount; i++)
      if (v->requested[i] && (best == VUDI_FRAMEIMAGES || v->requestframe[i] < v->requestframe[best])) best = i;
    if (best == VUDI_FRAMEIMAGES) {
      // pending without any marked request would keep later steps searching for nothing.
      v->pending = 0;
      break;
    }
    const u32 f = v->requestframe[best];
    // Planes that missed a frame are no base for the next delta: the next
    // request starts again from the key frame.
    if (!decode(rt, o, v, f, best)) v->group = nullptr;
    // A failed request is finished like a good one, so a damaged frame is not tried again in each
    // step. lastframe may then name a frame that was not decoded, which does no harm as the
    // cleared group forces a restart.
    v->pending--;
    v->lastframe = f;
    v->lastimage = best;
    v->requested[best] = 0;
    v->decoded[best] = f;
    addint(o->members, VM_OBJECT_DECODEVIDEOFRAMECOUNT, -1);
  }
}

void freelist(rtgrproc* rt, vudivideoplace* pl) {
  if (pl->list != nullptr) {
    for (u32 i = 0; i < VUDI_VIDEOGROUPS; i++)
      if (pl->list[i].data != nullptr) memory_free(rt->workermem, pl->list[i].data);
    memory_free(rt->workermem, pl->list);
  }
  // Has to happen before pl->object is cleared: v->group may point at data freed above.
  tvideo* v = videoof(pl->object);
  if (v != nullptr) v->group = nullptr;
  pl->list = nullptr;
  pl->object = nullptr;
  if (rt->videos->count > 0) rt->videos->count--;
}

}  // namespace

bool vudi_videosetup(rtgrproc* rt, u32 slot, u32 width, u32 height, u32 frames, u32 fmt, u32 durationms, u32 imgwidth,
                     u32 imgheight) {
  rtgrobject* o = rtgrproc_object(rt, static_cast<i32>(slot));
  if (o == nullptr || o->members == nullptr) return false;
  if (width == 0 || height == 0 || width > 0xFFFF || height > 0xFFFF || imgwidth == 0 || imgheight == 0 ||
      u64{imgwidth} * imgheight > IMAGE_MAXPIXELS) {
    dbg_printf_iiii("video size %dx%d %dx%d refused\n", static_cast<i32>(width), static_cast<i32>(height),
                    static_cast<i32>(imgwidth), static_cast<i32>(imgheight));
    return false;
  }
  if (o->type != RTGRT_DECLARED && o->type != RTGRT_IMAGE && o->type != RTGRT_VIDEO) return false;
  vmvar* mb = o->members;
  tvideo* v = videoof(o);
  // A repeated setup reuses the video record and frees just its buffer. Any other object gets a
  // new record from the pool, an image first giving up its memory.
  if (v != nullptr && o->ownsimage) {
    freebuffers(rt, o, v);
  } else {
    if (o->type == RTGRT_IMAGE) vudi_freemem(rt, o, mb);
    o->payload = nullptr;
    v = static_cast<tvideo*>(pool_alloczero(&rt->pool, sizeof(tvideo)));
    if (v == nullptr) return false;
  }
  *v = tvideo{};
  image_init(&v->decode, rt->mem);
  o->type = RTGRT_VIDEO;
  o->payload = v;
  o->ownsimage = 1;
  SETI(MOVIE, 1);
  // Defaults apply where the script left 0; its own values stay.
  if (I(BUFFERSIZE_MB) == 0) SETI(BUFFERSIZE_MB, 64);
  if (I(BUFFERFRAMES) == 0) SETI(BUFFERFRAMES, 12);
  SETI(FRAMES, static_cast<i32>(frames));
  SETI(DURATION, static_cast<i32>(durationms));
  SETI(VIDEOXS, static_cast<i32>(width));
  SETI(VIDEOYS, static_cast<i32>(height));
  SETI(XS, static_cast<i32>(imgwidth));
  SETI(YS, static_cast<i32>(imgheight));
  // Rounded to whole seconds: 10400 ms gives 10, and 300 frames then give an fps1000 of 30000.
  // Below 500 ms it is 0, and the rate is divided by 1 instead.
  const u32 seconds = static_cast<u32>((u64{durationms} + 500) / 1000);
  SETI(VIDEOSECONDS, static_cast<i32>(seconds));
  v->width = width;
  v->height = height;
  v->frames = frames;
  v->duration = durationms;
  v->fps1000 = static_cast<u32>(u64{frames} * 1000 / (seconds == 0 ? 1 : seconds));
  SETI(FPS1000, static_cast<i32>(v->fps1000));
  v->imgwidth = imgwidth;
  v->imgheight = imgheight;
  i32 count = I(BUFFERFRAMES);
  // Between 1 and VUDI_FRAMEIMAGES, the length of the request arrays.
  v->imagecount = count < 1 ? 1 : count > i32{VUDI_FRAMEIMAGES} ? u32{VUDI_FRAMEIMAGES} : static_cast<u32>(count);
  v->fmt = fmt == PIXFMT_565 ? u32{PIXFMT_565} : image_is32(fmt) ? fmt : u32{PIXFMT_888};
  SETI(FORMAT, static_cast<i32>(v->fmt));
  geometry(width, height, false, v->geo);
  // The distance is taken the right way round because unsigned values would wrap. A height of 1080
  // shown at 1088 differs by 8 and is copied; from 16 on the picture is scaled.
  const u32 dx = width > imgwidth ? width - imgwidth : imgwidth - width;
  const u32 dy = height > imgheight ? height - imgheight : imgheight - height;
  v->scaled = dx >= 16 || dy >= 16 ? 1 : 0;
  // Rounded up, so a last partial group counts: 33 frames make 2 groups.
  v->groups = static_cast<u32>((u64{frames} + 31) / 32);
  SETI(KEYFRAMES, static_cast<i32>(v->groups));
  v->request = ++rt->requestcounter;
  // On failure the object remains a video without a buffer, and vudi_decodevideoframe() tries the
  // allocation again.
  if (!allocbuffers(rt, o, v)) return false;
  o->loaded = 1;
  o->openrequested = 1;
  SETI(OK, 1);
  // The compositor's record of the object, as for a new image.
  rtgrproc_cmd3(rt, SCCMD_DEFINE, static_cast<i32>(o->slot), static_cast<i32>(o->serial), 0);
  return true;
}

i32 vudi_videoregister(rtgrproc* rt, u32 slot) {
  rtgrobject* o = rtgrproc_object(rt, static_cast<i32>(slot));
  if (o == nullptr || static_cast<i32>(slot) >= rt->highmark) return -1;
  if (rt->videos == nullptr) {
    rt->videos = static_cast<vudivideos*>(memory_allocz(rt->mem, sizeof(vudivideos)));
    if (rt->videos == nullptr) return -1;
  }
  // An object that already has a place gets the same one back, with its groups.
  for (u32 i = 0; i < VUDI_VIDEOS; i++)
    if (rt->videos->places[i].object == o) return static_cast<i32>(i);
  for (u32 i = 0; i < VUDI_VIDEOS; i++) {
    vudivideoplace* pl = &rt->videos->places[i];
    if (pl->object != nullptr) continue;
    // The list is allocated before the object is entered, so a failure leaves the place free.
    pl->list = static_cast<vudivideogroup*>(memory_allocz(rt->workermem, VUDI_VIDEOGROUPS * sizeof(vudivideogroup)));
    if (pl->list == nullptr) return -1;
    pl->object = o;
    rt->videos->count++;
    return static_cast<i32>(i);
  }
  return -1;
}

bool vudi_videoaddgroup(rtgrproc* rt, u32 place, u32 slot, u32 group, const u8* data, u32 size) {
  if (rt->videos == nullptr || place >= VUDI_VIDEOS) return false;
  vudivideoplace* pl = &rt->videos->places[place];
  rtgrobject* o = pl->object;
  tvideo* v = videoof(o);
  // The place may have been freed or given to another object since the caller learned its number;
  // comparing the slot keeps the data out of the wrong video.
  if (v == nullptr || o->slot != slot || data == nullptr || size == 0) return false;
  if (group >= v->groups) {
    dbg_printf_i("kf error %d\n", static_cast<i32>(group));
    return false;
  }
  vudivideogroup* e = nullptr;
  // Deleted groups leave holes, so the whole list is searched for a duplicate while the first free
  // entry is remembered. A duplicate keeps the data already held and counts as success.
  for (u32 i = 0; i < VUDI_VIDEOGROUPS; i++) {
    if (pl->list[i].data != nullptr && pl->list[i].group == group) {
      dbg_printf_i("got double kf %d\n", static_cast<i32>(group));
      if (v->available != nullptr) v->available[group] = 1;
      return true;
    }
    if (pl->list[i].data == nullptr && e == nullptr) e = &pl->list[i];
  }
  if (e == nullptr) {
    dbg_println("oha!! datasize in tvideo...");
    return false;
  }
  // The table holds its own copy, and the caller keeps data.
  u8* copy = static_cast<u8*>(memory_alloc(rt->workermem, size));
  if (copy == nullptr) return false;
  memcpy(copy, data, size);
  e->group = group;
  e->data = copy;
  e->size = size;
  if (v->available != nullptr) v->available[group] = 1;
  vmvar* mb = o->members;
  addint(mb, VM_OBJECT_LOADEDKEYFRAMES, 1);
  addint(mb, VM_OBJECT_LOADEDKEYFRAMEDATASIZE, static_cast<i32>(size));
  return true;
}

void vudi_videodeletegroup(rtgrproc* rt, u32 slot, u32 group) {
  vudivideoplace* pl = placeof(rt, rtgrproc_object(rt, static_cast<i32>(slot)));
  tvideo* v = pl != nullptr ? videoof(pl->object) : nullptr;
  if (v == nullptr) return;
  for (u32 i = 0; i < VUDI_VIDEOGROUPS; i++) {
    vudivideogroup* e = &pl->list[i];
    if (e->data == nullptr || e->group != group) continue;
    // The decoder may be reading from this very data; cleared, the next decode looks the group up
    // again.
    if (v->group == e->data) v->group = nullptr;
    memory_free(rt->workermem, e->data);
    vmvar* mb = pl->object->members;
    addint(mb, VM_OBJECT_LOADEDKEYFRAMES, -1);
    // Subtracts by wrapping: a size of 500 becomes -500.
    addint(mb, VM_OBJECT_LOADEDKEYFRAMEDATASIZE, static_cast<i32>(0u - e->size));
    *e = vudivideogroup{};
    if (v->available != nullptr && group < v->groups) v->available[group] = 0;
    return;
  }
}

void vudi_videofreeall(rtgrproc* rt) {
  if (rt->videos == nullptr) return;
  for (u32 i = 0; i < VUDI_VIDEOS; i++)
    if (rt->videos->places[i].object != nullptr) freelist(rt, &rt->videos->places[i]);
  // Freed last, because freelist() still counts down in the table.
  memory_free(rt->mem, rt->videos);
  rt->videos = nullptr;
}

void vudi_videologkf(i32 value) { dbg_printf_i("kf error %d\n", value); }

void vudi_videostep(rtgrproc* rt) {
  if (rt->videos == nullptr || rt->videos->count == 0) return;
  for (u32 i = 0; i < VUDI_VIDEOS; i++)
    if (rt->videos->places[i].object != nullptr) stepvideo(rt, rt->videos->places[i].object);
}

void vudi_decodevideoframe(rtgrproc* rt, rtgrobject* o, vmvar* mb) {
  tvideo* v = videoof(o);
  if (v == nullptr) return;
  const i32 f = vudi_arg(&mb[VM_OBJECT_P1]), n = vudi_arg(&mb[VM_OBJECT_P2]);
  // n indexes the request arrays and the image records, so it must be below both limits.
  if (n < 0 || n >= i32{VUDI_FRAMEIMAGES} || static_cast<u32>(n) >= v->imagecount) {
    dbg_printf_ii("decodevideoframe %d into %d refused\n", f, n);
    return;
  }
  if (!o->ownsimage) return;
  // Brings the buffer back after vudi_releasevideobuffer().
  if (!allocbuffers(rt, o, v)) return;
  o->loaded = 1;
  // A negative frame number becomes a large unsigned one and is taken after the ordinary requests.
  v->requestframe[n] = static_cast<u32>(f);
  // A second request for the same image replaces the first.
  if (v->requested[n]) return;
  v->requested[n] = 1;
  v->pending++;
  addint(mb, VM_OBJECT_DECODEVIDEOFRAMECOUNT, 1);
}

// The object stays a video and keeps its groups, but open requests are dropped along with the
// images.
void vudi_releasevideobuffer(rtgrproc* rt, rtgrobject* o) {
  tvideo* v = videoof(o);
  if (v == nullptr || !o->ownsimage) return;
  freebuffers(rt, o, v);
  memory_compactmem(rt->mem);
}

void vudi_videorelease(rtgrproc* rt, rtgrobject* o) {
  tvideo* v = videoof(o);
  if (v != nullptr && o->ownsimage) {
    freebuffers(rt, o, v);
    // The place is given up while the object is still of type video, since freelist() finds the
    // record through that type.
    vudivideoplace* pl = placeof(rt, o);
    if (pl != nullptr) freelist(rt, pl);
  }
  // The record came from the pool, so its pointer is simply dropped.
  o->payload = nullptr;
  o->type = RTGRT_DECLARED;
  o->ownsimage = 0;
  o->loaded = 0;
}

// NULL until a frame has first been decoded into image n. The record lies in the video's buffer,
// so the pointer is no longer valid once the buffer is released or the video set up again.
image* vudi_videoframe(rtgrobject* o, u32 n) {
  tvideo* v = videoof(o);
  if (v == nullptr || v->images == nullptr || n >= v->imagecount || v->images[n].pixels == nullptr) return nullptr;
  return &v->images[n];
}
