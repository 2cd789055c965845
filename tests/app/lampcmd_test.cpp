// lampcmd: the lamp commands' grammar as both doors read it, the command
// line ("-" + text) and the web path (the query itself).
#include "app/lampcmd.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/ctrl.h"
#include "app/lamps.h"
#include "modules/appctx.h"

namespace {

// Sends the text down the command line road as the second word, after the program name.
// ctrl_parsecmdline is handed no words, so they reach it through the global g_app, which is set up
// and freed again on each call to keep one row from leaking into the next. The command is copied
// out even when parsing fails, because the caller checks its kind then too.
bool FromCommandLine(const std::string& text, lampcmd* out) {
  const std::string arg = "-" + text;
  const char* words[] = {"pelux", arg.c_str()};
  app_init(&g_app);
  app_parseargs(&g_app, 2, words);
  auto c = std::make_unique<ctrlctx>();
  c->hdr.mem = &g_app.mem;
  ctrl_parsecmdline(c.get());
  *out = c->cl.cmd;
  // Read before app_free, while g_app is still whole.
  bool ok = c->cl.error == 0;
  app_free(&g_app);
  return ok;
}

// Five lamp values and then the beep, the same order as Case::values.
std::vector<u32> Values(const lampcmd& cmd) {
  std::vector<u32> v(cmd.values, cmd.values + 5);
  v.push_back(cmd.beep);
  return v;
}

TEST(LampCmd, BothDoorsReadTheGrammarAlike) {
  struct Case {
    const char* text;
    bool valid;
    // For a refused row, kind, lampid and values are only fillers and are not compared.
    u32 kind;
    u32 lampid;
    std::vector<u32> values;  // green .. white, then beep
  };
  const std::vector<u32> none(6, 0);
  // A colour name sets a 1 at its place, while setstates gives a state number per lamp that
  // becomes a register value. "setstates=4,9,0,0,0,14,0" is lamp 4, green 9 as 0x12, white 14 as
  // 0xB2, beep 0. Lamp 0 means all lamps in setstates but is refused in setcolorsid.
  const Case cases[] = {
      {"setcolors=red,blue", true, LAMPCMD_ALL, 0, {0, 0, 1, 1, 0, 0}},
      {"setcolors=green,off,red", true, LAMPCMD_ALL, 0, {0, 0, 1, 0, 0, 0}},
      {"setcolors=gr een, white", true, LAMPCMD_ALL, 0, {1, 0, 0, 0, 1, 0}},
      {"setcolors=yellow,", true, LAMPCMD_ALL, 0, {0, 1, 0, 0, 0, 0}},
      {"setcolors=off", true, LAMPCMD_ALL, 0, none},
      {"setcolors=Green", false, 0, 0, {}},
      {"setcolors=red,,blue", false, 0, 0, {}},
      {"setcolors=", false, 0, 0, {}},
      {"setcolorsid=3,red,blue", true, LAMPCMD_BYID, 3, {0, 0, 1, 1, 0, 0}},
      {"setcolorsid=1x,white", true, LAMPCMD_BYID, 1, {0, 0, 0, 0, 1, 0}},
      {"setcolorsid=3", false, 0, 0, {}},
      {"setcolorsid=99,red", true, LAMPCMD_BYID, 99, {0, 0, 1, 0, 0, 0}},
      {"setcolorsid=0,red", false, 0, 0, {}},
      {"setcolorsid=100,red", false, 0, 0, {}},
      {"setcolorsid=x,red", false, 0, 0, {}},
      {"setstates=0,0,0,2,0,0,2", true, LAMPCMD_ALL, 0, {0, 0, 0x02, 0, 0, 2}},
      {"setstates=4,9,0,0,0,14,0", true, LAMPCMD_BYID, 4, {0x12, 0, 0, 0, 0xB2, 0}},
      {"setstates=99,14,5,8,9,13,1", true, LAMPCMD_BYID, 99, {0xB2, 0x42, 0xA2, 0x12, 0x92, 1}},
      {"setstates=1, 1,0,0,0,0,0", true, LAMPCMD_BYID, 1, {0x01, 0, 0, 0, 0, 0}},
      // Exactly seven fields, each in range.
      {"setstates=4,9,0,0,0,14", false, 0, 0, {}},
      {"setstates=4,9,0,0,0,14,0,0", false, 0, 0, {}},
      {"setstates=1,1,,0,0,0,0", false, 0, 0, {}},
      {"setstates=1,15", false, 0, 0, {}},
      {"setstates=100,1", false, 0, 0, {}},
      {"setstates=-1,1", false, 0, 0, {}},
      {"setstates=100,0,0,0,0,0,0", false, 0, 0, {}},
      {"setstates=1,15,0,0,0,0,0", false, 0, 0, {}},
      {"setstates=1,-1,0,0,0,0,0", false, 0, 0, {}},
      {"setstates=1,1,0,0,0,0,3", false, 0, 0, {}},
      {"getstates", true, LAMPCMD_GET, 0, none},
      {"getstatesnow", true, LAMPCMD_GET, 0, none},
      {"SETCOLORS=red", false, 0, 0, {}},
      {"colors=red", false, 0, 0, {}},
      {"", false, 0, 0, {}},
  };
  for (const Case& k : cases) {
    lampcmd web{}, cli{};
    // ASSERT ends the whole test at the first disagreement, since comparing fields of a wrongly
    // accepted or refused text would tell nothing.
    ASSERT_EQ(lamps_parsecgi(k.text, &web), k.valid) << k.text;
    ASSERT_EQ(FromCommandLine(k.text, &cli), k.valid) << k.text;
    if (!k.valid) {
      EXPECT_EQ(cli.kind, LAMPCMD_NONE) << k.text;
      continue;
    }
    for (const lampcmd& got : {web, cli}) {
      EXPECT_EQ(got.kind, k.kind) << k.text;
      EXPECT_EQ(got.lampid, k.lampid) << k.text;
      EXPECT_EQ(Values(got), k.values) << k.text;
    }
  }
}

}  // namespace
