// vudi: the builtin-class dispatcher of the GUI runtime and the classes it
// routes to. Class, member and method numbers come from the prelude table
// (script/vudi/vudi_prelude.h is generated from it at build time).
#pragma once

struct message;
struct vectorgraphic;
#include "runtime/os/proc.h"
#include "runtime/types.h"
#include "script/vm/programctx.h"
#include "script/vudi/rtgrproc.h"
#include "script/vudi/vudi_prelude.h"

// The handler installed in the program context (forwards to vudi_dispatch).
void vudi_builtinhandler(void* user, programctx* p, u32 code, u32 method, u32 klass, vmvar* members, u32* intstack,
                         u32* depth, u64* ptrstack);
void vudi_dispatch(void* user, programctx* p, u32 code, u32 method, u32 klass, vmvar* members, u32* intstack,
                   u32* depth, u64* ptrstack);

struct vudisettings;

// ---- member states ------------------------------------------------------------------
// An argument p1..p16 is given when the script wrote it since the host's
// last call; a persistent member is set once the script ever touched it.
inline bool vudi_given(const vmvar* v) { return v->state == VMSTATE_WRITTEN; }
inline bool vudi_set(const vmvar* v) { return v->state != VMSTATE_NEVER; }
inline bool vudi_isstring(const vmvar* v) { return v->type == VMVAR_STRING && v->text != nullptr; }
inline i32 vudi_int(const vmvar* v) { return v->type == VMVAR_STRING ? 0 : v->value; }
// An argument's value, 0 unless given.
inline i32 vudi_arg(const vmvar* v) { return vudi_given(v) ? vudi_int(v) : 0; }
inline void vudi_setint(vmvar* v, i32 value) {
  v->type = VMVAR_INT;
  v->value = value;
}
void vudi_setstring(rtgrproc* rt, vmvar* v, const char* text);
void vudi_setstringw(rtgrproc* rt, vmvar* v, const u16* text);
// A UTF-16 member text as UTF-8 into out (size bytes); "" when no text.
void vudi_utf8(const vmvar* v, char* out, u32 size);
// The host object a member that refers to an object names (its index
// member), or NULL.
rtgrobject* vudi_refobject(rtgrproc* rt, const vmvar* v, u32 indexmember);
// The runtime from the handler's user pointer and the object of a member array.
rtgrobject* vudi_self(rtgrproc* rt, vmvar* members, u32 indexmember);

// ---- classes --------------------------------------------------------------------------
// Creation (request code 1) for each class that has a host side.
void vudi_createobject(rtgrproc* rt, rtgrobject* o, vmvar* mb);
void vudi_createterminal(rtgrproc* rt, rtgrobject* o, vmvar* mb);
void vudi_createbutton(rtgrproc* rt, rtgrobject* o, vmvar* mb);
bool vudi_createslider(rtgrproc* rt, rtgrobject* o, vmvar* mb);

