// The main window of the lamp program: lamps, settings, interface texts and
// help. Receiver "gui"; it talks to "lamps", "cfg", "ctrl", "host" and, in
// the browser (start parameter 2), to "ws".
//
// The whole window is one picture that is drawn again after every change;
// the click areas are worked out from the same layout numbers.

// Window layout.
#define WINW 640
#define WINH 480
#define TOPH 48
#define ALLY 48
#define LAMPY 100
#define ROWH 95
#define ROWS 4
#define LISTW 190
#define LISTH 20
// Top bar: menu buttons, language flags, beep switch.
#define MENUX 52
#define MENUSTEP 108
#define MENUW 104
#define MENUH 32
#define MENUY 8
#define FLAGX 500
#define FLAGSTEP 38
#define FLAGY 12
#define PIEPX 600
#define PIEPY 8
// Lamp rows: the lamp, its ID and buttons, a line per segment.
#define LAMPX 16
#define IDX 64
#define SEGX 220
#define SEGLINE 20
#define LAMPTOP 7

// Pages.
#define PLAMPS 0
#define PSETTINGS 1
#define PIFACES 2
#define PHELP 3

// Colours of the window.
#define BGCOL 0x1C2A3A
#define BARCOL 0x0E1824
#define TXTCOL 0xE8E8E8
#define DIMCOL 0x98A8B8
#define BOXCOL 0x2C3E52
#define HICOL 0x4A7AB0
#define LINECOL 0x3A5068
#define LISTCOL 0xE8E8E8

messenger_obj m;
object scr;
textrenderer tr;
textrenderer tb;
textrenderer tp;
text tx;
text page;
object pg;

// Images of the archive; their sizes steer the layout.
object im[32];
#define IM_LOGO 0
#define IM_MENU 1
#define IM_MENUMP 2
#define IM_SUB 3
#define IM_SUBMP 4
#define IM_LANGEN 5
#define IM_LANGDE 6
#define IM_PIEP 7
#define IM_PIEPO 8
#define IM_PRINTER 9
#define IM_PRINTERO 10
#define IM_PDF 11
#define IM_PROBLEM 12
#define IM_MULTI 13
#define IM_LAMPT 14
#define IM_LAMPB 15
#define IM_LAMPOFF 16
#define IM_LAMP 17
#define IM_LAMPDARK 22
#define IM_COUNT 27

// The label texts: lamp, colors and settings, one label a line.
text tl;
text tc;
text ts;
int lt, cn;
int litcol[5];
int darkcol[5];

// The lamp list: per lamp 16 values as "lamps_intlist" sends them, then
// what the lamps do while none runs (2 new lamps set up, 3 lamps starting).
int lampn, lampwait;
int lv[1024];
// GUI settings (cfg group 2) and mini settings (group 3).
int gs[16];
int ms[16];
int havegs, havems;
int ip[4];
int haveip;
int tcpn, tcpport, tcplocal, tcpconns, tcpfailport, tcpfailwhy;
int webport;

int pagenr, lang, scroll, txtscroll, txtheight, ifsel;
int popup, popx, popy, popkey, popcolor, popseg, popall;
int question, qkey;
int portedit, portval, tcpmode;
int browser, winopen, wasmin, closedsent;
int dirty;
int labelwait, pagewait, pagefile;
int mx, my;
int i, j, k, n, x, y, w, h, v, c, r, y0;
int s, s2, fname, pagetext;
int msgs, printover;
int hit, segat, segy0off, pk, startf;
int segfound, modebyte, statecode;
int segh, lampw;
int cv[5];
int ak;

// ---------------------------------------------------------------- helpers

function loadimage(n, name) {
  im[n].resourcefile = name;
  im[n].load();
}

// Label line n of a label text (1 lamp, 2 colors, 3 settings) into lt.
function lab(which, n) {
  if (which == 1) {
    tl.gettextline(n);
    lt = tl.textline;
  } else if (which == 2) {
    tc.gettextline(n);
    lt = tc.textline;
  } else {
    ts.gettextline(n);
    lt = ts.textline;
  }
}

// The archive name of a text in the current language: base + "_en" + ".txt"
// or base + ".txt".
function langname(base) {
  fname = base;
  if (lang == 0) {
    strcat(fname, "_en");
  }
  strcat(fname, ".txt");
}

// In the browser a text may come after it is asked for: until all three are
// there, the frame tick asks again (reading a line in between takes the
// place of the name their arrival is matched by) and then redraws.
function loadalllabels() {
  langname("gui/lamp");
  tl.loadresfile(fname);
  langname("gui/colors");
  tc.loadresfile(fname);
  langname("gui/settings");
  ts.loadresfile(fname);
  labelwait = 0;
  if ((tl.ok == 0) || (tc.ok == 0) || (ts.ok == 0)) {
    labelwait = 1;
  }
}

// The webport line of the archive's program constants.
function readwebport() {
  webport = 0;
  tx.loadresfile("settings.txt");
  for (k = 0; k < 8; k++) {
    tx.gettextline(k);
    if (tx.textlinelength > 8) {
      substring(s, tx.textline, 0, 8);
      if (streq(s, "webport=")) {
        substring(s, tx.textline, 8, tx.textlinelength - 8);
        webport = atoi(s);
      }
    }
  }
}

// Segment index (0-3) of colour c+1 in lamp i, -1 when it has none.
function findseg(li, ci) {
  segfound = -1;
  for (k = 3; k >= 0; k--) {
    if (lv[li * 16 + 3 + k] == (ci + 1)) {
      segfound = k;
    }
  }
}

