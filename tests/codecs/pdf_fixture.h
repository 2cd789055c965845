// What the PDF tests share: running the Debian tools that check our files
// (qpdf, poppler-utils), the file's own structure read back (objects,
// cross-reference offsets, stream lengths), and a vx3 picture in an archive.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/testutil.h"

// Output and exit status of a command run by the shell (stderr kept apart).
inline std::string pdftest_run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

inline size_t pdftest_count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

// The file as the readers see it: the cross-reference table must index every
// object by its number, startxref must point at "xref", every contents
// stream must be as long as its length object says, and the file must end
// in "%%EOF" and a line feed. Returns the object count (0 on a fault, which
// is reported).
inline u32 pdftest_structure(const std::string& pdf) {
  EXPECT_EQ(pdf.substr(0, 9), "%PDF-1.3\n");
  EXPECT_GE(pdf.size(), 6u);
  if (pdf.size() < 6) return 0;
  EXPECT_EQ(pdf.substr(pdf.size() - 6), "%%EOF\n");
  const size_t sx = pdf.rfind("startxref\n");
  if (sx == std::string::npos) return ADD_FAILURE() << "no startxref", 0;
  const size_t xref = std::stoul(pdf.substr(sx + 10));
  EXPECT_EQ(pdf.compare(xref, 5, "xref\n"), 0);
  const u32 count = u32(std::stoul(pdf.substr(xref + 7)));
  EXPECT_NE(pdf.find("/Size " + std::to_string(count) + "\n", xref), std::string::npos);
  const size_t first = pdf.find('\n', xref + 7) + 1;
  EXPECT_EQ(pdf.compare(first, 20, "0000000000 65535 f \n"), 0);
  std::map<u32, std::string> objects;
  for (u32 k = 1; k < count; k++) {
    const std::string e = pdf.substr(first + 20 * k, 20);
    EXPECT_EQ(e.substr(10), " 00000 n \n") << k;
    const size_t at = std::stoul(e.substr(0, 10));
    const std::string head = std::to_string(k) + " 0 obj\n";
    EXPECT_EQ(pdf.compare(at, head.size(), head), 0) << "object " << k << " at " << at;
    const size_t end = pdf.find("endobj\n", at);
    objects[k] = pdf.substr(at + head.size(), end - at - head.size());
  }
  for (auto& [k, body] : objects) {
    if (body.rfind("<< /Length ", 0) != 0) continue;
    const u32 lenobj = u32(std::stoul(body.substr(11)));
    const size_t s = body.find("stream\n") + 7, e = body.find("endstream\n");
    EXPECT_EQ(std::to_string(e - s) + "\n", objects[lenobj]) << "contents " << k;
  }
  return count - 1;
}

// The contents stream of page p (1-based), between "stream\n" and "endstream".
inline std::string pdftest_content(const std::string& pdf, u32 p) {
  size_t at = 0;
  for (u32 i = 0; i < p; i++) {
    at = pdf.find("<< /Length ", at);
    if (at == std::string::npos) return "";
    at++;
  }
  const size_t s = pdf.find("stream\n", at) + 7;
  return pdf.substr(s, pdf.find("endstream\n", s) - s);
}

// A PDF checked by the tools a user would open it with: qpdf finds nothing,
// pdfinfo sees the pages on A4. The file stays in dir for further tools.
inline std::string pdftest_oracles(const testutil_tempdir& dir, const std::string& pdf, u32 pages,
                                   const char* name = "t.pdf") {
  const std::string path = dir.file(name);
  testutil_writefile(path, pdf);
  int st = -1;
  const std::string check = pdftest_run("qpdf --check '" + path + "'", &st);
  EXPECT_EQ(st, 0) << check;
  EXPECT_NE(check.find("No syntax or stream encoding errors"), std::string::npos) << check;
  const std::string info = pdftest_run("pdfinfo '" + path + "'", &st);
  EXPECT_EQ(st, 0) << info;
  EXPECT_NE(info.find("Pages:           " + std::to_string(pages) + "\n"), std::string::npos) << info;
  EXPECT_NE(info.find("595 x 842 pts (A4)"), std::string::npos) << info;
  return path;
}

inline std::string pdftest_text(const std::string& path, u32 page = 0) {
  const std::string range = page ? " -f " + std::to_string(page) + " -l " + std::to_string(page) : "";
  return pdftest_run("pdftotext -layout" + range + " '" + path + "' -");
}

// The words of text in order, each a whole word, anywhere in the output.
inline void pdftest_wordsinorder(const std::string& text, const std::vector<std::string>& words) {
  size_t at = 0;
  for (const std::string& w : words) {
    const size_t f = text.find(w, at);
    EXPECT_NE(f, std::string::npos) << "\"" << w << "\" after " << at << " in\n" << text;
    if (f == std::string::npos) return;
    at = f + w.size();
  }
}
