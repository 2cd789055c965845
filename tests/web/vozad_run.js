// Runs the browser GUI runtime (the built web/js/vozad.js) under node as the
// page would, with the client script's functions standing in for the
// session: what the runtime posts and asks for is printed, one line each.
//   node vozad_run.js VOZAD_JS STEP...
// Steps, in order:
//   roots:DIR:DIR...    answer file requests from these folders (next step)
//   file:NAME=PATH      the answer for NAME, given before the program starts
//   hold:1, hold:0      file requests wait unanswered, then are answered
//   screen:W,H          a fixed screen for the next program
//   program:PATH        load the code words of PATH and start with 0
//   next:PATH           load PATH into the same runtime and start it
//   param:N             the start parameter of the next program (default 0)
//   cycle:N             N page steps, the clock 10 ms further each
//   event:CODE,A,B      a window event
//   message:PATH        the bytes of PATH arrive as a frame for the receiver
//   frame:PATH          the newest frame as a binary PPM
//   object:SLOT:PATH    an image object's pixels as a binary PPM
//   start:PATH          the page's own start (vudi_start) of PATH in a new
//                       runtime, drawing into a stand-in canvas for up to 50
//                       animation frames; startbare:PATH the same without a
//                       canvas
// Printed: "post SUB DEST NAME PARAMS...", "getresfile NAME",
// "receiver NAME", "loaded N", "frame W H", "report STATE" (what vudi_start
// reports, once its runtime is there) and the runtime's own lines.
"use strict";
const fs = require("fs");
const path = require("path");
const vm = require("vm");

const args = process.argv.slice(2);
let now = 1000;
let roots = [];
let hold = false;
let early = [];
let pendingfiles = [];
let open = null;

function out(line) { process.stdout.write(line + "\n"); }

// The client script's functions the runtime calls.
const page = {
  submessengername: [],
  submessengerrecmsg: [],
  submessengerrecr: [],
  submessengerrecw: [],
  submessengerreccnt: [],
  createmessenger(name) {
    page.submessengername.push(name);
    page.submessengerrecmsg.push(new Array(64));
    page.submessengerrecr.push(0);
    page.submessengerrecw.push(0);
    page.submessengerreccnt.push(0);
    out("receiver " + name);
    return page.submessengername.length - 1;
  },
  openmessage(rec, name, sub) { open = {rec: rec, name: name, sub: sub, params: []}; },
  message_setint(v) { open.params.push("2," + Math.trunc(v)); },
  message_setstring(s) { open.params.push("3," + s); },
  sendmessage() {
    out(["post", open.sub == "" ? "-" : open.sub, open.rec, open.name].concat(open.params).join(" "));
    open = null;
  },
  sendmessagedirect(rec, name, file, index) {
    out(rec + " " + name + " " + file);
    pendingfiles.push([file, index]);
  },
  console: {log: (s) => out(String(s)), warn: (s) => out(String(s)), error: (s) => out(String(s))},
  require: require,
  performance: {now: () => now},
  crypto: require("crypto").webcrypto,
  TextDecoder: TextDecoder,
  TextEncoder: TextEncoder,
  WebAssembly: WebAssembly,
  process: process,
  __filename: args[0],
  __dirname: path.dirname(args[0]),
  Buffer: Buffer,
  setTimeout: setTimeout,
  clearTimeout: clearTimeout,
  Date: Date,
  atob: atob,
  Uint8Array: Uint8Array,
  Uint8ClampedArray: Uint8ClampedArray,
  ImageData: class {},
  requestAnimationFrame(f) {
    if (frames-- > 0) setTimeout(f, 0);
  },
};
let frames = 50;
// What vudi_start draws into and listens to.
const canvas = {
  width: 0,
  height: 0,
  getContext: () => ({putImageData() {}}),
  addEventListener() {},
  getBoundingClientRect: () => ({left: 0, top: 0, width: 0, height: 0}),
};
page.globalThis = page;
vm.createContext(page);
vm.runInContext(fs.readFileSync(args[0], "utf8"), page, {filename: args[0]});