// The five colour values of lamp li for "set": stored mode + 1 where the
// colour's segment is on, else 0.
function currentvalues(li) {
  for (c = 0; c < 5; c++) {
    cv[c] = 0;
    findseg(li, c);
    if (segfound >= 0) {
      if (lv[li * 16 + 7 + segfound] != 0) {
        cv[c] = lv[li * 16 + 11 + segfound] + 1;
      }
    }
  }
}

// The mode byte of a state code (0 off).
const modes[]={0,0x01,0x02,0x03,0x22,0x42,0x62,0x82,0xA2,0x12,0x32,0x52,0x72,0x92,0xB2,};
function statemode(code) {
  modebyte = 0;
  if ((code > 0) && (code < 15)) {
    modebyte = modes[code];
  }
}

// The state code of a segment from its on flag and stored mode.
function segstate(on, mode) {
  statecode = 0;
  if (on != 0) {
    v = mode & 15;
    if (v == 0) {
      statecode = 1;
    } else if (v == 1) {
      statecode = 2;
      v = mode >> 4;
      switch (v) {
        case 1: statecode = 9; break;
        case 2: statecode = 4; break;
        case 3: statecode = 10; break;
        case 4: statecode = 5; break;
        case 5: statecode = 11; break;
        case 6: statecode = 6; break;
        case 7: statecode = 12; break;
        case 8: statecode = 7; break;
        case 9: statecode = 13; break;
        case 10: statecode = 8; break;
        case 11: statecode = 14; break;
      }
    } else if (v == 2) {
      statecode = 3;
    }
  }
}

function sendset(lkey, g, ye, re, bl, wh) {
  // "set": key, lamp ID, green, yellow, red, blue, white, flag, beep.
  m.sendmessage("lamps", "set", lkey, 0, g, ye, re, bl, wh, gs[6], gs[8]);
}

function savesettings() {
  m.openmessage("cfg", "saveguisettings");
  for (k = 0; k < 16; k++) {
    if (k != 11) {
      m.setint(gs[k]);
    }
  }
  m.sendmessage(0, 0);
}

function sendctrl(cmd) {
  m.sendmessage("ctrl", cmd);
}

// Name and archive base name of interface page k in cn and fname.
function ifpage(k) {
  switch (k) {
    case 0:
      cn = "Overview";
      if (lang != 0) {
        cn = "Übersicht";
      }
      fname = "gui/interfaces";
      break;
    case 1:
      cn = "-options";
      if (lang != 0) {
        cn = "-Optionen";
      }
      fname = "gui/interfaces_cli";
      break;
    case 2:
      cn = "Web path";
      if (lang != 0) {
        cn = "Webpfad";
      }
      fname = "gui/interfaces_cgi";
      break;
    case 3:
      cn = "Modbus";
      fname = "gui/interfaces_mb";
      break;
    case 4:
      cn = "TCP links";
      if (lang != 0) {
        cn = "TCP-Links";
      }
      fname = "gui/interfaces_tcp";
      break;
    default:
      cn = "Browser";
      fname = "gui/interfaces_ws";
      break;
  }
}

// The English colour name of colour c (0-4), as the image names use it.
function colname(c) {
  switch (c) {
    case 0: cn = "green"; break;
    case 1: cn = "yellow"; break;
    case 2: cn = "red"; break;
    case 3: cn = "blue"; break;
    default: cn = "white"; break;
  }
}

// The page's text once it is there; in the browser it may come later, and
// the frame tick asks again until it has come.
function readpage() {
  page.loadresfile(pagefile);
  pagewait = 0;
  if (page.ok == 0) {
    pagewait = 1;
  } else {
    // The markup knows blanks only: the lines are joined with one.
    pagetext = "";
    for (k = 0; k < 400; k++) {
      page.gettextline(k);
      if (page.textlinelength == 0) {
        k = 400;
      } else {
        strcat(pagetext, page.textline);
        strcat(pagetext, " ");
      }
    }
    page.text = pagetext;
    dirty = 1;
  }
}

function loadpage() {
  if (pagenr == PHELP) {
    langname("gui/help");
  } else {
    ifpage(ifsel);
    langname(fname);
  }
  pagefile = fname;
  pagetext = "";
  txtscroll = 0;
  readpage();
}

function setlang(l) {
  if (lang != l) {
    lang = l;
    gs[0] = l;
    savesettings();
    loadalllabels();
    if ((pagenr == PIFACES) || (pagenr == PHELP)) {
      loadpage();
    }
  }
}

function drawlampsizes() {
  lampw = 32;
  segy0off = 8;
  if (im[IM_LAMPT].ok == 1) {
    lampw = im[IM_LAMPT].xs;
    segy0off = im[IM_LAMPT].ys;
  }
  segh = 16;
  if (im[IM_LAMPOFF].ok == 1) {
    segh = im[IM_LAMPOFF].ys;
  }
}

// ---------------------------------------------------------------- drawing

function box(bx, by, bw, bh, col) {
  scr.fillrect(bx, by, bw, bh, col);
}

function outline(bx, by, bw, bh, col) {
  scr.drawrect(bx, by, bw, bh, col);
}

// An image of the archive, or a box of the given size when it is missing.
function drawimage(n, bx, by, bw, bh, col) {
  if (im[n].ok == 1) {
    scr.copy(im[n], bx, by, 0, 0, im[n].xs, im[n].ys);
  } else {
    box(bx, by, bw, bh, col);
  }
}

function text1(lx, ly, col, t) {
  tr.print(scr, lx, ly, col, t);
}

function boldlabel(lx, ly, col, t) {
  tb.print(scr, lx, ly, col, t);
}

