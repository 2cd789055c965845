// compiler: the entry. A text is preprocessed, laid out and compiled after
// what the context already holds (the end instruction of the text before is
// dropped, so that the program goes on), and the whole program is then
// checked by the VM's verifier: only a verified program counts as compiled.
#include <string.h>

#include "runtime/dbg.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"
#include "script/compiler/compiler.h"
#include "script/compiler/pp.h"
#include "script/vm/vm.h"
#include "script/vm/vmop.h"

namespace {

// The copy lives in the program's pool, so the caller's string may go away afterwards. Null gives
// null, which is why the setters below look at their argument as well before they call a null
// result a failure.
char* pooltext(programctx* p, const char* text) { return text != nullptr ? pool_strdup(&p->pool, text) : nullptr; }

// Pointer, count and capacity are cleared together, so the next text starts with an empty label
// table.
void freelabels(vx3plcc* cc, memory* m) {
  if (cc->labels != nullptr) memory_free(m, cc->labels);
  cc->labels = nullptr;
  cc->labelcount = cc->labelcapacity = 0;
}

void logerror(vx3plcc* cc) {
  char line[400];
  if (cc->errorline != 0)
    fmt_sprintf(line, sizeof(line), "compile error: %s:%d: %s\n", cc->errorfile[0] != 0 ? cc->errorfile : "source",
                static_cast<i32>(cc->errorline), static_cast<const char*>(cc->error));
  else
    fmt_sprintf(line, sizeof(line), "compile error: %s\n", static_cast<const char*>(cc->error));
  dbg_print(line);
}

// Compiles one text, or two joined ones (two is true, splitline is the number of lines ahead of
// the second). Settings such as strict, target and the include reader are not among the fields
// reset here, so they carry over from text to text.
i32 compile(programctx* p, const char* text, u32 splitline, strbuf* listing, bool two) {
  vx3plcc* cc = vx3pl_cc(p);
  if (cc == nullptr) return 0;
  cc->failed = 0;
  cc->verifyfailed = 0;
  cc->error[0] = 0;
  cc->errorline = 0;
  cc->errorfile[0] = 0;
  cc->textfile = cc_addfile(p, two ? cc->firstname : cc->sourcename);
  cc_addfile(p, cc->sourcename);
  cc->origin = 0;
  cc->depth = cc->forhead = cc->incallback = cc->termdepth = 0;
  cc->loophead = 0;
  cc->scope = cc->enclosing = 0;
  cc->hidden = 0;
  vx3pl_allocqualifiers(p);
  if (p->qualifiers[0] == nullptr) cc_failtext(p, "out of memory");
  // The earlier text's OP_END is followed by its data and cannot be dropped.
  if (cc->constdone) cc_failtext(p, "constant arrays are allowed only in the last text of a program");
  // Both checks above end here. No buffer exists yet, so a plain return leaks nothing.
  if (cc_failed(p)) {
    logerror(cc);
    return 0;
  }
  cc->source = text;
  cc->sourcesplit = splitline;
  cc->lineat = nullptr;
  // From here on a failure only clears ok and nothing returns early, so the frees further down are
  // reached on every path.
  strbuf pre, laid;
  strbuf_init(&pre, p->mem);
  strbuf_init(&laid, p->mem);
  ccvec preorigins{}, laidorigins{};
  bool ok = pp_preprocesslines(p, text, splitline, &pre, &preorigins);
  if (!ok) {
    // The accepted text with the error word, as the listing's one line.
    if (pre.buf != nullptr) {
      // strbuf_addline adds a line end of its own, so the trailing ones are cut first. pre.len
      // stays as it was, since the text is read only as a C string before it is freed.
      char* end = pre.buf + pre.len;
      while (end > pre.buf && end[-1] == '\n') *--end = 0;
      if (listing != nullptr) strbuf_addline(listing, pre.buf);
      dbg_println(pre.buf);
    }
  }
  if (ok && pre.len > 0) ok = pp_layoutlines(p, pre.buf, &preorigins, &laid, &laidorigins);
  strbuf_free(&pre);
  ccvec_free(p, &preorigins);
  if (ok && listing != nullptr) {
    // Line appends now end in a bare LF, like the "\n" in the formats of vx3pl_listclasses.
    str_copy(listing->newline, "\n", sizeof(listing->newline) - 1);
    vx3pl_listclasses(p, listing);
  }
  if (ok) {
    // With 20 words and OP_END at index 19, the count drops to 19 and the new code overwrites that
    // word. A lone word 0 is never dropped.
    if (p->codecount > 1 && vmop_op(p->code[p->codecount - 1]) == OP_END) p->codecount--;
    // Word 0 reserves the variables; rewritten while it stays OP_VARMEM.
    if (p->codecount == 0) vx3pl_emit(p, cc_word(OP_VARMEM, static_cast<i32>(cc->varcapacity)));
    // An empty text skips the layout and leaves laid.buf null; it is still compiled, as "".
    ok = cc_compileblocklines(p, laid.buf != nullptr ? laid.buf : "", static_cast<u32>(laid.len), laidorigins.v,
                              listing, true) != 0;
  }
  freelabels(cc, p->mem);
  strbuf_free(&laid);
  ccvec_free(p, &laidorigins);
  // Code for the controller never runs on the VM: its translator checks it.
  if (ok && cc->target == VX3PL_TARGET_VM && !vm_verify(p)) {
    // The refusal concerns the whole program, so it must not carry the origin of the statement
    // compiled last.
    cc->origin = 0;
    cc_failtext(p, "the verifier refused the program");
    cc->verifyfailed = 1;
  }
  // An error can be recorded while ok is still true, as in the verifier branch just above, so both
  // are asked.
  ok = ok && !cc_failed(p);
  if (!ok) logerror(cc);
  // The caller's text is not kept.
  cc->source = nullptr;
  cc->lineat = nullptr;
  return ok ? 1 : 0;
}

}  // namespace

