// Build-time script compiler: the prelude and a source into the code words
// that the runtime loads as they are.
//   scriptc [--strict] [--prelude=gui|none|FILE] [--list=FILE] SOURCE OUT
// OUT gets words 0 to codecount - 1 (constant data included), little-endian;
// --list writes the class listing and the code listing. Includes are read
// next to the file that includes them (the source's folder for its own). Exit status 0 only when the program
// compiled and passed the verifier.
//   scriptc --target=pic14k50 [--strict] [--list=FILE] SOURCE OUT
// compiles for the lamp controller instead: OUT gets the byte-code image
// (code up to its program end, then constant data); --list writes the code
// words' listing and the byte-code listing.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/device/picusb.h"
#include "pic/piccomp.h"
#include "runtime/memory.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"
#include "script/compiler/compiler.h"
#include "script/compiler/prelude.h"
#include "script/vm/programctx.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: scriptc [--strict] [--prelude=gui|none|FILE] [--list=FILE] SOURCE OUT\n"
               "       scriptc --target=pic14k50 [--strict] [--list=FILE] SOURCE OUT\n");
  return 2;
}

bool writefile(const std::string& path, const void* data, size_t n) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (n > 0) f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
  return f.good();
}

// The lamp controller's image of a source.
int controller(const std::string& source, const std::string& text, const std::string& dir, bool strict,
               const std::string& list, const std::string& out) {
  memory mem;
  memory_create(&mem);
  picusb rec;
  picusb_init(&rec, &mem);
  strbuf vmlist, bclist;
  strbuf_init(&vmlist, &mem);
  strbuf_init(&bclist, &mem);
  strbuf_setcrlf(&vmlist);
  str_copy(vmlist.newline, "\n", 2);
  int status = 1;
  piccomp* c = picusb_compiler(&rec);
  std::vector<u8> image(0x10000 - PICVM_BASE14K50);
  u32 len = static_cast<u32>(image.size());
  if (c == nullptr) {
    std::fprintf(stderr, "scriptc: out of memory\n");
  } else {
    c->strict = strict ? 1 : 0;
    c->includedir = dir.c_str();
    c->sourcename = source.c_str();
    bool listing = !list.empty();
    if (!piccomp_compile(&rec, text.c_str(), image.data(), &len, PICUSB_CHIP14K50, nullptr, listing ? &bclist : nullptr,
                         listing ? &vmlist : nullptr, 1)) {
      // Named as the host's compilation names it: the file and line of the
      // source it comes from, an included file's too.
      if (c->errorline != 0)
        std::fprintf(stderr, "%s:%u: error: %s\n", c->errorfile, c->errorline, c->error + c->errorat);
      else
        std::fprintf(stderr, "%s: error: %s\n", source.c_str(), c->error[0] != 0 ? c->error : "not compiled");
      std::remove(out.c_str());
    } else {
      bool written = writefile(out, image.data(), len);
      if (written && listing) {
        std::string l;
        if (vmlist.buf != nullptr) l.append(vmlist.buf, vmlist.len);
        if (!l.empty() && l.back() != '\n') l += '\n';
        if (bclist.buf != nullptr) l.append(bclist.buf, bclist.len);
        written = writefile(list, l.data(), l.size());
      }
      if (!written) {
        std::fprintf(stderr, "scriptc: cannot write %s\n", out.c_str());
        std::remove(out.c_str());
      }
      status = written ? 0 : 1;
    }
  }
  strbuf_free(&vmlist);
  strbuf_free(&bclist);
  picusb_close(&rec);
  vx3pl_free(&rec.program);
  memory_freemem(&mem);
  return status;
}

bool readfile(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  // The compiler reads NUL-terminated text: a NUL inside would end it early.
  return out->find('\0') == std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  bool strict = false;
  std::string prelude = "gui", list, source, out, target;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--strict")
      strict = true;
    else if (a.rfind("--prelude=", 0) == 0)
      prelude = a.substr(10);
    else if (a.rfind("--target=", 0) == 0)
      target = a.substr(9);
    else if (a.rfind("--list=", 0) == 0)
      list = a.substr(7);
    else if (!a.empty() && a[0] == '-')
      return usage();
    else if (source.empty())
      source = a;
    else if (out.empty())
      out = a;
    else
      return usage();
  }
  if (source.empty() || out.empty() || prelude.empty()) return usage();
  if (!target.empty() && (target != "pic14k50" || prelude != "gui")) return usage();
  std::string text, preludetext;
  if (!readfile(source, &text)) {
    std::fprintf(stderr, "scriptc: cannot read %s\n", source.c_str());
    return 1;
  }
  size_t slash = source.rfind('/');
  std::string dir = slash == std::string::npos ? "." : source.substr(0, slash == 0 ? 1 : slash);
  if (!target.empty()) return controller(source, text, dir, strict, list, out);
  if (prelude != "gui" && prelude != "none" && !readfile(prelude, &preludetext)) {
    std::fprintf(stderr, "scriptc: cannot read %s\n", prelude.c_str());
    return 1;
  }
  memory mem;
  memory_create(&mem);
  programctx ctx;
  vx3pl_init(&ctx, &mem);
  int status = 1;
  strbuf sb;
  strbuf_init(&sb, &mem);
  bool ready = true;
  if (prelude == "gui") {
    ready = prelude_text(&prelude_gui, &sb);
    if (ready) preludetext = sb.buf;
    strbuf_reset(&sb);
  }
  vx3pl_setstrict(&ctx, strict);
  vx3pl_setincludedir(&ctx, dir.c_str());
  vx3pl_setsourcename(&ctx, source.c_str(), prelude == "gui" ? "prelude" : prelude.c_str());
  i32 ok = !ready              ? 0
           : prelude == "none" ? vx3pl_compile(&ctx, text.c_str(), nullptr)
                               : vx3pl_compiletwo(&ctx, preludetext.c_str(), text.c_str());
  if (!ready) {
    std::fprintf(stderr, "scriptc: out of memory\n");
  } else if (!ok) {
    u32 line = 0;
    const char* file = nullptr;
    const char* error = vx3pl_lasterror(&ctx, &line, &file);
    if (line != 0)
      std::fprintf(stderr, "%s:%u: error: %s\n", file != nullptr && file[0] != 0 ? file : source.c_str(), line, error);
    else
      std::fprintf(stderr, "%s: error: %s\n", source.c_str(), error);
    // A stale output must not be packed in place of the program.
    std::remove(out.c_str());
  } else {
    std::vector<u8> bytes;
    for (u32 i = 0; i < ctx.codecount; i++)
      for (u32 k = 0; k < 4; k++) bytes.push_back(static_cast<u8>(ctx.code[i] >> (8 * k)));
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bool written = f.good();
    f.close();
    if (written && !list.empty()) {
      strbuf_setcrlf(&sb);
      str_copy(sb.newline, "\n", 2);
      vx3pl_listclasses(&ctx, &sb);
      vx3pl_listcode(&ctx, &sb);
      std::ofstream lf(list, std::ios::binary | std::ios::trunc);
      if (sb.buf != nullptr) lf.write(sb.buf, sb.len);
      written = lf.good();
    }
    if (!written) std::fprintf(stderr, "scriptc: cannot write %s\n", out.c_str());
    if (!written) std::remove(out.c_str());
    status = written ? 0 : 1;
  }
  strbuf_free(&sb);
  vx3pl_free(&ctx);
  memory_freemem(&mem);
  return status;
}
