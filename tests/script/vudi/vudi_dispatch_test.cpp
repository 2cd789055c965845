// The builtin-class dispatcher: the numbering it shares with the compiler,
// the value functions, what unimplemented classes and methods log, and the
// window option text of display.open().
#include "script/vudi/vudifix.h"

namespace {

// The position in both arrays is the class number that the programs below write in declobj: class
// 2 has 151 members, so a full one is declared as "declobj 2 0.151". Adding a member to a class
// changes its count and fails here.
TEST(vudinumbers, MemberCountsOfTheTwentyFiveClasses) {
  const u32 expected[VC_COUNT] = {16, 21, 151, 30, 4,  11, 19, 18, 14, 20, 43, 20, 24,
                                  11, 25, 23,  21, 21, 19, 18, 19, 27, 25, 19, 10};
  const u32 counted[VC_COUNT] = {
      VM_FUNCTIONS_COUNT,      VM_GRAPHIC_COUNT,       VM_OBJECT_COUNT,       VM_TERMINAL_COUNT,
      VM_CONTAINER_COUNT,      VM_TIMER_COUNT,         VM_CHECKMOUSE_COUNT,   VM_BUILTINBUTTON_COUNT,
      VM_BUILTINSLIDER_COUNT,  VM_VECTOR_COUNT,        VM_COMMUNICATOR_COUNT, VM_VAROBJECT_COUNT,
      VM_IMAGECONTAINER_COUNT, VM_APPINFO_COUNT,       VM_RECT_COUNT,         VM_TEXT_COUNT,
      VM_APPMESSAGE_COUNT,     VM_EXEC_COUNT,          VM_FILE_COUNT,         VM_SETTINGSFILE_COUNT,
      VM_PRINTER_COUNT,        VM_MESSENGER_OBJ_COUNT, VM_TEXTRENDERER_COUNT, VM_GETSTRINGLINE_COUNT,
      VM_GETSTRINGCOMMA_COUNT};
  for (u32 i = 0; i < VC_COUNT; i++) EXPECT_EQ(counted[i], expected[i]) << "class " << i;
  // Orders the host relies on.
  EXPECT_EQ(VM_TERMINAL_S, 0u);
  EXPECT_EQ(VM_VAROBJECT_P2, 1u);
  // Index 150 is the last of the class's 151 members.
  EXPECT_EQ(VM_OBJECT_VX3CONSTDATA, 150u);
  // A program further down writes this method number literally, as "callfnobj 2 0.42".
  EXPECT_EQ(VF_OBJECT_GETPIXEL, 42u);
}

// A value function on its own stacks: the operands, then what the
// dispatcher leaves.
std::vector<u32> value(rtgrproc* rt, u32 n, std::vector<u32> operands, std::vector<const char16_t*> texts = {}) {
  // The two stacks run in parallel under one depth: is holds the numbers, ps the text pointers. An
  // operand without a text gets a zero pointer. The dispatcher changes depth through its pointer,
  // so the vector returned shows both what was consumed and what was pushed.
  u32 is[VM_STACKSIZE] = {};
  u64 ps[VM_STACKSIZE] = {};
  u32 depth = 0;
  for (size_t i = 0; i < operands.size(); i++) {
    is[depth] = operands[i];
    ps[depth] = i < texts.size() ? reinterpret_cast<u64>(texts[i]) : 0;
    depth++;
  }
  vudi_dispatch(rt, &rt->program, VMREQ_VALUE, n, 0, nullptr, is, &depth, ps);
  return std::vector<u32>(is, is + depth);
}

TEST_F(vudifix, ValueFunctions) {
  // Angles for the polar functions are in degrees and are reduced by whole turns, so -810 gives
  // the same as -90. For 0x123456 the 565 fields are 2, 13 and 10, which pack to 0x11AA; the way
  // back leaves the low bits zero, so white returns as 0xF8FCF8. SIN1000 peaks at 100 and bottoms
  // at 300, so its full circle is 400 units.
  struct row {
    u32 n;
    std::vector<u32> operands;
    u32 result;
  } rows[] = {
      {VF_FUNCTIONS_POLAR2X, {0, 1000}, 1000},
      {VF_FUNCTIONS_POLAR2X, {static_cast<u32>(-90), 1000}, 0},
      {VF_FUNCTIONS_POLAR2Y, {static_cast<u32>(-90), 1000}, static_cast<u32>(-999)},  // rounding toward zero
      {VF_FUNCTIONS_POLAR2Y, {90 + 3 * 360, 1000}, 1000},
      {VF_FUNCTIONS_POLAR2Y, {static_cast<u32>(-810), 1000}, static_cast<u32>(-999)},
      {VF_FUNCTIONS_POLAR2X, {0, 100000}, 100000},
      {VF_FUNCTIONS_GETCOLOR565, {0xFFFFFF}, 0xFFFF},
      {VF_FUNCTIONS_GETCOLOR565, {0x123456}, 0x11AA},
      {VF_FUNCTIONS_GETCOLOR888, {0xFFFF}, 0xF8FCF8},
      {VF_FUNCTIONS_SIN1000, {100}, 1000},
      {VF_FUNCTIONS_SIN1000, {300}, static_cast<u32>(-1000)},
      {VF_FUNCTIONS_RANDOM, {5, 5}, 5},
      {VF_FUNCTIONS_GETMS, {}, 0},
  };
  for (const row& r : rows) EXPECT_EQ(value(&rt, r.n, r.operands), std::vector<u32>{r.result}) << "function " << r.n;
  // Ids count up from 1 within a runtime, so these two calls depend on their order and on no
  // earlier GETID call.
  EXPECT_EQ(value(&rt, VF_FUNCTIONS_GETID, {}), std::vector<u32>{1});
  EXPECT_EQ(value(&rt, VF_FUNCTIONS_GETID, {}), std::vector<u32>{2});
  u32 r = value(&rt, VF_FUNCTIONS_RANDOM, {10, 20})[0];
  // Both bounds are possible results.
  EXPECT_TRUE(r >= 10 && r <= 20) << r;
  EXPECT_EQ(value(&rt, VF_FUNCTIONS_STREQ, {0, 0}, {u"ab", u"ab"}), std::vector<u32>{1});
  // A null text differs from "ab" here, and below it has length 0.
  EXPECT_EQ(value(&rt, VF_FUNCTIONS_STREQ, {0, 0}, {u"ab", nullptr}), std::vector<u32>{0});
  EXPECT_EQ(value(&rt, VF_FUNCTIONS_STRLEN, {0}, {u"abc"}), std::vector<u32>{3});
  EXPECT_EQ(value(&rt, VF_FUNCTIONS_STRLEN, {0}, {nullptr}), std::vector<u32>{0});
  EXPECT_EQ(value(&rt, 3, {7}), std::vector<u32>{7}) << "other indices leave the stacks alone";
  EXPECT_EQ(value(&rt, VF_FUNCTIONS_POLAR2X, {1}), std::vector<u32>{1}) << "too few operands";
}

// In "call 0 2.15" the numbers are the method, the object and its class; in "callfnobj 4 3.1" they
// are the class, the object and the method. Classes 5, 6 and 4 are already logged when declared,
// class 15 only when its method is called.
TEST_F(vudifix, UnimplementedClassesAndMethodsLog) {
  std::string log = start(
      "varmem 13; declobj 5 0.11; declobj 6 1.19; declobj 15 2.23; call 0 2.15; call 0 0.5\n"
      "declobj 4 3.4; callfnobj 4 3.1; pop 12; end");
  EXPECT_EQ(log,
            "declare obj class 5\ndeclare obj class 6\nvx3pl call text fct 0\nvx3pl call class 5\n"
            "declare obj class 4\nvx3pl call as fct class 4\n");
  EXPECT_EQ(rt.program.globals[12].value, 0) << "an unimplemented expression call gives 0";
  // Slots are handed out from 1 and highmark is one past the last one used, so a single object
  // gives 2, while a runtime without objects stays at 0.
  EXPECT_EQ(rt.highmark, 2) << "only the text object took a slot";
}

// Each class's row: the methods it has not got are logged (or ignored), and
// an expression call of a method without a value logs and gives 0.
TEST_F(vudifix, MethodsPastAClassAreLoggedByItsRow) {
  struct row {
    // The full member count is declared, so that the log comes from the method number and not from
    // the check for missing members.
    u32 klass, members;
    std::string calls;  // on object 0
    std::string log;
    i32 global;  // 7 unless an expression call stored its value
  } rows[] = {
      {VC_APPMESSAGE, VM_APPMESSAGE_COUNT, "call 2 0.16", "vx3pl call appmsg fct 2\n", 7},
      {VC_FILE, VM_FILE_COUNT, "call 11 0.18", "vx3pl call file fct 11\n", 7},
      {VC_SETTINGSFILE, VM_SETTINGSFILE_COUNT, "call 5 0.19", "vx3pl call settingsfile fct 5\n", 7},
      {VC_PRINTER, VM_PRINTER_COUNT, "call 0 0.20; call 1 0.20; call 2 0.20", "vx3pl call printer fct 2\n", 7},
      {VC_MESSENGER_OBJ, VM_MESSENGER_OBJ_COUNT, "call 1 0.21; call 11 0.21",
       "vx3pl call messenger fct 1\nvx3pl call messenger fct 11\n", 7},
      {VC_VAROBJECT, VM_VAROBJECT_COUNT, "call 0 0.11; call 2 0.11",
       "vx3pl call varobject fct 0\nvx3pl call varobject fct 2\n", 7},
      {VC_GETSTRINGLINE, VM_GETSTRINGLINE_COUNT, "call 1 0.23", "vx3pl call getstringline fct 1\n", 7},
      {VC_GETSTRINGCOMMA, VM_GETSTRINGCOMMA_COUNT, "call 2 0.24", "vx3pl call getstringcomma fct 2\n", 7},
      {VC_BUILTINBUTTON, VM_BUILTINBUTTON_COUNT, "call 1 0.7", "", 7},
      {VC_APPINFO, VM_APPINFO_COUNT, "call 3 0.13", "", 7},
      {VC_OBJECT, VM_OBJECT_COUNT, "callfnobj 2 0.3; pop 0", "vx3pl call as fct class object fct 3\n", 0},
      {VC_MESSENGER_OBJ, VM_MESSENGER_OBJ_COUNT, "callfnobj 21 0.2; pop 0", "vx3pl call as fct class messenger fct 2\n",
       0},
      {VC_GETSTRINGLINE, VM_GETSTRINGLINE_COUNT, "callfnobj 23 0.0; pop 0",
       "vx3pl call as fct class getstringline fct 0\n", 0},
      {VC_GETSTRINGCOMMA, VM_GETSTRINGCOMMA_COUNT, "callfnobj 24 0.0; pop 0",
       "vx3pl call as fct getstringcomma fct 0\n", 0},
      {VC_TEXT, VM_TEXT_COUNT, "callfnobj 15 0.0; pop 0", "vx3pl call as fct class 15\n", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.calls);
    done();
    init(nullptr, nullptr);
    // Global 0 starts at 7 as a marker. Only the rows ending in "pop 0" overwrite it, which tells
    // a stored 0 from a variable that was not touched.
    std::string log = start("varmem 1; set 0 7; declobj " + std::to_string(r.klass) + " 0." +
                            std::to_string(r.members) + "; " + r.calls + "; end");
    EXPECT_EQ(log, r.log);
    EXPECT_EQ(rt.program.globals[0].value, r.global) << "an expression call without a value gives 0";
  }
}

TEST_F(vudifix, ObjectsShorterThanTheirClassAreRefused) {
  // Three members are declared where the class has 151. The declaration, the plain call and the
  // expression call are each refused with a line of their own, and the program still runs on to
  // its end.
  std::string log = start("varmem 13; declobj 2 0.3; call 5 0.2; push 1; push 2; callfnobj 2 0.42; pop 12; end");
  EXPECT_EQ(log, "vx3pl class 2: members missing\nvx3pl class 2: members missing\nvx3pl class 2: members missing\n");
  EXPECT_EQ(rt.highmark, 0) << "no host object";
  // The pop finds the 0 of the refused call on top, not the operands 1 and 2 pushed before it.
  EXPECT_EQ(rt.program.globals[12].value, 0);
}

TEST_F(vudifix, SerialsSlotsAndTheSliderKnob) {
  // Four declarations fill five slots, because the slider takes one for its track and the next for
  // its knob.
  start("varmem 12; declobj 2 0.151; declobj 10 1.43; declobj 8 2.14; declobj 3 3.30; end");
  rtgrobject* image = rtgrproc_object(&rt, 1);
  rtgrobject* comm = rtgrproc_object(&rt, 2);
  rtgrobject* track = rtgrproc_object(&rt, 3);
  rtgrobject* knob = rtgrproc_object(&rt, 4);
  rtgrobject* term = rtgrproc_object(&rt, 5);
  ASSERT_TRUE(image && comm && track && knob && term);
  EXPECT_EQ(image->serial, 1u);
  EXPECT_EQ(comm->serial, 0u);
  EXPECT_EQ(track->serial, 2u);
  // The knob has no serial of its own. Its DEFINE command below carries the track's serial 2 with
  // a last word of 1, where the track's own has 0.
  EXPECT_EQ(knob->serial, 0u);
  EXPECT_EQ(knob->type, u32{RTGRT_SLIDER});
  EXPECT_EQ(term->serial, 3u);
  EXPECT_EQ(members(0)[VM_OBJECT_RTGRN1].value, 1);
  EXPECT_EQ(members(0)[VM_OBJECT_FORMAT].value, 888);
  EXPECT_EQ(members(0)[VM_OBJECT_BUFFERFRAMES].value, 12);
  EXPECT_EQ(members(3)[VM_TERMINAL_ROWS].value, 10);
  // Binding commands: image none (until opened), slider track and knob,
  // terminal with its kind.
  EXPECT_EQ(commands(), (std::vector<u32>{SCCMD_DEFINE, 3, 2, 0, SCCMD_DEFINE, 4, 2, 1, SCCMD_DEFINE, 5, 3, 0,
                                          SCCMD_SETTYPE, 5, SCTYPE_TEXT}));
}

TEST_F(vudifix, WindowOptionText) {
  // set runs before display.open() and fills the members from which the option text is built.
  // Options are separated by commas, so the comma in the title "a,fullscreen" becomes a space;
  // otherwise the rest of the title would read as an option.
  struct row {
    std::string set;
    std::string options;
  } rows[] = {
      {"", "xs=640,ys=480,x=0,y=0,window,backbuffers=6"},
      {"setm 0.14 1; setm 0.19 1; setm 0.3 1", "xs=640,ys=480,x=0,y=0,norealtime,window,backbuffers=1,stayontop"},
      {"setm 0.13 90; setm 0.0 320; setm 0.1 200; setm 0.4 5; setm 0.6 2",
       "xs=320,ys=200,x=5,y=0,window,monitor=2,backbuffers=6,rotate90"},
      {"setmtext \"a,fullscreen\" 0.2; setmtext \"gdi\" 0.15; setm 0.12 565; setm 0.10 1; setm 0.11 1; setm 0.18 1; "
       "setm 0.20 1",
       "xs=640,ys=480,x=0,y=0,window,title=a fullscreen,driver=gdi,backbuffers=6,format=565,linedrop=1,coldrop=1,"
       "minimizebutton,startminimized"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.set);
    done();
    init(nullptr, nullptr);
    start("varmem 12; declobj 1 0.21; " + r.set + "; call 0 0.1; end");
    EXPECT_EQ(std::string(rt.window.options), r.options);
    // This holds for the rotate90 row too: the 90 set before the open shows up in the option text,
    // but afterwards the member and the runtime's rotation are both 0.
    EXPECT_EQ(members(0)[VM_GRAPHIC_ROTATION].value, 0);
    EXPECT_EQ(rt.rotation, 0);
  }
  // A second open replaces the first window.
  done();
  init(nullptr, nullptr);
  // The first open uses the default 640 by 480, so a width of 100 can only come from the second.
  // The window and its frame must both take the new size.
  start("varmem 12; declobj 1 0.21; call 0 0.1; setm 0.0 100; setm 0.1 50; call 0 0.1; end");
  EXPECT_EQ(rt.window.width, 100u);
  EXPECT_EQ(rt.window.frame.width, 100u);
}

}  // namespace
