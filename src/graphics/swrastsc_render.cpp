// swrastsc: one frame. The images of the objects to draw are asked for
// first, so that the occlusion pass knows what each object really draws;
// then layers 0 to 15 are drawn in id order.
#include <cstring>

#include "graphics/swrastsc.h"
#include "image/image.h"
#include "runtime/dbg.h"

namespace {

// Accepts NULL, so callers can pass table slots as they are. An object with z above 15 matches no
// layer and is not drawn.
bool drawable(const swrastscobject* o, u32 layer) {
  return o != nullptr && o->type != SCTYPE_NONE && o->type != SCTYPE_TILEMAP && o->visible && o->z == layer;
}

// The host is preferred; the callback serves only when the host or its post function is not set.
// With neither, the request comes back as it was sent, without an image.
void ask(swrastsc* sc, swrastscrequest* req) {
  if (sc->host != nullptr && sc->hostpost != nullptr) {
    sc->hostpost(sc->host, sc->moduleid, SWRASTSC_IMAGEREQUEST, req);
  } else if (sc->imagecallback != nullptr) {
    sc->imagecallback(sc->imagecallbackctx, req);
  }
}

// Asks the owner for what the object shows and sets `loaded` only once all of it has arrived.
// Without a full answer the flag stays 0, so the object is skipped this frame and asked for again
// in the next.
void request(swrastsc* sc, swrastscobject* o) {
  swrastscrequest req;
  memset(&req, 0, sizeof(req));
  req.type = o->type;
  req.imageid = o->imageid;
  req.subid = o->subid;
  ask(sc, &req);
  if (o->type == SCTYPE_TEXT) {
    if (req.text != nullptr) {
      o->text = req.text;
      o->textlen = req.textlen;
      o->textcolour = req.colour;
      o->loaded = 1;
    }
    return;
  }
  if (req.image == nullptr) return;
  o->image = req.image;
  // An object without any size takes that of its image: 0 x 0 with a 320 x 200 image becomes 320 x
  // 200. If just one side is 0, both stay as set.
  if (o->w == 0 && o->h == 0) {
    o->w = static_cast<i32>(req.image->width);
    o->h = static_cast<i32>(req.image->height);
  }
  if (o->type != SCTYPE_CROSSFADE) {
    o->loaded = 1;
    return;
  }
  // Cleared before reuse, or an unanswered second request would still hold the first image and
  // pass it off as the second.
  memset(&req, 0, sizeof(req));
  req.type = SCTYPE_CROSSFADE;
  req.imageid = o->image2id;
  req.subid = o->image2subid;
  ask(sc, &req);
  if (req.image != nullptr) {
    o->image2 = req.image;
    o->loaded = 1;
  }
}

bool srcokay(u32 fmt) { return fmt == 8 || fmt == 565 || fmt == 888 || fmt == 1565 || fmt == 1888 || fmt == 8888; }

// r cut to the area; false when nothing is left.
bool clipto(const rect& r, const rect& area, rect* out) {
  if (r.flag == 0 || r.xs <= 0 || r.ys <= 0) return false;
  return rect_intersect(&r, &area, out) != 0 && out->xs > 0 && out->ys > 0;
}

// band: the rows of the frame drawn now, or NULL for all of them.
void perrect(swrastsc* sc, swrastscobject* o, const rect* band) {
  swrast* sw = &sc->swrast;
  rect area, c;
  if (!swrastsc_drawarea(sc, o, &area)) {
    // Nothing of the image reaches the frame; unknown types still say so.
    if (o->type < SCTYPE_COUNT) return;
  }
  // Only types that bandable accepts arrive with a band, so an unknown type, whose area may not be
  // usable, does not get into this cut.
  if (band != nullptr) {
    // The result goes back into area, so the cut reads from a copy.
    rect all = area;
    if (rect_intersect(&all, band, &area) == 0 || area.xs <= 0 || area.ys <= 0) return;
  }
  if (o->type == SCTYPE_CROSSFADE) {
    if (o->image2 == nullptr || !srcokay(o->image2->fmt)) return;
    swrast_setsrc2(sw, o->image2);
  }
  for (i32 e = 0; e < o->rectcount; e++) {
    const rect& r = o->rects[e];
    if (o->type >= SCTYPE_COUNT) {
      if (r.flag != 0) dbg_printf_i("fmt %d\n", static_cast<i32>(o->type));
      continue;
    }
    if (!clipto(r, area, &c)) continue;
    // Moves the destination corner into the source: an object at x 100 with srcx 8 and a rectangle
    // starting at 120 reads from 28.
    i32 sx = c.x - o->x + o->srcx, sy = c.y - o->y + o->srcy;
    switch (o->type) {
      case SCTYPE_COPY: swrast_blt(sw, c.x, c.y, sx, sy, c.xs, c.ys); break;
      case SCTYPE_ALPHAZERO: swrast_bltalphazero(sw, c.x, c.y, sx, sy, c.xs, c.ys); break;
      case SCTYPE_FIXEDALPHAPREMUL: swrast_bltfixedalphapremul(sw, c.x, c.y, sx, sy, c.xs, c.ys, o->alpha); break;
      // Reached only at angle 0, as iswhole takes the turned page. srcx and srcy are not used: the
      // copy starts at the image's corner.
      case SCTYPE_PAGEFILTERED: swrast_blt(sw, c.x, c.y, c.x - o->x, c.y - o->y, c.xs, c.ys); break;
      case SCTYPE_FIXEDALPHA:
        // Nearly opaque counts as a copy, and an alpha of 5 or less draws nothing; 6 to 250 blend.
        if (o->alpha > 250) {
          swrast_blt(sw, c.x, c.y, sx, sy, c.xs, c.ys);
        } else if (o->alpha > 5) {
          swrast_bltfixedalphazero(sw, c.x, c.y, sx, sy, c.xs, c.ys, o->alpha);
        }
        break;
      case SCTYPE_CROSSFADE: {
        // The second image has its own placement: with x2 90 and srcx2 0, a rectangle at 120 reads
        // it from 30.
        i32 s2x = c.x - o->x2 + o->srcx2, s2y = c.y - o->y2 + o->srcy2;
        // Near the ends of the fade one image is copied alone: the first for alpha 0 to 2, the
        // second from 253 up.
        if (o->alpha < 3) {
          swrast_blt(sw, c.x, c.y, sx, sy, c.xs, c.ys);
        } else if (o->alpha < 253) {
          swrast_blt2imagesalpha(sw, c.x, c.y, sx, sy, c.xs, c.ys, s2x, s2y, o->alpha);
        } else {
          swrast_setsrc(sw, o->image2);
          swrast_blt(sw, c.x, c.y, s2x, s2y, c.xs, c.ys);
          // The first image is attached again because the next rectangle, and the other branches,
          // expect it as the source.
          swrast_setsrc(sw, o->image);
        }
        break;
      }
      case SCTYPE_ALPHAPREMUL: swrast_bltalphapremul(sw, c.x, c.y, sx, sy, c.xs, c.ys); break;
      case SCTYPE_ALPHA: swrast_bltalpha(sw, c.x, c.y, sx, sy, c.xs, c.ys); break;
      case SCTYPE_QUADSIZE:
        // Each destination pixel steps two source pixels, so a rectangle 10 pixels into the object
        // starts 20 pixels into the source.
        swrast_bltquadsize(sw, c.x, c.y, o->srcx + 2 * (c.x - o->x), o->srcy + 2 * (c.y - o->y), c.xs, c.ys);
        break;
      default: break;
    }
  }
}

// Draws from the object's own placement in one call, without looking at its visible rectangles.
// The caller must have attached the image as the source already.
void whole(swrastsc* sc, swrastscobject* o) {
  swrast* sw = &sc->swrast;
  switch (o->type) {
    case SCTYPE_TEXT:
      // Only full cells count: 320 x 200 gives 53 columns and 15 rows.
      swrast_drawtextcells(sw, o->x, o->y, o->w / 6, o->h / 13, o->textcolour, o->text, o->textlen);
      break;
    case SCTYPE_ZOOMNEAREST: swrast_bltzoomnn(sw, o->x, o->y, o->w, o->h); break;
    case SCTYPE_ZOOMINTERPOLATED: swrast_bltzoominterpolated(sw, sc->memory, o->x, o->y, o->w, o->h); break;
    case SCTYPE_ROTATE:
      swrast_bltrotalphazero(sw, o->x, o->y, o->w, o->h, static_cast<i32>(o->angle), o->w / 2, o->h / 2);
      break;
    case SCTYPE_PAGE: swrast_drawpage(sw, &o->quad, o->x, o->y, o->w, o->h); break;
    case SCTYPE_PAGEFILTERED: swrast_drawpagefiltered(sw, &o->quad, o->x, o->y, o->w, o->h); break;
    case SCTYPE_ZOOMBILINEAR: swrast_bltzoombilinear(sw, sc->memory, o->x, o->y, o->w, o->h); break;
    case SCTYPE_ZOOMWINDOW:
      swrast_bltzoomwindow(sw, sc->memory, o->x, o->y, o->zoomx1, o->zoomx2, o->zoomy1, o->zoomy2);
      break;
    case SCTYPE_ALPHA1BIT: {
      rect c;
      rect_set(&c, o->x, o->y, o->w, o->h);
      rect area;
      rect_set(&area, 0, 0, static_cast<i32>(sw->dst.width), static_cast<i32>(sw->dst.height));
      rect img;
      rect_set(&img, o->x, o->y, static_cast<i32>(o->image->width), static_cast<i32>(o->image->height));
      rect a2;
      // Cut first to the destination, then to the image, the result landing back in c. An object
      // at x -10, 50 wide, with an image 30 wide, ends as 20 pixels at x 0, read from source x 10.
      if (c.xs <= 0 || c.ys <= 0 || !rect_intersect(&c, &area, &a2) || !rect_intersect(&a2, &img, &c)) break;
      swrast_bltalpha1bitat(sw, c.x, c.y, c.x - o->x, c.y - o->y, c.xs, c.ys);
      break;
    }
    default:
      // The remaining types draw from the quad alone, so nothing is drawn while it is not marked
      // valid.
      if (!o->quad.valid) break;
      switch (o->type) {
        case SCTYPE_PLANEX: swrast_drawplanex(sw, &o->quad); break;
        case SCTYPE_PLANEXBILINEAR: swrast_drawplanexbilinear(sw, &o->quad); break;
        case SCTYPE_PLANEXHALF: swrast_drawplanexhalf(sw, &o->quad); break;
        case SCTYPE_PLANEY: swrast_drawplaney(sw, &o->quad); break;
        case SCTYPE_PLANEYBILINEAR: swrast_drawplaneybilinear(sw, &o->quad); break;
        case SCTYPE_SKEW: swrast_drawskew(sw, &o->quad); break;
        case SCTYPE_QUAD: swrast_drawquad(sw, &o->quad); break;
        case SCTYPE_QUADBILINEAR: swrast_drawquadbilinear(sw, &o->quad); break;
        case SCTYPE_QUADKEY: swrast_drawquadkey(sw, &o->quad); break;
        default: break;
      }
  }
}

bool iswhole(const swrastscobject* o) {
  switch (o->type) {
    case SCTYPE_TEXT:
    case SCTYPE_ZOOMNEAREST:
    case SCTYPE_ZOOMINTERPOLATED:
    case SCTYPE_ROTATE:
    case SCTYPE_PAGE:
    case SCTYPE_PLANEX:
    case SCTYPE_PLANEXBILINEAR:
    case SCTYPE_PLANEXHALF:
    case SCTYPE_ZOOMBILINEAR:
    case SCTYPE_PLANEY:
    case SCTYPE_PLANEYBILINEAR:
    case SCTYPE_SKEW:
    case SCTYPE_QUAD:
    case SCTYPE_QUADBILINEAR:
    case SCTYPE_QUADKEY:
    case SCTYPE_ZOOMWINDOW:
    case SCTYPE_ALPHA1BIT: return true;
    // An unturned page is a plain copy, so it can go rectangle by rectangle and skip its hidden
    // parts.
    case SCTYPE_PAGEFILTERED: return o->angle != 0;
    // Unknown types land here too, which sends them to perrect, where they are logged.
    default: return false;
  }
}

// A frame of such objects only can be drawn band by band: each of its
// pixels is a function of its own earlier value and of source pixels, the
// same objects reach it in the same order, and no blit refuses (and logs)
// its formats.
bool bandable(const swrastsc* sc, const swrastscobject* o) {
  if (o->image == nullptr || !swrast_is888(o->image->fmt)) return false;
  switch (o->type) {
    case SCTYPE_COPY:
    case SCTYPE_ALPHAZERO:
    case SCTYPE_ALPHAPREMUL:
    case SCTYPE_ALPHA: return swrast_is888(sc->swrast.dst.fmt);
    default: return false;
  }
}

// Bands of about this many bytes of the frame stay in the processor's cache
// from the first object drawn into them to the last.
constexpr u32 BANDBYTES = 256 * 1024;

// Paints from layer 0 up and by rising id within a layer, so a later object lies over an earlier
// one. The layer's bit is tested in the inner loop's condition, which ends an empty layer at once.
void draw(swrastsc* sc, u32 layers, const rect* band) {
  for (u32 layer = 0; layer <= 15; layer++)
    for (u32 id = 0; id < sc->objectcapacity && (layers >> layer & 1); id++) {
      swrastscobject* o = sc->objects[id];
      if (!drawable(o, layer) || !o->loaded) continue;
      if (o->image != nullptr) {
        // A source the blits cannot read is never attached.
        swrast_setsrc(&sc->swrast, o->image);
        if (!srcokay(o->image->fmt)) continue;
      } else if (o->type != SCTYPE_TEXT) {
        continue;
      }
      if (iswhole(o)) {
        // No band is passed on: a whole object would be drawn in full for every band, so render
        // uses bands only when none is present.
        whole(sc, o);
      } else {
        perrect(sc, o, band);
      }
    }
}

}  // namespace

