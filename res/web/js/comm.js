// The page's own script: asks the web host for the GUI program, hands it to
// the GUI runtime when that is there, and shows every other message in the
// console.
var comm_guistarted = 0;

function comm_pageloop() {
  while (getmessage()) {
    if (message_msg == "guiprogram" && !comm_guistarted) {
      var program = message_getdataint32();
      if (typeof vudi_start == "function") {
        comm_guistarted = 1;
        vudi_start(program, document.getElementById("screen"));
      }
      continue;
    }
    message_print();
  }
}

sendmessage("ws", "getguiprogram");
setInterval(comm_pageloop, 10);