// A button: a box with a label, highlighted when on.
function button(bx, by, bw, bh, on, t) {
  if (on != 0) {
    box(bx, by, bw, bh, HICOL);
  } else {
    box(bx, by, bw, bh, BOXCOL);
  }
  outline(bx, by, bw, bh, LINECOL);
  text1(bx + 6, by + bh - 6, TXTCOL, t);
}

// Check box with its label.
function checkbox(bx, by, on, t) {
  box(bx, by, 14, 14, BOXCOL);
  outline(bx, by, 14, 14, DIMCOL);
  if (on != 0) {
    box(bx + 3, by + 3, 8, 8, TXTCOL);
  }
  text1(bx + 22, by + 12, TXTCOL, t);
}

function drawtop() {
  box(0, 0, WINW, TOPH, BARCOL);
  drawimage(IM_LOGO, 4, 4, 40, 40, HICOL);
  for (i = 0; i < 4; i++) {
    x = MENUX + i * MENUSTEP;
    if (pagenr == i) {
      drawimage(IM_MENUMP, x, MENUY, MENUW, MENUH, HICOL);
    } else {
      drawimage(IM_MENU, x, MENUY, MENUW, MENUH, BOXCOL);
    }
    lab(1, i);
    tr.calcstringwidth(lt);
    text1(x + (MENUW - tr.stringwidth) / 2, MENUY + 21, TXTCOL, lt);
  }
  drawimage(IM_LANGEN, FLAGX, FLAGY, 32, 24, BOXCOL);
  drawimage(IM_LANGDE, FLAGX + FLAGSTEP, FLAGY, 32, 24, BOXCOL);
  outline(FLAGX - 2 + lang * FLAGSTEP, FLAGY - 2, 36, 28, TXTCOL);
  if (gs[8] != 0) {
    drawimage(IM_PIEPO, PIEPX, PIEPY, 32, 32, HICOL);
  } else {
    drawimage(IM_PIEP, PIEPX, PIEPY, 32, 32, BOXCOL);
  }
}

// A lamp drawn from its images: top, a segment per colour (segment 0 on
// top), bottom; the sizes come from the images (drawlampsizes).
function drawlamp(li, lx, ly) {
  drawlampsizes();
  drawimage(IM_LAMPT, lx, ly, lampw, segy0off, DIMCOL);
  y = ly + segy0off;
  for (k = 0; k < 4; k++) {
    c = lv[li * 16 + 3 + k];
    if ((c > 0) && (c < 6)) {
      if (lv[li * 16 + 7 + k] != 0) {
        drawimage(IM_LAMP + c - 1, lx, y, lampw, segh, litcol[c - 1]);
      } else {
        drawimage(IM_LAMPDARK + c - 1, lx, y, lampw, segh, darkcol[c - 1]);
      }
      y += segh;
    }
  }
  drawimage(IM_LAMPB, lx, y, lampw, 8, DIMCOL);
}

function drawlamprow(li, ry) {
  box(4, ry + 1, WINW - 8, ROWH - 2, BOXCOL);
  drawlamp(li, LAMPX, ry + LAMPTOP);
  lab(1, 4);
  v = lv[li * 16 + 15];
  sprintf(s, "%s %d", lt, v);
  boldlabel(IDX, ry + 24, TXTCOL, s);
  lab(1, 17);
  v = lv[li * 16 + 1];
  sprintf(s, "%s %x", lt, v);
  text1(IDX, ry + 42, DIMCOL, s);
  // ID - / + and reset
  button(IDX, ry + 56, 24, 24, 0, "-");
  button(IDX + 28, ry + 56, 24, 24, 0, "+");
  drawimage(IM_PROBLEM, IDX + 64, ry + 52, 32, 32, 0xC04040);
  // A line per segment: swatch, colour, state.
  for (j = 0; j < 4; j++) {
    c = lv[li * 16 + 3 + j];
    if ((c > 0) && (c < 6)) {
      y = ry + 10 + j * SEGLINE;
      if (lv[li * 16 + 7 + j] != 0) {
        box(SEGX, y + 2, 14, 14, litcol[c - 1]);
      } else {
        box(SEGX, y + 2, 14, 14, darkcol[c - 1]);
      }
      outline(SEGX, y + 2, 14, 14, LINECOL);
      lab(2, c - 1);
      text1(SEGX + 22, y + 14, TXTCOL, lt);
      segstate(lv[li * 16 + 7 + j], lv[li * 16 + 11 + j]);
      lab(2, 5 + statecode);
      text1(SEGX + 110, y + 14, DIMCOL, lt);
    }
  }
}

function drawallrow() {
  box(4, ALLY + 2, WINW - 8, LAMPY - ALLY - 4, BOXCOL);
  drawimage(IM_MULTI, 8, ALLY + 2, 48, 48, HICOL);
  lab(1, 5);
  boldlabel(IDX, ALLY + 26, TXTCOL, lt);
  for (c = 0; c < 5; c++) {
    x = SEGX + c * 80;
    box(x, ALLY + 6, 72, 22, litcol[c]);
    outline(x, ALLY + 6, 72, 22, LINECOL);
    lab(2, c);
    tb.print(scr, x + 6, ALLY + 22, 0x202020, lt);
  }
  lab(1, 18);
  text1(SEGX, ALLY + 44, DIMCOL, lt);
}

