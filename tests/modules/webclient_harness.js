// Runs the browser client script in a context of its own with a stand-in
// for XMLHttpRequest and the timers, feeds it the frames the C++ test wrote
// and prints what the page would see, one "key=value" line each.
//   node webclient_harness.js SCRIPT FRAMESDIR
"use strict";
const fs = require("fs");
const path = require("path");
const vm = require("vm");

const [script, dir] = process.argv.slice(2);
const frame = (name) => {
  const b = fs.readFileSync(path.join(dir, name));
  return b.buffer.slice(b.byteOffset, b.byteOffset + b.length);
};

const requests = [];  // every request the script made, in order
const logs = [];
const timers = [];
let reloads = 0;

class XHR {
  constructor() {
    this.headers = {};
    this.status = 0;
    this.response = null;
    this.responseText = "";
    this.aborted = false;
  }
  open(method, url) {
    this.method = method;
    this.url = url;
  }
  setRequestHeader(k, v) { this.headers[k] = v; }
  send(body) {
    this.body = body;
    requests.push(this);
  }
  abort() { this.aborted = true; }
  // No answer at all: the hub is gone.
  fail() { this.onerror(); }
  // The test answers a request.
  reply(status, data) {
    this.status = status;
    if (typeof data == "string") {
      this.responseText = data;
      this.response = new TextEncoder().encode(data).buffer;
    } else {
      this.response = data;
    }
    this.onload();
  }
}

// The page's PDF viewer and its close button; the lost-hub sign and the GUI's
// canvas.
const elements = {
  pdf: {style: {display: "none"}},
  pdfcancel: {style: {display: "none"}},
  lost: {style: {display: "none"}},
  screen: {style: {opacity: ""}},
};
// The script started in a page of its own: its document and its timers.
function start(document, timerlist) {
  const c = {
    XMLHttpRequest: XHR,
    TextEncoder, btoa, atob, Uint8Array, Uint32Array, Int32Array, DataView, ArrayBuffer, Math, String, Array, Date,
    console: {log: (s) => logs.push(String(s))},
    setTimeout: (f, ms) => timerlist.push({f, ms}),
    setInterval: (f, ms) => timerlist.push({f, ms, every: true}),
    location: {reload: () => reloads++},
    document,
    window: {innerWidth: 1000},
    sessionid: "S".repeat(30),
  };
  vm.createContext(c);
  vm.runInContext(fs.readFileSync(script, "utf8"), c);
  return c;
}
const ctx = start({getElementById: (id) => elements[id] || null}, timers);

const out = (k, v) => console.log(k + "=" + v);
const polls = () => requests.filter((r) => r.url.startsWith("vx3gfs"));
const posts = () => requests.filter((r) => r.method == "POST");
const lastPoll = () => polls()[polls().length - 1];

// One poll outstanding from the start.
out("polls", polls().length);
out("pollurl", lastPoll().url.replace(/rnd=\d+/, "rnd=N"));

// A frame with an int, a text and data, after a keepalive.
lastPoll().reply(200, frame("keepalive.bin"));
lastPoll().reply(200, frame("params.bin"));
out("polls after two replies", polls().length);
out("getmessage", vm.runInContext("getmessage()", ctx));
out("sender", vm.runInContext("message_sender", ctx));
out("name", vm.runInContext("message_msg", ctx));
out("int", vm.runInContext("message_getint()", ctx));
out("string", vm.runInContext("escape(message_getstring())", Object.assign(ctx, {escape})));
out("data", Array.from(vm.runInContext("message_getdatabyte()", ctx)).join(","));
out("after the last", vm.runInContext("message_getint()", ctx));
out("more", vm.runInContext("getmessage()", ctx));
vm.runInContext("comm_cur.params.length", ctx);
vm.runInContext("comm_curpos = 0", ctx);
// Dumps only for whoever debugs the page.
vm.runInContext("message_print()", ctx);
out("quiet print", logs.length);
vm.runInContext("comm_debug = true; message_print(); comm_debug = false", ctx);
out("print", logs.join("|"));
logs.length = 0;

// Words of data read in place.
lastPoll().reply(200, frame("words.bin"));
vm.runInContext("getmessage()", ctx);
out("words", Array.from(vm.runInContext("message_getdatauint32()", ctx)).join(","));
vm.runInContext("comm_curpos = 0", ctx);
out("signed", Array.from(vm.runInContext("message_getdataint32()", ctx)).join(","));

