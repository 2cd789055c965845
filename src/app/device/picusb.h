// picusb: the host side of one lamp controller on a HID device. One command
// per 68-byte report, answered in the same report; the object blocks its
// caller for the duration of a command and keeps no thread. Every failed
// transfer closes the device, so callers learn of a lost lamp from the
// result or from the open flag.
#pragma once
#include "pic/picvm.h"
#include "runtime/os/os_hid.h"
#include "runtime/types.h"
#include "script/vm/programctx.h"

struct memory;
struct piccomp;
struct strbuf;

enum : u8 {
  PICUSB_IDENTIFY = 0x01,
  PICUSB_READFLASH = 0x02,
  PICUSB_READREGS = 0x03,
  PICUSB_WRITEFLASH = 0x10,
  PICUSB_WRITEFLASHNEXT = 0x11,
  PICUSB_BEGINUPLOAD = 0x20,
  PICUSB_ENDUPLOAD = 0x21,
  PICUSB_WRITEREGS = 0x22,
};

// Chips: 0 unknown, 1 the lamp's controller, 2 the larger one (programmable,
// refused by the lamp state machine).
enum : u32 { PICUSB_CHIPUNKNOWN = 0, PICUSB_CHIP14K50 = 1, PICUSB_CHIP46J50 = 2 };

// Report layout.
enum : u32 { PICUSB_REPORT = 68, PICUSB_CMD = 64, PICUSB_PARAM = 65, PICUSB_BUSY = 67 };

// Upload error codes: where it stopped.
enum : u32 {
  PICUSB_ERR_NONE = 0,
  PICUSB_ERR_BEGIN = 1,   // start of the upload or invalidating the configuration
  PICUSB_ERR_WRITE = 2,   // program block write
  PICUSB_ERR_CLEAR = 3,   // clearing the identity block
  PICUSB_ERR_VERIFY = 4,  // read-back differs or fails
  PICUSB_ERR_FINISH = 5,  // final configuration write or end of upload
};

struct picupload {
  u32 stage;  // 1-6
  u32 writepct;
  u32 verifypct;
  u32 error;
};

struct picusb {
  memory* mem;
  oshid hid;
  u16 vid;
  u16 pid;
  u32 chip;
  u32 power;
  programctx program;  // kept for the controller-program compiler
  char devname[64];
  char procname[16];
  u8 report[PICUSB_REPORT];
  u8 config[64];
  picupload upload;
  alignas(2) u8 regs[256];
  u32 vermajor;
  u32 verminor;
  u8 open;
  // The PC interpreter of this controller's programs; a close drops its
  // code buffer.
  picvm vm;
  picvm_callbackfn vmcallback;  // taken by the next load
  void* vmcontext;
  // The controller compiler's state over program, made by the first
  // compilation; a close gives it back.
  piccomp* comp;
};

struct picchip {
  const char* name;
  u16 config;   // configuration block address
  u16 program;  // program base
  u16 cleared;  // block cleared at upload
  u8 marker;    // program marker in configuration byte 63
};
const picchip* picusb_chipinfo(u32 chip);  // NULL for an unknown chip

void picusb_init(picusb* p, memory* m);
void picusb_close(picusb* p);
bool picusb_sendcmd(picusb* p, u8 cmd, u16 param);
bool picusb_getreport(picusb* p, u8 cmd, u16 param, u32 waitms);
bool picusb_open(picusb* p, const char* devline);
bool picusb_readregs(picusb* p, u32 part);
bool picusb_writeregs(picusb* p, u32 word);
void picusb_setproduct(picusb* p, const char* text, u16 pid);
void picusb_setmanufacturer(picusb* p, const char* text, u16 vid);
void picusb_setpower(picusb* p, u32 ma);
bool picusb_writeconfig(picusb* p);
bool picusb_saveconfig(picusb* p);
bool picusb_upload(picusb* p, const u8* image, u32 len);

// The interpreter as one default instance bound to a record: the callback is
// kept in the record and taken by the next load, which binds the record;
// schedule and run act on the bound record's interpreter (-1 or nothing
// while none is bound).
void picvm_setcallback(picusb* p, picvm_callbackfn fn, void* ctx);
bool picvm_load(picusb* p, u32 chip, const u8* image, u32 len);
i32 picvm_schedule();
void picvm_run();
void picusb_unbind(picusb* p);  // a closed record is no longer the default

// The controller compiler on this record's program context (pic/piccomp.h):
// *outlen is the capacity of out on entry and the image length on return.
bool piccomp_compile(picusb* p, const char* source, u8* out, u32* outlen, u32 chip, strbuf* complist, strbuf* bclist,
                     strbuf* vmlist, u8 quiet);
bool picusb_translatecode(picusb* p, u8 quiet);
bool piccomp_setvarconst(picusb* p, u32 vmvar, i32 value);
void piccomp_listing(picusb* p, strbuf* out);
bool piccomp_compileprelude(picusb* p);
// The compiler's record, made on first use; NULL when memory ran out.
piccomp* picusb_compiler(picusb* p);
void picusb_freecompiler(picusb* p);

// Test hook: the millisecond sleeps between transfers go here instead of
// the system's sleep (NULL restores it), so a fake clock can follow them.
typedef void (*picusb_sleepfn)(u32 ms);
void picusb_setsleep(picusb_sleepfn fn);