function drawlamps() {
  if (lampn == 0) {
    if ((lampwait == 2) || (lampwait == 3)) {
      // Found, not yet running: no problem to solve, only a wait.
      lab(1, 19);
      boldlabel(40, TOPH + 62, TXTCOL, lt);
      lab(1, 20);
      text1(40, TOPH + 110, TXTCOL, lt);
    } else {
      drawimage(IM_PROBLEM, 40, TOPH + 40, 32, 32, 0xC04040);
      lab(1, 6);
      boldlabel(84, TOPH + 62, TXTCOL, lt);
      lab(1, 7);
      text1(40, TOPH + 110, TXTCOL, lt);
      lab(1, 8);
      text1(40, TOPH + 134, TXTCOL, lt);
      lab(1, 9);
      text1(40, TOPH + 152, TXTCOL, lt);
    }
  } else {
    drawallrow();
    for (r = 0; r < ROWS; r++) {
      i = r + scroll;
      if (i < lampn) {
        drawlamprow(i, LAMPY + r * ROWH);
      }
    }
  }
}

// The list of a right click: 15 states, and the 5 colours unless it is the
// all-lamps row's.
function drawpopup() {
  // The segment's present state and colour are marked.
  statecode = -1;
  c = -1;
  if (popall == 0) {
    segstate(lv[popkey * 16 + 7 + popseg], lv[popkey * 16 + 11 + popseg]);
    c = lv[popkey * 16 + 3 + popseg] - 1;
  }
  for (k = 0; k < 15; k++) {
    y = popy + k * LISTH;
    if (k == statecode) {
      drawimage(IM_SUBMP, popx, y, LISTW, LISTH, HICOL);
    } else {
      drawimage(IM_SUB, popx, y, LISTW, LISTH, BOXCOL);
    }
    lab(2, 5 + k);
    text1(popx + 10, y + 15, LISTCOL, lt);
  }
  if (popall == 0) {
    x = popx + LISTW;
    for (k = 0; k < 5; k++) {
      y = popy + k * LISTH;
      if (k == c) {
        drawimage(IM_SUBMP, x, y, LISTW, LISTH, HICOL);
      } else {
        drawimage(IM_SUB, x, y, LISTW, LISTH, BOXCOL);
      }
      box(x + 8, y + 4, 12, 12, litcol[k]);
      outline(x + 8, y + 4, 12, 12, LINECOL);
      lab(2, k);
      text1(x + 26, y + 15, LISTCOL, lt);
    }
  }
}

// Settings page rows.
#define SX 24
#define SY 72
function drawsettings() {
  lab(3, 0);
  boldlabel(SX, SY, TXTCOL, lt);
  for (k = 0; k < 3; k++) {
    lab(3, 1 + k);
    button(SX + k * 130, SY + 8, 124, 24, tcpmode == k, lt);
  }
  lab(3, 4);
  text1(SX + 392, SY + 26, TXTCOL, lt);
  button(SX + 428, SY + 8, 70, 24, portedit, "");
  sprintf(s, "%d", portval);
  text1(SX + 434, SY + 26, TXTCOL, s);
  lab(3, 5);
  button(SX + 504, SY + 8, 100, 24, 0, lt);
  // Server state and web address.
  if (tcpn == 0) {
    lab(3, 6);
    sprintf(s, "%s", lt);
    // Why it is off when it should listen: the port and the reason.
    if (tcpfailwhy > 0) {
      lab(3, 29);
      sprintf(s2, ", %s %d ", lt, tcpfailport);
      strcat(s, s2);
      lab(3, 29 + tcpfailwhy);
      strcat(s, lt);
    }
    text1(SX, SY + 54, DIMCOL, s);
  } else {
    lab(3, 7);
    sprintf(s, "%s %d, %d ", lt, tcpport, tcpconns);
    lab(3, 8);
    strcat(s, lt);
    if (tcplocal != 0) {
      strcat(s, " ");
      lab(3, 27);
      strcat(s, lt);
    }
    text1(SX, SY + 54, DIMCOL, s);
    if (tcplocal != 0) {
      lab(3, 9);
      sprintf(s, "%s http://127.0.0.1:%d/", lt, tcpport);
    } else {
      lab(3, 9);
      sprintf(s, "%s http://", lt);
      for (k = 0; k < 4; k++) {
        v = ip[k];
        if (k < 3) {
          sprintf(s2, "%d.", v);
        } else {
          sprintf(s2, "%d:%d/", v, tcpport);
        }
        strcat(s, s2);
      }
    }
    text1(SX, SY + 74, DIMCOL, s);
  }
  y = SY + 110;
  if (browser == 0) {
    lab(3, 10);
    boldlabel(SX, y, TXTCOL, lt);
    for (k = 0; k < 4; k++) {
      lab(3, 11 + k);
      button(SX + k * 100, y + 8, 94, 24, ms[2] == k, lt);
    }
    lab(3, 15);
    text1(SX + 410, y + 26, TXTCOL, lt);
    button(SX + 452, y + 8, 24, 24, 0, "-");
    v = ms[1];
    sprintf(s, "%d", v);
    text1(SX + 482, y + 26, TXTCOL, s);
    button(SX + 510, y + 8, 24, 24, 0, "+");
    lab(3, 16);
    button(SX, y + 38, 140, 24, 0, lt);
    lab(3, 17);
    button(SX + 150, y + 38, 160, 24, 0, lt);
    y += 78;
    lab(3, 18);
    checkbox(SX, y, gs[1], lt);
    lab(3, 19);
    checkbox(SX, y + 24, gs[2], lt);
    y += 48;
  }
  lab(3, 20);
  checkbox(SX, y, gs[6], lt);
  lab(3, 21);
  checkbox(SX, y + 24, gs[11], lt);
  if (browser == 0) {
    lab(3, 22);
    button(SX, y + 60, 180, 28, 0, lt);
  }
}