// Sub-messengers: with one, "s" frames reach it; with two, they are dropped.
vm.runInContext("createmessenger('gui')", ctx);
lastPoll().reply(200, frame("sub.bin"));
out("sub count", vm.runInContext("submessengerreccnt[0]", ctx));
// The PDF the GUI asked for goes to the page's viewer, not to the GUI.
lastPoll().reply(200, frame("subpdf.bin"));
out("pdf", elements.pdf.src + " " + elements.pdf.style.display + " " + elements.pdfcancel.style.display);
out("sub count after the pdf", vm.runInContext("submessengerreccnt[0]", ctx));
vm.runInContext("createmessenger('two')", ctx);
lastPoll().reply(200, frame("sub.bin"));
out("sub log", logs.join("|"));

// A failed poll waits 100 ms.
lastPoll().reply(500, "");
out("retry", timers[timers.length - 1].ms);
timers.pop().f();


// The sub-messengers' own posts go first.
for (let p = posts()[posts().length - 1]; p && !p.answered; p = posts()[posts().length - 1]) {
  p.answered = true;
  p.reply(200, "ok");
}
// Posts: one at a time, in order; a 500 posts the same body again.
const before = posts().length;
for (let i = 0; i < 200; i++) vm.runInContext("sendmessage('probe', 'm', " + i + ", 'x')", ctx);
out("posts outstanding", posts().length - before);
const bodies = [];
let repost = 0;
for (let n = 0; n < 1000; n++) {
  let p = posts()[posts().length - 1];
  if (p.answered && timers.length > 1 && !timers[timers.length - 1].every) {
    // A refused post goes again after its pause.
    repost = timers[timers.length - 1].ms;
    timers.pop().f();
    p = posts()[posts().length - 1];
  }
  if (p.answered) break;
  p.answered = true;
  bodies.push(p.body);
  p.reply(bodies.length == 5 ? 500 : 200, "ok");
}
const ints = bodies.map((b) => b.split("\n")[3]);
out("posted", bodies.length);
out("repost pause", repost);
out("fifth and sixth", ints[4] + " " + ints[5]);
let inorder = 1;
const seen = ints.filter((v, i) => i != 5);
for (let i = 0; i < seen.length; i++) if (seen[i] != "2," + i) inorder = 0;
out("in order", inorder);
out("first body", JSON.stringify(bodies[0]));
out("header", posts()[0].headers["Content-type"]);

// Texts go as Base64 of their UTF-8.
out("base64", vm.runInContext("comm_base64('\u00e4\u00f6\u20ac')", ctx));
out("sprintf", vm.runInContext("sprintf('a%db%5sc%%', 1, 'x', 9)", ctx));
out("hex", vm.runInContext("[formathexcolor(0), formathexcolor(0xff), formathexcolor(0x123456)].join(' ')", ctx));
out("sgn", vm.runInContext("[sgn(-3), sgn(0), sgn(2), streq('a','a'), streq('a','b')].join(' ')", ctx));

// A poll without any answer: the hub is lost. The page says so, and only
// the poll asks again, after pauses that grow to 5 s; a message and a direct
// request wait for the hub's first answer, then go out.
const before_lost = requests.length;
lastPoll().fail();
out("lost", elements.lost.style.display + " " + elements.screen.style.opacity);
const pauses = [];
for (let i = 0; i < 5; i++) {
  const t = timers.pop();
  pauses.push(t.ms);
  t.f();
  lastPoll().fail();
}
out("lost pauses", pauses.join(","));
vm.runInContext("sendmessage('probe', 'held'); sendmessagedirect('host', 'getresfile', 'a', 1)", ctx);
out("requests while lost", requests.length - before_lost);
timers.pop().f();
lastPoll().reply(200, frame("keepalive.bin"));
out("found", elements.lost.style.display + " " + elements.screen.style.opacity);
out("after the answer", requests.slice(-3).map((r) => r.method + " " + r.url.split("?")[0]).join(","));
// A direct request names the page's session, as its polls and posts do.
out("direct", requests.filter((r) => r.url.startsWith("vx3cmd?rec=")).pop().url);
posts()[posts().length - 1].reply(200, "ok");

