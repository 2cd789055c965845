// lexer: the small scanners of the compiler, each over a text and its length:
// the leading word of a line, the cursors over the items of a statement and
// the arguments of a call, the finder of an argument list and the token lexer
// of expressions. They keep their positions in the cursor fields of the
// program context (a cursor starts over when it is given another text, and
// goes on when it is given the same one) and never allocate.
#pragma once
#include "runtime/types.h"

struct programctx;

// Token kinds of lexer_nexttoken.
enum : u32 {
  LEX_DEC = 0,          // decimal number
  LEX_HEX = 1,          // 0x...
  LEX_OP2 = 2,          // two adjacent operator characters
  LEX_NAME = 3,         // name
  LEX_OP1 = 4,          // one operator character, or a member name after '.'
  LEX_OPEN = 5,         // (
  LEX_CLOSE = 6,        // )
  LEX_COMMA = 7,        // , (length 0)
  LEX_SUBSCRIPT = 8,    // name with its [...] groups
  LEX_STRING = 9,       // string literal with both quotes
  LEX_METHOD = 10,      // member name followed by ( (x.m, a[1].m)
  LEX_ELEMMEMBER = 11,  // a[1].y
  LEX_OTHER = 12,       // a character no token begins with (; : [ ] { } ...), alone
};

// Characters of the leading word: 0 for an empty text or one that starts
// with a blank or (; else up to a blank or ( { } [ , ; . or an operator.
u32 lexer_tokenlength(programctx* p, const char* text, u32 length);
// Items separated by , or ; (one separator is skipped before an item, a ,
// right before a ; with it). False when nothing is left.
bool vx3pl_setitems(programctx* p, const char* text, u32 length, const char** item, u32* itemlength);
bool vx3pl_nextitem(programctx* p, const char** item, u32* itemlength);
// The same with ; alone ending an item (the parts of a for-loop head).
bool vx3pl_nextstatement(programctx* p, const char* text, u32 length, const char** item, u32* itemlength);
// Arguments of a call: separated by , or ; outside string literals and
// outside nested brackets and parentheses.
bool vx3pl_setargs(programctx* p, const char* text, u32 length, const char** item, u32* itemlength);
bool vx3pl_nextarg(programctx* p, const char** item, u32* itemlength);
// The text inside the first ( up to its matching ) (string literals
// skipped); length 0 without a ( or nothing after it; the rest of the text
// when the ( is not closed.
void vx3pl_findargs(programctx* p, const char* text, u32 length, const char** args, u32* argslength);
// The next token of the term cursor (p->termcur, p->termleft), which must
// hold the term's length + 1 characters: the character after the term ends
// its last token. False when the cursor is used up inside or before a token.
bool lexer_nexttoken(programctx* p, const char** start, u32* length, u32* kind);
bool vx3pl_hasparen(programctx* p, const char* text, u32 length);
bool vx3pl_hasbracket(programctx* p, const char* text, u32 length);
// Steps past the first parenthesised group and one blank after it.
void vx3pl_skipargs(programctx* p, const char** text, u32* length);