// Interfaces and help: the page text drawn into its own picture, scrolled.
#define PGX 8
#define PGY 88
#define PGW 624
#define PGH 384
#define IFSTEP 88
function drawtextpage() {
  if (pagenr == PIFACES) {
    for (k = 0; k < 6; k++) {
      ifpage(k);
      button(8 + k * IFSTEP, TOPH + 8, IFSTEP - 4, 24, ifsel == k, cn);
    }
  }
  if (printover != 0) {
    drawimage(IM_PRINTERO, WINW - 84, TOPH + 2, 32, 32, HICOL);
  } else {
    drawimage(IM_PRINTER, WINW - 84, TOPH + 2, 32, 32, BOXCOL);
  }
  drawimage(IM_PDF, WINW - 44, TOPH + 8, 20, 20, BOXCOL);
  pg.clear(0xF4F4F0);
  tp.printrect(pg, 10, 4 - txtscroll, PGW - 24, 0x202020, pagetext);
  txtheight = tp.rectheight;
  scr.copy(pg, PGX, PGY, 0, 0, PGW, PGH);
  // Scroll bar.
  if (txtheight > PGH) {
    box(PGX + PGW - 8, PGY, 8, PGH, 0xC8C8C8);
    h = PGH * PGH / txtheight;
    y = PGY + txtscroll * PGH / txtheight;
    box(PGX + PGW - 8, y, 8, h, 0x707070);
  }
}

function drawquestion() {
  box(120, 170, 400, 130, BARCOL);
  outline(120, 170, 400, 130, TXTCOL);
  if (question == 1) {
    lab(1, 10);
    boldlabel(136, 200, TXTCOL, lt);
    lab(1, 11);
    text1(136, 224, TXTCOL, lt);
    lab(1, 12);
    button(200, 254, 100, 28, 0, lt);
    lab(1, 13);
    button(340, 254, 100, 28, 0, lt);
  } else {
    lab(3, 23);
    boldlabel(136, 200, TXTCOL, lt);
    lab(3, 24);
    text1(136, 224, TXTCOL, lt);
    lab(3, 25);
    button(200, 254, 100, 28, 0, lt);
    lab(3, 26);
    button(340, 254, 100, 28, 0, lt);
  }
}

function redraw() {
  scr.clear(BGCOL);
  drawtop();
  if (pagenr == PLAMPS) {
    drawlamps();
  } else if (pagenr == PSETTINGS) {
    drawsettings();
  } else {
    drawtextpage();
  }
  if (popup != 0) {
    drawpopup();
  }
  if (question != 0) {
    drawquestion();
  }
  dirty = 0;
  display.update();
}

// ---------------------------------------------------------------- text pages


function savepdf() {
  if (pagenr == PHELP) {
    langname("gui/help");
  } else {
    ifpage(ifsel);
    langname(fname);
  }
  if (browser != 0) {
    // In the browser the web host makes the PDF of the archive's text.
    m.sendmessage("ws", "showwebpdf", fname, 12);
  } else {
    // The file in the data folder: the archive name without "gui/" and
    // with ".pdf" for ".txt".
    substring(s, fname, 4, strlen(fname) - 8);
    strcat(s, ".pdf");
    page.savepdf(s, 12);
  }
}

function setpage(p) {
  pagenr = p;
  popup = 0;
  if ((p == PIFACES) || (p == PHELP)) {
    loadpage();
  }
}

// ---------------------------------------------------------------- clicks

function inbox(bx, by, bw, bh) {
  hit = 0;
  if ((mx >= bx) && (mx < (bx + bw)) && (my >= by) && (my < (by + bh))) {
    hit = 1;
  }
}

function topclick() {
  for (i = 0; i < 4; i++) {
    inbox(MENUX + i * MENUSTEP, MENUY, MENUW, MENUH);
    if (hit) {
      setpage(i);
    }
  }
  inbox(FLAGX - 2, FLAGY - 2, 36, 28);
  if (hit) {
    setlang(0);
  }
  inbox(FLAGX - 2 + FLAGSTEP, FLAGY - 2, 36, 28);
  if (hit) {
    setlang(1);
  }
  inbox(PIEPX, PIEPY, 32, 32);
  if (hit) {
    if (gs[8] != 0) {
      gs[8] = 0;
    } else {
      gs[8] = 1;
    }
    savesettings();
  }
}


// Segment row of lamp li under the mouse: segment index or -1.
function segmentat(li, ry) {
  segat = -1;
  drawlampsizes();
  for (j = 0; j < 4; j++) {
    c = lv[li * 16 + 3 + j];
    if ((c > 0) && (c < 6)) {
      // The drawn segment, or its text line.
      inbox(LAMPX, ry + LAMPTOP + segy0off + j * segh, lampw, segh);
      if (hit) {
        segat = j;
      }
      inbox(SEGX, ry + 10 + j * SEGLINE, 240, SEGLINE);
      if (hit) {
        segat = j;
      }
    }
  }
}


function toggleseg(li, sg) {
  currentvalues(li);
  c = lv[li * 16 + 3 + sg] - 1;
  if (lv[li * 16 + 7 + sg] != 0) {
    cv[c] = 0;
  } else {
    cv[c] = lv[li * 16 + 11 + sg] + 1;
  }
  sendset(lv[li * 16 + 1], cv[0], cv[1], cv[2], cv[3], cv[4]);
}

