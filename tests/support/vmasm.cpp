/*
 * Assembles in two passes. The first splits the source into lines, notes where each label stands
 * and advances the position by length(); the second resolves operands and appends the words.
 * Labels may therefore be used before they are defined, and length() must agree with what the
 * second pass emits, or every later label is off.
 */
#include "support/vmasm.h"

#include <gtest/gtest.h>
#include <string.h>

#include <map>

#include "runtime/memory.h"
#include "script/vm/programctx.h"
#include "script/vm/vmop.h"

namespace {

struct line {
  // 0xFFFFFFFF marks a "word" line; the opN spelling cannot produce it, as findop holds that below
  // 65536.
  u32 op;
  std::vector<std::string> args;
  u32 pos;
};

std::vector<std::string> tokens(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    if (isspace(static_cast<unsigned char>(s[i]))) {
      i++;
    } else if (s[i] == '"') {
      // A quoted token keeps its quotes and may contain spaces; without a closing quote it runs to
      // the end of the line.
      size_t j = s.find('"', i + 1);
      if (j == std::string::npos) j = s.size();
      out.push_back(s.substr(i, j - i + 1));
      i = j + 1;
    } else {
      size_t j = i;
      while (j < s.size() && !isspace(static_cast<unsigned char>(s[j]))) j++;
      out.push_back(s.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

std::u16string textof(const std::string& tok) {
  std::u16string t;
  // The first and last characters are dropped as the quotes, and each byte between them becomes
  // one UTF-16 unit.
  for (size_t i = 1; i + 1 < tok.size(); i++) t.push_back(static_cast<unsigned char>(tok[i]));
  return t;
}

bool number(const std::string& t, u32* v) {
  if (t.empty()) return false;
  char* end = nullptr;
  // Base 0 accepts 0x10 as 16 and 010 as 8; a negative number wraps, so -1 becomes 0xFFFFFFFF.
  long long n = strtoll(t.c_str(), &end, 0);
  if (*end != 0) return false;
  *v = static_cast<u32>(n);
  return true;
}

bool findop(const std::string& name, u32* op) {
  for (u32 i = 0; i < VMOP_COUNT; i++)
    if (name == vmop_table[i].name) return *op = i, true;
  if (name.size() > 2 && name.compare(0, 2, "op") == 0 && number(name.substr(2), op) && *op < 65536) return true;
  return false;
}

u32 length(const line& l) {
  const vmopinfo* r = vmop_info(l.op);
  if (l.op == 0xFFFFFFFF) return static_cast<u32>(l.args.size());
  if (r == nullptr) return 1;
  if (r->form == VMOP_PARAMS) return r->words + static_cast<u32>(l.args.size() > 1 ? l.args.size() - 1 : 0);
  if (r->form == VMOP_TEXT) {
    u32 a = l.args.empty() ? 0 : static_cast<u32>(textof(l.args[0]).size());
    // Two bytes per character plus a two-byte terminator, rounded up to whole words: "hi" takes (4
    // + 5) / 4 = 2 words, an empty text 1.
    return r->words + (2 * a + 5) / 4;
  }
  return r->words;
}

}  // namespace

std::vector<u32> vmasm(const std::string& text) {
  std::vector<line> lines;
  std::map<std::string, u32> labels;
  u32 pos = 0;
  std::string src = text;
  // Separators and comments are cut before tokens are formed, so ';' and '#' cannot appear inside
  // a quoted text either.
  for (char& ch : src)
    if (ch == ';') ch = '\n';
  size_t start = 0;
  while (start <= src.size()) {
    size_t end = src.find('\n', start);
    if (end == std::string::npos) end = src.size();
    std::string s = src.substr(start, end - start);
    start = end + 1;
    size_t hash = s.find('#');
    if (hash != std::string::npos) s.resize(hash);
    std::vector<std::string> t = tokens(s);
    // Several labels may share a position, and a line of labels alone emits nothing. A name
    // defined twice keeps its later position.
    while (!t.empty() && t[0].back() == ':') {
      labels[t[0].substr(0, t[0].size() - 1)] = pos;
      t.erase(t.begin());
    }
    if (t.empty()) continue;
    line l{0, std::vector<std::string>(t.begin() + 1, t.end()), pos};
    if (t[0] == "word") {
      l.op = 0xFFFFFFFF;
    } else if (!findop(t[0], &l.op)) {
      ADD_FAILURE() << "vmasm: unknown mnemonic " << t[0];
      return {};
    }
    lines.push_back(l);
    pos += length(l);
  }
  std::vector<u32> out;
  for (const line& l : lines) {
    // wordpos is the index of the word that will hold the operand. An offset is taken from there
    // and wraps for a backward jump: a label at 2 used in word 7 gives 2 - 7 = 0xFFFFFFFB. An
    // operator's first character goes in the low byte, so "<=" becomes 0x3D3C.
    auto value = [&](const std::string& tok, u8 role, u32 wordpos, u32* v) {
      if (tok[0] == '@') {
        auto it = labels.find(tok.substr(1));
        if (it == labels.end()) return false;
        *v = role == VMR_REL ? it->second - wordpos : it->second;
        return true;
      }
      if (role == VMR_OPER && !isdigit(static_cast<unsigned char>(tok[0]))) {
        *v = static_cast<u8>(tok[0]) | (tok.size() > 1 ? static_cast<u32>(static_cast<u8>(tok[1])) << 8 : 0);
        return true;
      }
      size_t dot = tok.find('.');
      if (dot != std::string::npos) {
        u32 hi = 0, lo = 0;
        if (!number(tok.substr(0, dot), &hi) || !number(tok.substr(dot + 1), &lo)) return false;
        *v = hi << 16 | (lo & 0xFFFF);
        return true;
      }
      return number(tok, v);
    };
    if (l.op == 0xFFFFFFFF) {
      for (const std::string& a : l.args) {
        u32 v = 0;
        if (!value(a, VMR_NONE, static_cast<u32>(out.size()), &v)) ADD_FAILURE() << "vmasm: bad word " << a;
        out.push_back(v);
      }
      continue;
    }
    const vmopinfo* r = vmop_info(l.op);
    u32 words = r != nullptr ? r->words : 1;
    std::vector<u32> ins(words, 0);
    u32 a = 0;
    std::u16string txt;
    size_t k = 0;
    // Slot 0 is A, which ends up in the upper half of the first word; slots 1 to 3 are whole
    // words. When the row has no A, the first operand moves on to slot 1.
    for (u32 s = 0; s < words && s < 4; s++) {
      u8 role = r != nullptr ? r->role[s] : static_cast<u8>(VMR_VALUE);
      if (role == VMR_NONE && s == 0) continue;
      u32 v = 0;
      if (role == VMR_TEXT) {
        if (k < l.args.size()) txt = textof(l.args[k++]);
        v = static_cast<u32>(txt.size());
      } else if (role == VMR_PARAMS) {
        // The count comes from the argument list without consuming an operand, so k still points
        // at the next one.
        v = static_cast<u32>(l.args.size() > 1 ? l.args.size() - 1 : 0);
      } else if (k < l.args.size()) {
        // A bad operand fails the test but still fills its word with zero, which keeps the later
        // positions right.
        if (!value(l.args[k], role, l.pos + s, &v)) ADD_FAILURE() << "vmasm: bad operand " << l.args[k];
        k++;
      }
      if (s == 0)
        a = v;
      else
        ins[s] = v;
    }
    if (r == nullptr && k < l.args.size()) number(l.args[k++], &a);
    ins[0] = (a << 16) | (l.op & 0xFFFF);
    out.insert(out.end(), ins.begin(), ins.end());
    if (r != nullptr && r->form == VMOP_PARAMS) {
      for (; k < l.args.size(); k++) {
        u32 v = 0;
        number(l.args[k], &v);
        out.push_back(v);
      }
    }
    if (r != nullptr && r->form == VMOP_TEXT) {
      // The same size as in length(); the zero fill supplies the terminator and the padding.
      std::vector<u32> tw((2 * txt.size() + 5) / 4, 0);
      memcpy(tw.data(), txt.data(), txt.size() * 2);
      out.insert(out.end(), tw.begin(), tw.end());
    }
  }
  return out;
}

void vmasm_load(programctx* p, const std::vector<u32>& words) {
  u32 n = static_cast<u32>(words.size());
  // The previous p->code is not freed here, so p must not own a block yet. An empty program still
  // gets one word of memory.
  p->code = static_cast<u32*>(memory_alloc(p->mem, n > 0 ? n * 4 : 4));
  if (n > 0) memcpy(p->code, words.data(), n * 4);
  p->codecount = n;
  p->codecapacity = n;
  p->pc = 0;
}
