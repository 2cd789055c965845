// rtgrproc: one host cycle: the receivers, the window's events turned into
// callbacks and globals, and the frames of the clock's mode.
#include "modules/host.h"
#include "modules/message.h"
#include "modules/messenger/messenger.h"
#include "modules/messenger/messenger_rights.h"
#include "runtime/dbg.h"
#include "runtime/rtctx.h"
#include "runtime/str.h"
#include "script/vm/vm.h"
#include "script/vudi/rtgrproc.h"
#include "script/vudi/vudi.h"
#include "script/vudi/vudi_video.h"

namespace {

u64 now(rtgrproc* rt) { return cal_getms(rt->clock); }

void callhost(rtgrproc* rt, i32 code, void* arg) {
  if (rt->host != nullptr) rt->host(rt->hostctx, code, arg);
}

// Faster stretching while the window's frame ring runs low.
void updaterenderfast(rtgrproc* rt) {
  // Real-time windows only: a headless runtime and a window on 16-ms steps have no ring to fall
  // behind, so their value just decays.
  bool low = rt->windowopen && !rt->headless && !rt->win.norealtime && rt->win.lowwater;
  if (low) {
    // Below 200 the value climbs by 10 and from 200 on it falls by 1, so a long shortage makes it
    // hover: 190, 200, 199, 209, 208 and so on. It peaks at 209, which still fits the u8.
    if (rt->renderfast < 200)
      rt->renderfast = static_cast<u8>(rt->renderfast + 10);
    else
      rt->renderfast--;
  } else if (rt->renderfast != 0) {
    // Recovery is slow on purpose of the arithmetic: one step per frame, so 209 needs 209 frames
    // with enough water to reach 0.
    rt->renderfast--;
  }
}

// Runs before rtgrproc_frametick() in each frame loop, so that callbacks and resumed contexts read
// the values of the frame they are making. With withfast false, neither renderfast nor its global
// is touched.
void setframeglobals(rtgrproc* rt, bool withfast) {
  rtgrproc_setglobal(rt, VG_DISPLAYFRAME, static_cast<i32>(rt->frame));
  rtgrproc_setglobal(rt, VG_DISPLAYMS, static_cast<i32>(rt->ms));
  if (withfast) updaterenderfast(rt);
  cal_update(rt->clock);
  rtgrproc_setglobal(rt, VG_TIME_HH, static_cast<i32>(rt->clock->hour));
  rtgrproc_setglobal(rt, VG_TIME_MM, static_cast<i32>(rt->clock->minute));
  rtgrproc_setglobal(rt, VG_TIME_SS, static_cast<i32>(rt->clock->second));
  if (withfast) rtgrproc_setglobal(rt, VG_RENDERFAST, rt->renderfast);
}

// Advances ms by one frame period given in microseconds and keeps the rest, so that rounding does
// not pile up. With a period of 16667, ms grows by 16 (rest 667), then 17 (rest 334), then 17
// (rest 1).
void carry(rtgrproc* rt) {
  rt->usremainder += rt->frameperiod;
  rt->ms += rt->usremainder / 1000;
  rt->usremainder %= 1000;
}

// The host is told of the frame before it is drawn. Drawing also counts as activity, which
// postpones the long rest in rtgrproc_restuntil().
void render(rtgrproc* rt) {
  rtgrproc_lively(rt);
  callhost(rt, RTGR_HOSTFRAME, &rt->frame);
  rtgrproc_renderto(rt, rtgrproc_frameimage(rt));
  if (!rt->headless) rtgrwin_showframe(&rt->win);
}

// "run": code words from a module of this process (the rights table lets
// nothing else reach "_rt"), checked by the verifier.
void runmessage(rtgrproc* rt, message* msg) {
  u32 len = 0;
  void* data = msg_getdata(msg, 0, &len);
  if (data == nullptr || len == 0) {
    dbg_printf_s("%s\n", "no code");
    return;
  }
  // A program that does not load ends the matter here: main does not run and the sender gets no
  // "executed" answer.
  if (rtgrproc_loadprogram(rt, data, len) == 0) return;
  rtgrproc_registerworker(rt);
  // The start state is set after the load and before vm_runmain(), so main begins at the first
  // code word with a start parameter of 0.
  rt->program.pc = 0;
  rt->program.startparam = 0;
  rt->program.startparamvar = VG_STARTPARAMETER1;
  if (!rt->error) vm_runmain(&rt->program);
  if (msg->senderaddr != nullptr && rt->msgr != nullptr) {
    message* answer = messenger_newmessage(rt->msgr, rt->thread, rt->rtid, msg->senderaddr);
    if (answer != nullptr) {
      msg_setname(answer, "executed");
      messenger_sendmessage(rt->msgr, answer);
    }
  }
}

// Only the runtime's own other receiver may send "image", "imageloaded",
// "getimage" and "loadimage".
bool fromself(message* msg, u32 otherid) {
  // An otherid of 0 means that the other receiver does not exist. Without that test a message
  // whose senderid is 0 would match it.
  return msg->origin == MSG_ORIGIN_MODULE && otherid != 0 && msg->senderid == otherid;
}

// Takes messages until the inbox is empty. The rights check comes before any look at what the name
// asks for, and a message that fails it is dropped without stopping the loop.
void drainrt(rtgrproc* rt) {
  if (rt->msgr == nullptr || rt->rtid == 0) return;
  message* msg;
  while ((msg = messenger_getmessage(rt->msgr, rt->thread, rt->rtid)) != nullptr) {
    const char* name = msg->name != nullptr ? msg->name : "";
    if (!rights_check(rt->msgr, msg, "_rt", name, rt->rtname)) continue;
    if (str_equal(name, "run")) {
      runmessage(rt, msg);
    } else if (str_equal(name, "image") || str_equal(name, "imageloaded")) {
      if (!fromself(msg, rt->wid)) {
        dbg_printf_s("rtgrproc: %s refused\n", name);
        continue;
      }
      if (str_equal(name, "imageloaded")) {
        rtgrobject* o = rtgrproc_object(rt, static_cast<i32>(msg_getint(msg, 0)));
        if (o == nullptr) continue;
        o->loaded = 1;
        vudi_setint(&o->members[VM_OBJECT_OK], 1);
        // Once the image is loaded its data block is no longer needed, unless the program asked to
        // keep it. Pointer and size are cleared together, so that nothing later reads or frees the
        // block again.
        if (vudi_int(&o->members[VM_OBJECT_KEEPINCACHE]) == 0 && o->data != nullptr) {
          memory_free(rt->mem, o->data);
          o->data = nullptr;
          o->datasize = 0;
        }
      } else {
        u32 len = 0;
        const u8* data = static_cast<const u8*>(msg_getdata(msg, 7, &len));
        if (data == nullptr || len == 0) continue;
        u32 request = msg_getint(msg, 0);
        // The answer is matched by request number, not by slot, and goes to the first object that
        // has it. Slot 0 is the screen and is skipped; request 0 matches no object.
        for (i32 i = 1; i < rt->highmark; i++) {
          rtgrobject* o = rt->objects[i];
          if (o == nullptr || o->request != request || request == 0) continue;
          rtgrproc_imagedata(rt, o, data, len, msg_getint(msg, 4), msg_getint(msg, 5), msg_getint(msg, 6));
          break;
        }
      }
    } else {
      msg_dump(msg);
    }
  }
}

// Without a separate worker the runtime plays that part itself, on its own thread. The sender test
// mirrors the one in drainrt(): here the message must come from the rtid receiver.
void drainworker(rtgrproc* rt) {
  if (rt->separateworker || rt->msgr == nullptr || rt->wid == 0) return;
  message* msg;
  while ((msg = messenger_getmessage(rt->msgr, rt->thread, rt->wid)) != nullptr) {
    const char* name = msg->name != nullptr ? msg->name : "";
    if (!rights_check(rt->msgr, msg, "_w", name, rt->wname)) continue;
    if (!fromself(msg, rt->rtid)) {
      dbg_printf_s("rtgrproc: %s refused\n", name);
      continue;
    }
    // "getimage" needs a file worker, which the runtime alone does not have.
    if (str_equal(name, "loadimage"))
      rtgrproc_loadcomplete(rt, msg_getint(msg, 0));
    else if (str_equal(name, "vector"))
      rtgrproc_rendervector(rt, msg_getint(msg, 0), msg_getint(msg, 1));
    else if (!str_equal(name, "loadfont"))
      msg_dump(msg);
    // A font asked for before the archive had it: nobody loads it here; the
    // renderer finds it once its file has come.
  }
}

void events(rtgrproc* rt) {
  u32 code, a, b;
  if (!rt->headless && rt->win.isopen) {
    if (!rt->win.threadpumps) rtgrwin_pumpmessages(&rt->win);
    while (rtgrwin_getevent(&rt->win, &code, &a, &b)) rtgrproc_event(rt, code, a, b);
  }
  // Events in this queue are three words each: code, then the two values. They are handled after
  // the window's own events, and are the sole source in headless mode.
  while (fifo_pop(&rt->events, &code) == 1) {
    if (fifo_pop(&rt->events, &a) != 1 || fifo_pop(&rt->events, &b) != 1) break;
    rtgrproc_event(rt, code, a, b);
  }
}

void realtimeframes(rtgrproc* rt) {
  rt->usremainder = 0;
  u64 t = now(rt) - rt->rtstart;
  // Time moves forward only. With ms at 5000, a clock reading of 5200 lifts it to 5200, while 4990
  // leaves it at 5000 because the frames made ahead have already used that time.
  if (rt->ms < t) rt->ms = static_cast<u32>(t);
  // The bound keeps one cycle from filling frames forever; the loop ends sooner when the window
  // has no frame to hand out.
  for (u32 i = 0; i < RTGR_REALTIMEFRAMES && !rt_quitting(); i++) {
    void* pixels = nullptr;
    u32 fmt = 0, w = 0, h = 0, pitch = 0;
    if (!rtgrwin_nextframe(&rt->win, &pixels, &fmt, &w, &h, &pitch)) break;
    if (!rt->ready) {
      memory_zero(rt->mem, pixels, pitch * h);
      continue;
    }
    setframeglobals(rt, true);
    rtgrproc_frametick(rt);
    callhost(rt, RTGR_HOSTFRAME, &rt->frame);
    // The scene is drawn straight into the window's own frame memory, so the destination must be
    // set again for each frame.
    swrastsc_setdstraw(&rt->scene, pixels, fmt, w, h, pitch);
    swrastsc_render(&rt->scene);
    rt->frame++;
    carry(rt);
    // Done between frames, when no loop over the callback table is running, since
    // rtgrproc_initcallbacks() changes callbackcount while it works.
    if (rt->newcallbacks) rtgrproc_initcallbacks(rt);
  }
}

// The frames of the 16-ms steps that are due; overdue: all but the latest,
// which a resting window slept through and which come before the input
// that woke it.
void norealtimeframes(rtgrproc* rt, bool overdue) {
  u64 t = now(rt);
  // Before the first step nothing can be overdue, and a clock below one step would make the
  // subtraction for upto wrap around.
  if (overdue && (rt->nrtstep == 0 || t < RTGR_STEPMS)) return;
  if (rt->nrtstart == 0 && rt->nrtstep == 0) rt->nrtstart = t;
  rt->ms = static_cast<u32>(t - rt->nrtstart);
  // An nrtstep of 0 means not started, which is why a clock below one step gives 1 instead of 0.
  // Otherwise the time is rounded down: 1003 gives 992. This first call sets the grid and makes no
  // tick.
  if (rt->nrtstep == 0) {
    // On the clock's 16-ms grid: the windows of one thread then step
    // together and the thread wakes once per frame for all of them.
    rt->nrtstep = t < RTGR_STEPMS ? 1 : t - t % RTGR_STEPMS;
    return;
  }
  // Example with nrtstep 992 and t 1045: steps 1008, 1024 and 1040 are due. The overdue call stops
  // at 1029 and ticks the first two; the call after the input ticks 1040. t is read once, so the
  // loop is bounded.
  u64 upto = overdue ? t - RTGR_STEPMS : t;
  while (upto >= rt->nrtstep + RTGR_STEPMS) {
    rt->nrtstep += RTGR_STEPMS;
    // A stall (a suspend, a debugger) does not replay its frames: one tick,
    // then the clock starts again from now.
    if (t - rt->nrtstep > RTGR_CATCHUPMS) rt->nrtstep = t;
    setframeglobals(rt, false);
    rtgrproc_frametick(rt);
    // The program ticks on every step, but drawing and the frame number wait for a repaint
    // request. The flag is cleared before render(), so a request made during drawing holds for the
    // next step.
    if (rt->repaint) {
      rt->repaint = 0;
      render(rt);
      rt->frame++;
    }
    if (rt->newcallbacks) rtgrproc_initcallbacks(rt);
  }
}

void headlessframes(rtgrproc* rt) {
  u64 t = now(rt);
  if (!rt->fixedstarted) {
    rt->fixedstarted = 1;
    rt->fixedbase = t;
    rt->fixedinterval = 0;
    rt->fixedphase = 0;
  }
  // The interval starts at 0, so the first frame comes at once, then 17, 17 and 16 ms repeat:
  // frames at 0, 17, 34, 50, 67. Three frames take exactly 50 ms, or 60 a second. Late frames are
  // all made up, none skipped, and none is drawn here.
  while (t - rt->fixedbase >= rt->fixedinterval) {
    rt->fixedbase += rt->fixedinterval;
    rt->fixedinterval = rt->fixedphase == 2 ? 16 : 17;
    rt->fixedphase = (rt->fixedphase + 1) % 3;
    setframeglobals(rt, true);
    rtgrproc_frametick(rt);
    callhost(rt, RTGR_HOSTFRAME, &rt->frame);
    rt->frame++;
    carry(rt);
    if (rt->newcallbacks) rtgrproc_initcallbacks(rt);
    if (rt_quitting()) break;
  }
}

}  // namespace