function lampsclick(right) {
  if (lampn != 0) {
    for (r = 0; r < ROWS; r++) {
      i = r + scroll;
      y0 = LAMPY + r * ROWH;
      if (i < lampn) {
        segmentat(i, y0);
        if (segat >= 0) {
          if (right) {
            popup = 1;
            popall = 0;
            popkey = i;
            popseg = segat;
            popx = mx;
            popy = my;
          } else {
            toggleseg(i, segat);
          }
        }
        if (right == 0) {
          inbox(IDX, y0 + 56, 24, 24);
          if (hit) {
            if (lv[i * 16 + 15] > 0) {
              m.sendmessage("lamps", "setuserid", lv[i * 16 + 1], lv[i * 16 + 15] - 1);
            }
          }
          inbox(IDX + 28, y0 + 56, 24, 24);
          if (hit) {
            if (lv[i * 16 + 15] < 99) {
              m.sendmessage("lamps", "setuserid", lv[i * 16 + 1], lv[i * 16 + 15] + 1);
            }
          }
          inbox(IDX + 64, y0 + 52, 32, 32);
          if (hit) {
            question = 1;
            qkey = lv[i * 16 + 1];
          }
        }
      }
    }
    for (c = 0; c < 5; c++) {
      inbox(SEGX + c * 80, ALLY + 6, 72, 22);
      if (hit) {
        if (right) {
          popup = 1;
          popall = 1;
          popcolor = c;
          popx = mx;
          popy = my;
        } else {
          for (k = 0; k < 5; k++) {
            cv[k] = 0;
          }
          cv[c] = 1;
          sendset(0, cv[0], cv[1], cv[2], cv[3], cv[4]);
        }
      }
    }
  }
  // The list stays inside the window.
  if (popup != 0) {
    w = LISTW;
    if (popall == 0) {
      w = 2 * LISTW;
    }
    if ((popx + w) > WINW) {
      popx = WINW - w;
    }
    if ((popy + 15 * LISTH) > WINH) {
      popy = WINH - 15 * LISTH;
    }
  }
}

function popupclick() {
  for (pk = 0; pk < 15; pk++) {
    inbox(popx, popy + pk * LISTH, LISTW, LISTH);
    if (hit) {
      statemode(pk);
      if (popall) {
        for (j = 0; j < 5; j++) {
          cv[j] = 0;
        }
        cv[popcolor] = modebyte;
        sendset(0, cv[0], cv[1], cv[2], cv[3], cv[4]);
      } else {
        currentvalues(popkey);
        c = lv[popkey * 16 + 3 + popseg] - 1;
        cv[c] = modebyte;
        sendset(lv[popkey * 16 + 1], cv[0], cv[1], cv[2], cv[3], cv[4]);
      }
    }
  }
  if (popall == 0) {
    for (pk = 0; pk < 5; pk++) {
      inbox(popx + LISTW, popy + pk * LISTH, LISTW, LISTH);
      if (hit) {
        m.sendmessage("lamps", "setsegmentcolor", lv[popkey * 16 + 1], popseg + 1, pk + 1);
      }
    }
  }
  popup = 0;
}

function questionclick() {
  inbox(200, 254, 100, 28);
  if (hit) {
    if (question == 1) {
      m.sendmessage("lamps", "resetlamp", qkey);
    } else {
      sendctrl("guiquit");
    }
    question = 0;
  }
  inbox(340, 254, 100, 28);
  if (hit) {
    question = 0;
  }
}

function applytcp() {
  gs[9] = tcpmode;
  gs[10] = portval;
  portedit = 0;
  savesettings();
  m.sendmessage("ctrl", "checktcp", tcpmode, portval);
}

function settingsclick() {
  for (k = 0; k < 3; k++) {
    inbox(SX + k * 130, SY + 8, 124, 24);
    if (hit) {
      tcpmode = k;
    }
  }
  inbox(SX + 428, SY + 8, 70, 24);
  if (hit) {
    portedit = 1;
  }
  inbox(SX + 504, SY + 8, 100, 24);
  if (hit) {
    applytcp();
  }
  y = SY + 110;
  if (browser == 0) {
    for (k = 0; k < 4; k++) {
      inbox(SX + k * 100, y + 8, 94, 24);
      if (hit) {
        ms[2] = k;
        m.sendmessage("ctrl", "setminimode", k);
      }
    }
    inbox(SX + 452, y + 8, 24, 24);
    if (hit) {
      if (ms[1] > 10) {
        ms[1] = ms[1] - 2;
        m.sendmessage("ctrl", "setminisize", ms[1]);
      }
    }
    inbox(SX + 510, y + 8, 24, 24);
    if (hit) {
      if (ms[1] < 60) {
        ms[1] = ms[1] + 2;
        m.sendmessage("ctrl", "setminisize", ms[1]);
      }
    }
    inbox(SX, y + 38, 140, 24);
    if (hit) {
      sendctrl("startmini");
    }
    inbox(SX + 150, y + 38, 160, 24);
    if (hit) {
      m.sendmessage("ctrl", "setminipos", 0, 0);
    }
    y += 78;
    inbox(SX, y, 300, 16);
    if (hit) {
      gs[1] = 1 - (gs[1] != 0);
      savesettings();
    }
    inbox(SX, y + 24, 300, 16);
    if (hit) {
      gs[2] = 1 - (gs[2] != 0);
      savesettings();
    }
    y += 48;
  }
  inbox(SX, y, 300, 16);
  if (hit) {
    if (gs[6] != 0) {
      gs[6] = 0;
    } else {
      gs[6] = 2;
    }
    savesettings();
  }
  inbox(SX, y + 24, 300, 16);
  if (hit) {
    if (gs[11] != 0) {
      gs[11] = 0;
      sendctrl("debugoff");
    } else {
      gs[11] = 1;
      sendctrl("debugon");
    }
  }
  if (browser == 0) {
    inbox(SX, y + 60, 180, 28);
    if (hit) {
      question = 2;
    }
  }
}

