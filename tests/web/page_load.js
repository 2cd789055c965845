// Runs the inline script of the hub's page (res/web/index.html) in a context
// of its own, with stand-ins for the window, the document, the clock and the
// requests, and prints what the page did when its script's load failed,
// one "key=value" line each.
//   node page_load.js INDEX_HTML
"use strict";
const fs = require("fs");
const vm = require("vm");

let now = 1000;
let timers = [];  // {at, f}
const listeners = {window: [], document: []};
const elements = {};  // the parser has not reached the signs yet
const probes = [];  // every request: {url, at, x}
let reloads = 0;

class Request {
  open(method, url) { this.url = method + " " + url; }
  send() { probes.push({url: this.url, at: now, x: this}); }
}
const ctx = {
  Math,
  Date: {now: () => now},
  console,
  XMLHttpRequest: Request,
  setTimeout: (f, ms) => timers.push({at: now + ms, f}),
  location: {reload: () => reloads++},
  document: {
    getElementById: (id) => elements[id] || null,
    addEventListener: (type, f) => listeners.document.push({type, f}),
  },
};
ctx.window = ctx;
ctx.addEventListener = (type, f, capture) => listeners.window.push({type, f, capture});

function out(k, v) { console.log(k + "=" + v); }
// The clock runs on by ms, the timers due meanwhile called in order.
function run(ms) {
  const end = now + ms;
  for (;;) {
    timers.sort((a, b) => a.at - b.at);
    if (timers.length == 0 || timers[0].at > end) break;
    const t = timers.shift();
    now = t.at;
    t.f();
  }
  now = end;
}
function fire(target) {
  for (const l of listeners.window)
    if (l.type == "error") l.f({target});
}
function lost() { return elements.lost ? elements.lost.style.display : "unread"; }

const html = fs.readFileSync(process.argv[2], "utf8");
const inline = html.match(/<script>([\s\S]*?)<\/script>/);
if (inline == null) {
  out("inline script", "none");
  process.exit(0);
}
vm.createContext(ctx);
vm.runInContext(inline[1], ctx);
out("listens", listeners.window.map((l) => l.type + (l.capture ? " capturing" : "")).join(","));

// Others' failures are not the page's script: a picture, the script's own
// run-time error (its target is the window).
fire({tagName: "IMG", src: "img/cancel.png"});
fire(ctx);
run(60000);
out("after others", probes.length + " " + reloads + " " + timers.length);

// The script's request fails while the parser has not reached the signs:
// the lost sign shows once it has.
fire({tagName: "SCRIPT", src: "http://127.0.0.1/pelux.js?abc"});
elements.loading = {style: {display: ""}};
elements.lost = {style: {display: "none"}};
out("before the signs", lost());
for (const l of listeners.document)
  if (l.type == "DOMContentLoaded") l.f();
out("with the signs", lost());

// The hub is away: each probe fails, the next comes after 1, 2, 4, 5 and
// 5 s (one that times out counts as failed); a second failing script adds
// no second round.
fire({tagName: "SCRIPT", src: "http://127.0.0.1/pelux.js?abc"});
const pauses = [];
for (let i = 0; i < 5; i++) {
  const n = probes.length;
  const from = now;
  while (probes.length == n && now - from < 60000) run(100);
  pauses.push(now - from);
  const x = probes[probes.length - 1].x;
  if (i == 2)
    x.ontimeout();
  else
    x.onerror();
}
out("pauses", pauses.join(","));
out("asked", probes[0].url.replace(/\?\d+$/, "?T") + " " + probes.length + " " + (probes[0].x.timeout > 0));
out("reloads while away", reloads);

// The hub answers: the page loads itself again, once.
run(10000);
probes[probes.length - 1].x.onload();
run(60000);
out("answered", reloads + " " + probes.length + " " + lost());