i32 vx3pl_compile(programctx* p, const char* source, strbuf* listing) {
  return compile(p, source, 0xFFFFFFFFu, listing, false);
}

// If either text is null, the other is ignored too and compile gets a null source.
i32 vx3pl_compiletwo(programctx* p, const char* text1, const char* text2) {
  vx3plcc* cc = vx3pl_cc(p);
  if (cc == nullptr) return 0;
  if (text1 == nullptr || text2 == nullptr) return compile(p, nullptr, 0xFFFFFFFFu, nullptr, true);
  // The second text's lines are numbered from its own first line.
  u32 lines = 1;
  // CR LF counts once, at its LF: "a\r\nb" gives 2. With the newline put between the texts, two
  // lines then stand ahead of the second text.
  for (const char* s = text1; *s != 0; s++)
    if (*s == '\n' || (*s == '\r' && s[1] != '\n')) lines++;
  strbuf joined;
  strbuf_init(&joined, p->mem);
  u32 n1 = str_len(text1), n2 = str_len(text2);
  i32 ok = 0;
  // The newline keeps the last line of text1 from running into the first of text2. A failed append
  // is logged here because compile, which logs its own errors, is not reached.
  if (cc_add(p, &joined, text1, n1) && cc_add(p, &joined, "\n", 1) && cc_add(p, &joined, text2, n2))
    ok = compile(p, joined.buf, lines, nullptr, true);
  else
    logerror(cc);
  // Freed only after compile, which reads the joined text through cc->source and clears that
  // pointer before it returns.
  strbuf_free(&joined);
  return ok;
}

bool vx3pl_setstrict(programctx* p, bool strict) {
  vx3plcc* cc = vx3pl_cc(p);
  if (cc != nullptr) cc->strict = strict ? 1 : 0;
  return cc != nullptr;
}

// With this on, cc_namestatement declares a new bare word without asking unknownword, so even
// strict mode does not refuse it.
bool vx3pl_setbarewords(programctx* p, bool declare) {
  vx3plcc* cc = vx3pl_cc(p);
  if (cc != nullptr) cc->barewords = declare ? 1 : 0;
  return cc != nullptr;
}

