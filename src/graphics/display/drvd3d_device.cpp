// drvd3d: a real-time window's native window, GL context, slots and
// textures (op 13), and its present (op 44). Both run in the window's
// present thread, the only user of its connection and context.
#include <string.h>

#include "graphics/display/drvd3d.h"
#include "graphics/display/drvgdi_x.h"
#include "graphics/display/glproc.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/os/os_system.h"
#include "runtime/str.h"

namespace {

// The context this thread last made current.
thread_local void* t_current = nullptr;

// A slot's pixels: 64-byte aligned inside a dynamic block whose start is
// kept in the 8 bytes before them.
void* slotalloc(memory* m, u32 bytes) {
  u8* raw = static_cast<u8*>(memory_alloc(m, bytes + 64));
  if (raw == nullptr) return nullptr;
  u8* p = reinterpret_cast<u8*>((reinterpret_cast<uintptr_t>(raw) + 64) & ~static_cast<uintptr_t>(63));
  memcpy(p - 8, &raw, sizeof raw);
  // Slot 0 is presented before it is ever drawn into: it shows black.
  memset(p, 0, bytes);
  return p;
}

void slotfree(memory* m, void* p) {
  if (p == nullptr) return;
  void* raw;
  memcpy(&raw, static_cast<u8*>(p) - 8, sizeof raw);
  memory_free(m, raw);
}

bool makecurrent(const glprocs* gl, drvgdiconn* c, drvwindow* w) {
  if (t_current == w->context) return true;
  if (!gl->MakeCurrent(c->dpy, w->handle, w->context)) return false;
  t_current = w->context;
  return true;
}

// Takes back everything createdevice made, down to the native window.
void unmake(const glprocs* gl, driverblock* b, drvwindow* w, memory* m, u32 slotsmade) {
  drvgdiconn* c = static_cast<drvgdiconn*>(w->conn);
  frameslot* slots = static_cast<frameslot*>(b->inptr[DRVPTR_SLOTS]);
  for (u32 i = 0; i < slotsmade; i++) {
    slots[i].ready.store(0, std::memory_order_release);
    slotfree(m, slots[i].pixels);
    slots[i].pixels = nullptr;
  }
  if (c != nullptr && !c->dead && w->context != nullptr) {
    if (t_current == w->context) {
      if (w->textures[0] != 0) gl->DeleteTextures(2, w->textures);
      gl->MakeCurrent(c->dpy, None, nullptr);
      t_current = nullptr;
    }
    gl->DestroyContext(c->dpy, w->context);
  }
  driverblock g;
  driver_initblock(&g);
  g.memory = b->memory;
  g.inptr[DRVPTR_WINDOW] = w;
  drvgdi_entry(DRVOP_CLOSE, &g);
  w->failed = 1;
  driver_clearout(b);
}

// The quad's texel straight to the pixel: a texture read with nothing else,
// which a software renderer can run as a plain copy.
u32 makeprogram(const glprocs* gl) {
  static const char* const vs =
      "#version 110\n"
      "void main() { gl_TexCoord[0] = gl_MultiTexCoord0; gl_Position = gl_ModelViewProjectionMatrix * gl_Vertex; }\n";
  static const char* const fs =
      "#version 110\n"
      "uniform sampler2D frame;\n"
      "void main() { gl_FragColor = texture2D(frame, gl_TexCoord[0].st); }\n";
  u32 prog = gl->CreateProgram();
  int ok = 0;
  for (u32 i = 0; i < 2; i++) {
    u32 sh = gl->CreateShader(i == 0 ? GLC_VERTEX_SHADER : GLC_FRAGMENT_SHADER);
    gl->ShaderSource(sh, 1, i == 0 ? &vs : &fs, nullptr);
    gl->CompileShader(sh);
    gl->GetShaderiv(sh, GLC_COMPILE_STATUS, &ok);
    gl->AttachShader(prog, sh);
    gl->DeleteShader(sh);
    if (!ok) break;
  }
  if (ok) {
    gl->LinkProgram(prog);
    gl->GetProgramiv(prog, GLC_LINK_STATUS, &ok);
  }
  if (!ok) {
    gl->DeleteProgram(prog);
    return 0;
  }
  gl->UseProgram(prog);
  gl->Uniform1i(gl->GetUniformLocation(prog, "frame"), 0);
  return prog;
}

bool hasextension(const char* list, const char* name) {
  u32 n = str_len(name);
  for (const char* p = list; p != nullptr && *p;) {
    while (*p == ' ') p++;
    const char* e = p;
    while (*e && *e != ' ') e++;
    if (static_cast<u32>(e - p) == n && str_startswithn(p, name, static_cast<i32>(n))) return true;
    p = e;
  }
  return false;
}

void draw(const glprocs* gl, drvwindow* w) {
  drvd3dquad q = drvd3d_quad(w->side, w->framew, w->frameh, w->coldrop, w->linedrop, w->rotate90);
  gl->BindTexture(GLC_TEXTURE_2D, w->textures[w->current]);
  gl->Begin(GLC_TRIANGLE_FAN);
  for (u32 i = 0; i < 4; i++) {
    gl->TexCoord2f(q.u[i], q.v[i]);
    gl->Vertex2f(q.x[i], q.y[i]);
  }
  gl->End();
}

void upload(const glprocs* gl, drvwindow* w, const frameslot* s, u32 texture) {
  bool is565 = s->format == 565;
  gl->BindTexture(GLC_TEXTURE_2D, w->textures[texture]);
  gl->PixelStorei(GLC_UNPACK_ROW_LENGTH, static_cast<int>(s->pitch / (is565 ? 2 : 4)));
  gl->TexSubImage2D(GLC_TEXTURE_2D, 0, 0, 0, static_cast<int>(s->width), static_cast<int>(s->height),
                    is565 ? GLC_RGB : GLC_BGRA, is565 ? GLC_UNSIGNED_SHORT_5_6_5 : GLC_UNSIGNED_INT_8_8_8_8_REV,
                    s->pixels);
}

}  // namespace

