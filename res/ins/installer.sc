// The installer window: install and remove buttons, a terminal for the
// installer module's progress lines, and an exit button once it is done.
//
// Only this instance's "installer" may steer the window: its messages carry
// the sender address "<instance>.installer". The instance's own prefix is
// learned at start from a message the window sends to itself, marked with a
// random number nobody else knows.

#define EXITFRAMES 300
#define BUTTONY 185

messenger_obj msg;
msg.init("instwin");
// init registers the receiver: the probe sent below waits there until the
// main program takes it (learnowner).
messenger_obj probe;
probe.init("instwin_probe");
token = random(1, 1000000000);
msg.sendmessage("instwin_probe", "probe", token);
// "<instance>.installer" once known; empty until then.
owner = "";

object background;
background.resourcefile = "ins/instwin.vx3";
background.z = 0;
background.load();
display.xs = background.xs;
display.ys = background.ys;
display.title = "PELUX Installer";
display.x = 100;
display.y = 100;
display.norealtime = 1;
display.open();
background.set();

terminal term;
term.rows = 10;
term.columns = 96;
term.color = 136;
term.z = 14;
term.x = 10;
term.y = display.ys - 10 - 10 * 13;
term.open();
background.drawrect(term.x - 2, term.y - 2, 96 * 6 + 2, 10 * 13 + 2, 136);

// The buttons: 0 install, 1 remove, 2 exit; each a normal and a mouse-over
// image, a clicked and a disabled flag.
object button[3], over[3];
int clicked[3], disabled[3], busy, countdown;
button[0].resourcefile = "ins/btn_install.vx3";
over[0].resourcefile = "ins/btn_install_mo.vx3";
button[0].x = 20;
button[1].resourcefile = "ins/btn_remove.vx3";
over[1].resourcefile = "ins/btn_remove_mo.vx3";
button[1].x = 320;
button[2].resourcefile = "ins/btn_exit.vx3";
over[2].resourcefile = "ins/btn_exit_mo.vx3";
button[2].x = 170;
for (i = 0; i < 3; i++) {
  button[i].y = BUTTONY;
  button[i].z = 9;
  button[i].load();
  over[i].x = button[i].x;
  over[i].y = BUTTONY;
  over[i].z = 9;
  over[i].load();
}
button[0].set();
button[1].set();
disabled[2] = 1;

// Hides and disables button k.
function disable(k) {
  disabled[k] = 1;
  button[k].deactivate();
  over[k].deactivate();
}

// Shows and enables button k.
function enable(k) {
  disabled[k] = 0;
  over[k].deactivate();
  button[k].set();
}

// What a button does: its rectangle registered at every CB_INIT pass (also
// while disabled, so that the exit button works once it is enabled), its
// mouse-over picture and its click only while enabled.
function buttonevent(k, code) {
  if (code == CB_INIT) {
    getmouseover(button[k].x, button[k].y, button[k].xs, button[k].ys);
    getmouseclick(button[k].x, button[k].y, button[k].xs, button[k].ys);
  } else if (disabled[k] == 0) {
    if (code == CB_MOUSEOVER) {
      button[k].deactivate();
      over[k].set();
      display.update();
    } else if (code == CB_MOUSEOUT) {
      over[k].deactivate();
      button[k].set();
      display.update();
    } else if (code == CB_MOUSECLICK) {
      clicked[k] = 1;
    }
  }
}

callback installbutton(code, a, b) {
  buttonevent(0, code);
}

callback removebutton(code, a, b) {
  buttonevent(1, code);
}

callback exitbutton(code, a, b) {
  buttonevent(2, code);
}

// The own instance's prefix from the probe the window sent itself.
function learnowner() {
  int n;
  while (probe.getmessage() != 0) {
    if (streq(probe.command, "probe") != 0) {
      if (probe.getint() == token) {
        n = strlen(probe.sender) - 7;
        if (n >= 0) {
          substring(owner, probe.sender, 0, n);
          strcat(owner, "installer");
        }
      }
    }
  }
}

// One message of the installer module; the same commands from anyone else
// are only dumped.
function handle() {
  int mine;
  mine = 0;
  if (strlen(owner) > 0) {
    if (streq(msg.sender, owner) != 0) {
      mine = 1;
    }
  }
  if (mine == 0) {
    msg.printmessage();
  } else if (streq(msg.command, "log")) {
    term.printf("%02d:%02d:%02d ", time_hh, time_mm, time_ss);
    msg.string = "";
    msg.getstring();
    term.print(msg.string);
    term.print("\n");
  } else if (streq(msg.command, "error")) {
    busy = 0;
    enable(2);
    term.print("*** error ****   Are you admin?\n");
  } else if (streq(msg.command, "exitsoon")) {
    busy = 0;
    disable(0);
    disable(1);
    enable(2);
    countdown = EXITFRAMES;
  } else if (streq(msg.command, "uninstall")) {
    // The uninstaller's own words on what Remove deletes.
    background.resourcefile = "ins/uninstwin.vx3";
    background.load();
    background.set();
    background.drawrect(term.x - 2, term.y - 2, 96 * 6 + 2, 10 * 13 + 2, 136);
    disable(0);
    over[1].deactivate();
    button[1].x = 170;
    over[1].x = 170;
    button[1].set();
    changecallbacks();
  } else {
    msg.printmessage();
  }
  display.update();
}

// Starts the installer module's work: the buttons go, the terminal clears.
function begin(command) {
  disable(0);
  disable(1);
  term.clear();
  msg.sendmessage("installer", command);
  busy = 1;
}

program main() {
  while (1) {
    if (strlen(owner) == 0) {
      learnowner();
    }
    if (escpressed != 0 || windowclosed != 0) {
      escpressed = 0;
      windowclosed = 0;
      if (busy == 0) {
        exit();
      }
    }
    if (strlen(owner) > 0) {
      if (msg.getmessage() != 0) {
        handle();
      }
    }
    if (clicked[0] != 0) {
      clicked[0] = 0;
      begin("start");
    }
    if (clicked[1] != 0) {
      clicked[1] = 0;
      begin("remove");
    }
    if (clicked[2] != 0) {
      clicked[2] = 0;
      exit();
    }
    if (countdown > 0) {
      countdown--;
      if (countdown == 0) {
        exit();
      }
    }
    framesleep(1);
  }
}

display.update();
main.start();
