// vudi: the builtin-class handler. Creates the host side of script objects,
// routes method calls by class and method number, and serves the value
// functions of class functions.
#include "modules/appctx.h"
#include "runtime/dbg.h"
#include "runtime/smallmath.h"
#include "runtime/str.h"
#include "script/vm/vm.h"
#include "script/vudi/vudi.h"

namespace {

// Payload sizes of the classes whose host record is a plain zeroed block.
struct creation {
  u32 klass;
  u32 type;
  u32 payload;
  u8 serial;
  u8 loaded;
};

const creation CREATIONS[] = {
    {VC_COMMUNICATOR, RTGRT_COMMUNICATOR, 0, 0, 0},
    {VC_TEXT, RTGRT_TEXT, 8, 1, 0},
    {VC_APPMESSAGE, RTGRT_APPMESSAGE, 0, 1, 0},
    {VC_EXEC, RTGRT_EXEC, 0, 1, 1},
    {VC_FILE, RTGRT_FILE, 0, 1, 1},
    {VC_SETTINGSFILE, RTGRT_SETTINGSFILE, 0, 1, 1},
    {VC_PRINTER, RTGRT_PRINTER, 8, 1, 1},
    {VC_MESSENGER_OBJ, RTGRT_MESSENGER, 0, 1, 1},
    {VC_TEXTRENDERER, RTGRT_TEXTRENDERER, 0, 1, 1},
    {VC_GETSTRINGLINE, RTGRT_GETSTRINGLINE, 0, 1, 1},
    {VC_GETSTRINGCOMMA, RTGRT_GETSTRINGCOMMA, 0, 1, 1},
};

// The index member of each class that has a host object.
u32 indexmember(u32 klass) {
  switch (klass) {
    case VC_OBJECT: return VM_OBJECT_INDEX;
    case VC_TERMINAL: return VM_TERMINAL_INDEX;
    case VC_BUILTINBUTTON: return VM_BUILTINBUTTON_INDEX;
    case VC_BUILTINSLIDER: return VM_BUILTINSLIDER_INDEX;
    case VC_VECTOR: return VM_VECTOR_INDEX;
    case VC_COMMUNICATOR: return VM_COMMUNICATOR_INDEX;
    case VC_TEXT: return VM_TEXT_INDEX;
    case VC_APPMESSAGE: return VM_APPMESSAGE_INDEX;
    case VC_EXEC: return VM_EXEC_INDEX;
    case VC_FILE: return VM_FILE_INDEX;
    case VC_SETTINGSFILE: return VM_SETTINGSFILE_INDEX;
    case VC_PRINTER: return VM_PRINTER_INDEX;
    case VC_MESSENGER_OBJ: return VM_MESSENGER_OBJ_INDEX;
    case VC_TEXTRENDERER: return VM_TEXTRENDERER_INDEX;
    case VC_GETSTRINGLINE: return VM_GETSTRINGLINE_INDEX;
    case VC_GETSTRINGCOMMA: return VM_GETSTRINGCOMMA_INDEX;
    default: return 0xFFFFFFFFu;
  }
}

u32 payloadsize(u32 klass) {
  switch (klass) {
    case VC_COMMUNICATOR: return sizeof(vudicomm);
    case VC_APPMESSAGE: return sizeof(vudiappmessage);
    case VC_MESSENGER_OBJ: return sizeof(vudimessenger);
    case VC_EXEC: return sizeof(vudiexec);
    case VC_SETTINGSFILE: return sizeof(vudisettings);
    case VC_GETSTRINGLINE:
    case VC_GETSTRINGCOMMA: return sizeof(vudisplit);
    case VC_TEXTRENDERER: return sizeof(vuditextrenderer);
    default: return 16;
  }
}

void addappmessage(rtgrproc* rt, rtgrobject* o) {
  for (u32 i = 0; i < rt->appmessagecapacity; i++)
    if (rt->appmessages[i] == nullptr) {
      rt->appmessages[i] = o;
      return;
    }
  u32 want = rt->appmessagecapacity + RTGR_APPMSGSTEP;
  void* table = rt->appmessages;
  if (!vm_growtable(rt->mem, &table, rt->appmessagecapacity, want, sizeof(rtgrobject*))) return;
  rt->appmessages = static_cast<rtgrobject**>(table);
  rt->appmessages[rt->appmessagecapacity] = o;
  rt->appmessagecapacity = want;
}

void create(rtgrproc* rt, u32 klass, vmvar* mb) {
  switch (klass) {
    case VC_FUNCTIONS:
    case VC_GRAPHIC:
    case VC_VAROBJECT:
    case VC_APPINFO:
    case VC_RECT: return;
    case VC_CONTAINER:
    case VC_TIMER:
    case VC_CHECKMOUSE:
    case VC_IMAGECONTAINER: dbg_printf_i("declare obj class %d\n", static_cast<i32>(klass)); return;
    default: break;
  }
  if (klass >= VC_COUNT) {
    dbg_printf_i("declare obj class %d\n", static_cast<i32>(klass));
    return;
  }
  rtgrobject* o = rtgrproc_newslot(rt);
  if (o == nullptr) return;
  o->members = mb;
  u32 index = indexmember(klass);
  if (index != 0xFFFFFFFFu) vudi_setint(&mb[index], static_cast<i32>(o->slot));
  switch (klass) {
    case VC_OBJECT: vudi_createobject(rt, o, mb); return;
    case VC_TERMINAL: vudi_createterminal(rt, o, mb); return;
    case VC_BUILTINBUTTON: vudi_createbutton(rt, o, mb); return;
    case VC_BUILTINSLIDER: vudi_createslider(rt, o, mb); return;
    case VC_VECTOR: vudi_createvector(rt, o); return;
    default: break;
  }
  for (const creation& c : CREATIONS) {
    if (c.klass != klass) continue;
    o->type = c.type;
    o->loaded = c.loaded;
    if (c.serial) o->serial = ++rt->serialcounter;
    o->payload = pool_alloczero(&rt->pool, payloadsize(klass));
    if (klass == VC_APPMESSAGE) {
      if (o->payload != nullptr) *static_cast<vmvar**>(o->payload) = mb;
      addappmessage(rt, o);
    }
    if (klass == VC_TEXTRENDERER) vudi_createtextrenderer(rt, mb);
    if (klass == VC_EXEC) vudi_createexec(rt, o);
    return;
  }
}

// ---- value functions --------------------------------------------------------------
bool need(u32 sp, u32 operands) { return sp >= operands && sp <= VM_STACKSIZE; }

void put(u32* is, u64* ps, u32* depth, u32 operands, u32 value) {
  u32 sp = *depth - operands;
  is[sp] = value;
  ps[sp] = 0;
  *depth = sp + 1;
}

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
struct logrow {
  u32 klass;
  u32 first;  // methods from here up log (0xFFFFFFFF: none)
  const char* format;
};

// The classes whose methods come later: routed, each call logged.
void unimplemented(u32 klass, u32 method) {
  const char* f = nullptr;
  switch (klass) {
    case VC_PRINTER: f = method > 1 ? "vx3pl call printer fct %d\n" : nullptr; break;
    default: break;
  }
  if (f != nullptr) dbg_printf_i(f, static_cast<i32>(method));
}

void call(rtgrproc* rt, u32 klass, u32 method, vmvar* mb) {
  switch (klass) {
    case VC_FUNCTIONS: vudi_functions(rt, method, mb); return;
    case VC_GRAPHIC: vudi_graphic(rt, method, mb); return;
    case VC_OBJECT: vudi_object(rt, method, mb); return;
    case VC_TERMINAL: vudi_terminal(rt, method, mb); return;
    case VC_BUILTINBUTTON:
      if (method == VF_BUILTINBUTTON_OPEN) vudi_button(rt, mb);
      return;
    case VC_BUILTINSLIDER:
      if (method == VF_BUILTINSLIDER_OPEN) vudi_slider(rt, mb);
      return;
    case VC_COMMUNICATOR: vudi_communicator(rt, method, mb); return;
    case VC_VECTOR: vudi_vector(rt, method, mb); return;
    case VC_TEXT: vudi_text(rt, method, mb); return;
    case VC_TEXTRENDERER: vudi_textrenderer(rt, method, mb); return;
    case VC_APPMESSAGE:
      if (method <= VF_APPMESSAGE_SEND)
        vudi_appmessage(rt, method, mb);
      else
        dbg_printf_i("vx3pl call appmsg fct %d\n", static_cast<i32>(method));
      return;
    case VC_MESSENGER_OBJ:
      if (method == VF_MESSENGER_OBJ_GETMESSAGE || method > VF_MESSENGER_OBJ_SENDREPLYMESSAGE)
        dbg_printf_i("vx3pl call messenger fct %d\n", static_cast<i32>(method));
      else
        vudi_messenger(rt, method, mb);
      return;
    case VC_CONTAINER:
    case VC_TIMER:
    case VC_CHECKMOUSE:
    case VC_IMAGECONTAINER: dbg_printf_i("vx3pl call class %d\n", static_cast<i32>(klass)); return;
    case VC_APPINFO: return;
    case VC_RECT: vudi_rect(rt, method, mb); return;
    case VC_VAROBJECT:
      if (method == VF_VAROBJECT_SETPAR)
        vudi_varobject(rt, mb);
      else
        dbg_printf_i("vx3pl call varobject fct %d\n", static_cast<i32>(method));
      return;
    case VC_EXEC:
      if (method <= VF_EXEC_CHECKOUTPUT)
        vudi_exec(rt, method, mb);
      else
        dbg_printf_i("vx3pl call exec fct %d\n", static_cast<i32>(method));
      return;
    case VC_FILE:
      if (method <= VF_FILE_COPYCONVERTFOLDERIMAGES)
        vudi_file(rt, method, mb);
      else
        dbg_printf_i("vx3pl call file fct %d\n", static_cast<i32>(method));
      return;
    case VC_SETTINGSFILE:
      if (method <= VF_SETTINGSFILE_SET)
        vudi_settingsfile(rt, method, mb);
      else
        dbg_printf_i("vx3pl call settingsfile fct %d\n", static_cast<i32>(method));
      return;
    case VC_GETSTRINGLINE:
      if (method == VF_GETSTRINGLINE_INIT)
        vudi_splitinit(rt, mb, klass);
      else
        dbg_printf_i("vx3pl call getstringline fct %d\n", static_cast<i32>(method));
      return;
    case VC_GETSTRINGCOMMA:
      if (method == VF_GETSTRINGCOMMA_INIT)
        vudi_splitinit(rt, mb, klass);
      else if (method == VF_GETSTRINGCOMMA_GETSTRING)
        vudi_getstring(rt, mb);
      else
        dbg_printf_i("vx3pl call getstringcomma fct %d\n", static_cast<i32>(method));
      return;
    default: unimplemented(klass, method); return;
  }
}

// ---- expression calls (code 6) ---------------------------------------------------------
void expression(rtgrproc* rt, u32 klass, u32 method, vmvar* mb, u32* is, u64* ps, u32* depth) {
  u32 sp = *depth;
  u32 result = 0;
  bool done = false;
  switch (klass) {
    case VC_OBJECT:
      if (method == VF_OBJECT_GETPIXELBRIGHTNESS || method == VF_OBJECT_GETPIXEL) {
        if (!need(sp, 2)) return;
        done = vudi_objectvalue(rt, method, mb, static_cast<i32>(is[sp - 2]), static_cast<i32>(is[sp - 1]), &result);
        put(is, ps, depth, 2, result);
        return;
      }
      dbg_printf_i("vx3pl call as fct class object fct %d\n", static_cast<i32>(method));
      break;
    case VC_MESSENGER_OBJ:
      if (method == VF_MESSENGER_OBJ_GETPARAM) {
        if (!need(sp, 1)) return;
        vudi_messengervalue(rt, method, mb, static_cast<i32>(is[sp - 1]), &result);
        put(is, ps, depth, 1, result);
        return;
      }
      if (method == VF_MESSENGER_OBJ_GETMESSAGE || method == VF_MESSENGER_OBJ_GETINT) {
        done = vudi_messengervalue(rt, method, mb, 0, &result);
        break;
      }
      dbg_printf_i("vx3pl call as fct class messenger fct %d\n", static_cast<i32>(method));
      break;
    case VC_GETSTRINGLINE:
      if (method == VF_GETSTRINGLINE_GETLINE)
        result = vudi_getline(rt, mb);
      else
        dbg_printf_i("vx3pl call as fct class getstringline fct %d\n", static_cast<i32>(method));
      break;
    case VC_GETSTRINGCOMMA:
      if (method == VF_GETSTRINGCOMMA_GETSTRING)
        result = vudi_getstring(rt, mb);
      else
        dbg_printf_i("vx3pl call as fct getstringcomma fct %d\n", static_cast<i32>(method));
      break;
    default: dbg_printf_i("vx3pl call as fct class %d\n", static_cast<i32>(klass)); break;
  }
  (void)done;
  // Every expression call leaves one value, an unimplemented one 0, so that
  // the expression never consumes a stale stack entry.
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