// Window events and queued ones both end here. Each counts as activity, and the host is told of
// escape and close before the program's globals change.
void rtgrproc_event(rtgrproc* rt, u32 code, u32 a, u32 b) {
  rtgrproc_lively(rt);
  switch (code) {
    case RTGREVENT_KEYDOWN:
      if (a == VS_KEY_ESC) {
        callhost(rt, RTGR_HOSTESC, nullptr);
        rtgrproc_setglobal(rt, VG_ESCPRESSED, 1);
      }
      for (u32 i = 0; i < rt->callbackcount; i++)
        if (rt->callbacks[i]->keys) rtgrproc_callcallback(rt, rt->callbacks[i], VS_CB_KEY, static_cast<i32>(a), 0);
      break;
    case RTGREVENT_CLOSE:
      callhost(rt, RTGR_HOSTCLOSE, nullptr);
      rtgrproc_setglobal(rt, VG_WINDOWCLOSED, 1);
      break;
    // The second argument is the kind that rtgrproc_mouse() expects: 0 move, 1 left down, 2 left
    // up, 3 right down, 4 right up.
    case RTGREVENT_LEFTDOWN: rtgrproc_mouse(rt, 1, static_cast<i32>(a), static_cast<i32>(b)); break;
    case RTGREVENT_LEFTUP: rtgrproc_mouse(rt, 2, static_cast<i32>(a), static_cast<i32>(b)); break;
    case RTGREVENT_MOVE: rtgrproc_mouse(rt, 0, static_cast<i32>(a), static_cast<i32>(b)); break;
    case RTGREVENT_RIGHTDOWN: rtgrproc_mouse(rt, 3, static_cast<i32>(a), static_cast<i32>(b)); break;
    case RTGREVENT_RIGHTUP: rtgrproc_mouse(rt, 4, static_cast<i32>(a), static_cast<i32>(b)); break;
    case RTGREVENT_PAINT: rt->repaint = 1; break;
    case RTGREVENT_CURSOR:
      for (u32 i = 0; i < rt->callbackcount; i++)
        if (rt->callbacks[i]->globalmove)
          rtgrproc_callcallback(rt, rt->callbacks[i], VS_CB_MOUSEMOVEABS, static_cast<i32>(a), static_cast<i32>(b));
      break;
    // The direction travels as the callback's id, its first parameter; the other two are 0.
    case RTGREVENT_WHEELUP:
    case RTGREVENT_WHEELDOWN:
      for (u32 i = 0; i < rt->callbackcount; i++)
        if (rt->callbacks[i]->wheel)
          rtgrproc_callcallback(rt, rt->callbacks[i], code == RTGREVENT_WHEELUP ? VS_WHEEL_UP : VS_WHEEL_DOWN, 0, 0);
      break;
    case RTGREVENT_MINIMIZED: rtgrproc_setglobal(rt, VG_WINDOWMINIMIZED, 1); break;
    case RTGREVENT_RESTORED: rtgrproc_setglobal(rt, VG_WINDOWMINIMIZED, 0); break;
    default: break;
  }
}