// For the controller, compile skips the VM's verifier, and some stores and arguments get other
// instructions.
bool vx3pl_settarget(programctx* p, u8 target) {
  vx3plcc* cc = vx3pl_cc(p);
  if (cc != nullptr) cc->target = target;
  return cc != nullptr;
}

// A null dir clears the setting and counts as success; false otherwise means that the copy failed.
bool vx3pl_setincludedir(programctx* p, const char* dir) {
  vx3plcc* cc = vx3pl_cc(p);
  if (cc == nullptr) return false;
  cc->includedir = pooltext(p, dir);
  return dir == nullptr || cc->includedir != nullptr;
}

// Both pointers are kept as given, so user must stay valid as long as texts are compiled with this
// reader.
bool vx3pl_setincludereader(programctx* p, vx3plreader reader, void* user) {
  vx3plcc* cc = vx3pl_cc(p);
  if (cc == nullptr) return false;
  cc->reader = reader;
  cc->readeruser = user;
  return true;
}

// Both names are replaced on every call, so a null drops the one set before.
bool vx3pl_setsourcename(programctx* p, const char* name, const char* firstname) {
  vx3plcc* cc = vx3pl_cc(p);
  if (cc == nullptr) return false;
  cc->sourcename = pooltext(p, name);
  cc->firstname = pooltext(p, firstname);
  return (name == nullptr || cc->sourcename != nullptr) && (firstname == nullptr || cc->firstname != nullptr);
}

const char* vx3pl_lasterror(programctx* p, u32* line, const char** file) {
  vx3plcc* cc = p->cc;
  if (line != nullptr) *line = cc != nullptr && cc->failed ? cc->errorline : 0;
  if (file != nullptr) *file = cc != nullptr && cc->failed ? cc->errorfile : "";
  return cc != nullptr && cc->failed ? cc->error : "";
}

void vx3pl_setoutput(programctx* p, strbuf* out) { p->output = out; }

void vx3pl_listclasses(programctx* p, strbuf* out) {
  vx3plcc* cc = p->cc;
  if (cc == nullptr) return;
  static const char* const brackets[] = {"", "[]", "[][]", "[][][]"};
  for (u32 i = 0; i < cc->classcount; i++) {
    ccclass* c = cc->classes[i];
    const char* name = cc_name(p, c->name);
    strbuf_printf_s(out, "class %s", name);
    // The three paddings put the // notes in one column: 6 + 39 here, 4 + 40 + 1 for members and 4
    // + 38 + 3 for methods all make 45. A longer name gets no padding and pushes its note to the
    // right.
    for (u32 k = str_len(name); k < 39; k++) strbuf_addchar(out, ' ');
    strbuf_printf_i(out, "//cls %3d\n", static_cast<i32>(c->number));
    strbuf_addline(out, "{");
    for (u32 m = 0; m < c->membercount; m++) {
      // Members are stored as pairs, name then kind, so member m is at 2m and 2m + 1; methods
      // below take one entry each.
      const char* mn = cc_name(p, c->members[2 * m]);
      u32 kind = c->members[2 * m + 1];
      const char* b = kind >= 1 && kind <= 3 ? brackets[kind] : "";
      strbuf_printf_ss(out, "    %s%s;", mn, b);
      for (u32 k = str_len(mn) + str_len(b); k < 40; k++) strbuf_addchar(out, ' ');
      strbuf_printf_i(out, "//var %3d\n", static_cast<i32>(m));
    }
    for (u32 m = 0; m < c->methodcount; m++) {
      const char* mn = cc_name(p, c->methods[m]);
      strbuf_printf_s(out, "    %s();", mn);
      for (u32 k = str_len(mn); k < 38; k++) strbuf_addchar(out, ' ');
      strbuf_printf_i(out, "//fct %3d\n", static_cast<i32>(m));
    }
    strbuf_addline(out, "};");
  }
}