function textclick() {
  if (pagenr == PIFACES) {
    for (k = 0; k < 6; k++) {
      inbox(8 + k * IFSTEP, TOPH + 8, IFSTEP - 4, 24);
      if (hit) {
        ifsel = k;
        loadpage();
      }
    }
  }
  inbox(WINW - 84, TOPH + 2, 76, 32);
  if (hit) {
    savepdf();
  }
}

function click(right) {
  if (question != 0) {
    if (right == 0) {
      questionclick();
    }
  } else if (popup != 0) {
    if (right == 0) {
      popupclick();
    } else {
      popup = 0;
    }
  } else if (my < TOPH) {
    if (right == 0) {
      topclick();
    }
  } else if (pagenr == PLAMPS) {
    lampsclick(right);
  } else if (pagenr == PSETTINGS) {
    if (right == 0) {
      settingsclick();
    }
  } else {
    if (right == 0) {
      textclick();
    }
  }
  dirty = 1;
}

function scrollby(d) {
  if (pagenr == PLAMPS) {
    scroll += d;
    if (scroll > (lampn - ROWS)) {
      scroll = lampn - ROWS;
    }
    if (scroll < 0) {
      scroll = 0;
    }
  } else if (pagenr != PSETTINGS) {
    txtscroll += d * 40;
    if (txtscroll > (txtheight - PGH + 20)) {
      txtscroll = txtheight - PGH + 20;
    }
    if (txtscroll < 0) {
      txtscroll = 0;
    }
  }
  dirty = 1;
}

function keypress(code) {
  if ((portedit != 0) && (pagenr == PSETTINGS)) {
    if ((code >= 48) && (code <= 57)) {
      if (portval < 6554) {
        portval = portval * 10 + code - 48;
      }
      if (portval > 65535) {
        portval = 65535;
      }
    } else if (code == KEY_BACKSPACE) {
      portval = portval / 10;
    } else if (code == KEY_ENT) {
      applytcp();
    }
    dirty = 1;
  } else if (code == KEY_UP) {
    scrollby(-1);
  } else if (code == KEY_DOWN) {
    scrollby(1);
  } else if (code == KEY_PAGEUP) {
    scrollby(-8);
  } else if (code == KEY_PAGEDOWN) {
    scrollby(8);
  } else if (code == KEY_ESC) {
    popup = 0;
    question = 0;
    dirty = 1;
  }
}

// ---------------------------------------------------------------- messages

function takelamps() {
  n = m.getint();
  if (n > 64) {
    n = 64;
  }
  if (n < 0) {
    n = 0;
  }
  for (i = 0; i < n; i++) {
    for (j = 0; j < 16; j++) {
      lv[i * 16 + j] = m.getint();
    }
  }
  lampn = n;
  lampwait = m.getint();
  if (scroll > (lampn - ROWS)) {
    scroll = lampn - ROWS;
  }
  if (scroll < 0) {
    scroll = 0;
  }
  if (popup != 0) {
    if (popall == 0) {
      if (popkey >= lampn) {
        popup = 0;
      }
    }
  }
}

function takesettings() {
  for (k = 0; k < 16; k++) {
    gs[k] = m.getint();
  }
  havegs = 1;
  tcpmode = gs[9];
  if ((tcpmode < 0) || (tcpmode > 2)) {
    tcpmode = 0;
  }
  portval = gs[10];
  if (portval == 0) {
    portval = webport;
  }
  if (lang != (gs[0] != 0)) {
    lang = gs[0] != 0;
    loadalllabels();
    if ((pagenr == PIFACES) || (pagenr == PHELP)) {
      loadpage();
    }
  }
}

function taketcpinfo() {
  tcpn = m.getint();
  tcpport = 0;
  tcplocal = 0;
  tcpconns = 0;
  tcpfailport = 0;
  tcpfailwhy = 0;
  for (k = 0; k < tcpn; k++) {
    if (k == 0) {
      tcpport = m.getint();
      tcplocal = m.getint();
      tcpconns = m.getint();
    } else {
      v = m.getint();
      v = m.getint();
      v = m.getint();
    }
  }
  // Then the servers that do not listen: port and why.
  if (m.getint() > 0) {
    tcpfailport = m.getint();
    tcpfailwhy = m.getint();
  }
  if ((tcpfailwhy < 0) || (tcpfailwhy > 3)) {
    tcpfailwhy = 0;
  }
}

function messages() {
  msgs = 0;
  while (m.getmessage()) {
    msgs++;
    if (streq(m.command, "lamps_intlist")) {
      takelamps();
    } else if (streq(m.command, "guisettings")) {
      takesettings();
    } else if (streq(m.command, "minisettings")) {
      for (k = 0; k < 16; k++) {
        ms[k] = m.getint();
      }
      havems = 1;
    } else if (streq(m.command, "ownip")) {
      for (k = 0; k < 4; k++) {
        ip[k] = m.getint();
      }
      haveip = 1;
    } else if (streq(m.command, "tcpinfo")) {
      taketcpinfo();
    } else if (streq(m.command, "startminimized")) {
      if (winopen == 0) {
        display.startminimized = 1;
      }
    } else if (streq(m.command, "ok")) {
      // The lamps' answer to "set": the list follows as a group message.
      msgs = msgs;
    } else if (streq(m.command, "showpdf")) {
      // The browser's PDF: the page's own script shows it.
      msgs = msgs;
    } else {
      m.printmessage();
    }
  }
  if (msgs > 0) {
    dirty = 1;
  }
}

// ---------------------------------------------------------------- start



litcol[0] = 0x00E000;
litcol[1] = 0xFFE000;
litcol[2] = 0xFF2020;
litcol[3] = 0x6080FF;
litcol[4] = 0xFFFFFF;
darkcol[0] = 0x004400;
darkcol[1] = 0x554400;
darkcol[2] = 0x550000;
darkcol[3] = 0x000055;
darkcol[4] = 0x555555;