// Arguments are passed by writing the variables that params names, then the body is called. A
// callback declared with fewer than three parameters simply does not get the later values.
void rtgrproc_callcallback(rtgrproc* rt, rtgrcallback* cb, i32 id, i32 a, i32 b) {
  programctx* p = &rt->program;
  if (cb->paramcount > 0) vm_setvarint(p, cb->params[0], id);
  if (cb->paramcount > 1) vm_setvarint(p, cb->params[1], a);
  if (cb->paramcount > 2) vm_setvarint(p, cb->params[2], b);
  vm_callfunction(p, cb->code, cb->body);
}

void rtgrproc_registercallback(rtgrproc* rt, u32 count, u32 id, u32* code, u32 first) {
  // A callback id is registered once; a repeat changes nothing and does not run its init call
  // again.
  for (u32 i = 0; i < rt->callbackcount; i++)
    if (rt->callbacks[i]->id == id) return;
  if (rt->callbackcount == rt->callbackcapacity) {
    u32 want = rt->callbackcapacity + RTGR_CALLBACKSTEP;
    void* table = rt->callbacks;
    if (!memory_growtable(rt->mem, &table, rt->callbackcapacity, want, sizeof(rtgrcallback*))) return;
    rt->callbacks = static_cast<rtgrcallback**>(table);
    rt->callbackcapacity = want;
  }
  rtgrcallback* cb = static_cast<rtgrcallback*>(pool_alloczero(&rt->pool, sizeof(rtgrcallback)));
  if (cb == nullptr) return;
  cb->paramcount = count;
  // The words at first are the parameter variables, and the body begins two words after them. With
  // first 10 and count 3, the parameters are words 10 to 12 and the body starts at 15. Both
  // pointers refer into the program's code, which must outlive the entry.
  cb->params = code + first;
  cb->code = code;
  cb->body = first + count + 2;
  cb->id = id;
  // Called once before the count is raised, so that the registration
  // functions its body calls act on it.
  rt->callbacks[rt->callbackcount] = cb;
  rtgrproc_callcallback(rt, cb, VS_CB_INIT, 0, 0);
  rt->callbackcount++;
}

