// vudi: video objects. An image object becomes a video (type 9) whose
// payload is a tvideo: the decoding state of key-frame groups of 32 frames
// and a row of frame images the compositor shows by element number. The
// script asks for frames; the worker step of each host cycle decodes them.
//
// Trust: group data are outside input. Every frame and stream is located
// within its group's size, and every block count the decoders or the
// converters use is checked against the planes the buffer holds.
#pragma once
#include "image/image.h"
#include "runtime/types.h"
#include "script/vudi/rtgrproc.h"

enum : u32 {
  VUDI_VIDEOS = 64,        // video places of a runtime
  VUDI_VIDEOGROUPS = 128,  // key-frame list entries of one video
  VUDI_GROUPFRAMES = 32,   // frames of a key-frame group
  VUDI_FRAMEIMAGES = 32,   // most frame images of a video
  VUDI_VIDEODECODES = 4,   // most decodes of one video per cycle
};

struct tvideo {
  u32 width, height;
  // Luma block columns, rows; chroma block columns, rows; luma and chroma
  // block counts.
  u32 geo[6];
  u32 frames, duration, fps1000, groups, current;
  u32 imgwidth, imgheight;
  u32 imagecount;
  image* images;
  u32 requested[VUDI_FRAMEIMAGES];
  u32 decoded[VUDI_FRAMEIMAGES];
  u32 requestframe[VUDI_FRAMEIMAGES];
  u32 pending;
  u8 scaled;
  u32 fmt;
  u32 request;
  u8* buffer;
  u32 lastframe, lastimage;
  const u8* group;  // NULL: no current group
  u32 groupsize, groupnumber;
  u8 sizechanged;
  u32 newwidth, newheight;
  u32 ng[6];  // the geometry of the new size
  u32 q;
  u8 keyframe;
  i16* coef[3];
  u8* pix[3];
  u8* flags[3];
  u32 capacity[2];  // blocks a luma and a chroma plane hold
  u8* available;    // one byte per group
  image decode;
};

struct vudivideogroup {
  u32 group;
  u8* data;  // NULL: a free entry
  u32 size;
};
struct vudivideoplace {
  rtgrobject* object;  // NULL: a free place
  vudivideogroup* list;
};
struct vudivideos {
  u32 count;
  vudivideoplace places[VUDI_VIDEOS];
};

// The runtime's operations. Setup makes the object in slot a video; false
// when it is refused (bad sizes, no memory).
bool vudi_videosetup(rtgrproc* rt, u32 slot, u32 width, u32 height, u32 frames, u32 fmt, u32 durationms, u32 imgwidth,
                     u32 imgheight);
// The video's place, or -1 (no such video, all places taken).
i32 vudi_videoregister(rtgrproc* rt, u32 slot);
// A copy of the group's data goes into the video's key-frame list.
bool vudi_videoaddgroup(rtgrproc* rt, u32 place, u32 slot, u32 group, const u8* data, u32 size);
void vudi_videodeletegroup(rtgrproc* rt, u32 slot, u32 group);
void vudi_videofreeall(rtgrproc* rt);
void vudi_videologkf(i32 value);
// The worker step: every registered video's pending requests.
void vudi_videostep(rtgrproc* rt);

// The script's methods and the object's teardown.
void vudi_decodevideoframe(rtgrproc* rt, rtgrobject* o, vmvar* mb);
void vudi_releasevideobuffer(rtgrproc* rt, rtgrobject* o);
// Frees what the video owns and gives up its place; the object is a video
// no more (it goes, or becomes an image).
void vudi_videorelease(rtgrproc* rt, rtgrobject* o);
// Frame image n of a video object, NULL when there is none.
image* vudi_videoframe(rtgrobject* o, u32 n);
