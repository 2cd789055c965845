// Runs the hub page's own script (comm.js) in a context of its own, with
// stand-ins for the client script's messaging, the document, the clock and
// the GUI runtime's vudi_start, and prints what the page did at each step,
// one "key=value" line each.
//   node page_start.js COMM_JS
"use strict";
const fs = require("fs");
const vm = require("vm");

let now = 1000;
const inbox = [];  // messages for the page: [name, data]
const starts = [];  // every vudi_start: {program, screen, report}
const elements = {
  loading: {style: {display: ""}},
  guifailed: {style: {display: "none"}},
};
let loop = null;
const ctx = {
  Date: {now: () => now},
  Math,
  console: {log: () => {}},
  setInterval: (f) => (loop = f),
  document: {getElementById: (id) => elements[id] || null},
  message_msg: "",
  sendmessage: (rec, name) => out("asked", rec + " " + name),
  message_print: () => {},
  vudi_start: (program, screen, report) => starts.push({program, screen, report}),
};
ctx.getmessage = () => {
  if (inbox.length == 0) return 0;
  const [name, data] = inbox.shift();
  ctx.message_msg = name;
  ctx.current = data;
  return 1;
};
ctx.message_getdataint32 = () => ctx.current;

function out(k, v) { console.log(k + "=" + v); }
function tick(ms) {
  now += ms;
  loop();
}
// The page's state: starts made, counted as started, the two signs.
function state() {
  return starts.length + " " + vm.runInContext("comm_guistarted", ctx) + " " + elements.loading.style.display + "/" +
         elements.guifailed.style.display;
}

vm.createContext(ctx);
vm.runInContext(fs.readFileSync(process.argv[2], "utf8"), ctx);

// The program comes before the browser has read the canvas: nothing starts
// until the canvas is there, then it starts once, with that canvas.
const program = new Int32Array([7, 8, 9]);
inbox.push(["guiprogram", program]);
tick(10);
tick(1000);
out("before the canvas", state());
elements.screen = {id: "screen"};
tick(10);
out("with the canvas", state());
out("started with", (starts[0].program === program) + " " + (starts[0].screen === elements.screen));
tick(10);
out("while it loads", state());

// The runtime cannot start: the page says so and starts it again after 1,
// 2, 4, 5 and 5 s, never sooner.
const pauses = [];
for (let i = 0; i < 5; i++) {
  starts[starts.length - 1].report("failed");
  const n = starts.length;
  let waited = 0;
  while (starts.length == n && waited < 60000) {
    tick(100);
    waited += 100;
  }
  pauses.push(waited);
}
out("pauses", pauses.join(","));
out("after failures", state());

// It runs: counted as started, the failure sign gone, loading until the
// first frame; a program that comes again starts nothing more.
starts[starts.length - 1].report("running");
out("running", state());
starts[starts.length - 1].report("shown");
out("shown", state());
inbox.push(["guiprogram", program]);
tick(10000);
out("program again", state());