void swrastsc_render(swrastsc* sc) {
  // Layers that hold something to draw: the passes skip the empty ones.
  u32 layers = 0;
  for (u32 id = 0; id < sc->objectcapacity; id++) {
    const swrastscobject* o = sc->objects[id];
    // The test of z comes before the shift, which is undefined for 32 or more.
    if (o != nullptr && o->z <= 15 && drawable(o, o->z)) layers |= 1u << o->z;
  }
  for (u32 layer = 0; layer <= 15; layer++)
    for (u32 id = 0; id < sc->objectcapacity && (layers >> layer & 1); id++) {
      swrastscobject* o = sc->objects[id];
      // Must run before the visible rectangles are computed, since a request can also give the
      // object its size.
      if (drawable(o, layer) && !o->loaded) request(sc, o);
    }
  swrastsc_computevisible(sc);
  const swrastsurface& d = sc->swrast.dst;
  const u32 rows = d.pitchbytes != 0 ? BANDBYTES / d.pitchbytes : 0;
  // Bands need at least 8 rows each and a frame of more than two bands. A pitch of 7680 bytes
  // gives 34 rows, so the height must be over 68. A pitch of 0 gives no rows and so no bands.
  bool bands = rows >= 8 && d.height > 2 * rows;
  for (u32 layer = 0; layer <= 15 && bands; layer++)
    for (u32 id = 0; id < sc->objectcapacity && (layers >> layer & 1); id++) {
      const swrastscobject* o = sc->objects[id];
      // A single object that cannot be banded turns bands off for the whole frame, because drawing
      // some objects outside the bands would change the order.
      if (drawable(o, layer) && o->loaded && !bandable(sc, o)) bands = false;
    }
  if (!bands) return draw(sc, layers, nullptr);
  // The last band takes what is left: 1080 rows in bands of 34 make 31 full ones and a last one of
  // 26. The bands do not overlap, so no pixel is blended twice by the same object.
  for (u32 y = 0; y < d.height; y += rows) {
    rect band;
    rect_set(&band, 0, static_cast<i32>(y), static_cast<i32>(d.width),
             static_cast<i32>(rows < d.height - y ? rows : d.height - y));
    draw(sc, layers, &band);
  }
}
