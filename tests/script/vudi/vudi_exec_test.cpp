// exec objects on real child processes (never through a shell), and the
// utility classes: rect arithmetic, varobject and the two splitters.
#include <sys/wait.h>
#include <unistd.h>

#include "script/vudi/vudiprogram.h"

namespace {

// Starts real child processes from small scripts and checks what the exec object makes of them,
// then puts the rect, varobject and splitter objects through scripts of their own. run() executes
// a script and gives back what it printed; its objects stay alive afterwards, so a test can go on
// from C++ through the members array and payload that first() finds by type. A child's output and
// end are taken in by check(), so tests call it repeatedly, or call it once after waitexit() when
// all output must already be there.
class vudiexecs : public vudiprogram {
 public:
  // The host object of the first object of that type.
  rtgrobject* first(u32 type) {
    // Slot 0 is left out and empty slots are passed over. With two objects of one type the lower
    // slot wins, so a test should declare only one of each type it looks up.
    for (i32 s = 1; s < rt.highmark; s++)
      if (rt.objects[s] != nullptr && rt.objects[s]->type == type) return rt.objects[s];
    return nullptr;
  }
  // Dereferences the result of first() directly, so a program that declares an object of this type
  // must have run before.
  vmvar* mb(u32 type) { return first(type)->members; }
  vudiexec* child() { return static_cast<vudiexec*>(first(RTGRT_EXEC)->payload); }
  i32 member(u32 n) { return mb(RTGRT_EXEC)[n].value; }
  std::u16string output() { return wtext(mb(RTGRT_EXEC)[VM_EXEC_OUTPUT]); }
  // Calls the method on the live members as they stand, so P1 and P2 have to be filled first for a
  // start.
  void method(u32 m) { vudi_exec(&rt, m, mb(RTGRT_EXEC)); }
  // Waits until the child has ended, without collecting it.
  void waitexit() {
    siginfo_t info{};
    // WNOWAIT leaves the ended child waitable, so a later wait for the same process still finds
    // it. Without the flag this call would reap the child itself.
    waitid(P_PID, static_cast<id_t>(child()->child.process.process), &info, WEXITED | WNOWAIT);
  }
  // check() until the child is seen to have ended.
  void checkuntilended() {
    // Each round sleeps at least 1 ms, so a child gets at least ten seconds before the test is
    // failed.
    for (int i = 0; i < 10000; i++) {
      method(VF_EXEC_CHECK);
      if (member(VM_EXEC_RUNNING) == 0) return;
      usleep(1000);
    }
    ADD_FAILURE() << "the child did not end";
  }
};

TEST_F(vudiexecs, OutputLinesAndTheSearchText) {
  // The 1 is expected even if echo has already finished by the time of the print: running may not
  // drop before check() has looked.
  EXPECT_EQ(run("exec e;\ne.checkoutput(\"hi\");\ne.exec(\"/bin/echo\", \"hi\");\nprintf(\"%d\", e.running);\n"), "1");
  checkuntilended();
  EXPECT_EQ(output(), u"hi\r\n");
  EXPECT_EQ(member(VM_EXEC_OUTPUTTEXTFOUND), 1);
  // echo writes three bytes, but 4 are counted: h, i, CR and LF, the length of the text with its
  // converted line end.
  EXPECT_EQ(member(VM_EXEC_OUTPUTBYTESRECEIVED), 4);
  EXPECT_EQ(child()->child.started, 0) << "the ended child's record is freed";
  // A last line without its line end still arrives.
  vudi_setstring(&rt, &mb(RTGRT_EXEC)[VM_EXEC_P1], "printf");
  // The member receives a backslash and an n, which the printf program turns into the line end. It
  // therefore writes x, LF, y and nothing after the y.
  vudi_setstring(&rt, &mb(RTGRT_EXEC)[VM_EXEC_P2], "x\\ny");
  method(VF_EXEC_EXEC);
  checkuntilended();
  EXPECT_EQ(output(), u"x\r\ny\r\n");
}

TEST_F(vudiexecs, ArgumentsNeverReachAShell) {
  // A shell would split at the semicolon, expand $HOME and run id. Here they come back as typed,
  // and only the single quotes are taken off.
  run("exec e;\ne.checkoutput(\"nothing\");\ne.exec(\"echo\", \"a;b $HOME `id` 'c d'\");\n");
  checkuntilended();
  EXPECT_EQ(output(), u"a;b $HOME `id` c d\r\n");
  EXPECT_EQ(member(VM_EXEC_OUTPUTTEXTFOUND), 0);
}

TEST_F(vudiexecs, StandardErrorFollowsStandardOutput) {
  // The argument text is split as a Windows program would split it.
  run("exec e;\n");
  vudi_setstring(&rt, &mb(RTGRT_EXEC)[VM_EXEC_P1], "/bin/sh");
  // The double quotes keep the whole command line together as the one argument that sh expects
  // after -c.
  vudi_setstring(&rt, &mb(RTGRT_EXEC)[VM_EXEC_P2], "-c \"echo err >&2; echo out; echo two\"");
  method(VF_EXEC_EXEC);
  // With the child already ended, the single check() below has to fetch both streams and notice
  // the end in one go. err is written first but expected last.
  waitexit();
  method(VF_EXEC_CHECK);
  EXPECT_EQ(member(VM_EXEC_RUNNING), 0);
  EXPECT_EQ(output(), u"out\r\ntwo\r\nerr\r\n");
  EXPECT_EQ(member(VM_EXEC_OUTPUTBYTESRECEIVED), 15);
  // A second start empties the output.
  vudi_setstring(&rt, &mb(RTGRT_EXEC)[VM_EXEC_P1], "/bin/true");
  method(VF_EXEC_EXEC);
  EXPECT_EQ(output(), u"");
}

TEST_F(vudiexecs, QuitEndsTheChildAndIsHarmlessAfterCheck) {
  // sleep would run for five seconds, so the first 0 can only come from quit(). The second quit()
  // and check() find no child and change nothing, and a program that can't be started also leaves
  // running at 0.
  EXPECT_EQ(run("exec e;\ne.exec(\"/bin/sleep\", \"5\");\nprintf(\"%d \", e.running);\ne.quit();\ne.check();\n"
                "printf(\"%d \", e.running);\ne.quit();\ne.check();\nprintf(\"%d \", e.running);\n"
                "e.exec(\"/nonexistent/program\", \"\");\nprintf(\"%d\", e.running);\n"),
            "1 0 0 0");
  EXPECT_EQ(child()->child.started, 0);
}

TEST_F(vudiexecs, SearchTextIsCutAt63Bytes) {
  run("exec e;\ne.checkoutput(\"" + std::string(70, 'a') + "\");\n");
  EXPECT_EQ(std::string(child()->search), std::string(63, 'a'));
}

// ---- rect, varobject, splitters ----------------------------------------------------
// A rect's position, size and inclusive edges.
std::string box(const char* name, int x, int y, int xs, int ys) {
  std::string n = name;
  auto set = [&](const char* m, int v) { return n + "." + m + " = 0 + " + std::to_string(v) + "; "; };
  return set("x", x) + set("y", y) + set("xs", xs) + set("ys", ys) + set("left", x) + set("top", y) +
         set("right", x + xs - 1) + set("bottom", y + ys - 1) + "\n";
}

TEST_F(vudiexecs, RectTable) {
  // A = (10, 20, 30, 40): edges 10..39 x 20..59.
  struct row {
    const char* method;
    int bx, by, bxs, bys;
    // Height written to A after its edges. A 0 here leaves bottom at 59, so edges and size
    // disagree on purpose.
    int ays;
    const char* want;  // x y xs ys left right top bottom valid
  } rows[] = {
      {"getoverlapping", 20, 30, 100, 10, 40, "20 30 20 10 20 39 30 39 1"},
      {"getoverlapping", 50, 30, 5, 5, 40, "0 0 0 0 0 0 0 0 0"},
      {"getnonoverlappingtop", 20, 30, 100, 10, 40, "10 20 30 10 10 39 20 29 1"},
      {"getnonoverlappingtop", 20, 20, 5, 5, 40, "0 0 0 0 0 0 0 0 0"},
      {"getnonoverlappingbottom", 20, 30, 100, 10, 40, "10 40 30 20 10 39 40 59 1"},
      {"getnonoverlappingleft", 20, 30, 100, 10, 40, "10 20 10 40 10 19 20 59 1"},
      {"getnonoverlappingright", 0, 30, 25, 10, 40, "25 20 15 40 25 39 20 59 1"},
      // The condition holds, the size does not: x, y, xs, ys written, valid 0.
      {"getnonoverlappingright", 0, 30, 25, 10, 0, "25 20 15 0 0 0 0 0 0"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + std::to_string(r.bx));
    // valid starts at 7, so a method that forgot to write it would show. In the first row B spans
    // 20..119 x 30..39; cut with A this leaves 20..39 x 30..39, which is 20 wide and 10 high.
    std::string src = "rect a; rect b; rect r;\n" + box("a", 10, 20, 30, 40) + "a.ys = " + std::to_string(r.ays) +
                      ";\n" + box("b", r.bx, r.by, r.bxs, r.bys) + "r.valid = 7;\nr." + r.method +
                      "(a, b);\n"
                      "printf(\"%d %d %d %d %d %d %d %d %d\", r.x, r.y, r.xs, r.ys, r.left, r.right, r.top, r.bottom, "
                      "r.valid);\n";
    EXPECT_EQ(run(src), r.want);
  }
}

TEST_F(vudiexecs, VarobjectSetsOneOfSixteen) {
  // p2 still holds 9 during both refused calls. v0 and v14 printing 0 shows that it did not land
  // in another entry.
  EXPECT_EQ(run("varobject v;\nv.v = 3; v.p2 = 42; v.setpar();\nv.v = 15; v.p2 = \"text\"; v.setpar();\n"
                "v.v = 16; v.p2 = 9; v.setpar();\nv.v = 0 - 1; v.setpar();\n"
                "printf(\"%d %s %d %d\", v.v3, v.v15, v.v0, v.v14);\n"),
            "42 text 0 0");
  EXPECT_EQ(log, "varobject v=16 refused\nvarobject v=-1 refused\n");
}

TEST_F(vudiexecs, Splitters) {
  // init() takes its own copy of the text, so the later change of p1 has no effect. An empty field
  // between commas is delivered, but none follows a closing comma: "a," gives just a. Empty lines
  // are skipped, and a number in p1 leaves nothing to split.
  EXPECT_EQ(run("getstringcomma g;\ng.init(\"x,,y\");\ng.p1 = \"changed,after,init\";\n"
                "while (g.getstring()) { printf(\"[%s]\", g.string); }\nprintf(\"[%s]\", g.string);\n"
                "g.init(\"a,\");\nwhile (g.getstring()) { printf(\"<%s>\", g.string); }\n"
                "getstringline l;\nl.init(\"\\n\\none\\n\\ntwo\\nthree\");\n"
                "while (l.getline()) { printf(\"{%s}\", l.line); }\n"
                "l.p1 = 5; l.init();\nprintf(\"%d\", l.getline());\n"),
            "[x][][y][]<a>{one}{two}{three}0");
  // Runs of CR and LF end lines; lines over 2047 and fields over 511
  // characters are cut.
  vmvar* line = mb(RTGRT_GETSTRINGLINE);
  vudi_setstring(&rt, &line[VM_GETSTRINGLINE_P1], "\r\na\r\n\r\nb\rc\n");
  vudi_splitinit(&rt, line, VC_GETSTRINGLINE);
  std::u16string lines;
  while (vudi_getline(&rt, line) == 1) lines += wtext(line[VM_GETSTRINGLINE_LINE]) + u"|";
  EXPECT_EQ(lines, u"a|b|c|");
  // The 953 characters beyond the cut are dropped: the next call gives z, not the rest of the long
  // line.
  vudi_setstring(&rt, &line[VM_GETSTRINGLINE_P1], (std::string(3000, 'l') + "\nz").c_str());
  vudi_splitinit(&rt, line, VC_GETSTRINGLINE);
  EXPECT_EQ(vudi_getline(&rt, line), 1u);
  EXPECT_EQ(wtext(line[VM_GETSTRINGLINE_LINE]).size(), 2047u);
  EXPECT_EQ(vudi_getline(&rt, line), 1u);
  EXPECT_EQ(wtext(line[VM_GETSTRINGLINE_LINE]), u"z");
  vmvar* comma = mb(RTGRT_GETSTRINGCOMMA);
  // The same rule for fields: 511 of 600 characters are kept, and the following call starts after
  // the comma.
  vudi_setstring(&rt, &comma[VM_GETSTRINGCOMMA_P1], (std::string(600, 'f') + ",g").c_str());
  vudi_splitinit(&rt, comma, VC_GETSTRINGCOMMA);
  EXPECT_EQ(vudi_getstring(&rt, comma), 1u);
  EXPECT_EQ(wtext(comma[VM_GETSTRINGCOMMA_STRING]).size(), 511u);
  EXPECT_EQ(vudi_getstring(&rt, comma), 1u);
  EXPECT_EQ(wtext(comma[VM_GETSTRINGCOMMA_STRING]), u"g");
}

}  // namespace
