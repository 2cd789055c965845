// glproc: looking up the GL entry points. The library is named by its soname
// only, so the dynamic loader's own search decides where it comes from; a
// path relative to the working folder is never tried.
#include "graphics/display/glproc.h"

#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/os/os_system.h"

namespace {

// Resolves the driver's GL and GLX functions by name at run time and returns them as a table of
// function pointers. The load first obtains the library's own lookup function through the record
// below, then walks a constant list that pairs each name with its place in the table. One missing
// required name fails the whole load, so a caller gets either a table with every required pointer
// set or NULL. The test hook works on the same record, so it affects later loads but not a table
// already handed out.
os_optfunc fngetprocaddress = {"libGL.so.1", "glXGetProcAddressARB", {nullptr}, {0}};

typedef void* (*getprocfn)(const u8* name);

struct entry {
  const char* name;
  // Byte position of the pointer within glprocs: 0 for ChooseVisual, its first member, and 8 for
  // CreateContext where pointers take 8 bytes.
  u32 offset;
  bool optional;
};

// The offset comes from the field itself, so glprocs can be reordered freely. The pairing of field
// and name is unchecked, because the pointer is stored untyped: a mismatch compiles and calls the
// wrong function.
#define GLENTRY(field, name, optional) \
  { name, static_cast<u32>(offsetof(glprocs, field)), optional }

const entry kentries[] = {
    GLENTRY(ChooseVisual, "glXChooseVisual", false),
    GLENTRY(CreateContext, "glXCreateContext", false),
    GLENTRY(DestroyContext, "glXDestroyContext", false),
    GLENTRY(MakeCurrent, "glXMakeCurrent", false),
    GLENTRY(SwapBuffers, "glXSwapBuffers", false),
    GLENTRY(QueryExtension, "glXQueryExtension", false),
    GLENTRY(QueryExtensionsString, "glXQueryExtensionsString", false),
    GLENTRY(SwapIntervalEXT, "glXSwapIntervalEXT", true),
    GLENTRY(SwapIntervalMESA, "glXSwapIntervalMESA", true),
    GLENTRY(Viewport, "glViewport", false),
    GLENTRY(MatrixMode, "glMatrixMode", false),
    GLENTRY(LoadIdentity, "glLoadIdentity", false),
    GLENTRY(Ortho, "glOrtho", false),
    GLENTRY(GenTextures, "glGenTextures", false),
    GLENTRY(DeleteTextures, "glDeleteTextures", false),
    GLENTRY(BindTexture, "glBindTexture", false),
    GLENTRY(TexImage2D, "glTexImage2D", false),
    GLENTRY(TexSubImage2D, "glTexSubImage2D", false),
    GLENTRY(TexParameteri, "glTexParameteri", false),
    GLENTRY(PixelStorei, "glPixelStorei", false),
    GLENTRY(Disable, "glDisable", false),
    GLENTRY(Begin, "glBegin", false),
    GLENTRY(End, "glEnd", false),
    GLENTRY(TexCoord2f, "glTexCoord2f", false),
    GLENTRY(Vertex2f, "glVertex2f", false),
    GLENTRY(ClearColor, "glClearColor", false),
    GLENTRY(Clear, "glClear", false),
    GLENTRY(Flush, "glFlush", false),
    GLENTRY(GetError, "glGetError", false),
    GLENTRY(CreateShader, "glCreateShader", false),
    GLENTRY(ShaderSource, "glShaderSource", false),
    GLENTRY(CompileShader, "glCompileShader", false),
    GLENTRY(GetShaderiv, "glGetShaderiv", false),
    GLENTRY(DeleteShader, "glDeleteShader", false),
    GLENTRY(CreateProgram, "glCreateProgram", false),
    GLENTRY(AttachShader, "glAttachShader", false),
    GLENTRY(LinkProgram, "glLinkProgram", false),
    GLENTRY(GetProgramiv, "glGetProgramiv", false),
    GLENTRY(UseProgram, "glUseProgram", false),
    GLENTRY(DeleteProgram, "glDeleteProgram", false),
    GLENTRY(GetUniformLocation, "glGetUniformLocation", false),
    GLENTRY(Uniform1i, "glUniform1i", false),
};

#undef GLENTRY

}  // namespace

// Nothing is cached here: each call that gets past the lookup function takes another block from m.
const glprocs* glproc_load(memory* m) {
  getprocfn get = reinterpret_cast<getprocfn>(os_optfunc_get(&fngetprocaddress));
  if (get == nullptr) {
    dbg_println("d3d: cannot load libGL.so.1");
    return nullptr;
  }
  // Zeroed, so a glprocs field without a row in the list reads as NULL.
  glprocs* gl = static_cast<glprocs*>(memory_allocstaticz(m, sizeof(glprocs)));
  if (gl == nullptr) return nullptr;
  for (const entry& e : kentries) {
    void* fn = get(reinterpret_cast<const u8*>(e.name));
    // A missing optional function is stored as NULL, so test it before calling. Non-NULL alone
    // doesn't prove support, since GLX may return a pointer for a function it cannot perform; the
    // extension string tells.
    if (fn == nullptr && !e.optional) {
      dbg_printf_s("d3d: libGL lacks %s\n", e.name);
      return nullptr;  // the static block stays with m; nothing refers to it
    }
    *reinterpret_cast<void**>(reinterpret_cast<u8*>(gl) + e.offset) = fn;
  }
  return gl;
}

void glproc_setmissing(bool missing) { os_optfunc_setmissing(&fngetprocaddress, missing); }