i32 drvd3d_createdevice(drvd3dstate* st, driverblock* b) {
  driver_clearout(b);
  const glprocs* gl = st->gl;
  drvwindow* w = static_cast<drvwindow*>(b->inptr[DRVPTR_WINDOW]);
  frameslot* slots = static_cast<frameslot*>(b->inptr[DRVPTR_SLOTS]);
  u32 nslots = b->in[DRVIN_SLOTCOUNT];
  drvgdiconn* c = drvgdi_openconn();
  if (w == nullptr || c == nullptr || (nslots > 0 && slots == nullptr)) return 0;

  // The native window, on this thread's connection, with a visual GL can draw on.
  int attribs[] = {GLXC_RGBA, GLXC_DOUBLEBUFFER, GLXC_RED_SIZE, 1, GLXC_GREEN_SIZE, 1, GLXC_BLUE_SIZE, 1, None};
  XVisualInfo* vi = gl->ChooseVisual(c->dpy, drvgdi_screen(c), attribs);
  if (vi == nullptr) {
    dbg_println("error d3d");
    return 0;
  }
  driverblock g = *b;
  g.inptr[DRVPTR_VISUAL] = vi->visual;
  g.in[DRVIN_VISUALDEPTH] = static_cast<u32>(vi->depth);
  if (!drvgdi_entry(DRVOP_CREATEWINDOW, &g)) {
    XFree(vi);
    return 0;
  }
  memcpy(b->out, g.out, sizeof b->out);
  memcpy(static_cast<void*>(b->outptr), g.outptr, sizeof b->outptr);
  w->monitor = b->in[DRVIN_MONITOR];
  w->winw = w->width;
  w->winh = w->height;
  w->rotate90 = b->in[DRVIN_ROTATE90] != 0;
  w->fullscreen = b->in[DRVIN_FULLSCREEN] != 0;
  u32 fw = b->out[2], fh = b->out[3];
  if (w->fullscreen && w->rotate90) {
    u32 t = fw;
    fw = fh;
    fh = t;
  }
  g.inptr[DRVPTR_WINDOW] = w;
  drvgdi_entry(DRVOP_BEGINPAINT, &g);
  drvgdi_entry(DRVOP_ENDPAINT, &g);

  w->linedrop = b->in[DRVIN_LINEDROP] != 0;
  w->coldrop = b->in[DRVIN_COLDROP] != 0;
  if (w->linedrop) fh /= 2;
  if (w->coldrop) fw /= 2;
  w->format = b->in[DRVIN_FORMAT] == 565 ? 565 : 888;
  w->smooth = b->in[DRVIN_SMOOTH] != 0;
  w->framew = fw;
  w->frameh = fh;
  w->events = static_cast<fifo*>(b->inptr[DRVPTR_EVENTS]);

  w->context = gl->CreateContext(c->dpy, vi, nullptr, True);
  XFree(vi);
  if (w->context == nullptr || !makecurrent(gl, c, w) || fw < 1 || fh < 1) {
    dbg_println("error d3d");
    unmake(gl, b, w, b->memory, 0);
    return 0;
  }
  // Presenting waits for the vertical blank where the server offers it.
  const char* ext = gl->QueryExtensionsString(c->dpy, drvgdi_screen(c));
  if (gl->SwapIntervalEXT != nullptr && hasextension(ext, "GLX_EXT_swap_control"))
    gl->SwapIntervalEXT(c->dpy, w->handle, 1);
  else if (gl->SwapIntervalMESA != nullptr && hasextension(ext, "GLX_MESA_swap_control"))
    gl->SwapIntervalMESA(1);

  // Pixel space, y down: (0, 0) is the window's top left corner.
  gl->Viewport(0, 0, w->winw, w->winh);
  gl->MatrixMode(GLC_PROJECTION);
  gl->LoadIdentity();
  gl->Ortho(0, w->winw, w->winh, 0, -1, 1);
  gl->MatrixMode(GLC_MODELVIEW);
  gl->LoadIdentity();
  gl->Disable(GLC_DEPTH_TEST);
  gl->Disable(GLC_BLEND);
  gl->Disable(GLC_DITHER);
  gl->ClearColor(0, 0, 0, 1);
  if (makeprogram(gl) == 0) {
    dbg_println("error d3d");
    unmake(gl, b, w, b->memory, 0);
    return 0;
  }
  // Double buffering stands for the back buffers of a flip chain.
  dbg_printf_i("d3d: backbuffers=%d\n", 2);

  w->side = drvd3d_side(fw, fh);
  w->quadw = w->side * (w->coldrop ? 2 : 1);
  w->quadh = w->side * (w->linedrop ? 2 : 1);
  u32 pitch = drvd3d_pitch(fw, w->format);
  u64 bytes = static_cast<u64>(pitch) * fh;
  for (u32 i = 0; i < nslots; i++) {
    void* p = bytes + 64 <= 0xFFFFFFFFu ? slotalloc(b->memory, static_cast<u32>(bytes)) : nullptr;
    if (p == nullptr) {
      dbg_println("error d3d");
      unmake(gl, b, w, b->memory, i);
      return 0;
    }
    slots[i].pixels = p;
    slots[i].format = w->format;
    slots[i].pitch = pitch;
    slots[i].width = fw;
    slots[i].height = fh;
  }
  w->slots = slots;
  w->slotcount = nslots;

  gl->GetError();  // clear what came before
  gl->GenTextures(2, w->textures);
  int filter = w->smooth ? GLC_LINEAR : GLC_NEAREST;
  for (u32 i = 0; i < 2; i++) {
    gl->BindTexture(GLC_TEXTURE_2D, w->textures[i]);
    gl->TexParameteri(GLC_TEXTURE_2D, GLC_TEXTURE_MIN_FILTER, filter);
    gl->TexParameteri(GLC_TEXTURE_2D, GLC_TEXTURE_MAG_FILTER, filter);
    gl->TexParameteri(GLC_TEXTURE_2D, GLC_TEXTURE_WRAP_S, GLC_CLAMP_TO_EDGE);
    gl->TexParameteri(GLC_TEXTURE_2D, GLC_TEXTURE_WRAP_T, GLC_CLAMP_TO_EDGE);
    // Unsized formats let the renderer keep the texture as the slots lay
    // their pixels out, so that an upload is a copy.
    if (w->format == 565)
      gl->TexImage2D(GLC_TEXTURE_2D, 0, GLC_RGB, static_cast<int>(w->side), static_cast<int>(w->side), 0, GLC_RGB,
                     GLC_UNSIGNED_SHORT_5_6_5, nullptr);
    else
      gl->TexImage2D(GLC_TEXTURE_2D, 0, GLC_RGBA, static_cast<int>(w->side), static_cast<int>(w->side), 0, GLC_BGRA,
                     GLC_UNSIGNED_INT_8_8_8_8_REV, nullptr);
  }
  gl->PixelStorei(GLC_UNPACK_ALIGNMENT, 4);
  if (gl->GetError() != GLC_NO_ERROR) {
    dbg_println("error d3d");
    unmake(gl, b, w, b->memory, nslots);
    return 0;
  }
  // The first present shows this.
  gl->Clear(GLC_COLOR_BUFFER_BIT);
  for (u32 i = 0; i < nslots; i++) slots[i].ready.store(1, std::memory_order_release);

  // Keep the pointer out of the picture.
  if (w->fullscreen)
    drvgdi_hidecursor(w);
  else
    drvgdi_warppointer(w, w->winw + 5, w->winh + 5);
  b->out[2] = fw;
  b->out[3] = fh;
  b->out[4] = w->format;
  b->out[6] = w->linedrop;
  b->out[7] = w->coldrop;
  return 1;
}