void vudi_functions(rtgrproc* rt, u32 method, vmvar* mb);
void vudi_graphic(rtgrproc* rt, u32 method, vmvar* mb);
// The monitor's size from the window layer (cached); the window's own size
// when no driver can tell.
void vudi_screensize(rtgrproc* rt, u32* w, u32* h);
// Builds the window option text of display.open() into out (1 KB).
void vudi_windowoptions(rtgrproc* rt, vmvar* mb, char* out);
void vudi_object(rtgrproc* rt, u32 method, vmvar* mb);
bool vudi_objectvalue(rtgrproc* rt, u32 method, vmvar* mb, i32 x, i32 y, u32* result);
void vudi_terminal(rtgrproc* rt, u32 method, vmvar* mb);
void vudi_button(rtgrproc* rt, vmvar* mb);
void vudi_slider(rtgrproc* rt, vmvar* mb);
void vudi_communicator(rtgrproc* rt, u32 method, vmvar* mb);
void vudi_appmessage(rtgrproc* rt, u32 method, vmvar* mb);
void vudi_messenger(rtgrproc* rt, u32 method, vmvar* mb);
// Expression forms of messenger_obj; false for a method without one.
bool vudi_messengervalue(rtgrproc* rt, u32 method, vmvar* mb, i32 arg, u32* result);
// The global message functions of functions.
void vudi_initmessage(rtgrproc* rt, vmvar* mb);
void vudi_sendmessage(rtgrproc* rt, vmvar* mb);
u32 vudi_getmessage(rtgrproc* rt);
// Messages waiting at the program's own receivers (its messenger_obj objects
// and its contexts' receivers).
u32 vudi_messageswaiting(rtgrproc* rt);
void vudi_sendappmessage(rtgrproc* rt, vmvar* mb);
void vudi_setappmessagelist(rtgrproc* rt, vmvar* mb);
void vudi_broadcastappmessages(rtgrproc* rt, vmvar* mb);
// Frees what a messenger_obj holds (its current message, its receiver).
void vudi_messengerfree(rtgrproc* rt, rtgrobject* o);
// Vector objects: the graphic made at declaration (filling on), the methods,
// and what release frees.
void vudi_createvector(rtgrproc* rt, rtgrobject* o);
void vudi_vector(rtgrproc* rt, u32 method, vmvar* mb);
void vudi_vectorfree(rtgrobject* o);
// The closed rounded rectangle of fillroundedrect() (whole pixels), and the
// ring of drawroundedrect() inside it, width64/64 pixels wide (0: one pixel).
void vudi_roundedrect(vectorgraphic* v, i32 x, i32 y, i32 w, i32 h, i32 r);
void vudi_roundedring(vectorgraphic* v, i32 x, i32 y, i32 w, i32 h, i32 r, i32 width64);
// An image object's fillroundedrect() (p1..p5 as above, colour p6).
void vudi_fillroundedrect(rtgrproc* rt, image* im, vmvar* mb);
void vudi_text(rtgrproc* rt, u32 method, vmvar* mb);
void vudi_textrenderer(rtgrproc* rt, u32 method, vmvar* mb);
// A font file has become readable (the browser page's file cache got it): a
// text renderer (its members mb) that asked for it in vain takes it now, as
// its setfont() or setboldfont() would have.
void vudi_fontarrived(rtgrproc* rt, vmvar* mb, const char* name);
// A new text renderer: font "" and the runtime's font cache made if absent.
void vudi_createtextrenderer(rtgrproc* rt, vmvar* mb);
// Once per clock second: the fonts not used for VUDI_FONTKEEPMS leave the
// cache. The cache goes with the runtime (vudi_freefonts).
void vudi_fontseconds(rtgrproc* rt);
void vudi_freefonts(rtgrproc* rt);
// A font cache reads fonts and pictures from the runtime's archive as it is
// now (the archive the objects look names up in).
void vudi_fontarchive(rtgrproc* rt, struct fontcache* c);

// Files, settings files, child processes and the small utility classes.
void vudi_file(rtgrproc* rt, u32 method, vmvar* mb);
void vudi_settingsfile(rtgrproc* rt, u32 method, vmvar* mb);
void vudi_exec(rtgrproc* rt, u32 method, vmvar* mb);
void vudi_rect(rtgrproc* rt, u32 method, vmvar* mb);
void vudi_varobject(rtgrproc* rt, vmvar* mb);
// getstringline.init / getstringcomma.init, and their next line or field
// (1, or 0 at the end of the text).
void vudi_splitinit(rtgrproc* rt, vmvar* mb, u32 klass);
u32 vudi_getline(rtgrproc* rt, vmvar* mb);
u32 vudi_getstring(rtgrproc* rt, vmvar* mb);
// Creation and release of the payloads that hold more than the pool.
void vudi_createexec(rtgrproc* rt, rtgrobject* o);
void vudi_releasefiles(rtgrproc* rt, rtgrobject* o);
void vudi_releasesettings(rtgrproc* rt, vudisettings* s);
// A path member as UTF-8 into out (VUDI_PATHMAX + 1 bytes): false, logged,
// when it is no string or longer than VUDI_PATHMAX bytes (never cut).
enum : u32 { VUDI_PATHMAX = 511 };
bool vudi_path(const vmvar* v, char* out);