void rtgrproc_initcallbacks(rtgrproc* rt) {
  // Cleared before the calls, so that a request raised by one of them leads to another pass later.
  rt->newcallbacks = 0;
  u32 count = rt->callbackcount;
  for (u32 i = 0; i < count; i++) {
    // The registration functions act on the entry at callbackcount, as during registration, so the
    // count points at each callback in turn. The real count is put back after the loop.
    rt->callbackcount = i;
    rtgrproc_callcallback(rt, rt->callbacks[i], VS_CB_INIT, 0, 0);
  }
  rt->callbackcount = count;
}

void rtgrproc_mouse(rtgrproc* rt, u32 kind, i32 px, i32 py) {
  for (u32 i = 0; i < rt->callbackcount; i++) {
    rtgrcallback* cb = rt->callbacks[i];
    if (!cb->mouseover && !cb->click && !cb->rightclick && !cb->mousemove) continue;
    // Right and bottom edges are outside: with x 10 and w 20, the pointer is inside from 10 to 29.
    bool inside = px >= cb->x && px < cb->x + cb->w && py >= cb->y && py < cb->y + cb->h;
    if (!inside) {
      // The inside flag remembers the last position, so leaving is reported once and not on every
      // move outside.
      if (cb->inside) {
        cb->inside = 0;
        if (cb->mouseover) rtgrproc_callcallback(rt, cb, VS_CB_MOUSEOUT, 0, 0);
      }
      // A press elsewhere is reported on each such press, with coordinates relative to the
      // callback's area, which can be negative.
      if (kind == 1 || kind == 3) rtgrproc_callcallback(rt, cb, VS_CB_MOUSEOUTCLICKED, px - cb->x, py - cb->y);
      continue;
    }
    // Entering is reported before the move or click of the same event, so a callback sees the
    // pointer arrive first.
    if (!cb->inside) {
      cb->inside = 1;
      if (cb->mouseover) rtgrproc_callcallback(rt, cb, VS_CB_MOUSEOVER, 0, 0);
    }
    i32 rx = px - cb->x, ry = py - cb->y;
    if (cb->mousemove) rtgrproc_callcallback(rt, cb, VS_CB_MOUSEMOVE, rx, ry);
    if (kind == 1 && cb->click) rtgrproc_callcallback(rt, cb, VS_CB_MOUSECLICK, rx, ry);
    if (kind == 2 && cb->click) rtgrproc_callcallback(rt, cb, VS_CB_MOUSEUP, rx, ry);
    if (kind == 3 && cb->rightclick) rtgrproc_callcallback(rt, cb, VS_CB_MOUSERIGHTCLICK, rx, ry);
    if (kind == 4 && cb->rightclick) rtgrproc_callcallback(rt, cb, VS_CB_MOUSERIGHTUP, rx, ry);
  }
  // Buttons and slider knobs after the callbacks: left down, left up, move.
  if (kind > 2) return;
  // A move event does not say whether the button is held, so it is remembered here: a move becomes
  // 2 after a press and 3 after a release.
  if (kind == 1) rt->leftdown = 1;
  if (kind == 2) rt->leftdown = 0;
  u32 down = kind == 1 ? 1 : kind == 2 ? 0 : rt->leftdown ? 2 : 3;
  for (i32 i = 1; i < rt->highmark; i++) {
    rtgrobject* o = rt->objects[i];
    if (o == nullptr || !o->loaded) continue;
    if (o->type == RTGRT_BUTTON) vudi_buttonmouse(rt, o, down, px, py);
    if (o->type == RTGRT_SLIDER) vudi_slidermouse(rt, o, down, px, py);
  }
}

