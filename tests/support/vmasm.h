// A small assembler for test programs of the script VM: mnemonics of the
// opcode table to code words, so that a test program reads like a listing.
//
//   varmem 4            one instruction per line or ';'; '#' starts a comment
//   loop: inc 0         "name:" marks the position of what follows
//   loopk 0 10 @loop    operands in the row's order: A, then W1, W2, W3
//   setm 2.3 7          "o.m" is (o << 16) | m for any half-and-half word
//   settext "hi" 5      a quoted text fills A and the inline words
//   oper2 <=            operator characters; callback 7 v0 v1 takes A from
//   word 1 2 @x         its variable words; "word" emits words as they are;
//   op120 3             "opN" is opcode N whatever its name
//
// "@name" is the offset from the word that holds it for an offset operand,
// the absolute position anywhere else.
#pragma once
#include <string>
#include <vector>

#include "runtime/types.h"

struct programctx;

// The words of text; a line it cannot read fails the test and gives nothing.
std::vector<u32> vmasm(const std::string& text);
// The words as the compiler leaves them: a dynamic code block of p's memory
// and its count.
void vmasm_load(programctx* p, const std::vector<u32>& words);
