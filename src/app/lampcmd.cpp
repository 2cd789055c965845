// The lamp commands' grammar and the record both doors make of it.
#include "app/lampcmd.h"

#include "app/lampstates.h"
#include "runtime/fmt.h"
#include "runtime/linereader.h"
#include "runtime/str.h"

namespace {

// Indexed by the LAMPOUT_ codes, so the rows must stay in the order of that enum.
const lampoutcome kOutcomes[LAMPOUT_COUNT] = {
    {"", 200},
    {"", 400},
    {"no lamp has ID %d", 404},
    {"no lamp found", 503},
};

// Fields of a command's value: split at ",", CRs dropped; a trailing ","
// adds none.
struct fields {
  linereader lr;
  const char* text;
  char item[1000];
};

void fields_begin(fields* f, const char* text) {
  linereader_init(&f->lr);
  f->lr.sep = ',';
  f->text = text != nullptr ? text : "";
}

bool fields_next(fields* f) {
  return linereader_token(&f->lr, f->text, f->item, static_cast<i32>(sizeof(f->item)) - 1, 0) != 0;
}

// setcolors= and, with idfirst, setcolorsid=.
bool readcolours(const char* text, bool idfirst, lampcmd* out) {
  static const char* const kNames[5] = {"green", "yellow", "red", "blue", "white"};
  fields f;
  fields_begin(&f, text);
  u32 id = 0;
  // A missing ID stays 0 and a negative one wraps to a huge unsigned number, so the range check
  // below rejects both.
  if (idfirst) id = fields_next(&f) ? static_cast<u32>(str_atoi(f.item)) : 0;
  u32 mask = 0;
  bool any = false;
  while (fields_next(&f)) {
    any = true;
    str_removeblanks(f.item);
    if (str_equal(f.item, "off")) {
      // Words apply from left to right: "red,off,green" ends with green alone.
      mask = 0;
      continue;
    }
    bool known = false;
    for (u32 k = 0; k < 5 && !known; k++) {
      if (!str_equal(f.item, kNames[k])) continue;
      // The position in kNames is the bit number, so the names must keep the order of the
      // LAMPCMD_GREEN to LAMPCMD_WHITE bits.
      mask |= 1u << k;
      known = true;
    }
    if (!known) return false;
  }
  // An empty list is an error, while "off" alone is a valid command with mask 0.
  if (!any) return false;
  if (idfirst && (id < 1 || id > 99)) return false;
  // Written only once every check has passed, so a rejected command leaves the record at
  // LAMPCMD_NONE.
  out->kind = idfirst ? LAMPCMD_BYID : LAMPCMD_ALL;
  out->lampid = id;
  lampcmd_colours(mask, out->values);
  return true;
}

bool readstates(const char* text, lampcmd* out) {
  fields f;
  fields_begin(&f, text);
  // Exactly seven numbers: a script that left one out or added one meant
  // another command than the one the others would make of it.
  u32 v[7];
  for (u32 k = 0; k < 7; k++) {
    if (!fields_next(&f)) return false;
    str_removeblanks(f.item);
    if (f.item[0] == 0) return false;
    v[k] = static_cast<u32>(str_atoi(f.item));
  }
  if (fields_next(&f)) return false;
  // The fields are unsigned, so -1 becomes 4294967295 and the upper bounds catch negative numbers
  // too.
  if (v[0] >= 100 || v[6] >= 3) return false;
  for (u32 k = 1; k <= 5; k++)
    if (v[k] >= LAMPS_CODES) return false;
  out->kind = v[0] == 0 ? LAMPCMD_ALL : LAMPCMD_BYID;
  out->lampid = v[0];
  // For "7,1,0,0,0,0,2" the ID is 7, the codes passed on are 1,0,0,0,0 and the beep is 2.
  lampcmd_modes(v + 1, out->values);
  out->beep = v[6];
  return true;
}

}  // namespace

bool lampcmd_parse(lampcmdfindfn find, void* door, lampcmd* out) {
  *out = lampcmd{};
  const char* value = nullptr;
  // A word that is present but malformed ends the search; later words are not tried.
  if ((value = find(door, "setcolors", true)) != nullptr) return readcolours(value, false, out);
  if ((value = find(door, "setcolorsid", true)) != nullptr) return readcolours(value, true, out);
  if ((value = find(door, "setstates", true)) != nullptr) return readstates(value, out);
  if (find(door, "getstates", false) == nullptr) return false;
  out->kind = LAMPCMD_GET;
  return true;
}

void lampcmd_colours(u32 mask, u32 values[5]) {
  // Mask 5 (green and red) gives 1,0,1,0,0.
  for (u32 k = 0; k < 5; k++) values[k] = (mask >> k) & 1;
}

void lampcmd_modes(const u32 codes[5], u32 values[5]) {
  for (u32 k = 0; k < 5; k++) values[k] = lamps_codetomode(static_cast<i32>(codes[k]));
}

// An unknown code gets the LAMPOUT_MALFORMED row, so the result is never null.
const lampoutcome* lampcmd_outcome(u32 code) { return &kOutcomes[code < LAMPOUT_COUNT ? code : LAMPOUT_MALFORMED]; }

void lampcmd_outcomeline(u32 code, u32 lampid, char* out, u32 size) {
  fmt_sprintf_i(out, size, lampcmd_outcome(code)->line, static_cast<i32>(lampid));
}
