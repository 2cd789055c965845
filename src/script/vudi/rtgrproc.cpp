// rtgrproc: set-up, program loading, the object table, the command list,
// the receivers, the compositor's lookup, rendering and the teardown.
#include "script/vudi/rtgrproc.h"

#include <new>

#include "modules/message.h"
#include "modules/messenger/messenger.h"
#include "runtime/dbg.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_system.h"
#include "runtime/rtctx.h"
#include "runtime/str.h"
#include "script/vm/vm.h"
#include "script/vudi/vudi.h"
#include "script/vudi/vudi_video.h"

namespace {

// A null name counts as empty, so the receiver is then called just "_rt" or "_w". The copy lives
// in the pool and is lost with pool_freeall, which is why rtgrproc_releaseobjects makes the names
// again.
char* joinname(rtgrproc* rt, const char* name, const char* suffix) {
  char buf[MESSENGER_NAMEMAX + 1];
  str_concat2(buf, name != nullptr ? name : "", suffix);
  return pool_strdup(&rt->pool, buf);
}

void freeimage(rtgrproc* rt, image* im) {
  if (im == nullptr) return;
  (void)rt;
  image_free(im);
}

// What an object of each type holds beyond the pool.
void releaseobject(rtgrproc* rt, rtgrobject* o) {
  // Kept file data can hang on an object of any type, so it is freed before the switch.
  if (o->data != nullptr) memory_free(rt->mem, o->data);
  o->data = nullptr;
  switch (o->type) {
    case RTGRT_IMAGE: rtgrproc_dropimage(rt, o); break;
    case RTGRT_IMAGELIST: {
      vudiimagelist* l = static_cast<vudiimagelist*>(o->payload);
      if (l != nullptr)
        for (u32 i = 0; i < l->count; i++) freeimage(rt, l->images[i]);
      break;
    }
    case RTGRT_SLIDER: {
      vudislider* s = static_cast<vudislider*>(o->payload);
      // The knob's object shares the slider's payload. When o is that knob it leaves the images
      // alone, so they are freed once, by the slider's own object.
      if (s != nullptr && s->knobobject != o) {
        freeimage(rt, &s->track);
        freeimage(rt, &s->knob);
      }
      break;
    }
    case RTGRT_BUTTON: {
      vudibutton* b = static_cast<vudibutton*>(o->payload);
      if (b != nullptr) {
        freeimage(rt, &b->images[0]);
        freeimage(rt, &b->images[1]);
      }
      break;
    }
    case RTGRT_TERMINAL: {
      vuditerminal* t = static_cast<vuditerminal*>(o->payload);
      if (t != nullptr) {
        if (t->cells != nullptr) memory_free(rt->mem, t->cells);
        if (t->log != nullptr) os_closefile(t->log);
      }
      break;
    }
    // After rtgrproc_free this is the second call for the same object, so vudi_messengerfree has
    // to cope with being repeated.
    case RTGRT_MESSENGER: vudi_messengerfree(rt, o); break;
    case RTGRT_EXEC:
    case RTGRT_SETTINGSFILE:
    case RTGRT_GETSTRINGLINE:
    case RTGRT_GETSTRINGCOMMA: vudi_releasefiles(rt, o); break;
    case RTGRT_VECTOR: vudi_vectorfree(o); break;
    case RTGRT_VIDEO: vudi_videorelease(rt, o); break;
    case RTGRT_DECLARED:
    case RTGRT_COMMUNICATOR:
    case 12:
    case RTGRT_TEXT:
    case RTGRT_FILE:
    case RTGRT_PRINTER:
    case RTGRT_TEXTRENDERER:
    case RTGRT_APPMESSAGE: break;
    // Types with nothing more to free are listed above, so a new type that nobody added here shows
    // up in the log.
    default: dbg_printf_i("didn't free mem type=%d\n", static_cast<i32>(o->type)); break;
  }
}

// The ids are zeroed after removal, so rtgrproc_destruct can run this again after rtgrproc_free. A
// separate worker's id came from rtgrproc_setworker and was not registered here, so it is only
// forgotten.
void removereceivers(rtgrproc* rt) {
  if (rt->msgr == nullptr) return;
  if (rt->rtid != 0) messenger_removereceiver(rt->msgr, rt->thread, rt->rtid);
  rt->rtid = 0;
  if (rt->wid != 0 && rt->workerregistered && !rt->separateworker)
    messenger_removereceiver(rt->msgr, rt->thread, rt->wid);
  rt->wid = 0;
  rt->workerregistered = 0;
}

// Leaves an empty but usable context. With ready at 0, the next rtgrproc_loadprogram installs the
// builtin handler again.
void resetprogram(rtgrproc* rt) {
  vx3pl_free(&rt->program);
  vx3pl_init(&rt->program, rt->mem);
  rt->ready = 0;
  rt->programpresent = 0;
}

}  // namespace

