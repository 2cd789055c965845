// vudi: the window (class graphic, instance display) and the global
// statements of class functions.
#include "runtime/bytebuf.h"
#include "runtime/dbg.h"
#include "runtime/fmt.h"
#include "runtime/os/os_file.h"
#include "runtime/rtctx.h"
#include "runtime/str.h"
#include "script/vm/vm.h"
#include "script/vudi/vudi.h"

namespace {

// The limit is fixed at 1024 and not passed in, so the out buffer of addint, addtext and
// vudi_windowoptions must hold 1024 bytes and already be terminated.
void add(char* out, const char* part) { str_cat(out, part, 1024); }

void addint(char* out, const char* format, i32 v) {
  char part[1000];
  fmt_sprintf_i(part, sizeof(part), format, v);
  add(out, part);
}

// The key brings its own leading comma and equals sign. A title of "Demo,fullscreen" is added as
// ",title=Demo fullscreen", so it stays one option.
void addtext(char* out, const char* key, const vmvar* v) {
  char text[1000];
  vudi_utf8(v, text, sizeof(text));
  // A comma would end the value and start an option of the script's choice.
  for (char* c = text; *c != 0; c++)
    if (*c == ',') *c = ' ';
  add(out, key);
  add(out, text);
}

// Both branches end by writing the resulting size and format back into the script's members and
// restarting rtstart. With a real window these come from rt->win, when headless from a frame image
// in memory.
void openwindow(rtgrproc* rt, vmvar* mb) {
  char options[1024];
  rt->windowopen = 0;
  image_free(&rt->window.frame);
  // Rotation holds for one opening: it is moved from the member to rt->rotation, where
  // vudi_windowoptions reads it, and both are 0 afterwards. A script that opens again has to set
  // it again.
  rt->rotation = vudi_int(&mb[VM_GRAPHIC_ROTATION]);
  vudi_setint(&mb[VM_GRAPHIC_ROTATION], 0);
  vudi_windowoptions(rt, mb, options);
  str_copy(rt->window.options, options, sizeof(rt->window.options) - 1);
  rt->rotation = 0;
  rt->window.norealtime = vudi_int(&mb[VM_GRAPHIC_NOREALTIME]) != 0;
  if (!rt->headless) {
    // rt->win is reused for the new window, so one that is still open has to be closed first.
    if (rt->win.isopen) rtgrwin_close(&rt->win);
    rt->windowopen = rtgrwin_open(&rt->win, options, rt->mem);
    rtgrproc_lively(rt);
    rt->windowfailed = rt->windowopen ? 0 : 1;
    rt->window.width = static_cast<u32>(rt->win.xs);
    rt->window.height = static_cast<u32>(rt->win.ys);
    rt->window.fmt = rt->win.format;
    vudi_setint(&mb[VM_GRAPHIC_XS], rt->win.xs);
    vudi_setint(&mb[VM_GRAPHIC_YS], rt->win.ys);
    vudi_setint(&mb[VM_GRAPHIC_FORMAT], static_cast<i32>(rt->win.format));
    rt->rtstart = cal_getms(rt->clock);
    return;
  }
  u32 w = rt->headlesswidth, h = rt->headlessheight;
  // The members are already filled in here, because vudi_windowoptions has replaced a zero size
  // with 640 or 480.
  if (rt->followopen) {
    w = static_cast<u32>(vudi_int(&mb[VM_GRAPHIC_XS]));
    h = static_cast<u32>(vudi_int(&mb[VM_GRAPHIC_YS]));
  }
  // One bad side replaces both: 9000 x 100 becomes 256 x 256. A negative member also ends here,
  // since -1 cast to u32 is far above 8192.
  if (w == 0 || h == 0 || w > 8192 || h > 8192) w = 256, h = 256;
  image_init(&rt->window.frame, rt->mem);
  image_create(&rt->window.frame, w, h, PIXFMT_888, 0);
  if (rt->window.frame.pixels != nullptr) image_clear(&rt->window.frame, 0);
  rt->window.width = w;
  rt->window.height = h;
  rt->window.fmt = PIXFMT_888;
  rt->windowopen = 1;
  vudi_setint(&mb[VM_GRAPHIC_XS], static_cast<i32>(w));
  vudi_setint(&mb[VM_GRAPHIC_YS], static_cast<i32>(h));
  vudi_setint(&mb[VM_GRAPHIC_FORMAT], PIXFMT_888);
  rt->rtstart = cal_getms(rt->clock);
}

// callbackcount serves as the index of the current entry. While broadcast runs entry i it equals
// i, so a registration made from inside that callback reaches its own entry. Past the capacity
// there is no entry and the result is null.
rtgrcallback* current(rtgrproc* rt) {
  return rt->callbackcount < rt->callbackcapacity ? rt->callbacks[rt->callbackcount] : nullptr;
}

void register_(rtgrproc* rt, u32 method, vmvar* mb) {
  rtgrcallback* cb = current(rt);
  if (cb == nullptr) return;
  // The four mouse cases break and go on to store the rectangle; the others return because they
  // have no area. The rectangle is shared, so with several mouse registrations on one callback the
  // last one sets it for all of them.
  switch (method) {
    case VF_FUNCTIONS_GETMOUSEOVER: cb->mouseover = 1; break;
    case VF_FUNCTIONS_GETMOUSECLICK: cb->click = 1; break;
    case VF_FUNCTIONS_GETMOUSERIGHTCLICK: cb->rightclick = 1; break;
    case VF_FUNCTIONS_GETMOUSEMOVE: cb->mousemove = 1; break;
    case VF_FUNCTIONS_GETFRAMETICKS: cb->frametick = 1; return;
    case VF_FUNCTIONS_GETKEYS: cb->keys = 1; return;
    case VF_FUNCTIONS_GETSCROLLWHEEL: cb->wheel = 1; return;
    case VF_FUNCTIONS_GETGLOBALMOUSEMOVE: cb->globalmove = 1; return;
    default: return;
  }
  cb->x = vudi_int(&mb[VM_FUNCTIONS_P1]);
  cb->y = vudi_int(&mb[VM_FUNCTIONS_P2]);
  cb->w = vudi_int(&mb[VM_FUNCTIONS_P3]);
  cb->h = vudi_int(&mb[VM_FUNCTIONS_P4]);
}

void broadcast(rtgrproc* rt, vmvar* mb) {
  // The loop uses callbackcount as its position, so the real count is kept here and put back at
  // the end. Without that, the entries from the last index on would drop out of the count.
  u32 count = rt->callbackcount;
  for (u32 i = 0; i < count; i++) {
    rt->callbackcount = i;
    rtgrproc_callcallback(rt, rt->callbacks[i], vudi_int(&mb[VM_FUNCTIONS_P1]), vudi_int(&mb[VM_FUNCTIONS_P2]),
                          vudi_int(&mb[VM_FUNCTIONS_P3]));
  }
  rt->callbackcount = count;
}

}  // namespace