function answerfiles() {
  if (hold) return;
  const ask = pendingfiles;
  pendingfiles = [];
  for (const [name, index] of ask) {
    let data = null;
    for (const r of roots) {
      const p = path.join(r, name);
      if (fs.existsSync(p) && fs.statSync(p).isFile()) {
        data = fs.readFileSync(p);
        break;
      }
    }
    page.vudi_gotresfile(name, index, data != null ? 1 : 0, new Uint8Array(data != null ? data : []));
  }
}

function ppm(w, h, rgba) {
  const head = Buffer.from("P6\n" + w + " " + h + "\n255\n");
  const body = Buffer.alloc(w * h * 3);
  for (let i = 0, o = 0; i < w * h * 4; i += 4) {
    body[o++] = rgba[i];
    body[o++] = rgba[i + 1];
    body[o++] = rgba[i + 2];
  }
  return Buffer.concat([head, body]);
}

page.vozad_module({vozad_now: () => now, print: out, printErr: out}).then((M) => {
  let r = null;
  let param = 0;
  let screen = null;
  for (const step of args.slice(1)) {
    const colon = step.indexOf(":");
    const kind = step.slice(0, colon), arg = step.slice(colon + 1);
    if (kind == "roots") {
      roots = arg.split(":");
    } else if (kind == "file") {
      const eq = arg.indexOf("=");
      page.vudi_gotresfile(arg.slice(0, eq), 0, 1, new Uint8Array(fs.readFileSync(arg.slice(eq + 1))));
    } else if (kind == "hold") {
      hold = arg == "1";
    } else if (kind == "param") {
      param = Number(arg);
    } else if (kind == "screen") {
      screen = arg.split(",").map(Number);
    } else if (kind == "start" || kind == "startbare") {
      const bytes = fs.readFileSync(arg);
      const words = new Int32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + (bytes.length & ~3)));
      page.vudi_start(words, kind == "start" ? canvas : null, (state) => out("report " + state));
    } else if (kind == "program" || kind == "next") {
      const bytes = fs.readFileSync(arg);
      const words = new Int32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
      if (kind == "next") {
        out("next " + (page.vozad_next(r, words, param) ? 1 : 0));
        continue;
      }
      r = page.vozad_create(M, words, param, screen);
      out("loaded " + (r != null ? 1 : 0));
      if (r != null) page.vozad_page = r;
    } else if (kind == "cycle") {
      for (let i = 0; i < Number(arg); i++) {
        answerfiles();
        now += 10;
        page.vozad_step(r);
      }
    } else if (kind == "event") {
      const [c, a, b] = arg.split(",").map(Number);
      page.vozad_event(r, c, a, b);
    } else if (kind == "message") {
      const bytes = fs.readFileSync(arg);
      const q = page.submessengerrecw;
      page.submessengerrecmsg[0][q[0]] = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length);
      q[0] = (q[0] + 1) % 64;
      page.submessengerreccnt[0]++;
    } else if (kind == "frame") {
      const f = page.vozad_frame(r);
      if (f == null) {
        out("no frame");
        continue;
      }
      out("frame " + f.width + " " + f.height);
      fs.writeFileSync(arg, ppm(f.width, f.height, f.rgba));
    } else if (kind == "object") {
      const [slot, file] = [arg.slice(0, arg.indexOf(":")), arg.slice(arg.indexOf(":") + 1)];
      const wh = M._malloc(8);
      const p = M._vozad_objectrgba(r.v, Number(slot), wh, wh + 4);
      if (p == 0) {
        out("no object " + slot);
      } else {
        const w = M.HEAPU32[wh >> 2], h = M.HEAPU32[(wh >> 2) + 1];
        fs.writeFileSync(file, ppm(w, h, M.HEAPU8.subarray(p, p + w * h * 4)));
      }
      M._free(wh);
    } else {
      out("unknown step " + step);
      process.exitCode = 2;
    }
  }
  if (r != null && M._vozad_ended(r.v)) out("ended");
});
