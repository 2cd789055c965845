// Stand-in for the browser GUI runtime: this program was built without
// emscripten (or in a sanitizer build), so the page cannot run the GUI.
function vudi_start(program, screen, report) {
  if (screen == null) {
    if (typeof report == "function") report("failed");
    return;
  }
  var c = screen.getContext("2d");
  c.fillStyle = "#202020";
  c.fillRect(0, 0, screen.width, screen.height);
  c.fillStyle = "#e0e0e0";
  c.font = "16px sans-serif";
  c.fillText("browser GUI not built", 20, 40);
  if (typeof report == "function") {
    report("running");
    report("shown");
  }
}
function vudi_gotresfile(name, index, found, data) {}
function vudi_gotfont6x13(data) {}
