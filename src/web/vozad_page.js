// The page's side of the browser GUI runtime. The client script hands it the
// GUI program (vudi_start) and the answers to its file requests
// (vudi_gotresfile); it runs the program headless in the WebAssembly
// runtime, once per animation frame, shows each new frame in the canvas,
// turns the canvas's mouse, wheel and keys into the window layer's events
// and gives the runtime the frames that arrive for its receiver.

// The window layer's event codes and key codes.
var VOZAD_LEFTDOWN = 2, VOZAD_LEFTUP = 3, VOZAD_MOVE = 4, VOZAD_KEYDOWN = 5, VOZAD_KEYUP = 6;
var VOZAD_RIGHTDOWN = 11, VOZAD_RIGHTUP = 12, VOZAD_WHEELUP = 14, VOZAD_WHEELDOWN = 15;
var VOZAD_KEYS = {
  ArrowLeft: 65536, ArrowRight: 65537, ArrowUp: 65538, ArrowDown: 65539, Home: 65540, End: 65541,
  Delete: 65542, Backspace: 65543, PageUp: 65544, PageDown: 65545, Enter: 13, Escape: 27, " ": 32
};
// The characters of keys that have no printable name.
var VOZAD_CHARS = {Enter: 13, Escape: 27, Backspace: 8, Tab: 9};

// The page's runtime once it runs, and the file answers that came before it.
var vozad_page = null;
var vozad_early = [];

// Bytes into the runtime's memory; the caller frees the block.
function vozad_copyin(M, bytes) {
  var p = M._malloc(bytes.length > 0 ? bytes.length : 1);
  M.HEAPU8.set(bytes, p);
  return p;
}

function vozad_text(M, s) {
  var n = M.lengthBytesUTF8(s) + 1;
  var p = M._malloc(n);
  M.stringToUTF8(s, p, n);
  return p;
}

// A runtime with the program (32-bit code words) loaded and started with
// param; null when the program is refused. screen [width, height] fixes the
// screen's size (tests); else it follows display.open().
function vozad_create(M, program, param, screen) {
  var v = M._vozad_new();
  if (v == 0) return null;
  if (screen) M._vozad_screen(v, screen[0], screen[1]);
  var words = new Uint8Array(program.buffer, program.byteOffset, program.byteLength);
  var p = vozad_copyin(M, words);
  var ok = M._vozad_load(v, p, words.length);
  M._free(p);
  if (!ok) {
    console.log("gui program refused");
    M._vozad_free(v);
    return null;
  }
  var r = {M: M, v: v, shown: 0, canvas: null, ctx: null};
  for (var i = 0; i < vozad_early.length; i++) vozad_putfile(r, vozad_early[i][0], vozad_early[i][1], vozad_early[i][2]);
  vozad_early = [];
  M._vozad_start(v, param);
  return r;
}

// A further program on the same runtime, its objects kept (tests); false
// when it is refused.
function vozad_next(r, program, param) {
  var M = r.M;
  var words = new Uint8Array(program.buffer, program.byteOffset, program.byteLength);
  var p = vozad_copyin(M, words);
  var ok = M._vozad_load(r.v, p, words.length);
  M._free(p);
  if (ok) M._vozad_start(r.v, param);
  return ok != 0;
}

function vozad_putfile(r, name, found, data) {
  var M = r.M;
  var n = vozad_text(M, name);
  var p = vozad_copyin(M, data);
  M._vozad_resfile(r.v, n, found, p, data.length);
  M._free(p);
  M._free(n);
}

// A frame for the runtime's receiver (the bytes of a session reply).
function vozad_message(r, buf) {
  var M = r.M;
  var bytes = new Uint8Array(buf);
  var p = vozad_copyin(M, bytes);
  var ok = M._vozad_message(r.v, p, bytes.length);
  M._free(p);
  return ok;
}

function vozad_event(r, code, a, b) { r.M._vozad_event(r.v, code, a >>> 0, b >>> 0); }

// One step of the page's loop: the frames for the runtime's receiver, then
// the runtime's cycle.
function vozad_step(r) {
  while (typeof submessengerreccnt != "undefined" && submessengerreccnt.length > 0 && submessengerreccnt[0] > 0) {
    var buf = submessengerrecmsg[0][submessengerrecr[0]];
    submessengerrecmsg[0][submessengerrecr[0]] = null;
    submessengerrecr[0] = (submessengerrecr[0] + 1) % submessengerrecmsg[0].length;
    submessengerreccnt[0]--;
    vozad_message(r, buf);
  }
  r.M._vozad_cycle(r.v);
}

// The newest frame as RGBA bytes {n, width, height, rgba} (rgba a view into
// the runtime's memory, valid until its next call), or null while no window
// is open.
function vozad_frame(r) {
  var M = r.M;
  var n = M._vozad_frame(r.v);
  if (n == 0) return null;
  var w = M._vozad_width(r.v), h = M._vozad_height(r.v);
  var p = M._vozad_rgba(r.v);
  return {n: n, width: w, height: h, rgba: M.HEAPU8.subarray(p, p + w * h * 4)};
}

