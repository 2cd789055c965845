// vudi: the builtin-class handler. Creates the host side of script objects,
// routes method calls by class and method number, and serves the value
// functions of class functions. One row per class (CLASSES) says what its
// objects are and where its calls go.
#include "modules/appctx.h"
#include "runtime/dbg.h"
#include "runtime/smallmath.h"
#include "runtime/str.h"
#include "script/vm/vm.h"
#include "script/vudi/vudi.h"

namespace {

void addappmessage(rtgrproc* rt, rtgrobject* o) {
  for (u32 i = 0; i < rt->appmessagecapacity; i++)
    if (rt->appmessages[i] == nullptr) {
      rt->appmessages[i] = o;
      return;
    }
  u32 want = rt->appmessagecapacity + RTGR_APPMSGSTEP;
  void* table = rt->appmessages;
  if (!memory_growtable(rt->mem, &table, rt->appmessagecapacity, want, sizeof(rtgrobject*))) return;
  rt->appmessages = static_cast<rtgrobject**>(table);
  rt->appmessages[rt->appmessagecapacity] = o;
  rt->appmessagecapacity = want;
}

bool need(u32 sp, u32 operands) { return sp >= operands && sp <= VM_STACKSIZE; }

void put(u32* is, u64* ps, u32* depth, u32 operands, u32 value) {
  u32 sp = *depth - operands;
  is[sp] = value;
  ps[sp] = 0;
  *depth = sp + 1;
}

// ---- the classes' own steps -------------------------------------------------------------
// Where a row's function is not the class's implementation itself: the
// creations that follow a plain record, the calls that take one method, and
// the expression calls.

void createvector(rtgrproc* rt, rtgrobject* o, vmvar*) { vudi_createvector(rt, o); }
void createslider(rtgrproc* rt, rtgrobject* o, vmvar* mb) { vudi_createslider(rt, o, mb); }
void createexec(rtgrproc* rt, rtgrobject* o, vmvar*) { vudi_createexec(rt, o); }
void createtextrenderer(rtgrproc* rt, rtgrobject*, vmvar* mb) { vudi_createtextrenderer(rt, mb); }

// An app message's record starts with its members; the runtime keeps a list
// of them to deliver to.
void createappmessage(rtgrproc* rt, rtgrobject* o, vmvar* mb) {
  if (o->payload != nullptr) *static_cast<vmvar**>(o->payload) = mb;
  addappmessage(rt, o);
}

void logcall(u32 klass, u32 method);

void button(rtgrproc* rt, u32 method, vmvar* mb) {
  if (method == VF_BUILTINBUTTON_OPEN) vudi_button(rt, mb);
}

void slider(rtgrproc* rt, u32 method, vmvar* mb) {
  if (method == VF_BUILTINSLIDER_OPEN) vudi_slider(rt, mb);
}

void varobject(rtgrproc* rt, u32 method, vmvar* mb) {
  if (method == VF_VAROBJECT_SETPAR)
    vudi_varobject(rt, mb);
  else
    logcall(VC_VAROBJECT, method);
}

// getmessage is a value only.
void messenger(rtgrproc* rt, u32 method, vmvar* mb) {
  if (method == VF_MESSENGER_OBJ_GETMESSAGE)
    logcall(VC_MESSENGER_OBJ, method);
  else
    vudi_messenger(rt, method, mb);
}

void getstringline(rtgrproc* rt, u32, vmvar* mb) { vudi_splitinit(rt, mb, VC_GETSTRINGLINE); }

void getstringcomma(rtgrproc* rt, u32 method, vmvar* mb) {
  if (method == VF_GETSTRINGCOMMA_INIT)
    vudi_splitinit(rt, mb, VC_GETSTRINGCOMMA);
  else
    vudi_getstring(rt, mb);
}

// Expression calls: true when the step left the stack as it must be (its
// operands replaced by the value, or untouched when they are missing);
// false when the value in *result is to be pushed.
typedef bool (*valuestep)(rtgrproc* rt, u32 method, vmvar* mb, u32* is, u64* ps, u32* depth, u32* result);

bool objectvalue(rtgrproc* rt, u32 method, vmvar* mb, u32* is, u64* ps, u32* depth, u32* result) {
  if (method != VF_OBJECT_GETPIXELBRIGHTNESS && method != VF_OBJECT_GETPIXEL) {
    dbg_printf_i("vx3pl call as fct class object fct %d\n", static_cast<i32>(method));
    return false;
  }
  u32 sp = *depth;
  if (!need(sp, 2)) return true;
  vudi_objectvalue(rt, method, mb, static_cast<i32>(is[sp - 2]), static_cast<i32>(is[sp - 1]), result);
  put(is, ps, depth, 2, *result);
  return true;
}

bool messengervalue(rtgrproc* rt, u32 method, vmvar* mb, u32* is, u64* ps, u32* depth, u32* result) {
  if (method == VF_MESSENGER_OBJ_GETPARAM) {
    u32 sp = *depth;
    if (!need(sp, 1)) return true;
    vudi_messengervalue(rt, method, mb, static_cast<i32>(is[sp - 1]), result);
    put(is, ps, depth, 1, *result);
    return true;
  }
  if (method == VF_MESSENGER_OBJ_GETMESSAGE || method == VF_MESSENGER_OBJ_GETINT)
    vudi_messengervalue(rt, method, mb, 0, result);
  else
    dbg_printf_i("vx3pl call as fct class messenger fct %d\n", static_cast<i32>(method));
  return false;
}

bool getlinevalue(rtgrproc* rt, u32 method, vmvar* mb, u32*, u64*, u32*, u32* result) {
  if (method == VF_GETSTRINGLINE_GETLINE)
    *result = vudi_getline(rt, mb);
  else
    dbg_printf_i("vx3pl call as fct class getstringline fct %d\n", static_cast<i32>(method));
  return false;
}

bool getstringvalue(rtgrproc* rt, u32 method, vmvar* mb, u32*, u64*, u32*, u32* result) {
  if (method == VF_GETSTRINGCOMMA_GETSTRING)
    *result = vudi_getstring(rt, mb);
  else
    dbg_printf_i("vx3pl call as fct getstringcomma fct %d\n", static_cast<i32>(method));
  return false;
}

// ---- one row per class ------------------------------------------------------------------
// What the runtime makes of a script object of a class.
enum : u8 {
  MADE_NONE,    // nothing: the class has no host side
  MADE_ABSENT,  // nothing, and its declarations and calls are logged: a class this runtime lacks
  MADE_OWN,     // a host object that the class's create step makes
  MADE_PLAIN,   // a host object of the row's type with a zeroed payload, then the create step
};

constexpr u32 NOINDEX = 0xFFFFFFFFu, NOLOG = 0xFFFFFFFFu;

struct classrow {
  u8 made;
  u32 type;     // a plain object's host type
  u32 index;    // the member that holds the host object's slot
  u32 payload;  // bytes of a plain object's record
  u8 serial;    // a plain object gets the next serial number
  u8 loaded;    // a plain object starts as loaded
  void (*create)(rtgrproc* rt, rtgrobject* o, vmvar* mb);
  void (*call)(rtgrproc* rt, u32 method, vmvar* mb);
  u32 firstlogged;  // methods from here up are logged with calllog, not called
  const char* calllog;
  valuestep value;  // expression calls; without one they are logged and give 0
};

// Designators: the compiler refuses a row out of its class's place.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wc99-designator"
#endif
// clang-format off
// Columns: made, host type, index member, payload bytes, serial, loaded, create, call, first logged method, its log, value.
const classrow CLASSES[VC_COUNT] = {
    [VC_FUNCTIONS]      = {MADE_NONE,   0,                    NOINDEX,                 0,                        0, 0, nullptr,            vudi_functions,     NOLOG,                                 nullptr,                                   nullptr},
    [VC_GRAPHIC]        = {MADE_NONE,   0,                    NOINDEX,                 0,                        0, 0, nullptr,            vudi_graphic,       NOLOG,                                 nullptr,                                   nullptr},
    [VC_OBJECT]         = {MADE_OWN,    0,                    VM_OBJECT_INDEX,         0,                        0, 0, vudi_createobject,  vudi_object,        NOLOG,                                 nullptr,                                   objectvalue},
    [VC_TERMINAL]       = {MADE_OWN,    0,                    VM_TERMINAL_INDEX,       0,                        0, 0, vudi_createterminal, vudi_terminal,     NOLOG,                                 nullptr,                                   nullptr},
    [VC_CONTAINER]      = {MADE_ABSENT, 0,                    NOINDEX,                 0,                        0, 0, nullptr,            nullptr,            NOLOG,                                 nullptr,                                   nullptr},
    [VC_TIMER]          = {MADE_ABSENT, 0,                    NOINDEX,                 0,                        0, 0, nullptr,            nullptr,            NOLOG,                                 nullptr,                                   nullptr},
    [VC_CHECKMOUSE]     = {MADE_ABSENT, 0,                    NOINDEX,                 0,                        0, 0, nullptr,            nullptr,            NOLOG,                                 nullptr,                                   nullptr},
    [VC_BUILTINBUTTON]  = {MADE_OWN,    0,                    VM_BUILTINBUTTON_INDEX,  0,                        0, 0, vudi_createbutton,  button,             NOLOG,                                 nullptr,                                   nullptr},
    [VC_BUILTINSLIDER]  = {MADE_OWN,    0,                    VM_BUILTINSLIDER_INDEX,  0,                        0, 0, createslider,       slider,             NOLOG,                                 nullptr,                                   nullptr},
    [VC_VECTOR]         = {MADE_OWN,    0,                    VM_VECTOR_INDEX,         0,                        0, 0, createvector,       vudi_vector,        NOLOG,                                 nullptr,                                   nullptr},
    [VC_COMMUNICATOR]   = {MADE_PLAIN,  RTGRT_COMMUNICATOR,   VM_COMMUNICATOR_INDEX,   sizeof(vudicomm),         0, 0, nullptr,            vudi_communicator,  NOLOG,                                 nullptr,                                   nullptr},
    [VC_VAROBJECT]      = {MADE_NONE,   0,                    NOINDEX,                 0,                        0, 0, nullptr,            varobject,          VF_VAROBJECT_COUNT,                    "vx3pl call varobject fct %d\n",           nullptr},
    [VC_IMAGECONTAINER] = {MADE_ABSENT, 0,                    NOINDEX,                 0,                        0, 0, nullptr,            nullptr,            NOLOG,                                 nullptr,                                   nullptr},
    [VC_APPINFO]        = {MADE_NONE,   0,                    NOINDEX,                 0,                        0, 0, nullptr,            nullptr,            NOLOG,                                 nullptr,                                   nullptr},
    [VC_RECT]           = {MADE_NONE,   0,                    NOINDEX,                 0,                        0, 0, nullptr,            vudi_rect,          NOLOG,                                 nullptr,                                   nullptr},
    [VC_TEXT]           = {MADE_PLAIN,  RTGRT_TEXT,           VM_TEXT_INDEX,           16,                       1, 0, nullptr,            vudi_text,          NOLOG,                                 nullptr,                                   nullptr},
    [VC_APPMESSAGE]     = {MADE_PLAIN,  RTGRT_APPMESSAGE,     VM_APPMESSAGE_INDEX,     sizeof(vudiappmessage),   1, 0, createappmessage,   vudi_appmessage,    VF_APPMESSAGE_SEND + 1,                "vx3pl call appmsg fct %d\n",              nullptr},
    [VC_EXEC]           = {MADE_PLAIN,  RTGRT_EXEC,           VM_EXEC_INDEX,           sizeof(vudiexec),         1, 1, createexec,         vudi_exec,          VF_EXEC_CHECKOUTPUT + 1,               "vx3pl call exec fct %d\n",                nullptr},
    [VC_FILE]           = {MADE_PLAIN,  RTGRT_FILE,           VM_FILE_INDEX,           16,                       1, 1, nullptr,            vudi_file,          VF_FILE_COPYCONVERTFOLDERIMAGES + 1,   "vx3pl call file fct %d\n",                nullptr},
    [VC_SETTINGSFILE]   = {MADE_PLAIN,  RTGRT_SETTINGSFILE,   VM_SETTINGSFILE_INDEX,   sizeof(vudisettings),     1, 1, nullptr,            vudi_settingsfile,  VF_SETTINGSFILE_SET + 1,               "vx3pl call settingsfile fct %d\n",        nullptr},
    [VC_PRINTER]        = {MADE_PLAIN,  RTGRT_PRINTER,        VM_PRINTER_INDEX,        16,                       1, 1, nullptr,            nullptr,            VF_PRINTER_PRINT + 1,                  "vx3pl call printer fct %d\n",             nullptr},
    [VC_MESSENGER_OBJ]  = {MADE_PLAIN,  RTGRT_MESSENGER,      VM_MESSENGER_OBJ_INDEX,  sizeof(vudimessenger),    1, 1, nullptr,            messenger,          VF_MESSENGER_OBJ_SENDREPLYMESSAGE + 1, "vx3pl call messenger fct %d\n",           messengervalue},
    [VC_TEXTRENDERER]   = {MADE_PLAIN,  RTGRT_TEXTRENDERER,   VM_TEXTRENDERER_INDEX,   sizeof(vuditextrenderer), 1, 1, createtextrenderer, vudi_textrenderer, NOLOG,                                 nullptr,                                   nullptr},
    [VC_GETSTRINGLINE]  = {MADE_PLAIN,  RTGRT_GETSTRINGLINE,  VM_GETSTRINGLINE_INDEX,  sizeof(vudisplit),        1, 1, nullptr,            getstringline,      VF_GETSTRINGLINE_INIT + 1,             "vx3pl call getstringline fct %d\n",       getlinevalue},
    [VC_GETSTRINGCOMMA] = {MADE_PLAIN,  RTGRT_GETSTRINGCOMMA, VM_GETSTRINGCOMMA_INDEX, sizeof(vudisplit),        1, 1, nullptr,            getstringcomma,     VF_GETSTRINGCOMMA_GETSTRING + 1,       "vx3pl call getstringcomma fct %d\n",      getstringvalue},
};
// clang-format on
#ifdef __clang__
#pragma clang diagnostic pop
#endif

void logcall(u32 klass, u32 method) { dbg_printf_i(CLASSES[klass].calllog, static_cast<i32>(method)); }

void create(rtgrproc* rt, u32 klass, vmvar* mb) {
  const classrow* r = klass < VC_COUNT ? &CLASSES[klass] : nullptr;
  if (r != nullptr && r->made == MADE_NONE) return;
  if (r == nullptr || r->made == MADE_ABSENT) {
    dbg_printf_i("declare obj class %d\n", static_cast<i32>(klass));
    return;
  }
  rtgrobject* o = rtgrproc_newslot(rt);
  if (o == nullptr) return;
  o->members = mb;
  if (r->index != NOINDEX) vudi_setint(&mb[r->index], static_cast<i32>(o->slot));
  if (r->made == MADE_PLAIN) {
    o->type = r->type;
    o->loaded = r->loaded;
    if (r->serial) o->serial = ++rt->serialcounter;
    o->payload = pool_alloczero(&rt->pool, r->payload);
  }
  if (r->create != nullptr) r->create(rt, o, mb);
}

// ---- value functions --------------------------------------------------------------
i32 polar(i32 angle, i32 r, bool sine) {
  i32 a = angle % 360;
  if (a < 0) a += 360;
  i64 v = static_cast<i64>(r) * (sine ? math_sindeg(a) : math_cosdeg(a)) + 50000;
  return static_cast<i32>(v / 100000);
}

void valuefunction(rtgrproc* rt, u32 n, u32* is, u64* ps, u32* depth) {
  u32 sp = *depth;
  u32 operands = 0;
  switch (n) {
    case VF_FUNCTIONS_RANDOM:
    case VF_FUNCTIONS_POLAR2X:
    case VF_FUNCTIONS_POLAR2Y:
    case VF_FUNCTIONS_STREQ: operands = 2; break;
    case VF_FUNCTIONS_GETCOLOR565:
    case VF_FUNCTIONS_GETCOLOR888:
    case VF_FUNCTIONS_SIN1000:
    case VF_FUNCTIONS_STRLEN: operands = 1; break;
    case VF_FUNCTIONS_GETMS:
    case VF_FUNCTIONS_GETID:
    case VF_FUNCTIONS_GETMESSAGE:
    case VF_FUNCTIONS_GETSCREENXS:
    case VF_FUNCTIONS_GETSCREENYS: operands = 0; break;
    default: return;
  }
  if (!need(sp, operands) || (operands == 0 && sp >= VM_STACKSIZE)) return;
  u32 a = operands > 0 ? is[sp - operands] : 0, b = operands > 1 ? is[sp - 1] : 0;
  const u16* ta = operands > 0 ? reinterpret_cast<const u16*>(ps[sp - operands]) : nullptr;
  const u16* tb = operands > 1 ? reinterpret_cast<const u16*>(ps[sp - 1]) : nullptr;
  u32 r = 0;
  switch (n) {
    case VF_FUNCTIONS_RANDOM: r = a + app_random(b - a); break;
    case VF_FUNCTIONS_POLAR2X: r = static_cast<u32>(polar(static_cast<i32>(a), static_cast<i32>(b), false)); break;
    case VF_FUNCTIONS_POLAR2Y: r = static_cast<u32>(polar(static_cast<i32>(a), static_cast<i32>(b), true)); break;
    case VF_FUNCTIONS_GETMS: r = static_cast<u32>(cal_getms(rt->clock)); break;
    case VF_FUNCTIONS_GETCOLOR565: r = ((a >> 8) & 0xF800) | ((a >> 5) & 0x07E0) | ((a >> 3) & 0x1F); break;
    case VF_FUNCTIONS_GETCOLOR888: r = ((a & 0xF800) << 8) | ((a & 0x07E0) << 5) | ((a & 0x1F) << 3); break;
    case VF_FUNCTIONS_GETID: r = ++rt->idcounter; break;
    case VF_FUNCTIONS_SIN1000: r = static_cast<u32>(math_sin400(static_cast<i32>(a)) / 100); break;
    case VF_FUNCTIONS_STREQ: r = ta != nullptr && tb != nullptr && str_wequal(ta, tb) ? 1 : 0; break;
    case VF_FUNCTIONS_STRLEN: r = ta != nullptr ? str_wlen(ta) : 0; break;
    case VF_FUNCTIONS_GETMESSAGE: r = vudi_getmessage(rt); break;
    case VF_FUNCTIONS_GETSCREENXS:
    case VF_FUNCTIONS_GETSCREENYS: {
      u32 w = 0, h = 0;
      vudi_screensize(rt, &w, &h);
      r = n == VF_FUNCTIONS_GETSCREENXS ? w : h;
      break;
    }
    default: break;
  }
  put(is, ps, depth, operands, r);
}

// ---- statement routing (code 2) --------------------------------------------------------
void call(rtgrproc* rt, u32 klass, u32 method, vmvar* mb) {
  if (klass >= VC_COUNT) return;
  const classrow& r = CLASSES[klass];
  if (r.made == MADE_ABSENT) {
    dbg_printf_i("vx3pl call class %d\n", static_cast<i32>(klass));
  } else if (r.calllog != nullptr && method >= r.firstlogged) {
    logcall(klass, method);
  } else if (r.call != nullptr) {
    r.call(rt, method, mb);
  }
}

// ---- expression calls (code 6) ---------------------------------------------------------
void expression(rtgrproc* rt, u32 klass, u32 method, vmvar* mb, u32* is, u64* ps, u32* depth) {
  u32 result = 0;
  valuestep value = klass < VC_COUNT ? CLASSES[klass].value : nullptr;
  if (value == nullptr)
    dbg_printf_i("vx3pl call as fct class %d\n", static_cast<i32>(klass));
  else if (value(rt, method, mb, is, ps, depth, &result))
    return;
  // Every expression call leaves one value, an unimplemented one 0, so that
  // the expression never consumes a stale stack entry.
  u32 sp = *depth;
  if (sp >= VM_STACKSIZE) return;
  is[sp] = result;
  ps[sp] = 0;
  *depth = sp + 1;
}

constexpr u32 CHECKSLOTS = 1024;

u32 checkslot(const vmvar* members) { return static_cast<u32>((reinterpret_cast<u64>(members) >> 4) % CHECKSLOTS); }

bool longenough(const vmobject* o, const vmvar* members, u32 klass) {
  return o != nullptr && o->members == members && o->klass == klass && o->membercount >= VC_MEMBERCOUNTS[klass];
}

// The member array of a call belongs to an object of that class with all of
// the class's members: code words are outside input, and the host reads
// members by number.
bool membersok(rtgrproc* rt, u32 klass, const vmvar* members) {
  if (klass >= VC_COUNT) return true;  // logged as unknown; no member is read
  if (members == nullptr) return false;
  if (rt->checked != nullptr && rt->checked[checkslot(members)] == members) return true;
  programctx* p = &rt->program;
  bool found = false;
  for (u32 i = 0; i < p->objectcapacity && !found; i++) {
    vmobject* o = p->objects[i];
    if (o == nullptr) continue;
    if (longenough(o, members, klass)) found = true;
    for (u32 k = 0; o->elements != nullptr && k < o->elementcapacity && !found; k++)
      found = longenough(o->elements[k], members, klass);
  }
  if (!found) {
    dbg_printf_i("vx3pl class %d: members missing\n", static_cast<i32>(klass));
    return false;
  }
  if (rt->checked == nullptr)
    rt->checked = static_cast<const vmvar**>(pool_alloczero(&rt->pool, CHECKSLOTS * sizeof(vmvar*)));
  if (rt->checked != nullptr) rt->checked[checkslot(members)] = members;
  return true;
}

}  // namespace