// Counters, flags and highmark are not set here, so the record must arrive value-initialised, as
// rtgrproc_destruct leaves it. The worker's memory and thread start as the module's own until
// rtgrproc_setworker changes them.
void rtgrproc_init(rtgrproc* rt, rtgrhostcallback host, void* hostctx, messenger* msgr, hostthread* thread, memory* m,
                   appclock* clock, const char* name) {
  rt->mem = m;
  rt->clock = clock;
  rt->host = host;
  rt->hostctx = hostctx;
  rt->msgr = msgr;
  rt->thread = thread;
  rt->workermem = m;
  rt->workerthread = thread;
  pool_init(&rt->pool, m);
  swrastsc_init(&rt->scene, m);
  rt->lookup = rtgrproc_lookup;
  rt->lookupctx = rt;
  rt->scene.imagecallback = rtgrproc_lookup;
  rt->scene.imagecallbackctx = rt;
  vx3pl_init(&rt->program, m);
  // The table must start zeroed because a null entry means a free slot. If it is refused, the
  // capacity of 0 keeps the loops over it from running.
  rt->objects = static_cast<rtgrobject**>(memory_allocz(m, RTGR_OBJECTS * sizeof(rtgrobject*)));
  rt->objectcapacity = rt->objects != nullptr ? i32{RTGR_OBJECTS} : 0;
  rt->cmds = static_cast<u16*>(memory_alloc(m, RTGR_CMDSTEP * sizeof(u16)));
  rt->cmdcapacity = rt->cmds != nullptr ? u32{RTGR_CMDSTEP} : 0;
  rt->frameperiod = RTGR_FRAMEUS;
  rt->lastsecond = -1;
  image_init(&rt->window.frame, m);
  rt->owner.mem = m;
  rt->owner.clock = clock;
  rt->win.owner = &rt->owner;
  fifo_init(&rt->events, m);
  rt->rtname = joinname(rt, name, "_rt");
  rt->wname = joinname(rt, name, "_w");
  // Only the "_rt" inbox is registered now; "_w" waits for rtgrproc_registerworker. An id of 0
  // means not registered.
  if (msgr != nullptr && rt->rtname != nullptr) rt->rtid = messenger_addreceiver(msgr, thread, rt->rtname);
}

// Returns 1 rather than a length. A refused load leaves ready and programpresent as they were, and
// a further load into the same context keeps the handler already set.
u32 rtgrproc_loadprogram(rtgrproc* rt, const void* code, u32 length) {
  u8* end = vm_loadprogram(&rt->program, code, length);
  if (end == nullptr || !vm_ready(&rt->program)) return 0;
  if (!rt->ready) vm_sethandler(&rt->program, vudi_builtinhandler, rt);
  rt->ready = 1;
  rt->programpresent = 1;
  return 1;
}

void rtgrproc_registerworker(rtgrproc* rt) {
  if (rt->workerregistered) return;
  // The flag is set before the checks, so without a messenger or with a separate worker the
  // question is settled once and wid stays as it is.
  rt->workerregistered = 1;
  if (rt->separateworker || rt->msgr == nullptr || rt->wname == nullptr) return;
  rt->wid = messenger_addreceiver(rt->msgr, rt->thread, rt->wname);
}