// The monitor is asked only while screenxs is 0, and the answer is kept in rt for later calls. A
// side that is still 0, as when headless, falls back to the window's size, which can itself be 0.
void vudi_screensize(rtgrproc* rt, u32* w, u32* h) {
  if (rt->screenxs == 0 && !rt->headless) {
    // The window layer tells the monitor's size, also before a window opens.
    rt->win.monitor = 0;
    rtgrwin_screensize(&rt->win, rt->mem, 0, &rt->screenxs, &rt->screenys);
  }
  *w = rt->screenxs != 0 ? rt->screenxs : rt->window.width;
  *h = rt->screenys != 0 ? rt->screenys : rt->window.height;
}

// Defaults and forced values are written back to the members, so the script sees them too. With
// all numbers 0 and no title or driver, the result is
// "xs=640,ys=480,x=0,y=0,window,backbuffers=6".
void vudi_windowoptions(rtgrproc* rt, vmvar* mb, char* out) {
  if (vudi_int(&mb[VM_GRAPHIC_XS]) == 0) vudi_setint(&mb[VM_GRAPHIC_XS], 640);
  if (vudi_int(&mb[VM_GRAPHIC_YS]) == 0) vudi_setint(&mb[VM_GRAPHIC_YS], 480);
  bool norealtime = vudi_int(&mb[VM_GRAPHIC_NOREALTIME]) != 0;
  // norealtime wins over fullscreen, and its single back buffer keeps the default of 6 below from
  // applying.
  if (norealtime) {
    vudi_setint(&mb[VM_GRAPHIC_FULLSCREEN], 0);
    vudi_setint(&mb[VM_GRAPHIC_BACKBUFFERS], 1);
  } else if (vudi_int(&mb[VM_GRAPHIC_FULLSCREEN]) != 0) {
    u32 w = 0, h = 0;
    vudi_screensize(rt, &w, &h);
    // Only the width is limited: a 2560 x 1440 screen gives 1920 x 1440. If either side is unknown
    // (0), the size in the members stands.
    if (w > 2000) w = 1920;
    if (w != 0 && h != 0) {
      vudi_setint(&mb[VM_GRAPHIC_XS], static_cast<i32>(w));
      vudi_setint(&mb[VM_GRAPHIC_YS], static_cast<i32>(h));
    }
  }
  out[0] = 0;
  char part[1000];
  fmt_sprintf_iiii(part, sizeof(part), "xs=%d,ys=%d,x=%d,y=%d", vudi_int(&mb[VM_GRAPHIC_XS]),
                   vudi_int(&mb[VM_GRAPHIC_YS]), vudi_int(&mb[VM_GRAPHIC_X]), vudi_int(&mb[VM_GRAPHIC_Y]));
  add(out, part);
  if (norealtime) add(out, ",norealtime");
  add(out, vudi_int(&mb[VM_GRAPHIC_FULLSCREEN]) != 0 ? ",fullscreen" : ",window");
  if (vudi_int(&mb[VM_GRAPHIC_MONITOR]) != 0) addint(out, ",monitor=%d", vudi_int(&mb[VM_GRAPHIC_MONITOR]));
  if (vudi_isstring(&mb[VM_GRAPHIC_TITLE])) addtext(out, ",title=", &mb[VM_GRAPHIC_TITLE]);
  if (vudi_isstring(&mb[VM_GRAPHIC_DRIVER])) addtext(out, ",driver=", &mb[VM_GRAPHIC_DRIVER]);
  if (vudi_int(&mb[VM_GRAPHIC_BACKBUFFERS]) == 0) vudi_setint(&mb[VM_GRAPHIC_BACKBUFFERS], 6);
  addint(out, ",backbuffers=%d", vudi_int(&mb[VM_GRAPHIC_BACKBUFFERS]));
  if (vudi_int(&mb[VM_GRAPHIC_FORMAT]) != 0) addint(out, ",format=%d", vudi_int(&mb[VM_GRAPHIC_FORMAT]));
  if (vudi_int(&mb[VM_GRAPHIC_LINEDROP]) != 0) add(out, ",linedrop=1");
  if (vudi_int(&mb[VM_GRAPHIC_COLDROP]) != 0) add(out, ",coldrop=1");
  if (vudi_int(&mb[VM_GRAPHIC_STAYONTOP]) != 0) add(out, ",stayontop");
  // This reads rt->rotation and not the member, which openwindow has already cleared. Values other
  // than 90 add nothing.
  if (rt->rotation == 90) add(out, ",rotate90");
  if (vudi_int(&mb[VM_GRAPHIC_MINIMIZEBUTTON]) != 0) add(out, ",minimizebutton");
  if (vudi_int(&mb[VM_GRAPHIC_STARTMINIMIZED]) != 0) add(out, ",startminimized");
}