// One tick: wake contexts whose wait is over, call the frametick callbacks, let the contexts run
// on, then execute the drawing commands gathered so far. The commands come last so that the scene
// shows this tick's work when it is rendered.
void rtgrproc_frametick(rtgrproc* rt) {
  programctx* p = &rt->program;
  rt->cmdfull = 0;
  for (u32 i = 0; i < p->contextcapacity; i++) {
    vmcontext* k = p->contexts != nullptr ? p->contexts[i] : nullptr;
    if (k == nullptr || k->active || k->wait == nullptr) continue;
    // A countdown in ticks: 3 wakes the context on the third tick. Zero means no countdown, and
    // the object wait below can wake the context independently.
    if (k->wait[0] != 0) {
      if (--k->wait[0] == 0) k->active = 1;
    }
    if (k->wait[1] == 1) {
      rtgrobject* o = rtgrproc_object(rt, static_cast<i32>(k->wait[2]));
      if (o != nullptr && o->loaded) {
        k->wait[1] = 0;
        k->active = 1;
      }
    }
  }
  for (u32 i = 0; i < rt->callbackcount; i++)
    if (rt->callbacks[i]->frametick)
      rtgrproc_callcallback(rt, rt->callbacks[i], VS_CB_FRAMETICK, static_cast<i32>(rt->frame), 0);
  vm_continue(p);
  if (rt->cmdcount > 0) {
    rtgrproc_lively(rt);
    // The list is closed with a 0 word that is counted in the length passed on, so cmds must have
    // room for one word beyond cmdcount.
    rt->cmds[rt->cmdcount] = 0;
    swrastsc_run(&rt->scene, rt->cmds, rt->cmdcount + 1);
    rt->cmdcount = 0;
  }
}

