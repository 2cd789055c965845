// The mini window: one square per lamp colour present, lit or dark as the
// lamps show it; a click lights a colour alone, a long press toggles it, a
// drag moves the window and a right click asks for the main window.
//
// Colour bits as the lamps use them: green 1, yellow 2, red 4, blue 8,
// white 16; a segment's colour code 1..5 is the bit of that position.

#define LONGPRESS 60
#define DRAGSTEP 10
// The click region (one rectangle for both buttons) reaches this far past
// the window on every side, so that a release outside it still ends the
// press; presses count only inside the window. A release left of or above
// the window comes as an unsigned 16-bit value (65535 for -1): the region
// spans that whole range as well.
#define REACH 16384
#define SPAN 65536

messenger_obj msg;
msg.init("mini");
msg.sendmessage("host", "connectgroupreceiver", "lamps");
msg.sendmessage("cfg", "getminisettings");
msg.sendmessage("lamps", "intlist");
msg.sendmessage("cfg", "getguisettings");

object squares;

// Settings and what the lamps show.
int size, layout, winx, winy, g7, g9;
int havesettings, havelamps, newlamps;
int present, lit, colours;
// The colour bit drawn in each cell; 0 for the all-off cell and beyond.
int cellbit[8];
// The drawing order and the lit and dark colour of each square.
int order[5], litrgb[5], darkrgb[5];
order[0] = 4;
litrgb[0] = 0xFF0000;
darkrgb[0] = 0x880000;
order[1] = 2;
litrgb[1] = 0xFFFF00;
darkrgb[1] = 0xAAAA00;
order[2] = 1;
litrgb[2] = 0x00FF00;
darkrgb[2] = 0x008800;
order[3] = 8;
litrgb[3] = 0xAAAAFF;
darkrgb[3] = 0x000088;
order[4] = 16;
litrgb[4] = 0xFFFFFF;
darkrgb[4] = 0x888888;
// The press: held, frames since it, dragging, moved; where it began.
int pressed, held, dragging, moved, downx, downy, startx, starty;
int codes[4];
info = "";

// One lamp list: the colours of every segment and which of them are on.
// Each lamp is 16 integers after the count; a list shorter than its count
// says ends where its parameters end.
program messages() {
  int lamps, k, s, code, on, bit, p;
  while (1) {
    if (msg.getmessage() == 0) {
      framesleep(6);
    } else if (streq(msg.command, "minisettings")) {
      msg.getint();
      size = msg.getint();
      layout = msg.getint();
      msg.getint();
      msg.getint();
      winx = msg.getint();
      winy = msg.getint();
      havesettings = 1;
    } else if (streq(msg.command, "lamps_intlist")) {
      lamps = msg.getint();
      present = 0;
      lit = 0;
      for (k = 0; k < lamps; k++) {
        p = k * 16 + 16;
        if (msg.getparam(p) == 0) {
          break;
        }
        msg.getint();
        msg.getint();
        msg.getint();
        for (s = 0; s < 4; s++) {
          codes[s] = msg.getint();
        }
        for (s = 0; s < 4; s++) {
          on = msg.getint();
          code = codes[s];
          if (code >= 1 && code <= 5) {
            bit = 1 << (code - 1);
            present = present | bit;
            if (on != 0) {
              lit = lit | bit;
            }
          }
        }
        for (s = 0; s < 5; s++) {
          msg.getint();
        }
      }
      colours = 0;
      for (s = 0; s < 5; s++) {
        if ((present & order[s]) != 0) {
          colours++;
        }
      }
      havelamps = 1;
      newlamps = 1;
    } else if (streq(msg.command, "guisettings")) {
      for (s = 1; s <= 9; s++) {
        if (s == 7) {
          g7 = msg.getint();
        } else if (s == 9) {
          g9 = msg.getint();
        } else {
          msg.getint();
        }
      }
    } else if (streq(msg.command, "info")) {
      sprintf(info, "miniwin %d.%d %dx%d", display.x, display.y, display.xs, display.ys);
      msg.sendreplymessage("mini_info", info);
    } else if (streq(msg.command, "ok") == 0) {
      msg.printmessage();
    }
  }
}