browser = startparameter1 == 2;
m.init("gui");
m.sendmessage("host", "connectgroupreceiver", "lamps");
m.sendmessage("lamps", "intlist");
m.sendmessage("cfg", "getguisettings");
m.sendmessage("cfg", "getminisettings");
m.sendmessage("host", "getownip");
m.sendmessage("host", "gettcpinfo");

readwebport();
lang = 0;
loadalllabels();
tr.setfont("fnt/narrow_14.vx3");
tb.setfont("fnt/narrow_14_bold.vx3");
tp.setfont("fnt/narrow_14.vx3");
tp.setboldfont("fnt/narrow_14_bold.vx3");

loadimage(IM_LOGO, "gui/logo.vx3");
loadimage(IM_MENU, "gui/menubtn.vx3");
loadimage(IM_MENUMP, "gui/menubtn_mp.vx3");
loadimage(IM_SUB, "gui/submenubtn.vx3");
loadimage(IM_SUBMP, "gui/submenubtn_mp.vx3");
loadimage(IM_LANGEN, "gui/lang_en.vx3");
loadimage(IM_LANGDE, "gui/lang_de.vx3");
loadimage(IM_PIEP, "gui/piep.vx3");
loadimage(IM_PIEPO, "gui/piep_o.vx3");
loadimage(IM_PRINTER, "gui/printer.vx3");
loadimage(IM_PRINTERO, "gui/printer_o.vx3");
loadimage(IM_PDF, "gui/pdf20.vx3");
loadimage(IM_PROBLEM, "gui/problem.vx3");
loadimage(IM_MULTI, "gui/multilamps.vx3");
loadimage(IM_LAMPT, "gui/lamp_t.vx3");
loadimage(IM_LAMPB, "gui/lamp_b.vx3");
loadimage(IM_LAMPOFF, "gui/lamp_off.vx3");
for (c = 0; c < 5; c++) {
  colname(c);
  fname = "gui/lamp_";
  strcat(fname, cn);
  strcat(fname, ".vx3");
  loadimage(IM_LAMP + c, fname);
  // The dark white segment is the archive's plain "lamp_off".
  fname = "gui/lamp_off_";
  strcat(fname, cn);
  strcat(fname, ".vx3");
  if (c == 4) {
    fname = "gui/lamp_off.vx3";
  }
  loadimage(IM_LAMPDARK + c, fname);
}

// In the browser the archive's files come after the start, perhaps after the
// answers: once they are all there, the web port is read again and the page
// drawn again (the labels have their own wait). The text is asked for again
// here, as reading a line takes the place of the name that its arrival is
// matched with.
program arrivals() {
  tx.loadresfile("settings.txt");
  tx.waitload();
  for (ak = 0; ak < IM_COUNT; ak++) {
    im[ak].waitload();
  }
  while ((tr.ok == 0) || (tb.ok == 0) || (tp.ok == 0)) {
    framesleep(1);
  }
  readwebport();
  dirty = 1;
}
arrivals.start();

// Ten frames of answers before the window opens: "startminimized" from ctrl
// opens it minimised.
for (startf = 0; startf < 10; startf++) {
  messages();
  framesleep(1);
}
messages();

display.xs = WINW;
display.ys = WINH;
// In the middle of the screen: the mini window has its place at the edge.
display.x = (getscreenxs() - WINW) / 2;
display.y = (getscreenys() - WINH) / 2;
if (display.x < 0) {
  display.x = 0;
}
if (display.y < 0) {
  display.y = 0;
}
display.title = "Pelux Lamp Console";
display.norealtime = 1;
display.minimizebutton = 1;
display.open();
winopen = 1;

scr.xs = WINW;
scr.ys = WINH;
scr.open();
scr.x = 0;
scr.y = 0;
scr.z = 1;
scr.set();
pg.xs = PGW;
pg.ys = PGH;
pg.open();
redraw();

callback events(code, a, b) {
  if (code == CB_INIT) {
    getmouseclick(0, 0, WINW, WINH);
    getmouserightclick(0, 0, WINW, WINH);
    getmousemove(0, 0, WINW, WINH);
    getscrollwheel();
    getkeys();
    getframeticks();
  } else if (code == CB_MOUSECLICK) {
    mx = a;
    my = b;
    click(0);
  } else if (code == CB_MOUSEMOVE) {
    // The print buttons light up under the mouse.
    mx = a;
    my = b;
    hit = 0;
    if ((pagenr == PIFACES) || (pagenr == PHELP)) {
      inbox(WINW - 84, TOPH + 2, 76, 32);
    }
    if (hit != printover) {
      printover = hit;
      dirty = 1;
    }
  } else if (code == CB_MOUSERIGHTCLICK) {
    mx = a;
    my = b;
    click(1);
  } else if (code == WHEEL_UP) {
    scrollby(-1);
  } else if (code == WHEEL_DOWN) {
    scrollby(1);
  } else if (code == CB_KEY) {
    keypress(a);
  } else if (code == CB_FRAMETICK) {
    messages();
    if (labelwait != 0) {
      loadalllabels();
      if (labelwait == 0) {
        dirty = 1;
      }
    }
    if (pagewait != 0) {
      readpage();
    }
    if (windowclosed != 0) {
      if (closedsent == 0) {
        closedsent = 1;
        sendctrl("guiclosed");
      }
    }
    if (windowminimized != wasmin) {
      wasmin = windowminimized;
      if (wasmin != 0) {
        sendctrl("guiminimized");
      }
    }
    if (dirty != 0) {
      redraw();
    }
  }
}
