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
//   setcolorsid= a decimal lamp ID (1 to 99), then colour words: the lamps
//                of that ID
//   setstates=   exactly seven decimal fields: lamp ID (< 100, 0 every
//                lamp), state codes (< 15) of green .. white, beep (< 3)
//   getstates    the states
// False (nothing may change then) when the door has none of the words, a
// colour word is unknown or missing, the lamp ID of setcolorsid is out of
// range, or a setstates field is missing, extra, empty or out of range.
bool lampcmd_parse(lampcmdfindfn find, void* door, lampcmd* out);

// Values of green .. white from a colour mask: 1 (on) where its bit is set.
void lampcmd_colours(u32 mask, u32 values[5]);
// Values of green .. white from their state codes: each code's mode byte.
void lampcmd_modes(const u32 codes[5], u32 values[5]);

// What became of a lamp command, told alike by both doors: the command line
// ends with the line (and a non-zero exit status), the web path answers it
// with the status. Done: the states follow (200, exit 0). Malformed: the
// list of commands (the command line's usage text). No lamp with the ID
// the command names. No lamp at all: none runs or is being set up, so
// nothing would show the command.
enum : u32 { LAMPOUT_DONE = 0, LAMPOUT_MALFORMED = 1, LAMPOUT_NOID = 2, LAMPOUT_NOLAMP = 3, LAMPOUT_COUNT = 4 };
struct lampoutcome {
  const char* line;  // with %d for the lamp ID; "" where the page says it
  u32 http;          // the web path's status
};
const lampoutcome* lampcmd_outcome(u32 code);
// The outcome's line for lampid into out (size bytes; "" when it has none).
void lampcmd_outcomeline(u32 code, u32 lampid, char* out, u32 size);