// ---- operations on objects ----------------------------------------------------------
// Opens an image object (load(), open()) and places it (set()).
void vudi_open(rtgrproc* rt, rtgrobject* o, vmvar* mb);
void vudi_place(rtgrproc* rt, rtgrobject* o, vmvar* mb);
// Binds bitmap to the object's image.
void vudi_bindbitmap(rtgrproc* rt, rtgrobject* o, vmvar* mb);
// The end of an object's image chain (itself when image is not set).
rtgrobject* vudi_chain(rtgrproc* rt, rtgrobject* o);
// Floyd-Steinberg to 5-6-5 precision of a 32-bit image.
void vudi_dither565(image* im);
// Terminal printing of 8-bit text.
void vudi_termprint(rtgrproc* rt, rtgrobject* o, vmvar* mb, const char* text, u32 n);
// Button and slider under the pointer; down: 1 pressed, 0 released, 2 moved
// with the button held, 3 moved without.
void vudi_buttonmouse(rtgrproc* rt, rtgrobject* o, u32 down, i32 px, i32 py);
void vudi_slidermouse(rtgrproc* rt, rtgrobject* o, u32 down, i32 px, i32 py);
i32 vudi_knobx(const vmvar* mb, i32 knob, i32 percent);
// The inverse: percent for pointer x, or -1 when there is no room to move.
i32 vudi_knobpercent(const vmvar* mb, i32 knob, i32 px);

// Slider and button payloads (the compositor lookup reads them).
struct vudibutton {
  image images[2];
  u32 state;
};
struct vudislider {
  image track;
  image knob;
  rtgrobject* knobobject;
  i32 knobsize;
};
struct vuditerminal {
  u8* cells;
  u32 rows, columns;
  u32 col, row;
  void* log;  // the log file (OS handle), NULL when none
  u8 logtried;
};
struct vudiimagelist {
  image** images;
  u32 count;
};
struct vudimessenger {
  u32 id;
  char* name;
  message* current;
};
enum : u32 { VUDI_COMMRING = 64, VUDI_COMMTEXT = 512 };
struct vudicommentry {
  char text[VUDI_COMMTEXT];
  i32 values[8];
};
struct vudicomm {
  vudicommentry* ring[VUDI_COMMRING];
  u32 capacity, read, write, count;
};
// A text renderer's fonts: names cut to the field on a character boundary.
enum : u32 { VUDI_FONTNAME = 128, VUDI_FONTKEEPMS = 30000 };
struct vuditextrenderer {
  u32 request;
  char regular[VUDI_FONTNAME];
  char bold[VUDI_FONTNAME];
  // The fonts asked for and not found yet ("" when none).
  char waiting[VUDI_FONTNAME];
  char waitingbold[VUDI_FONTNAME];
};
struct vudiappmessage {
  vmvar* members;
  u16* name;
  u32* list;
  u32 listcapacity;
};
// Settings file: entries of key=value lines (dynamic blocks of the memory).
enum : u32 { VUDI_SETDECIMAL = 0, VUDI_SETTEXT = 1, VUDI_SETHEX = 2, VUDI_SETSTEP = 16 };
struct vudisetting {
  char* key;
  char* text;  // kind VUDI_SETTEXT only
  i32 value;
  u32 kind;
};
struct vudisettings {
  char* path;
  vudisetting* entries;
  u32 capacity, count;
};
enum : u32 { VUDI_SEARCHMAX = 63 };
struct vudiexec {
  proc child;
  char search[VUDI_SEARCHMAX + 1];
};
// The splitters' own copy of their text (a dynamic block).
struct vudisplit {
  u16* text;
  u32 pos, len;
};
