// prelude: the declarations every script is compiled after, as a table: the
// builtin classes (their members with their typing, their methods), the
// instances, the global variables and the constants. The order of classes,
// members and methods is the numbering that compiled programs carry, so the
// text the compiler reads and the host that serves the classes both come
// from the one table here.
#pragma once
#include "runtime/types.h"

struct strbuf;

// How a member is declared in a builtin class (the compiler's member kinds).
enum : u8 {
  PRELUDE_PLAIN = 0,         // integer or string
  PRELUDE_INTARRAY = 1,      // int NAME[]
  PRELUDE_BYTEARRAY = 10,    // byte NAME[]
  PRELUDE_OBJECTREF = 11,    // objectref NAME
  PRELUDE_SHORTARRAY2D = 13  // intshort NAME[][]
};

struct preludemember {
  const char* name;
  u8 kind;
};

struct preludeclass {
  const char* name;
  const preludemember* members;
  u32 membercount;
  const char* const* methods;
  u32 methodcount;
  const char* instance;  // the object declared right after the class, or NULL
};

struct preludeconstant {
  const char* name;
  i32 value;
};

struct prelude {
  const preludeclass* classes;
  u32 classcount;
  const char* const* globals;  // global variables 0, 1, ...
  u32 globalcount;
  const preludeconstant* constants;  // #define lines
  u32 constantcount;
};

// The GUI runtime's prelude: 25 classes, the instances globalfunctions and
// display, 12 globals, the CB_ and KEY_ constants.
extern const prelude prelude_gui;

// Numbers by name; -1 when there is none.
i32 prelude_class(const prelude* pr, const char* name);
i32 prelude_member(const prelude* pr, u32 klass, const char* name);
i32 prelude_method(const prelude* pr, u32 klass, const char* name);
// Appends the prelude as script source: each class as a builtinclass block
// (plain members several to a line, typed members and methods one to a
// line), its instance, the globals as one int line, the constants as
// #define lines. False when the text could not grow.
bool prelude_text(const prelude* pr, strbuf* out);