void rtgrproc_cycle(rtgrproc* rt) {
  vudi_videostep(rt);
  if (!rt->separateworker) drainworker(rt);
  drainrt(rt);
  // Steps slept through are made up before events() runs, so that the program does not see new
  // input in frames that belong to earlier times.
  if (rt->ready && !rt->headless && rt->windowopen && rt->win.norealtime) norealtimeframes(rt, true);
  if (rt->headless || rt->windowopen) events(rt);
  if (rt->ready) {
    if (rt->headless) {
      if (rt->windowopen) headlessframes(rt);
    } else if (rt->windowopen && !rt->win.norealtime) {
      realtimeframes(rt);
    } else if (rt->windowopen) {
      norealtimeframes(rt, false);
    }
    // With no window open the program still ticks, once per cycle, but the frame number stays
    // where it is.
    if (!rt->windowopen) {
      setframeglobals(rt, true);
      rtgrproc_frametick(rt);
    }
  }
  // A render request is 1 when asked for, 2 while being drawn and 0 when done. It is claimed only
  // once there is a frame newer than the last one rendered. The acquire makes the requester's
  // target visible to the relaxed loads, and the closing release publishes the finished pixels.
  u8 pending = 1;
  if (rt->frame != rt->lastrendered &&
      rt->renderrequest.compare_exchange_strong(pending, 2, std::memory_order_acq_rel)) {
    u32* out = rt->frameout.load(std::memory_order_relaxed);
    if (out != nullptr) *out = rt->frame;
    rtgrproc_renderto(rt, rt->rendertarget.load(std::memory_order_relaxed));
    rt->lastrendered = rt->frame;
    rt->renderrequest.store(0, std::memory_order_release);
  }
  vudi_fontseconds(rt);
}

