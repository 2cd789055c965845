// linereader: a cursor over a NUL-terminated text that yields lines, comma
// fields or separator-delimited tokens and can step back a line. It keeps
// pointers into the caller's text, which must outlive it.
#pragma once
#include "runtime/types.h"

struct linereader {
  const char* text;  // the text; also the moving cursor of nextline/nextfield
  u32 pos;           // read position of linereader_token
  u8 sep;            // token separator; 0 means LF
};

void linereader_init(linereader* lr);
void linereader_free(linereader* lr);
void linereader_clear(linereader* lr);
void linereader_settext(linereader* lr, const char* text);
// Forgets the text, so the next token starts at position 0 even when the
// caller passes the same buffer again with new contents.
void linereader_restart(linereader* lr);

// 1 with the next line (start, length; not NUL-terminated), 0 at the end.
i32 linereader_nextline(linereader* lr, const char** start, u32* len);
// As nextline, with ',' also ending a field.
i32 linereader_nextfield(linereader* lr, const char** start, u32* len);
// Copies the next token of text into out (max + 1 bytes): it ends at the
// separator (consumed), after max characters read, or before a single brk
// character once something was read. CRs are consumed, not copied.
// 0 when nothing is left.
i32 linereader_token(linereader* lr, const char* text, char* out, i32 max, u8 brk);
// Moves the token position back to the start of the line just read.
void linereader_prevline(linereader* lr);