i32 drvd3d_present(drvd3dstate* st, driverblock* b) {
  const glprocs* gl = st->gl;
  drvwindow* w = static_cast<drvwindow*>(b->inptr[DRVPTR_WINDOW]);
  frameslot* s = static_cast<frameslot*>(b->inptr[1]);
  if (w == nullptr || w->context == nullptr || w->failed || w->slotcount == 0) return 0;
  drvgdiconn* c = static_cast<drvgdiconn*>(w->conn);
  if (c->dead || !makecurrent(gl, c, w)) return 1;
  // Slot s goes into the texture not being drawn, while the drawing made at
  // the end of the last present may still run.
  u32 next = w->current ^ 1;
  if (s != nullptr && s->ready.load(std::memory_order_acquire)) {
    upload(gl, w, s, next);
    s->ready.store(0, std::memory_order_release);
    w->hascontent[next] = 1;
  }
  // What the last present drew, from the slot it uploaded: one frame of
  // latency. Then this present's texture is drawn, so that the drawing runs
  // during the rest rather than during the copies; before any texture has
  // content the window shows black, not a buffer never drawn.
  gl->SwapBuffers(c->dpy, w->handle);
  w->current = next;
  if (w->hascontent[w->current])
    draw(gl, w);
  else
    gl->Clear(GLC_COLOR_BUFFER_BIT);
  gl->Flush();
  // The slot before this one was uploaded last time: it may be drawn again.
  u32 i = b->in[0];
  frameslot* prev = &w->slots[i == 0 ? w->slotcount - 1 : (i - 1) % w->slotcount];
  if (!prev->ready.load(std::memory_order_acquire)) prev->ready.store(1, std::memory_order_release);
  os_sleep(1);
  return 1;
}
