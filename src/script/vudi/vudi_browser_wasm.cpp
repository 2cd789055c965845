// vudi (browser build): the classes a page must not have. Files, settings
// files and child processes would reach the user's machine, and videos are
// left out of the browser runtime: their methods only log that they are not
// implemented here, and the savers they share with images, vectors and texts
// write nothing.
#include "codecs/imagefile.h"
#include "graphics/markup.h"
#include "graphics/svg.h"
#include "runtime/dbg.h"
#include "script/vudi/vudi.h"
#include "script/vudi/vudi_video.h"
#include "storage/fileutil.h"

static void unimplemented(const char* klass, u32 method) {
  dbg_printf_si("%s method %d not implemented in the browser\n", klass, static_cast<i32>(method));
}

void vudi_file(rtgrproc*, u32 method, vmvar*) { unimplemented("file", method); }
void vudi_settingsfile(rtgrproc*, u32 method, vmvar*) { unimplemented("settingsfile", method); }
void vudi_exec(rtgrproc*, u32 method, vmvar*) { unimplemented("exec", method); }
void vudi_createexec(rtgrproc*, rtgrobject*) {}
void vudi_releasesettings(rtgrproc*, vudisettings*) {}
bool vudi_path(const vmvar*, char* out) {
  out[0] = 0;
  return false;
}

void vudi_videofreeall(rtgrproc*) {}
void vudi_videostep(rtgrproc*) {}
void vudi_decodevideoframe(rtgrproc*, rtgrobject*, vmvar*) { unimplemented("video", 0); }
void vudi_releasevideobuffer(rtgrproc*, rtgrobject*) {}
void vudi_videorelease(rtgrproc*, rtgrobject*) {}
image* vudi_videoframe(rtgrobject*, u32) { return nullptr; }

bool image_savepng(image*, const char*, bool) { return false; }
bool svg_save(vectorgraphic*, const char*, const char*) { return false; }
bool markup_savepdf(fontcache*, const u16*, const char*, i32) { return false; }
char* file_loadlen(memory*, const char*, u32* len) {
  *len = 0;
  return nullptr;
}
