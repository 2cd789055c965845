// glproc: the OpenGL and GLX entry points the "d3d" driver calls, as our own
// prototypes and constants (no GL header is used; libGL is loaded at run
// time). The names are the library's; the values are those of the OpenGL
// and GLX 1.x interfaces.
#pragma once
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "runtime/types.h"

enum : u32 {
  GLC_TEXTURE_2D = 0x0DE1,
  GLC_TRIANGLE_FAN = 0x0006,
  GLC_PROJECTION = 0x1701,
  GLC_MODELVIEW = 0x1700,
  GLC_TEXTURE_MAG_FILTER = 0x2800,
  GLC_TEXTURE_MIN_FILTER = 0x2801,
  GLC_TEXTURE_WRAP_S = 0x2802,
  GLC_TEXTURE_WRAP_T = 0x2803,
  GLC_NEAREST = 0x2600,
  GLC_LINEAR = 0x2601,
  GLC_CLAMP_TO_EDGE = 0x812F,
  GLC_UNPACK_ROW_LENGTH = 0x0CF2,
  GLC_UNPACK_ALIGNMENT = 0x0CF5,
  GLC_RGBA = 0x1908,
  GLC_RGB = 0x1907,
  GLC_BGRA = 0x80E1,
  GLC_UNSIGNED_INT_8_8_8_8_REV = 0x8367,
  GLC_UNSIGNED_SHORT_5_6_5 = 0x8363,
  GLC_BLEND = 0x0BE2,
  GLC_DEPTH_TEST = 0x0B71,
  GLC_DITHER = 0x0BD0,
  GLC_COLOR_BUFFER_BIT = 0x4000,
  GLC_FRAGMENT_SHADER = 0x8B30,
  GLC_VERTEX_SHADER = 0x8B31,
  GLC_COMPILE_STATUS = 0x8B81,
  GLC_LINK_STATUS = 0x8B82,
  GLC_NO_ERROR = 0,
};

enum : int {
  GLXC_RGBA = 4,
  GLXC_DOUBLEBUFFER = 5,
  GLXC_RED_SIZE = 8,
  GLXC_GREEN_SIZE = 9,
  GLXC_BLUE_SIZE = 10,
};

typedef void* glxcontext;

struct glprocs {
  // GLX
  XVisualInfo* (*ChooseVisual)(Display*, int screen, int* attribs);
  glxcontext (*CreateContext)(Display*, XVisualInfo*, glxcontext share, Bool direct);
  void (*DestroyContext)(Display*, glxcontext);
  Bool (*MakeCurrent)(Display*, XID drawable, glxcontext);
  void (*SwapBuffers)(Display*, XID drawable);
  Bool (*QueryExtension)(Display*, int* errorbase, int* eventbase);
  const char* (*QueryExtensionsString)(Display*, int screen);
  void (*SwapIntervalEXT)(Display*, XID drawable, int interval);
  int (*SwapIntervalMESA)(unsigned interval);
  // GL
  void (*Viewport)(int x, int y, int width, int height);
  void (*MatrixMode)(u32 mode);
  void (*LoadIdentity)();
  void (*Ortho)(double left, double right, double bottom, double top, double znear, double zfar);
  void (*GenTextures)(int n, u32* names);
  void (*DeleteTextures)(int n, const u32* names);
  void (*BindTexture)(u32 target, u32 name);
  void (*TexImage2D)(u32 target, int level, int internalformat, int width, int height, int border, u32 format, u32 type,
                     const void* pixels);
  void (*TexSubImage2D)(u32 target, int level, int x, int y, int width, int height, u32 format, u32 type,
                        const void* pixels);
  void (*TexParameteri)(u32 target, u32 name, int value);
  void (*PixelStorei)(u32 name, int value);
  void (*Disable)(u32 cap);
  void (*Begin)(u32 mode);
  void (*End)();
  void (*TexCoord2f)(float u, float v);
  void (*Vertex2f)(float x, float y);
  void (*ClearColor)(float r, float g, float b, float a);
  void (*Clear)(u32 mask);
  void (*Flush)();
  u32 (*GetError)();
  u32 (*CreateShader)(u32 type);
  void (*ShaderSource)(u32 shader, int count, const char* const* text, const int* lengths);
  void (*CompileShader)(u32 shader);
  void (*GetShaderiv)(u32 shader, u32 name, int* value);
  void (*DeleteShader)(u32 shader);
  u32 (*CreateProgram)();
  void (*AttachShader)(u32 program, u32 shader);
  void (*LinkProgram)(u32 program);
  void (*GetProgramiv)(u32 program, u32 name, int* value);
  void (*UseProgram)(u32 program);
  void (*DeleteProgram)(u32 program);
  int (*GetUniformLocation)(u32 program, const char* name);
  void (*Uniform1i)(int location, int value);
};

struct memory;
// A table of the entry points, looked up through the loaded library and
// kept in a static block of m; NULL when libGL or one of the required ones is
// missing (the swap-interval calls are optional).
const glprocs* glproc_load(struct memory* m);
// Test hook: the library taken as missing.
void glproc_setmissing(bool missing);