void rtgrproc_lively(rtgrproc* rt) { rt->livetill = now(rt) + RTGR_LIVEMS; }

// Returns the clock time until which the thread may sleep, 0 for no sleep. Only an open window on
// 16-ms steps, with no videos and no render request pending, gets a time and a handle to watch.
u64 rtgrproc_restuntil(rtgrproc* rt, u64* watch) {
  *watch = 0;
  if (!rt->ready) return RTGR_RESTIDLE;
  if (rt->headless || !rt->windowopen || !rt->win.norealtime || rt->nrtstep == 0) return 0;
  if (rt->videos != nullptr && rt->videos->count != 0) return 0;
  if (rt->renderrequest.load(std::memory_order_acquire) != 0) return 0;
  u8 waiting = 0;
  *watch = rtgrwin_waithandle(&rt->win, &waiting);
  if (waiting) {
    // Read already, perhaps for another window of this thread whose turn
    // came before: no sleep would see them.
    if (rt->thread != nullptr) host_stir(rt->thread);
    return 0;
  }
  // New messages for the program: it takes them within a few frames.
  u32 queued = vudi_messageswaiting(rt);
  // A change in the number counts as activity, not the number itself, so messages the program
  // leaves unread do not keep it awake.
  if (queued != 0 && queued != rt->waitingseen) rtgrproc_lively(rt);
  rt->waitingseen = queued;
  // The window's events wait for the frame that draws what they change.
  if (rt->repaint || now(rt) < rt->livetill) return rt->nrtstep + RTGR_STEPMS;
  // Nothing lately: the frames come in one go, a little late, and a program
  // that does nothing in them costs no wake-up each.
  return rt->nrtstep + RTGR_RESTMS;
}