// The start values are stored in any case, but main runs only when a program is ready and no error
// is set.
void rtgrproc_start(rtgrproc* rt, u32 param) {
  rtgrproc_registerworker(rt);
  rt->program.pc = 0;
  rt->program.startparam = param;
  rt->program.startparamvar = VG_STARTPARAMETER1;
  if (!rt->error && rt->ready) vm_runmain(&rt->program);
}

// Call this before the first rtgrproc_registerworker, which rtgrproc_start and rtgrproc_newmessage
// both run. Later on, the id registered here would be overwritten and no longer removed. A null
// wname keeps the "_w" name.
void rtgrproc_setworker(rtgrproc* rt, memory* wm, hostthread* wt, const char* wname, u32 wid) {
  rt->separateworker = 1;
  rt->workermem = wm;
  rt->workerthread = wt;
  if (wname != nullptr) rt->wname = pool_strdup(&rt->pool, wname);
  rt->wid = wid;
}

// The pointer is stored, not the record, so owner must live as long as the window uses it. Null
// goes back to the runtime's own record.
void rtgrproc_setowner(rtgrproc* rt, const rtgrowner* owner) { rt->win.owner = owner != nullptr ? owner : &rt->owner; }

image* rtgrproc_frameimage(rtgrproc* rt) { return rt->headless ? &rt->window.frame : &rt->win.offscreen; }

void rtgrproc_setheadless(rtgrproc* rt, u32 width, u32 height) {
  rt->headless = 1;
  // One zero is enough: 640 x 0 also follows display.open().
  rt->followopen = width == 0 || height == 0;
  rt->headlesswidth = width;
  rt->headlessheight = height;
}

void rtgrproc_injectevent(rtgrproc* rt, u32 code, u32 a, u32 b) {
  fifo_push(&rt->events, code);
  fifo_push(&rt->events, a);
  fifo_push(&rt->events, b);
}

rtgrobject* rtgrproc_newslot(rtgrproc* rt) {
  if (rt->objects == nullptr) return nullptr;  // the table itself was refused
  // Takes the lowest free slot from 1 up, so 4096 entries hold 4095 objects and a freed slot
  // number is used again.
  i32 slot = 1;
  while (slot < rt->objectcapacity && rt->objects[slot] != nullptr) slot++;
  if (slot >= rt->objectcapacity) {
    dbg_printf_s("%s\n", "rtgrproc fatal!! images full");
    rt_quit("rtgrerror");
    return nullptr;
  }
  rtgrobject* o = static_cast<rtgrobject*>(memory_allocz(rt->mem, sizeof(rtgrobject)));
  if (o == nullptr) return nullptr;
  o->slot = static_cast<u32>(slot);
  rt->objects[slot] = o;
  // highmark is one past the highest slot used: the first object gets slot 1 and highmark becomes
  // 2. Loops over the objects stop there; only releaseall lowers it.
  if (slot + 1 > rt->highmark) rt->highmark = slot + 1;
  return o;
}

rtgrobject* rtgrproc_object(rtgrproc* rt, i32 slot) {
  // highmark stays 0 when the table was refused, so this test also guards the read below.
  if (slot <= 0 || slot >= rt->highmark) return nullptr;
  return rt->objects[slot];
}

rtgrobject* rtgrproc_byserial(rtgrproc* rt, u32 serial) {
  // Objects without a serial all carry 0, so 0 must not match the first of them.
  if (serial == 0) return nullptr;
  for (i32 i = 1; i < rt->highmark; i++)
    if (rt->objects[i] != nullptr && rt->objects[i]->serial == serial) return rt->objects[i];
  return nullptr;
}

void rtgrproc_cmd(rtgrproc* rt, u32 code, const i32* ops, u32 n) {
  // One word stays free for the terminating 0.
  if (rt->cmdcount + n + 2 > rt->cmdcapacity) {
    u32 want = rt->cmdcapacity + RTGR_CMDSTEP;
    void* grown = want <= RTGR_CMDMAX ? memory_realloc(rt->mem, rt->cmds, want * sizeof(u16)) : nullptr;
    // The command is dropped whole, so the list never holds a code without its operands, and the
    // old block stays in use.
    if (grown == nullptr) {
      if (!rt->cmdfull) dbg_printf_s("%s\n", "rtgrproc: command list full");
      rt->cmdfull = 1;
      return;
    }
    rt->cmds = static_cast<u16*>(grown);
    rt->cmdcapacity = want;
  }
  rt->cmds[rt->cmdcount++] = static_cast<u16>(code);
  // Only the low 16 bits are kept: -5 is stored as 65531.
  for (u32 i = 0; i < n; i++) rt->cmds[rt->cmdcount++] = static_cast<u16>(ops[i]);
}

