// Runs the inline script of the hub's page (res/web/index.html) in contexts
// of its own, one per load of the page, with stand-ins for the document,
// the clock, the requests and the browser's session storage, and prints
// how the page read its script and what it did when that failed or
// stalled, one "key=value" line each.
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
let timers = [];  // {at, f, every}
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
    if (t.every) timers.push({at: now + t.every, f: t.f, every: t.every, id: t.id});
    t.f();
  }
  now = end;
}

// One load of the page: its script run; the server wrote the page script's
// tag into the template.
function page() {
  timers = [];
  const p = {docs: [], requests: [], reloads: 0, ran: []};
  class Request {
    open(method, url) { this.url = method + " " + url; }
    send() { p.requests.push(this); }
    abort() { this.aborted = true; }
  }
  const tag = {getAttribute: (name) => (name == "src" ? "pelux.js?abc" : null)};
  const elements = {
    lost: {style: {display: "none"}},
    pagescript: {content: {querySelector: (what) => (what == "script" ? tag : null)}},
  };
  let ids = 0;
  const ctx = {
    Math,
    String,
    Number,
    Date: {now: () => now},
    XMLHttpRequest: Request,
    sessionStorage: storage,
    setTimeout: (f, ms) => timers.push({at: now + ms, f}),
    setInterval: (f, ms) => {
      timers.push({at: now + ms, f, every: ms, id: ++ids});
      return ids;
    },
    clearInterval: (id) => { timers = timers.filter((t) => t.id != id); },
    location: {reload: () => p.reloads++},
    document: {
      getElementById: (id) => elements[id] || null,
      addEventListener: (type, f) => p.docs.push({type, f}),
      createElement: (name) => ({name, text: ""}),
      body: {appendChild: (e) => p.ran.push(e.name + ":" + e.text)},
    },
  };
  ctx.window = ctx;
  vm.createContext(ctx);
  vm.runInContext(inline[1], ctx);
  // The parser reaches the end of the page.
  p.parsed = () => {
    for (const l of p.docs)
      if (l.type == "DOMContentLoaded") l.f();
  };
  p.lost = () => elements.lost.style.display;
  p.probes = () => p.requests.filter((r) => r.url.indexOf("favicon") >= 0);
  // Runs the clock until the next probe: the pause before it.
  p.nextprobe = () => {
    const n = p.probes().length;
    const from = now;
    while (p.probes().length == n && now - from < 60000) run(100);
    return now - from;
  };
  p.lastprobe = () => p.probes()[p.probes().length - 1];
  return p;
}

// The page asks for the script its template names once it is parsed; the
// script that comes runs.
let p = page();
out("listens", p.docs.map((l) => l.type).join(","));
p.parsed();
const first = p.requests[0];
out("asked", first.url);
first.status = 200;
first.responseText = "var zran = 1;";
first.onload();
run(60000);
out("came", p.ran.join(",") + " " + p.lost() + " " + p.requests.length + " " + timers.length);

// Its request fails (the hub ended during the download, or refused it):
// the lost sign shows, the hub is asked again after 1, 2, 4, 5 and 5 s (the
// third probe fails by its time limit, the fourth is a proxy's answer that
// it cannot reach the hub), never at once, and the page loads itself again
// once the hub answers.
for (const how of ["error", "refused"]) {
  p = page();
  p.parsed();
  if (how == "error") {
    p.requests[0].onerror();
  } else {
    p.requests[0].status = 503;
    p.requests[0].onload();
  }
  out(how, p.lost() + " " + p.ran.length);
  const pauses = [];
  for (let i = 0; i < 5; i++) {
    pauses.push(p.nextprobe());
    if (i == 2) {
      p.lastprobe().ontimeout();
    } else if (i == 3) {
      p.lastprobe().status = how == "error" ? 502 : 504;
      p.lastprobe().onload();
    } else {
      p.lastprobe().onerror();
    }
  }
  out(how + " pauses", pauses.join(","));
  out(how + " asked", p.probes()[0].url.replace(/\?\d+$/, "?T") + " " + p.probes().length + " " +
      (p.probes()[0].timeout > 0) + " " + p.reloads);
  p.nextprobe();
  p.lastprobe().onload();
  run(60000);
  out(how + " answered", p.reloads);
  stored.clear();
}

// The script comes slowly, some of it every second, for a minute: the page
// waits. Then nothing of it comes: after 10 s the page gives it up, shows
// the lost sign and asks the hub.
p = page();
p.parsed();
const slow = p.requests[0];
for (let i = 0; i < 60; i++) {
  run(1000);
  slow.onprogress();
}
out("slow", p.lost() + " " + (slow.aborted === true));
let still = 0;
while (p.lost() != "block" && still < 60000) {
  run(100);
  still += 100;
}
out("stalled", still + " " + (slow.aborted === true));
out("stalled pause", p.nextprobe());
p.lastprobe().onerror();

// The next load fails as well: its first probe waits as long as the last.
p = page();
p.parsed();
p.requests[0].onerror();
out("next load's first pause", p.nextprobe());
p.lastprobe().onload();

// A load whose script came: the next failure starts at 1 s again.
p = page();
p.parsed();
p.requests[0].status = 200;
p.requests[0].responseText = "";
p.requests[0].onload();
p = page();
p.parsed();
p.requests[0].onerror();
out("then a failure's first pause", p.nextprobe());