function vozad_show(r) {
  var f = vozad_frame(r);
  if (f == null || f.n == r.shown) return;
  r.shown = f.n;
  var M = r.M, c = M._vozad_takechanged(r.v) >> 2;
  var x = M.HEAPU32[c], y = M.HEAPU32[c + 1], w = M.HEAPU32[c + 2], h = M.HEAPU32[c + 3];
  if (r.canvas.width != f.width || r.canvas.height != f.height) {
    r.canvas.width = f.width;
    r.canvas.height = f.height;
    x = 0, y = 0, w = f.width, h = f.height;
  }
  if (w == 0 || h == 0) return;
  // Only the rectangle that changed, its pixels straight from the
  // runtime's memory, without a copy of their own (a new view each time:
  // the memory may have grown).
  var px = new Uint8ClampedArray(f.rgba.buffer, f.rgba.byteOffset, f.rgba.length);
  r.ctx.putImageData(new ImageData(px, f.width, f.height), 0, 0, x, y, w, h);
}

function vozad_listen(r) {
  var c = r.canvas;
  function at(e) {
    var b = c.getBoundingClientRect();
    var sx = b.width > 0 ? c.width / b.width : 1, sy = b.height > 0 ? c.height / b.height : 1;
    return [Math.floor((e.clientX - b.left) * sx) & 0xFFFF, Math.floor((e.clientY - b.top) * sy) & 0xFFFF];
  }
  var last = [0, 0];
  c.tabIndex = 0;
  c.addEventListener("contextmenu", function(e) { e.preventDefault(); });
  c.addEventListener("mousedown", function(e) {
    c.focus();
    last = at(e);
    if (e.button == 0) vozad_event(r, VOZAD_LEFTDOWN, last[0], last[1]);
    if (e.button == 2) vozad_event(r, VOZAD_RIGHTDOWN, last[0], last[1]);
    e.preventDefault();
  });
  c.addEventListener("mouseup", function(e) {
    last = at(e);
    if (e.button == 0) vozad_event(r, VOZAD_LEFTUP, last[0], last[1]);
    if (e.button == 2) vozad_event(r, VOZAD_RIGHTUP, last[0], last[1]);
  });
  c.addEventListener("mousemove", function(e) {
    last = at(e);
    vozad_event(r, VOZAD_MOVE, last[0], last[1]);
  });
  c.addEventListener("wheel", function(e) {
    if (e.deltaY != 0) vozad_event(r, e.deltaY < 0 ? VOZAD_WHEELUP : VOZAD_WHEELDOWN, last[0], last[1]);
    e.preventDefault();
  }, {passive: false});
  // A mapped key gives its code; the character a key makes follows as a
  // character, as the window layer queues them.
  c.addEventListener("keydown", function(e) {
    var code = VOZAD_KEYS[e.key];
    if (code != undefined) vozad_event(r, VOZAD_KEYDOWN, code, e.repeat ? 1 | (1 << 30) : 1);
    var ch = e.key.length == 1 && !e.ctrlKey && !e.metaKey ? e.key.charCodeAt(0) : VOZAD_CHARS[e.key];
    if (ch != undefined) vozad_event(r, VOZAD_KEYDOWN, ch, 0);
    e.preventDefault();
  });
  c.addEventListener("keyup", function(e) {
    var code = VOZAD_KEYS[e.key];
    if (code != undefined) vozad_event(r, VOZAD_KEYUP, code, 1 | (3 << 30));
  });
}

// The client script's calls.

// Runs program in a new runtime that draws into the canvas screen. report,
// when given, hears "running" once the runtime runs, "shown" once its first
// frame is in the canvas, or "failed" when it cannot start (no canvas, the
// runtime's module did not load, the program was refused): the caller then
// decides whether to try again.
function vudi_start(program, screen, report) {
  function tell(state) {
    if (typeof report == "function") report(state);
  }
  if (screen == null || typeof screen.getContext != "function") {
    console.log("gui: no canvas to show the program in");
    tell("failed");
    return;
  }
  var loading;
  try {
    loading = vozad_module();
  } catch (e) {
    console.log("gui runtime not loaded: " + e);
    tell("failed");
    return;
  }
  loading.then(function(M) {
    var r = null;
    try {
      r = vozad_create(M, program, 2);
    } catch (e) {
      console.log("gui runtime not started: " + e);
    }
    if (r == null) {
      tell("failed");
      return;
    }
    r.canvas = screen;
    r.ctx = screen.getContext("2d");
    vozad_page = r;
    vozad_listen(r);
    tell("running");
    var shown = false;
    function loop() {
      vozad_step(r);
      vozad_show(r);
      if (!shown && r.shown != 0) {
        shown = true;
        tell("shown");
      }
      if (!r.M._vozad_ended(r.v)) requestAnimationFrame(loop);
    }
    requestAnimationFrame(loop);
  }, function(e) {
    console.log("gui runtime not loaded: " + e);
    tell("failed");
  });
}

function vudi_gotresfile(name, index, found, data) {
  if (vozad_page == null) {
    vozad_early.push([name, found, data.slice()]);
    return;
  }
  vozad_putfile(vozad_page, name, found, data);
}

// The 6x13 glyph table is linked into the runtime.
function vudi_gotfont6x13(data) {}