void rtgrproc_cmd1(rtgrproc* rt, u32 code, i32 a) { rtgrproc_cmd(rt, code, &a, 1); }
void rtgrproc_cmd2(rtgrproc* rt, u32 code, i32 a, i32 b) {
  i32 ops[2] = {a, b};
  rtgrproc_cmd(rt, code, ops, 2);
}
void rtgrproc_cmd3(rtgrproc* rt, u32 code, i32 a, i32 b, i32 c) {
  i32 ops[3] = {a, b, c};
  rtgrproc_cmd(rt, code, ops, 3);
}

void rtgrproc_setglobal(rtgrproc* rt, u32 n, i32 value) {
  // Numbers the loaded program does not have are ignored, which covers a context without globals.
  if (n < rt->program.globalcount) vm_setvarint(&rt->program, n, value);
}

message* rtgrproc_newmessage(rtgrproc* rt, bool fromrt, const char* name) {
  if (rt->msgr == nullptr) return nullptr;
  // Registered first, because wid is the sender in one direction and the "_w" inbox the
  // destination in the other.
  rtgrproc_registerworker(rt);
  const char* dest = fromrt ? rt->wname : rt->rtname;
  u32 sender = fromrt ? rt->rtid : rt->wid;
  message* msg = messenger_newmessage(rt->msgr, fromrt ? rt->thread : rt->workerthread, sender, dest);
  if (msg != nullptr) msg_setname(msg, name);
  return msg;
}

void rtgrproc_send(rtgrproc* rt, message* msg) {
  // Null is accepted, so the result of rtgrproc_newmessage can be passed on unchecked.
  if (msg != nullptr) messenger_sendmessage(rt->msgr, msg);
}

void rtgrproc_dropimage(rtgrproc* rt, rtgrobject* o) {
  image* im = static_cast<image*>(o->payload);
  if (im == nullptr) return;
  if (!o->ownsimage) {
    o->payload = nullptr;
    return;
  }
  // Sharers are found by comparing payload pointers. They are cleared before the free, and with
  // loaded at 0 rtgrproc_lookup passes them over.
  for (i32 i = 1; i < rt->highmark; i++) {
    rtgrobject* r = rt->objects[i];
    if (r == nullptr || r == o || r->payload != im) continue;
    r->payload = nullptr;
    r->loaded = 0;
  }
  image_free(im);
}

void rtgrproc_lookup(void* ctx, swrastscrequest* req) {
  rtgrproc* rt = static_cast<rtgrproc*>(ctx);
  rtgrobject* o = rtgrproc_byserial(rt, req->imageid);
  // The request is left untouched when there is nothing to show, so the compositor sees its own
  // initial values.
  if (o == nullptr || !o->loaded || o->payload == nullptr) return;
  switch (o->type) {
    case RTGRT_IMAGE: req->image = static_cast<image*>(o->payload); break;
    case RTGRT_TERMINAL: {
      vuditerminal* t = static_cast<vuditerminal*>(o->payload);
      if (t->cells == nullptr) return;
      req->text = t->cells;
      // The whole grid is handed over, not a string length: 25 rows of 80 columns give 2000 cells.
      req->textlen = t->rows * t->columns;
      req->colour = static_cast<u32>(vudi_int(&o->members[VM_TERMINAL_COLOR]));
      break;
    }
    case RTGRT_IMAGELIST: {
      vudiimagelist* l = static_cast<vudiimagelist*>(o->payload);
      if (req->subid < l->count) req->image = l->images[req->subid];
      break;
    }
    case RTGRT_SLIDER: {
      vudislider* s = static_cast<vudislider*>(o->payload);
      // Sub-image 0 is the track; every other number gives the knob.
      req->image = req->subid == 0 ? &s->track : &s->knob;
      break;
    }
    case RTGRT_BUTTON: {
      vudibutton* b = static_cast<vudibutton*>(o->payload);
      if (req->subid < 2) req->image = &b->images[req->subid];
      break;
    }
    case RTGRT_VIDEO: req->image = vudi_videoframe(o, req->subid); break;
    default: break;
  }
}

