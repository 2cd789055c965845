// The page's own script: asks the web host for the GUI program, hands it to
// the GUI runtime once the page can show it, and shows every other message
// in the console. It runs as soon as the browser reads <body>, before the
// canvas is there, and on a slow or busy computer the program may come
// first: it waits for the canvas. Until the GUI shows its first frame the
// page says that it is loading; a runtime that cannot start is said so on
// the page and started again after a pause that grows with every failure,
// as a lost hub is asked again.
var comm_guiprogram = null;  // the program, until its runtime runs
var comm_guistarted = 0;     // 1 once the runtime runs
var comm_guistarting = false;
var comm_guifails = 0;
var comm_guinext = 0;  // no start before this time (ms)

function comm_sign(id, on) {
  var sign = document.getElementById(id);
  if (sign != null) sign.style.display = on ? "block" : "none";
}

function comm_guireport(state) {
  if (state == "running") {
    comm_guistarted = 1;
    comm_guiprogram = null;
    comm_guifails = 0;
    comm_sign("guifailed", false);
  } else if (state == "shown") {
    comm_sign("loading", false);
  } else if (state == "failed") {
    comm_guistarting = false;
    comm_guifails++;
    comm_guinext = Date.now() + Math.min(1000 * Math.pow(2, comm_guifails - 1), 5000);
    comm_sign("guifailed", true);
  }
}

function comm_guistart() {
  if (comm_guistarted || comm_guistarting || comm_guiprogram == null || Date.now() < comm_guinext) return;
  var screen = document.getElementById("screen");
  if (screen == null || typeof vudi_start != "function") return;
  comm_guistarting = true;
  vudi_start(comm_guiprogram, screen, comm_guireport);
}

function comm_pageloop() {
  while (getmessage()) {
    if (message_msg == "guiprogram") {
      if (!comm_guistarted) comm_guiprogram = message_getdataint32();
      continue;
    }
    message_print();
  }
  comm_guistart();
}

sendmessage("ws", "getguiprogram");
setInterval(comm_pageloop, 10);