// A page that asks for many files at once has two on their way; each
// answer lets the next go, in the order asked.
{
  const page = start({getElementById: (id) => elements[id] || null}, []);
  const from = requests.length;
  vm.runInContext("for (var i = 0; i < 5; i++) sendmessagedirect('host', 'getresfile', 'f' + i, i)", page);
  const directs = () => requests.slice(from).filter((r) => r.url.startsWith("vx3cmd?rec="));
  const out_ = [directs().length];
  for (let i = 0; i < 5; i++) {
    directs()[i].reply(200, frame("keepalive.bin"));
    out_.push(directs().length);
  }
  out("directs on their way", out_.join(",") + " " + directs().map((r) => atob(r.url.split(",")[2].split("&")[0])).join(""));
}

// "r" reloads.
lastPoll().reply(200, "rl");
out("reloads", reloads);

// A hub lost as the script starts, before the page's signs are parsed: the
// lost sign shows once they are.
{
  const early = {};
  const parsed = [];
  start({
    getElementById: (id) => early[id] || null,
    addEventListener: (name, f) => name == "DOMContentLoaded" && parsed.push(f),
  }, []);
  lastPoll().fail();
  early.lost = {style: {display: "none"}};
  early.screen = {style: {opacity: ""}};
  parsed.forEach((f) => f());
  out("lost before the signs", early.lost.style.display);
}

// A hub that goes silent (no answer, no error: stopped, or out of reach
// without the connection ending): a post shows it lost after a few ticks of
// a second of silence, and found once it answers; a poll a keepalive
// period later, and it is given up and made again later still.
{
  const signs = {lost: {style: {display: "none"}}, screen: {style: {opacity: ""}}};
  const ticks = [];
  const page = start({getElementById: (id) => signs[id] || null}, ticks);
  const check = ticks.find((t) => t.every).f;
  vm.runInContext("sendmessage('probe', 'm')", page);
  const post = posts()[posts().length - 1];
  // While other answers come (the post waits for a connection behind
  // them), the hub is not silent.
  vm.runInContext("sendmessagedirect('host', 'getresfile', 'a', 1)", page);
  const direct = requests[requests.length - 1];
  for (let i = 0; i < 20; i++) {
    direct.onprogress();
    check();
  }
  out("post behind answers", signs.lost.style.display);
  direct.reply(200, frame("keepalive.bin"));
  let n = 0;
  for (; n < 60 && signs.lost.style.display != "block"; n++) check();
  out("silent post", n + " " + signs.lost.style.display);
  post.reply(200, "ok");
  out("post answered", signs.lost.style.display);
  lastPoll().reply(200, frame("keepalive.bin"));
  const poll = lastPoll();
  for (n = 0; n < 60 && signs.lost.style.display != "block"; n++) check();
  out("silent poll", n + " " + signs.lost.style.display);
  for (; n < 60 && !poll.aborted; n++) check();
  ticks.filter((t) => !t.every).forEach((t) => t.f());
  out("poll given up", n + " " + poll.aborted + " " + (lastPoll() != poll));
}

// Behind a proxy the hub lost is the proxy's answer for it (bad gateway,
// gateway timeout): the poll, a post and a direct request each show the hub
// lost, and the hub's own answer shows it found.
{
  const shown = [];
  for (const status of [502, 504]) {
    for (const door of ["poll", "post", "direct"]) {
      const signs = {lost: {style: {display: "none"}}, screen: {style: {opacity: ""}}};
      const tl = [];
      const page = start({getElementById: (id) => signs[id] || null}, tl);
      let r = lastPoll();
      if (door == "post") {
        vm.runInContext("sendmessage('probe', 'm')", page);
        r = posts()[posts().length - 1];
      } else if (door == "direct") {
        vm.runInContext("sendmessagedirect('host', 'getresfile', 'a', 1)", page);
        r = requests[requests.length - 1];
      }
      r.onreadystatechange();
      r.reply(status, "");
      const lost = signs.lost.style.display;
      // After the pause the poll asks again (a post and a direct request
      // wait for it); the hub answers it.
      tl.filter((t) => !t.every).forEach((t) => t.f());
      lastPoll().reply(200, frame("keepalive.bin"));
      shown.push(status + " " + door + " " + lost + " " + signs.lost.style.display);
    }
  }
  out("gateway", shown.join(","));
}
