// Runs the inline script of the hub's page (res/web/index.html) in contexts
// of its own, one per load of the page, with stand-ins for the document,
// the clock, the requests and the browser's session storage, and prints
// how the page read its script and what it did when that failed, stalled
// or broke off, one "key=value" line each.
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

// What the page's promises do next happens before the test looks.
const settle = () => new Promise((done) => setImmediate(done));

// The clock runs on by ms, the timers due meanwhile called in order.
async function run(ms) {
  const end = now + ms;
  for (;;) {
    await settle();
    timers.sort((a, b) => a.at - b.at);
    if (timers.length == 0 || timers[0].at > end) break;
    const t = timers.shift();
    now = t.at;
    if (t.every) timers.push({at: now + t.every, f: t.f, every: t.every, id: t.id});
    t.f();
  }
  now = end;
  await settle();
}

const enc = new TextEncoder();

// One fetch of the page's: the test answers its head, sends its body in
// parts and ends or breaks it.
class Fetch {
  constructor(url, opts) {
    this.url = url;
    this.cache = opts.cache;
    const h = opts.headers || {};
    this.range = h["Range"] || "";
    this.ifrange = h["If-Range"] || "";
    this.aborted = false;
    this.reads = [];
    this.parts = [];
    this.ended = false;
    this.broken = false;
    this.head = new Promise((ok, no) => {
      this.ok = ok;
      this.no = no;
    });
    opts.signal.listeners.push(() => {
      this.aborted = true;
      this.fail();
    });
  }
  answer(status, headers) {
    const h = headers || {};
    this.ok({
      status,
      headers: {get: (k) => (k in h ? String(h[k]) : null)},
      body: {getReader: () => ({read: () => new Promise((ok, no) => {
        this.reads.push({ok, no});
        this.pump();
      })})},
    });
  }
  pump() {
    while (this.reads.length > 0 && (this.parts.length > 0 || this.ended || this.broken)) {
      const r = this.reads.shift();
      if (this.parts.length > 0) {
        r.ok({done: false, value: this.parts.shift()});
      } else if (this.broken) {
        r.no(new Error("broken"));
      } else {
        r.ok({done: true});
      }
    }
  }
  send(text) {
    this.parts.push(enc.encode(text));
    this.pump();
  }
  end() {
    this.ended = true;
    this.pump();
  }
  fail() {
    this.broken = true;
    this.no(new Error("failed"));
    this.pump();
  }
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
  class AbortController {
    constructor() { this.signal = {listeners: []}; }
    abort() { this.signal.listeners.forEach((f) => f()); }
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
    Uint8Array,
    TextDecoder,
    AbortController,
    Date: {now: () => now},
    XMLHttpRequest: Request,
    fetch: (url, opts) => {
      const f = new Fetch(url, opts);
      p.requests.push(f);
      return f.head;
    },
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
  p.fetches = () => p.requests.filter((r) => r instanceof Fetch);
  p.last = () => p.fetches()[p.fetches().length - 1];
  // Runs the clock until the next probe: the pause before it.
  p.nextprobe = async () => {
    const n = p.probes().length;
    const from = now;
    while (p.probes().length == n && now - from < 60000) await run(100);
    return now - from;
  };
  // Runs the clock until the page asks for the script again: the pause.
  p.nextfetch = async () => {
    const n = p.fetches().length;
    const from = now;
    while (p.fetches().length == n && now - from < 60000) await run(100);
    return now - from;
  };
  p.lastprobe = () => p.probes()[p.probes().length - 1];
  return p;
}

const script = "var zran = 1; // " + "x".repeat(300);
const head200 = (text, tag) => ({"Content-Length": enc.encode(text).length, "ETag": tag});

(async () => {
  // The page asks for the script its template names once it is parsed; the
  // script that comes, in parts, runs.
  let p = page();
  out("listens", p.docs.map((l) => l.type).join(","));
  p.parsed();
  await settle();
  const first = p.last();
  out("asked", first.url + " " + first.cache + " '" + first.range + "'");
  first.answer(200, head200("var zran = 1;", "\"v1\""));
  first.send("var zran");
  first.send(" = 1;");
  first.end();
  await run(60000);
  out("came", p.ran.join(",") + " " + p.lost() + " " + p.requests.length + " " + timers.length);

  // Its request fails before anything came (the hub ended, or refused it):
  // the lost sign shows, the hub is asked again after 1, 2, 4, 5 and 5 s
  // (the third probe fails by its time limit, the fourth is a proxy's
  // answer that it cannot reach the hub), never at once, and the page
  // loads itself again once the hub answers.
  for (const how of ["error", "refused"]) {
    p = page();
    p.parsed();
    await settle();
    if (how == "error") {
      p.last().fail();
    } else {
      p.last().answer(503, {});
    }
    await settle();
    out(how, p.lost() + " " + p.ran.length);
    const pauses = [];
    for (let i = 0; i < 5; i++) {
      pauses.push(await p.nextprobe());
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
    await p.nextprobe();
    p.lastprobe().onload();
    await run(60000);
    out(how + " answered", p.reloads);
    stored.clear();
  }

  // The script comes slowly, some of it every second, for a minute: the
  // page waits, without the sign. Then the link hiccups: nothing for 12 s.
  // At the tenth silent second the sign shows; the bytes come again on the
  // same answer, the sign goes, and the page runs the whole script, asked
  // for once.
  p = page();
  p.parsed();
  await settle();
  const text = script;
  p.last().answer(200, head200(text, "\"v1\""));
  for (let i = 0; i < 60; i++) {
    await run(1000);
    p.last().send(text.substr(i * 5, 5));
  }
  out("slow", p.lost() + " " + p.last().aborted + " " + p.fetches().length);
  let silent = 0;
  while (p.lost() != "block" && silent < 60000) {
    await run(100);
    silent += 100;
  }
  await run(12000 - silent);
  const shown = p.lost();
  p.last().send(text.substr(300));
  await settle();
  out("hiccup", silent + " " + shown + " " + p.lost() + " " + p.fetches().length + " " + p.last().aborted);
  p.last().end();
  await run(1000);
  out("hiccup ran", p.ran.length == 1 && p.ran[0] == "script:" + text ? "whole" : p.ran.join(","));

  // The answer breaks off after 100 bytes: the sign shows, and after a
  // pause the rest alone is asked for, of the version the page has part
  // of; the rest comes (206) and the whole script runs.
  stored.clear();
  p = page();
  p.parsed();
  await settle();
  p.last().answer(200, head200(text, "\"v1\""));
  p.last().send(text.substr(0, 100));
  await settle();
  p.last().fail();
  await settle();
  const broken = p.lost();
  const pause = await p.nextfetch();
  let rest = p.last();
  out("broken", broken + " " + pause + " " + rest.range + " " + rest.ifrange + " " + rest.cache);
  rest.answer(206, {"Content-Range": "bytes 100-" + (text.length - 1) + "/" + text.length, "ETag": "\"v1\""});
  rest.send(text.substr(100, 150));
  await settle();
  const back = p.lost();
  rest.send(text.substr(250));
  rest.end();
  await run(1000);
  out("broken ran", (p.ran.length == 1 && p.ran[0] == "script:" + text ? "whole" : p.ran.join(",")) + " " + back +
      " " + p.fetches().length);

  // An answer silent for 30 ticks is given up, and the rest asked for;
  // that answer ends short of the length: the rest again; a proxy that
  // cannot reach the hub (502) is asked again after a longer pause; a hub
  // of another version answers with its whole script (200), which runs.
  stored.clear();
  p = page();
  p.parsed();
  await settle();
  const given = p.last();
  given.answer(200, head200(text, "\"v1\""));
  given.send(text.substr(0, 40));
  await settle();
  silent = 0;
  while (!given.aborted && silent < 60000) {
    await run(1000);
    silent += 1000;
  }
  await p.nextfetch();
  rest = p.last();
  out("given up", silent + " " + given.aborted + " " + rest.range);
  rest.answer(206, {"Content-Range": "bytes 40-" + (text.length - 1) + "/" + text.length});
  rest.send(text.substr(40, 60));
  rest.end();
  const pauses = [await p.nextfetch()];
  out("short", p.last().range);
  p.last().answer(502, {});
  pauses.push(await p.nextfetch());
  const other = "var zother = 2;";
  p.last().answer(200, head200(other, "\"v2\""));
  p.last().send(other);
  p.last().end();
  await run(1000);
  out("other version", pauses.join(",") + " " + p.ran.join(",") + " " + p.lost());

  // A part that does not go on from what the page has, or a refusal of the
  // rest (416): what came goes, the hub is asked, and the page loads again.
  // An answer without a tag that breaks off is given up the same way: the
  // page cannot ask for the rest of it.
  for (const how of ["elsewhere", "416", "untagged"]) {
    stored.clear();
    p = page();
    p.parsed();
    await settle();
    p.last().answer(200, how == "untagged" ? {"Content-Length": text.length} : head200(text, "\"v1\""));
    p.last().send(text.substr(0, 100));
    await settle();
    p.last().fail();
    if (how != "untagged") {
      await p.nextfetch();
      if (how == "416") {
        p.last().answer(416, {"Content-Range": "bytes */" + text.length});
      } else {
        p.last().answer(206, {"Content-Range": "bytes 50-" + (text.length - 1) + "/" + text.length});
      }
    }
    await settle();
    const lost = p.lost();
    await p.nextprobe();
    p.lastprobe().onload();
    await run(1000);
    out(how, lost + " " + p.fetches().length + " " + p.ran.length + " " + p.reloads);
  }

  // A load that failed leaves its count: the next load's first pause is as
  // long as the last; after a load whose script came, 1 s again.
  stored.clear();
  p = page();
  p.parsed();
  await settle();
  p.last().fail();
  await p.nextprobe();
  p.lastprobe().onerror();
  p = page();
  p.parsed();
  await settle();
  p.last().fail();
  out("next load's first pause", await p.nextprobe());
  p = page();
  p.parsed();
  await settle();
  p.last().answer(200, head200("", "\"v1\""));
  p.last().end();
  await run(1000);
  p = page();
  p.parsed();
  await settle();
  p.last().fail();
  out("then a failure's first pause", await p.nextprobe());
})();
