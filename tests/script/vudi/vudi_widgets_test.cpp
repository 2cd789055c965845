// Terminal, button and slider objects: the terminal's cells as text is
// printed into them and its log in UTF-8, the slider's knob arithmetic and
// the mouse operations of both, the button's images.
#include "script/vudi/vudifix.h"
#include "support/testutil.h"

namespace {

constexpr auto m = vudifix_setm;
constexpr auto text = vudifix_settext;
constexpr auto call = vudifix_call;
// printf with an integer argument, so that \n becomes a line feed.
std::string line(const std::string& t) {
  // The backslash and n reach the assembler as two characters; the unused 0 in P1 is what sends
  // the string through the formatter, which turns them into a line feed.
  return text(1, VM_TERMINAL_S, t) + m(1, VM_TERMINAL_P1, 0) + call(1, VC_TERMINAL, VF_TERMINAL_PRINTF);
}

class vudiwidgets : public vudifix {
 public:
  // Runs body with the display opened as object 0 and the terminal declared, but not opened, as
  // object 1; body has to open it itself. Returns what was logged.
  std::string terminal(const std::string& body) {
    return start("varmem 16; declobj 1 0.21; call 0 0.1; " + vudifix_decl(VC_TERMINAL, 1, VM_TERMINAL_COUNT) + "; " +
                 body + " end");
  }
  // The terminal's rows as text, trailing blanks cut, rows joined by '|'.
  std::string rows() {
    // The cast holds only while object 1 is a terminal, so this is for use after terminal().
    vuditerminal* t = static_cast<vuditerminal*>(rtgrproc_object(&rt, 1)->payload);
    std::string out;
    for (u32 r = 0; r < t->rows; r++) {
      // Cells lie row after row, one byte each and without a terminator, hence the explicit
      // length.
      std::string row(reinterpret_cast<const char*>(t->cells + r * t->columns), t->columns);
      // Cells holding 0 become blanks, so that the trimming below removes them too.
      for (char& c : row)
        if (c == 0) c = ' ';
      // For an all-blank row the search gives npos, and npos + 1 wraps to 0, so the whole row is
      // erased.
      row.erase(row.find_last_not_of(' ') + 1);
      out += (r > 0 ? "|" : "") + row;
    }
    return out;
  }
  u32 cursorrow() { return static_cast<vuditerminal*>(rtgrproc_object(&rt, 1)->payload)->row; }
};

// Unless set, the terminal is 10 x 10. Eleven lines therefore scroll "0" out and leave the cursor
// in row 9. Ten digits fill row 0 and wrap at once to row 1, so the line feed after them puts X in
// row 2. The last case uses plain print, which keeps the backslash and n as two characters.
TEST_F(vudiwidgets, TerminalPrinting) {
  struct row {
    std::string body;
    std::string rows;
    u32 cursor;
  } rows_[] = {
      {line("0\\n") + line("1\\n") + line("2\\n") + line("3\\n") + line("4\\n") + line("5\\n") + line("6\\n") +
           line("7\\n") + line("8\\n") + line("9\\n") + line("A"),
       "1|2|3|4|5|6|7|8|9|A", 9},
      {line("0123456789\\nX"), "0123456789||X|||||||", 2},
      {text(1, VM_TERMINAL_S, "a=%d\\n") + m(1, VM_TERMINAL_P1, 5) + call(1, VC_TERMINAL, VF_TERMINAL_PRINTF),
       "a=5|||||||||", 1},
      {text(1, VM_TERMINAL_S, "%s=%d") + text(1, VM_TERMINAL_P1, "k") + m(1, VM_TERMINAL_P2, 7) +
           call(1, VC_TERMINAL, VF_TERMINAL_PRINTF),
       "k=7|||||||||", 0},
      {line("ab\\ncd") + call(1, VC_TERMINAL, VF_TERMINAL_DELETELASTLINE) +
           call(1, VC_TERMINAL, VF_TERMINAL_DELETELASTLINE),
       "|cd||||||||", 0},  // up one row and blank it, never above row 0
      {text(1, VM_TERMINAL_S, "x\\n") + call(1, VC_TERMINAL, VF_TERMINAL_PRINT), "x\\n|||||||||", 0},
  };
  for (const row& r : rows_) {
    SCOPED_TRACE(r.body);
    // A new runtime for each case, so that neither cells nor cursor carry over from the one
    // before.
    done();
    init(nullptr, nullptr);
    terminal(call(1, VC_TERMINAL, VF_TERMINAL_OPEN) + r.body);
    EXPECT_EQ(rows(), r.rows);
    EXPECT_EQ(cursorrow(), r.cursor);
  }
  // Two string arguments are more than the formatter is given: the format
  // is printed as it is.
  done();
  init(nullptr, nullptr);
  std::string log =
      terminal(call(1, VC_TERMINAL, VF_TERMINAL_OPEN) + text(1, VM_TERMINAL_S, "%s%s") + text(1, VM_TERMINAL_P1, "a") +
               text(1, VM_TERMINAL_P2, "b") + call(1, VC_TERMINAL, VF_TERMINAL_PRINTF));
  EXPECT_EQ(log, "terminal.printf bm=3 0x3\n");
  EXPECT_EQ(rows(), "%s%s|||||||||");
}

TEST_F(vudiwidgets, TerminalOpenPlacesItAndPrintingBeforeOpenDoesNothing) {
  terminal(line("early") + m(1, VM_TERMINAL_X, 4) + m(1, VM_TERMINAL_ROWS, 2) + m(1, VM_TERMINAL_COLUMNS, 3) +
           call(1, VC_TERMINAL, VF_TERMINAL_OPEN));
  // Two empty rows joined by one bar: "early" left nothing behind.
  EXPECT_EQ(rows(), "|");
  // The placed size is the cell grid times the 6 x 13 glyph: 3 columns give 18, 2 rows give 26.
  EXPECT_EQ(commands(), (std::vector<u32>{SCCMD_DEFINE, 1, 1, 0, SCCMD_SETTYPE, 1, SCTYPE_TEXT, SCCMD_PLACE, 1, 4, 0, 0,
                                          0, 18, 26, 10, SCCMD_SHOW, 1}));
  // The request starts zeroed, so a text pointer afterwards comes from the lookup. Its length
  // counts all cells, 2 x 3 = 6, blank or not.
  swrastscrequest req{};
  req.imageid = 1;
  rtgrproc_lookup(&rt, &req);
  EXPECT_NE(req.text, nullptr) << "the lookup hands out the cells";
  EXPECT_EQ(req.textlen, 6u);
}

TEST_F(vudiwidgets, TerminalLogIsUtf8) {
  testutil_tempdir tmp;
  std::string path = tmp.file("term.log");
  done();
  init(nullptr, nullptr);
  words = vmasm("varmem 16; " + vudifix_decl(VC_TERMINAL, 1, VM_TERMINAL_COUNT) + "; " +
                text(1, VM_TERMINAL_LOGFILE, path) + call(1, VC_TERMINAL, VF_TERMINAL_OPEN) +
                text(1, VM_TERMINAL_S, "xy") + call(1, VC_TERMINAL, VF_TERMINAL_PRINT) + " end");
  // The text "\u00e9!" in the member: one character beyond ASCII.
  rtgrproc_loadprogram(&rt, words.data(), static_cast<u32>(words.size() * 4));
  // The main part opens the terminal and prints "xy"; the print below continues behind it.
  rtgrproc_start(&rt, 0);
  vmvar* mb = members(1);
  static const u16 accented[] = {0xE9, '!', 0};
  vm_setvarstringw(&rt.program, &mb[VM_TERMINAL_S], accented);
  // Calls the method directly on the changed member, without running the program again, so the log
  // must be appended to.
  vudi_terminal(&rt, VF_TERMINAL_PRINT, mb);
  EXPECT_EQ(testutil_readfile(path), "xy\xC3\xA9!");
  // The cell behind "xy" holds the single byte 0xE9, while the log has the same character as the
  // two bytes C3 A9.
  EXPECT_EQ(static_cast<u8>(static_cast<vuditerminal*>(rtgrproc_object(&rt, 1)->payload)->cells[2]), 0xE9);
}

TEST_F(vudiwidgets, SliderKnobAndPointer) {
  start("varmem 16; declobj 1 0.21; call 0 0.1; " + vudifix_decl(VC_BUILTINSLIDER, 1, VM_BUILTINSLIDER_COUNT) + "; " +
        m(1, VM_BUILTINSLIDER_X, 20) + m(1, VM_BUILTINSLIDER_Y, 30) + m(1, VM_BUILTINSLIDER_PERCENT, 100) +
        call(1, VC_BUILTINSLIDER, VF_BUILTINSLIDER_OPEN) + " end");
  vmvar* mb = members(1);
  // The program sets neither size, so these are the defaults.
  EXPECT_EQ(mb[VM_BUILTINSLIDER_XS].value, 100);
  EXPECT_EQ(mb[VM_BUILTINSLIDER_YS].value, 15);
  // The knob is the height 15 less a pixel above and below, 13. It can travel 100 - 2 - 13 = 85
  // pixels, so at 100 % it stands at 20 + 1 + 85 = 106.
  EXPECT_EQ(vudi_knobx(mb, 13, 100), 20 + 86);
  std::vector<u32> c = commands();
  ASSERT_GE(c.size(), 22u);
  EXPECT_EQ(std::vector<u32>(c.begin() + 8, c.begin() + 26),
            (std::vector<u32>{SCCMD_PLACE, 1, 20, 30, 0, 0, 100, 15, 0, SCCMD_PLACE, 2, 106, 31, 0, 0, 13, 13, 1}));
  // The rows build on each other: a drag begun by one lasts until the release, and percent keeps
  // its value in between. The pointer holds the knob 6 pixels from its left, so x = 70 gives 70 -
  // 20 - 6 = 44 of 85, cut down to 51 %.
  struct row {
    u32 event;
    i32 x, y;
    i32 percent;
  } rows[] = {
      {RTGREVENT_MOVE, 60, 35, 100},    // no button held
      {RTGREVENT_LEFTDOWN, 26, 35, 0},  // x + 6
      {RTGREVENT_MOVE, 111, 35, 100},   // x + 91
      {RTGREVENT_MOVE, 70, 35, 51},     // (44 * 100) / 85
      {RTGREVENT_MOVE, 70, 60, 51},     // outside the track: unchanged
      {RTGREVENT_LEFTUP, 40, 35, 51},   // released
      {RTGREVENT_MOVE, 40, 35, 51},
  };
  for (const row& r : rows) {
    // An injected event takes effect in the following cycle, so percent is read only after it.
    rtgrproc_injectevent(&rt, r.event, static_cast<u32>(r.x), static_cast<u32>(r.y));
    cycle();
    EXPECT_EQ(mb[VM_BUILTINSLIDER_PERCENT].value, r.percent) << r.event << " at " << r.x;
  }
  // A knob as high as the track is wide still leaves room to move.
  EXPECT_EQ(vudi_knobpercent(mb, 98, 50), -1);
}

TEST_F(vudiwidgets, ButtonImagesAndPresses) {
  start("varmem 16; declobj 1 0.21; call 0 0.1; " + vudifix_decl(VC_BUILTINBUTTON, 1, VM_BUILTINBUTTON_COUNT) + "; " +
        m(1, VM_BUILTINBUTTON_X, 10) + m(1, VM_BUILTINBUTTON_Y, 10) + m(1, VM_BUILTINBUTTON_XS, 40) +
        m(1, VM_BUILTINBUTTON_YS, 20) + m(1, VM_BUILTINBUTTON_COLOR, 0xFFFFFF) +
        m(1, VM_BUILTINBUTTON_BGCOLOR, 0x000080) + m(1, VM_BUILTINBUTTON_MP_COLOR, 0xFF0000) +
        text(1, VM_BUILTINBUTTON_TEXT, "a very long label") + call(1, VC_BUILTINBUTTON, VF_BUILTINBUTTON_OPEN) +
        " end");
  // images[0] is the button at rest, images[1] the one drawn with MP_COLOR. The mask drops the top
  // byte, leaving only the colour to compare.
  vudibutton* b = static_cast<vudibutton*>(rtgrproc_object(&rt, 1)->payload);
  EXPECT_EQ(image_getpixel(&b->images[0], 0, 0) & 0xFFFFFF, 0xFFFFFFu) << "frame";
  EXPECT_EQ(image_getpixel(&b->images[1], 39, 19) & 0xFFFFFF, 0xFF0000u);
  // One pixel below the top edge is already background, so the frame is one pixel thick.
  EXPECT_EQ(image_getpixel(&b->images[0], 20, 1) & 0xFFFFFF, 0x000080u) << "fill";
  // From here on the name means this flag and hides the alias for setting text members.
  bool text = false;
  // Searches the first glyph's place, columns 1 to 6 and rows 3 to 15: 13 rows centred in a height
  // of 20. The white frame lies outside this area and cannot be mistaken for text.
  for (i32 x = 0; x < 6; x++)
    for (i32 y = 3; y < 16; y++) text |= (image_getpixel(&b->images[0], x + 1, y) & 0xFFFFFF) == 0xFFFFFF;
  EXPECT_TRUE(text) << "a text wider than the button starts at its left edge";
  vmvar* mb = members(1);
  clearcommands();
  rtgrproc_injectevent(&rt, RTGREVENT_LEFTDOWN, 10, 15);  // on the edge: outside
  rtgrproc_injectevent(&rt, RTGREVENT_LEFTDOWN, 11, 15);
  rtgrproc_cycle(&rt);
  EXPECT_EQ(b->state, 1u);
  // The last pixel inside, 10 + 40 - 1 and 10 + 20 - 1. Releasing there completes the press:
  // PRESSED is set and the state returns to 0.
  rtgrproc_injectevent(&rt, RTGREVENT_LEFTUP, 49, 29);
  rtgrproc_cycle(&rt);
  EXPECT_EQ(mb[VM_BUILTINBUTTON_PRESSED].value, 1);
  EXPECT_EQ(b->state, 0u);
}

}  // namespace