void rtgrproc_renderto(rtgrproc* rt, image* im) {
  if (im == nullptr || im->pixels == nullptr) return;
  swrastsc_setdst(&rt->scene, im);
  swrastsc_render(&rt->scene);
}

// One caller at a time: target and frame pointer are single fields that a second request would
// overwrite.
bool rtgrproc_renderimage(rtgrproc* rt, image* im, u32* frame) {
  rt->frameout.store(frame, std::memory_order_relaxed);
  rt->rendertarget.store(im, std::memory_order_relaxed);
  // Release order makes the target and frame pointer stored above visible to the cycle that reads
  // the 1 with acquire. The value goes back to 0 when the picture is done.
  rt->renderrequest.store(1, std::memory_order_release);
  for (u32 i = 0;; i++) {
    if (rt->renderrequest.load(std::memory_order_acquire) == 0) return true;
    if (i >= RTGR_RENDERWAITS) {
      // Nobody took it: withdraw the request, so that a late cycle never
      // writes into an image its caller may free. One the cycle has taken
      // (2) is waited for to its end.
      u8 expected = 1;
      // If the exchange fails, the request is either taken (2) or just finished (0). The loop then
      // goes on, and the load above returns true once it reads 0.
      if (rt->renderrequest.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return false;
    }
    os_sleep(1);
  }
}

// Cuts the program off from messages and closes its window, but keeps objects and memory until
// rtgrproc_destruct.
void rtgrproc_free(rtgrproc* rt) {
  removereceivers(rt);
  for (i32 i = 1; i < rt->highmark; i++) {
    rtgrobject* o = rt->objects != nullptr ? rt->objects[i] : nullptr;
    if (o != nullptr && o->type == RTGRT_MESSENGER) vudi_messengerfree(rt, o);
  }
  if (rt->win.isopen) rtgrwin_close(&rt->win);
  rt->windowopen = 0;
}

namespace {

// Every object's host side and record; the table stays, empty.
void releaseall(rtgrproc* rt) {
  if (rt->objects == nullptr) return;
  // Two passes, because rtgrproc_dropimage looks through the other objects' records for sharers.
  // Freeing each record straight after its release would make it read freed memory.
  for (i32 i = 0; i < rt->objectcapacity; i++)
    if (rt->objects[i] != nullptr) releaseobject(rt, rt->objects[i]);
  for (i32 i = 0; i < rt->objectcapacity; i++) {
    if (rt->objects[i] != nullptr) memory_free(rt->mem, rt->objects[i]);
    rt->objects[i] = nullptr;
  }
  rt->highmark = 0;
  vudi_videofreeall(rt);
}

}  // namespace

// The receivers stay registered under their ids, and the arrays for callbacks, appmessages and
// commands keep their capacity; only their contents go.
void rtgrproc_releaseobjects(rtgrproc* rt) {
  releaseall(rt);
  for (u32 i = 0; i < rt->callbackcapacity; i++) rt->callbacks[i] = nullptr;
  rt->callbackcount = 0;
  for (u32 i = 0; i < rt->appmessagecapacity; i++) rt->appmessages[i] = nullptr;
  // The receiver names live in the pool: they are made again.
  char rtname[MESSENGER_NAMEMAX + 1], wname[MESSENGER_NAMEMAX + 1];
  // Saved on the stack because pool_freeall takes the originals.
  str_copy(rtname, rt->rtname != nullptr ? rt->rtname : "", MESSENGER_NAMEMAX);
  str_copy(wname, rt->wname != nullptr ? rt->wname : "", MESSENGER_NAMEMAX);
  // The cache points at member arrays of the program being discarded, so it must not outlive them.
  rt->checked = nullptr;
  pool_freeall(&rt->pool);
  pool_init(&rt->pool, rt->mem);
  rt->rtname = pool_strdup(&rt->pool, rtname);
  rt->wname = pool_strdup(&rt->pool, wname);
  swrastsc_free(&rt->scene);
  swrastsc_init(&rt->scene, rt->mem);
  // The scene was set up afresh, so its lookup has to be connected again.
  rt->scene.imagecallback = rtgrproc_lookup;
  rt->scene.imagecallbackctx = rt;
  rt->cmdcount = 0;
  resetprogram(rt);
  memory_compactmem(rt->mem);
  programctx* p = &rt->program;
  // The context is new and no load has run on it, so the handler is set here directly.
  vm_sethandler(p, vudi_builtinhandler, rt);
  // Object 0 becomes the functions object and object 1 the display, whose width member takes the
  // current window width. Each step needs the one before it, and a failure is not reported.
  if (vm_allocvars(p, VG_COUNT) && vm_newobject(p, 0, VC_FUNCTIONS, VM_FUNCTIONS_COUNT) != nullptr &&
      vm_newobject(p, 1, VC_GRAPHIC, VM_GRAPHIC_COUNT) != nullptr)
    vm_setmemberint(p, 1, VM_GRAPHIC_XS, static_cast<i32>(rt->window.width));
}

// Every communicator with this name is served, not just the first. One whose name member is not a
// string is skipped.
void rtgrproc_communicate(rtgrproc* rt, const char* name, const char* text, i32 value) {
  rtgrproc_lively(rt);
  for (i32 i = 1; i < rt->highmark; i++) {
    rtgrobject* o = rt->objects[i];
    if (o == nullptr || o->type != RTGRT_COMMUNICATOR || o->members == nullptr) continue;
    vmvar* mb = o->members;
    if (!vudi_isstring(&mb[VM_COMMUNICATOR_NAME]) || !str_wequalnarrow(mb[VM_COMMUNICATOR_NAME].text, name)) continue;
    vudi_setstring(rt, &mb[VM_COMMUNICATOR_RECEIVEDTEXT], text);
    vudi_setint(&mb[VM_COMMUNICATOR_MESSAGE], value);
  }
}

// The object still owns the data, so the pointer holds only until the object is released. A slot
// too large for i32 turns negative and is refused by rtgrproc_object.
const u8* rtgrproc_filedata(rtgrproc* rt, u32 slot, u32* size) {
  rtgrobject* o = rtgrproc_object(rt, static_cast<i32>(slot));
  *size = o != nullptr && o->data != nullptr ? o->datasize : 0;
  return o != nullptr ? o->data : nullptr;
}

void rtgrproc_destruct(rtgrproc* rt) {
  removereceivers(rt);
  // Comes before pool_freeall, since releasing an object reads its payload.
  releaseall(rt);
  if (rt->objects != nullptr) memory_free(rt->mem, rt->objects);
  vudi_freefonts(rt);
  image_free(&rt->window.frame);
  // A null mem means the window was never set up, as in a headless run.
  if (rt->win.mem != nullptr) rtgrwin_free(&rt->win);
  resetprogram(rt);
  vx3pl_free(&rt->program);
  if (rt->callbacks != nullptr) memory_free(rt->mem, rt->callbacks);
  if (rt->appmessages != nullptr) memory_free(rt->mem, rt->appmessages);
  if (rt->cmds != nullptr) memory_free(rt->mem, rt->cmds);
  swrastsc_free(&rt->scene);
  fifo_free(&rt->events);
  pool_freeall(&rt->pool);
  // A real-time window's present thread reads the window until the program
  // ends: the record stays as it is then.
  if (rt->win.presenter != nullptr && !rt->win.presenter->threadended.load(std::memory_order_acquire)) return;
  // The record is built anew in place, so all but mem is back at its initial value and
  // rtgrproc_init must run before further use. The storage itself stays with the caller.
  memory* m = rt->mem;
  rt->~rtgrproc();
  new (rt) rtgrproc();
  rt->mem = m;
}
