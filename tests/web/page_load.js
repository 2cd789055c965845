// Runs the inline script of the hub's page (res/web/index.html) in contexts
// of its own, one per load of the page, with stand-ins for the window, the
// document, the clock, the requests and the browser's session storage, and
// prints what the page did when its script's load failed, one "key=value"
// line each.
//   node page_load.js INDEX_HTML
"use strict";
const fs = require("fs");
const vm = require("vm");

function out(k, v) { console.log(k + "=" + v); }

const html = fs.readFileSync(process.argv[2], "utf8");
const inline = html.match(/<script>([\s\S]*?)<\/script>/);
if (inline == null) {
  out("inline script", "none");
  process.exit(0);
}

let now = 1000;
let timers = [];  // {at, f}
const stored = new Map();  // the session storage, kept across loads
const storage = {
  getItem: (k) => (stored.has(k) ? stored.get(k) : null),
  setItem: (k, v) => stored.set(k, String(v)),
  removeItem: (k) => stored.delete(k),
};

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

// One load of the page: its script run, the parser not yet at the signs.
function page() {
  timers = [];
  const p = {listeners: [], docs: [], elements: {}, probes: [], reloads: 0};
  class Request {
    open(method, url) { this.url = method + " " + url; }
    send() { p.probes.push({url: this.url, at: now, x: this}); }
  }
  const ctx = {
    Math,
    String,
    Number,
    Date: {now: () => now},
    XMLHttpRequest: Request,
    sessionStorage: storage,
    setTimeout: (f, ms) => timers.push({at: now + ms, f}),
    location: {reload: () => p.reloads++},
    document: {
      getElementById: (id) => p.elements[id] || null,
      addEventListener: (type, f) => p.docs.push({type, f}),
    },
  };
  ctx.window = ctx;
  ctx.addEventListener = (type, f, capture) => p.listeners.push({type, f, capture});
  vm.createContext(ctx);
  vm.runInContext(inline[1], ctx);
  p.ctx = ctx;
  p.fire = (type, target) => {
    for (const l of p.listeners)
      if (l.type == type && (type != "error" || l.capture)) l.f({target});
  };
  // The parser reaches the signs.
  p.parsed = () => {
    p.elements.loading = {style: {display: ""}};
    p.elements.lost = {style: {display: "none"}};
    for (const l of p.docs)
      if (l.type == "DOMContentLoaded") l.f();
  };
  p.lost = () => (p.elements.lost ? p.elements.lost.style.display : "unread");
  // Runs the clock until the next probe: the pause before it.
  p.nextprobe = () => {
    const n = p.probes.length;
    const from = now;
    while (p.probes.length == n && now - from < 60000) run(100);
    return now - from;
  };
  p.last = () => p.probes[p.probes.length - 1];
  return p;
}
const script = {tagName: "SCRIPT", src: "http://127.0.0.1/pelux.js?abc"};

// Others' failures are not the page's script: a picture, the script's own
// run-time error (its target is the window).
let p = page();
out("listens", p.listeners.map((l) => l.type + (l.capture ? " capturing" : "")).join(","));
p.fire("error", {tagName: "IMG", src: "img/cancel.png"});
p.fire("error", p.ctx);
run(60000);
out("after others", p.probes.length + " " + p.reloads + " " + timers.length);

// The script's request fails before the parser has reached the signs: the
// lost sign shows once it has.
p.fire("error", script);
out("before the signs", p.lost());
p.parsed();
out("with the signs", p.lost());

// The hub is away: each probe fails (the third by its time limit), the next
// comes after 1, 2, 4, 5 and 5 s; a second failing script adds no second
// round. Nothing loads the page meanwhile.
p.fire("error", script);
const pauses = [];
for (let i = 0; i < 5; i++) {
  pauses.push(p.nextprobe());
  if (i == 2)
    p.last().x.ontimeout();
  else
    p.last().x.onerror();
}
out("pauses", pauses.join(","));
out("asked", p.probes[0].url.replace(/\?\d+$/, "?T") + " " + p.probes.length + " " + (p.probes[0].x.timeout > 0));
out("reloads while away", p.reloads);

// The hub answers: the page loads itself again, once.
p.last().x.onerror();
p.nextprobe();
p.last().x.onload();
run(60000);
out("answered", p.reloads + " " + p.lost());

// The new load fails as well: its first probe waits as long as the last.
p = page();
p.fire("error", script);
p.parsed();
out("next load's first pause", p.nextprobe() + " " + p.lost());
p.last().x.onload();

// A load whose script came: the next failure starts at 1 s again.
p = page();
p.parsed();
p.fire("load", p.ctx);
out("after a load that came up", p.probes.length + " " + p.lost());
p = page();
p.fire("error", script);
out("then a failure's first pause", p.nextprobe());