void vudi_dispatch(void* user, programctx* p, u32 code, u32 method, u32 klass, vmvar* members, u32* is, u32* depth,
                   u64* ps) {
  rtgrproc* rt = static_cast<rtgrproc*>(user);
  (void)p;
  if ((code == VMREQ_CREATE || code == VMREQ_CALL || code == VMREQ_FUNCTION) && !membersok(rt, klass, members)) {
    // An expression still gets its one value.
    if (code == VMREQ_FUNCTION && depth != nullptr && *depth < VM_STACKSIZE) {
      is[*depth] = 0;
      ps[*depth] = 0;
      ++*depth;
    }
    return;
  }
  switch (code) {
    case VMREQ_CREATE: create(rt, klass, members); return;
    case VMREQ_CALL: call(rt, klass, method, members); return;
    case VMREQ_CALLBACK:
      if (depth != nullptr) rtgrproc_registercallback(rt, method, klass, is, *depth);
      return;
    case VMREQ_FUNCTION: expression(rt, klass, method, members, is, ps, depth); return;
    case VMREQ_VALUE: valuefunction(rt, method, is, ps, depth); return;
    default: dbg_printf_i("vx3pl code %d\n", static_cast<i32>(code)); return;
  }
}

void vudi_builtinhandler(void* user, programctx* p, u32 code, u32 method, u32 klass, vmvar* members, u32* is,
                         u32* depth, u64* ps) {
  vudi_dispatch(user, p, code, method, klass, members, is, depth, ps);
}

// ---- member helpers ---------------------------------------------------------------------
void vudi_setstring(rtgrproc* rt, vmvar* v, const char* text) { vm_setvarstring(&rt->program, v, text); }

void vudi_setstringw(rtgrproc* rt, vmvar* v, const u16* text) { vm_setvarstringw(&rt->program, v, text); }

void vudi_utf8(const vmvar* v, char* out, u32 size) {
  out[0] = 0;
  if (vudi_isstring(v)) str_wtoutf8(v->text, out, size);
}

rtgrobject* vudi_refobject(rtgrproc* rt, const vmvar* v, u32 indexmember) {
  if (v->objref == nullptr || v->objref->members == nullptr || indexmember >= v->objref->membercount) return nullptr;
  rtgrobject* o = rtgrproc_object(rt, v->objref->members[indexmember].value);
  // The number read is only a slot when the referenced script object is
  // that slot's own: a member of another class can hold any number.
  return o != nullptr && o->members == v->objref->members ? o : nullptr;
}

rtgrobject* vudi_self(rtgrproc* rt, vmvar* members, u32 index) {
  rtgrobject* o = rtgrproc_object(rt, vudi_int(&members[index]));
  return o != nullptr && o->members == members ? o : nullptr;
}