// The squares of the colours present, the lit ones bright, then the bevel.
function draw() {
  int s, x, y, k;
  squares.clear(0);
  for (k = 0; k < 8; k++) {
    cellbit[k] = 0;
  }
  x = 0;
  y = 0;
  k = 0;
  for (s = 0; s < 5; s++) {
    if ((present & order[s]) != 0) {
      if ((lit & order[s]) != 0) {
        squares.fillrect(x, y, size, size, litrgb[s]);
      } else {
        squares.fillrect(x, y, size, size, darkrgb[s]);
      }
      cellbit[k] = order[s];
      k++;
      x = x + size;
      if (x >= display.xs) {
        x = 0;
        y = y + size;
      }
    }
  }
  squares.drawline(0, 0, display.xs, 0, 0xCCCCCC);
  squares.drawline(0, 0, 0, display.ys, 0xCCCCCC);
  squares.drawline(display.xs - 1, 1, display.xs - 1, display.ys, 0x444444);
  squares.drawline(0, display.ys - 1, display.xs - 1, display.ys - 1, 0x444444);
  squares.set();
  display.update();
}

// The window once settings and a list with a colour came; afterwards a new
// list redraws it, or asks for a window of the new size.
program window() {
  int cells, opened;
  while (havesettings == 0 || havelamps == 0 || colours == 0) {
    framesleep(1);
  }
  if (layout < 1 || layout > 3) {
    layout = 1;
  }
  cells = colours + 1;
  if (layout == 1) {
    display.xs = size * cells;
    display.ys = size;
  } else if (layout == 2) {
    display.xs = size;
    display.ys = size * cells;
  } else if (cells == 2) {
    display.xs = size * 2;
    display.ys = size;
  } else if (cells <= 4) {
    display.xs = size * 2;
    display.ys = size * 2;
  } else {
    display.xs = size * 3;
    display.ys = size * 2;
  }
  display.title = "";
  display.x = winx;
  display.y = winy;
  // Never placed by the user: at the screen's right edge, half way down,
  // clear of the main window in the middle.
  if ((winx == 0) && (winy == 0)) {
    display.x = getscreenxs() - display.xs;
    display.y = (getscreenys() - display.ys) / 2;
  }
  display.norealtime = 1;
  display.stayontop = 1;
  display.open();
  squares.xs = display.xs;
  squares.ys = display.ys;
  squares.open();
  opened = present;
  newlamps = 0;
  draw();
  callback mouse(code, a, b) {
    int cell, bit, x, y;
    x = a - REACH;
    y = b - REACH;
    if (code == CB_INIT) {
      getmouseclick(0 - REACH, 0 - REACH, SPAN + 2 * REACH, SPAN + 2 * REACH);
      getmouserightclick(0 - REACH, 0 - REACH, SPAN + 2 * REACH, SPAN + 2 * REACH);
      getglobalmousemove();
      getframeticks();
    } else if (code == CB_MOUSECLICK) {
      pressed = 0;
      if (x >= 0 && y >= 0 && x < display.xs && y < display.ys) {
        pressed = 1;
      }
      held = 0;
      dragging = 0;
    } else if (code == CB_FRAMETICK) {
      held++;
    } else if (code == CB_MOUSEMOVEABS) {
      if (pressed == 0) {
        downx = a;
        downy = b;
        startx = display.x;
        starty = display.y;
      } else if (a != downx || b != downy) {
        if (abs(a - downx) > DRAGSTEP || abs(b - downy) > DRAGSTEP) {
          dragging = 1;
        }
        if (dragging != 0) {
          display.x = startx + a - downx;
          display.y = starty + b - downy;
          display.setpos();
          moved = 1;
        }
      }
    } else if (code == CB_MOUSEUP && pressed != 0) {
      pressed = 0;
      if (moved != 0) {
        msg.sendmessage("cfg", "setminipos", display.x, display.y);
        moved = 0;
      } else if (x >= 0 && y >= 0 && x < display.xs && y < display.ys) {
        cell = -1;
        if (size > 0) {
          cell = x / size + y / size * (display.xs / size);
        }
        bit = 0;
        if (cell >= 0 && cell < 8) {
          bit = cellbit[cell];
        }
        if (bit == 0) {
          lit = 0;
        } else if (held < LONGPRESS) {
          lit = bit;
        } else if ((lit & bit) != 0) {
          lit = lit - bit;
        } else {
          lit = lit | bit;
        }
        // "set": key, lamp ID, green, yellow, red, blue, white, flag, beep.
        msg.sendmessage("lamps", "set", 0, 0, lit & 1, (lit >> 1) & 1, (lit >> 2) & 1, (lit >> 3) & 1, (lit >> 4) & 1, g7, g9);
      }
    } else if (code == CB_MOUSERIGHTCLICK && x >= 0 && y >= 0 && x < display.xs && y < display.ys) {
      msg.sendmessage("ctrl", "minirightclicked");
    }
  }
  while (1) {
    framesleep(1);
    if (newlamps != 0) {
      newlamps = 0;
      if (present == opened) {
        draw();
      } else {
        msg.sendmessage("ctrl", "restartmini");
      }
    }
  }
}

messages.start();
window.start();
