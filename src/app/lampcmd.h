// lampcmd: the lamp commands in text (setcolors, setcolorsid, setstates,
// getstates) that the command line and the web path share, and the one
// record both make of them.
#pragma once
#include "runtime/types.h"

// Colour mask bits of the colour words (a Modbus unit's colour register
// uses the same bits).
enum : u32 { LAMPCMD_GREEN = 1, LAMPCMD_YELLOW = 2, LAMPCMD_RED = 4, LAMPCMD_BLUE = 8, LAMPCMD_WHITE = 16 };

// What a command asks for: nothing (no lamp command was given), the states,
// every stored lamp, or the lamps of one lamp ID.
enum : u32 { LAMPCMD_NONE = 0, LAMPCMD_GET = 1, LAMPCMD_ALL = 2, LAMPCMD_BYID = 3 };
struct lampcmd {
  u32 kind;
  u32 lampid;     // LAMPCMD_BYID
  u32 values[5];  // green .. white: 0 off, else a mode byte
  u32 beep;       // 0 .. 2
};

// A door's lookup of one command word: the text after "word=" (for a word
// that takes a value) or "" (for one that does not), NULL when the door has
// no such word. The value may live in the door's own buffer.
typedef const char* (*lampcmdfindfn)(void* door, const char* word, bool valued);

// Asks the door for the words in their fixed order; the first it has
// decides, and its value is read:
//   setcolors=   colour words separated by ",", blanks inside a word
//                removed ("green", "yellow", "red", "blue", "white" turn a
//                colour on, "off" turns all off): every lamp
//   setcolorsid= a decimal lamp ID, then colour words: the lamps of that ID
//   setstates=   exactly seven decimal fields: lamp ID (< 100, 0 every
//                lamp), state codes (< 15) of green .. white, beep (< 3)
//   getstates    the states
// False (nothing may change then) when the door has none of the words, a
// colour word is unknown or missing, or a setstates field is missing,
// extra, empty or out of range.
bool lampcmd_parse(lampcmdfindfn find, void* door, lampcmd* out);

// Values of green .. white from a colour mask: 1 (on) where its bit is set.
void lampcmd_colours(u32 mask, u32 values[5]);
// Values of green .. white from their state codes: each code's mode byte.
void lampcmd_modes(const u32 codes[5], u32 values[5]);
