// drvgdi: X events turned into the window events the window layer queues
// (rtgrwin.h), in the sequences its owners were written against: a double
// click is a press, a release, the double click as a press and a release, and
// the final release; a mapped key gives its key code, and the text a key
// makes follows as characters.
#include <X11/keysym.h>
#include <string.h>

#include "graphics/display/drvgdi_x.h"
#include "runtime/fifo.h"
#include "runtime/str.h"

namespace {

// A second press within this time and distance of the first is a double click.
constexpr u32 kdoubleclickms = 500;
constexpr i32 kdoubleclickpx = 4;

// An event that does not fit whole is dropped whole.
void queue(drvwindow* w, u32 code, u32 a, u32 b) {
  if (w->events != nullptr) fifo_push3(w->events, code, a, b);
}

u32 keycode(KeySym k) {
  switch (k) {
    case XK_BackSpace: return KEY_BACKSPACE;
    case XK_Return: return 13;
    case XK_Escape: return 27;
    case XK_space: return 32;
    case XK_Prior: return KEY_PAGEUP;
    case XK_Next: return KEY_PAGEDOWN;
    case XK_End: return KEY_END;
    case XK_Home: return KEY_HOME;
    case XK_Left: return KEY_LEFT;
    case XK_Up: return KEY_UP;
    case XK_Right: return KEY_RIGHT;
    case XK_Down: return KEY_DOWN;
    case XK_Delete: return KEY_DEL;
    default: return 0;
  }
}

// Button coordinates are taken as unsigned 16-bit values.
u32 coord16(i32 v) { return static_cast<u16>(v); }

void button(drvwindow* w, const XButtonEvent* e, bool press) {
  u32 x = coord16(e->x), y = coord16(e->y);
  switch (e->button) {
    case Button1:
      if (!press) {
        queue(w, RTGREVENT_LEFTUP, x, y);
      } else if (w->clickarmed && static_cast<u32>(e->time - w->clicktime) <= kdoubleclickms &&
                 e->x - w->clickx <= kdoubleclickpx && w->clickx - e->x <= kdoubleclickpx &&
                 e->y - w->clicky <= kdoubleclickpx && w->clicky - e->y <= kdoubleclickpx) {
        // The double click; the next press starts anew.
        w->clickarmed = 0;
        queue(w, RTGREVENT_LEFTDOWN, x, y);
        queue(w, RTGREVENT_LEFTUP, x, y);
      } else {
        w->clickarmed = 1;
        w->clicktime = static_cast<u32>(e->time);
        w->clickx = e->x;
        w->clicky = e->y;
        queue(w, RTGREVENT_LEFTDOWN, x, y);
      }
      break;
    case Button3: queue(w, press ? RTGREVENT_RIGHTDOWN : RTGREVENT_RIGHTUP, x, y); break;
    case Button4:
      if (press) queue(w, RTGREVENT_WHEELUP, static_cast<u32>(w->lastx), static_cast<u32>(w->lasty));
      break;
    case Button5:
      if (press) queue(w, RTGREVENT_WHEELDOWN, static_cast<u32>(w->lastx), static_cast<u32>(w->lasty));
      break;
    default: break;
  }
}

void key(drvgdiconn* c, drvwindow* w, XKeyEvent* e, bool press) {
  u32 kc = e->keycode & 0xFF;
  u8 bit = static_cast<u8>(1u << (kc & 7));
  bool wasdown = (c->keysdown[kc >> 3] & bit) != 0;
  // Key data: a repeat count of 1, the scan code (an X keycode is the
  // keyboard's code plus 8), bit 30 when the key was down before, bit 31 on
  // release.
  u32 data = 1u | (((kc - 8) & 0xFF) << 16);
  u32 code = keycode(XLookupKeysym(e, 0));
  if (!press) {
    c->keysdown[kc >> 3] &= static_cast<u8>(~bit);
    if (code != 0) queue(w, RTGREVENT_KEYUP, code, data | (3u << 30));
    return;
  }
  c->keysdown[kc >> 3] |= bit;
  if (code != 0) queue(w, RTGREVENT_KEYDOWN, code, data | (wasdown ? 1u << 30 : 0));
  char text[64];
  i32 n = 0;
  if (w->ic != nullptr) {
    KeySym sym;
    Status st = 0;
    n = Xutf8LookupString(static_cast<XIC>(w->ic), e, text, sizeof text - 1, &sym, &st);
    if (st != XLookupChars && st != XLookupBoth) n = 0;
  } else {
    n = XLookupString(e, text, sizeof text - 1, nullptr, nullptr);  // Latin-1
  }
  if (n <= 0) return;
  text[n] = 0;
  u16 units[64];
  u32 count = 0;
  if (w->ic != nullptr) {
    count = str_utf8tow(text, units);
  } else {
    for (i32 i = 0; i < n; i++) units[count++] = static_cast<u8>(text[i]);
  }
  for (u32 i = 0; i < count; i++) {
    if (units[i] == 0x7F) continue;  // Delete has its key code only
    queue(w, RTGREVENT_KEYDOWN, units[i], 0);
  }
}

}  // namespace

void drvgdi_windowprocentry(drvgdiconn* c, XEvent* e) {
  drvwindow* w = drvgdi_findwindow(c, e->xany.window);
  if (w != nullptr) drvgdi_windowproc(drvgdi_state(), w, e);
}

void drvgdi_windowproc(drvgdistate*, drvwindow* w, XEvent* e) {
  drvgdiconn* c = static_cast<drvgdiconn*>(w->conn);
  switch (e->type) {
    case ButtonPress: button(w, &e->xbutton, true); break;
    case ButtonRelease: button(w, &e->xbutton, false); break;
    case MotionNotify:
      w->lastx = static_cast<i16>(e->xmotion.x);
      w->lasty = static_cast<i16>(e->xmotion.y);
      queue(w, RTGREVENT_MOVE, static_cast<u32>(w->lastx), static_cast<u32>(w->lasty));
      queue(w, RTGREVENT_CURSOR, static_cast<u32>(e->xmotion.x_root), static_cast<u32>(e->xmotion.y_root));
      break;
    case Expose:
      if (e->xexpose.count == 0) queue(w, RTGREVENT_PAINT, 0, 0);
      break;
    case ClientMessage:
      // A close request; the window stays until its owner closes it.
      if (e->xclient.message_type == c->atoms[ATOM_WM_PROTOCOLS] && e->xclient.format == 32 &&
          static_cast<Atom>(e->xclient.data.l[0]) == c->atoms[ATOM_WM_DELETE_WINDOW])
        queue(w, RTGREVENT_CLOSE, 0, 0);
      break;
    case MapNotify:
      if (w->everseen) queue(w, RTGREVENT_RESTORED, 0, 0);
      w->everseen = 1;
      break;
    case UnmapNotify:
      if (w->everseen) queue(w, RTGREVENT_MINIMIZED, 0, 0);
      break;
    case KeyPress: key(c, w, &e->xkey, true); break;
    case KeyRelease: key(c, w, &e->xkey, false); break;
    default: break;
  }
}

void drvgdi_closeall(drvgdiconn* c) {
  for (u32 i = 0; i < c->cap; i++)
    if (c->table[i] != nullptr) queue(c->table[i], RTGREVENT_CLOSE, 0, 0);
}