void vudi_graphic(rtgrproc* rt, u32 method, vmvar* mb) {
  switch (method) {
    case VF_GRAPHIC_OPEN: openwindow(rt, mb); break;
    case VF_GRAPHIC_UPDATE: rt->repaint = 1; break;
    case VF_GRAPHIC_SETPOS:
      // Without an open window nothing is moved, but X and Y stay in the members and go into the
      // options at the next open.
      if (!rt->headless && rt->win.isopen)
        rtgrwin_setpos(&rt->win, vudi_int(&mb[VM_GRAPHIC_X]), vudi_int(&mb[VM_GRAPHIC_Y]));
      break;
    default: break;
  }
}

void vudi_functions(rtgrproc* rt, u32 method, vmvar* mb) {
  programctx* p = &rt->program;
  switch (method) {
    case VF_FUNCTIONS_FRAMESLEEP:
      // The wait is set before the program is stopped; P1 carries its length.
      vm_setwait(p, static_cast<u32>(vudi_int(&mb[VM_FUNCTIONS_P1])), 0, 0, 0, 0, 0);
      vm_stop(p);
      break;
    case VF_FUNCTIONS_CLEAR: rtgrproc_cmd(rt, SCCMD_CLEARSCREEN, nullptr, 0); break;
    case VF_FUNCTIONS_EXIT: rt_quit(RT_QUITSCRIPTEXIT); break;
    case VF_FUNCTIONS_DIMINTARRAY: vm_dimintarrayfct(p, mb); break;
    case VF_FUNCTIONS_CLEARARRAY: vm_cleararrayfct(p, mb); break;
    case VF_FUNCTIONS_COPYARRAY: vm_copyarrayfct(p, mb); break;
    // A string in P1 logs under that text; a call without one starts the measurement.
    case VF_FUNCTIONS_BENCHTIME:
      if (vudi_given(&mb[VM_FUNCTIONS_P1]) && vudi_isstring(&mb[VM_FUNCTIONS_P1]))
        benchtime_logw(mb[VM_FUNCTIONS_P1].text);
      else
        benchtime_start();
      break;
    case VF_FUNCTIONS_SENDAPPMESSAGE: vudi_sendappmessage(rt, mb); break;
    case VF_FUNCTIONS_SETAPPMESSAGELIST: vudi_setappmessagelist(rt, mb); break;
    case VF_FUNCTIONS_BROADCASTAPPMESSAGES: vudi_broadcastappmessages(rt, mb); break;
    case VF_FUNCTIONS_CHANGEDIR: {
      char path[1000];
      vudi_utf8(&mb[VM_FUNCTIONS_P1], path, sizeof(path));
      // vudi_utf8 leaves the path empty when P1 is not a string, so such a call keeps the current
      // directory.
      if (path[0] != 0) os_chdir(path);
      break;
    }
    case VF_FUNCTIONS_GETMOUSEOVER:
    case VF_FUNCTIONS_GETMOUSECLICK:
    case VF_FUNCTIONS_GETMOUSERIGHTCLICK:
    case VF_FUNCTIONS_GETMOUSEMOVE:
    case VF_FUNCTIONS_GETFRAMETICKS:
    case VF_FUNCTIONS_GETKEYS:
    case VF_FUNCTIONS_GETSCROLLWHEEL:
    case VF_FUNCTIONS_GETGLOBALMOUSEMOVE: register_(rt, method, mb); break;
    case VF_FUNCTIONS_INITMESSAGE: vudi_initmessage(rt, mb); break;
    case VF_FUNCTIONS_SENDMESSAGE: vudi_sendmessage(rt, mb); break;
    case VF_FUNCTIONS_CHANGECALLBACKS: rt->newcallbacks = 1; break;
    case VF_FUNCTIONS_BROADCASTCALLBACKS: broadcast(rt, mb); break;
    // Accepted without effect; the case keeps the call from being logged as unknown below.
    case VF_FUNCTIONS_CACHERESFILE: break;
    default: dbg_printf_i("vx3pl call glbl %d\n", static_cast<i32>(method)); break;
  }
}
