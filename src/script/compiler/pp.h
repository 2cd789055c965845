// pp: the two text passes before the compiler. The preprocessor expands
// #include lines, applies #define substitutions and runs a character machine
// that drops comments and layout, checks brackets and tokens and writes one
// statement per line; the layout pass puts every if, else, for and while head
// on a line of its own with its body in braces. Both write into a strbuf; the
// compiler's variants also keep, beside every output line, the source line
// it came from (file << 24 | line), so that errors name source lines.
#pragma once
#include "runtime/types.h"

struct programctx;
struct strbuf;
struct ccvec;

// Mode of pp_preprocess: 0 includes, definitions and the character machine
// (the compiler's); 1 the character machine alone, # lines copied through.
enum : u32 { PP_COMPILE = 0, PP_CHARPASS = 1 };

// True when the text is well formed; otherwise the output so far is followed
// by the error word and a line end. A NULL text gives "no code".
bool pp_preprocess(programctx* p, const char* text, strbuf* out, u32 mode);
void pp_include(programctx* p, const char* text, strbuf* out);
// Stops early when the program is being ended.
void pp_layout(programctx* p, const char* text, strbuf* out);
void pp_splitheads(programctx* p, const char* line, u32 length, strbuf* out);
void pp_layoutblock(programctx* p, const char* text, u32 length, strbuf* out);
// The body of a head at text: a { } block without its braces, or one
// statement (through its ; at parenthesis depth 0, or through the } of a
// block that comes first; a head with its statement, an if with the else
// that follows, as C reads them); consumed counts up to 128 blanks after it.
void pp_blockextent(programctx* p, const char* text, u32 length, const char** body, u32* bodylength, u32* consumed);
// Four blanks of indentation per brace level; lines over 128 characters in
// pieces of 128. For listings.
void pp_indent(programctx* p, const char* text, strbuf* out);

// The compiler's passes with line origins. splitline: the lines of text from
// this one on belong to the second text (file 1), numbered from 1 again.
bool pp_preprocesslines(programctx* p, const char* text, u32 splitline, strbuf* out, ccvec* origins);
bool pp_layoutlines(programctx* p, const char* text, const ccvec* inorigins, strbuf* out, ccvec* outorigins);
