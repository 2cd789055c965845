// The browser side of a web session. It keeps one long poll outstanding and
// reads the message frames it brings, posts messages one at a time in the
// order they were sent, makes direct requests for archive files, and gives
// the page's scripts a small messaging interface. The server sends this
// text after the line that sets sessionid.

var message_sender = "";
var message_msg = "";
var submessengername = [];
var submessengerrecmsg = [];
var submessengerrecr = [];
var submessengerrecw = [];
var submessengerreccnt = [];

var comm_ringsize = 64;
var comm_ring = new Array(comm_ringsize);
var comm_ringr = 0;
var comm_ringw = 0;
var comm_ringcnt = 0;

var comm_queue = new Array(128);
var comm_queuer = 0;
var comm_queuew = 0;
var comm_queuecnt = 0;

var comm_counter = Date.now();
var comm_poll = null;
var comm_post = null;
var comm_poststart = 0;
var comm_timer = null;
// Ticks of a second (comm_check) that the poll and the post have waited
// without a byte of their answers, and since the last byte of any answer.
var comm_pollticks = 0;
var comm_postticks = 0;
var comm_quiet = 0;

// A hub that does not answer at all (ended, or out of reach) is lost: the
// page says so and only the poll asks again, after a pause that grows with
// every failure; posts and direct requests wait for its first answer. A
// refused request is repeated after the same growing pause, so that nothing
// asks the hub again at once, without end.
var comm_lost = false;
var comm_fails = 0;
// Direct requests that wait (for the hub's answer, or for one on its way
// to end), oldest first, and those on their way. The browser opens few
// connections to one server, for all its tabs together: a page that asked
// for all its files at once would hold its own poll and the other tabs'
// requests behind them for as long as a slow link takes to bring them,
// and the hub would hear nothing of those pages meanwhile.
var comm_directs = [];
var comm_directout = 0;
var COMM_DIRECTS = 2;
var COMM_PAUSEMAX = 5000;
// The hub answers a post at once and a poll at least every 10 s
// (keepalive): one that hears nothing for COMM_SILENTTICKS more than that,
// while nothing else is heard from the hub either, shows the hub lost (a hub
// stopped, or out of reach without the connection ending) until it answers;
// a poll that hears nothing for COMM_POLLTICKS so is given up. An answer
// that keeps coming, however slowly, is waited for, and so is a request
// that waits for a connection behind answers that come (a browser opens
// few to one server). Ticks, not the clock: a page the browser froze or
// slowed down counts no silence meanwhile.
var COMM_KEEPALIVETICKS = 10;
var COMM_SILENTTICKS = 5;
var COMM_POLLTICKS = 30;

// Message dumps in the console: for whoever debugs the page (set it there).
var comm_debug = false;

// The current message: its frame and the parameter to read next.
var comm_cur = null;
var comm_curpos = 0;
// The message being prepared with openmessage.
var comm_open = null;

function comm_u32(dv, off) { return dv.getUint32(off, true); }

function comm_text(dv, off) {
  var s = "";
  for (var i = off; i < dv.byteLength; i++) {
    var c = dv.getUint8(i);
    if (c == 0) break;
    s += String.fromCharCode(c);
  }
  return s;
}

// A frame's parts; data is read in place from the reply's own bytes.
function comm_readframe(buf) {
  var dv = new DataView(buf);
  var f = {buf: buf, dv: dv, params: []};
  f.sender = comm_text(dv, comm_u32(dv, 16));
  f.name = comm_text(dv, comm_u32(dv, 12));
  f.dest = comm_text(dv, comm_u32(dv, 20));
  var n = comm_u32(dv, 24);
  for (var i = 0; i < n; i++) {
    var rec = 32 + 12 * i;
    f.params.push({type: comm_u32(dv, rec), a: comm_u32(dv, rec + 4), b: comm_u32(dv, rec + 8)});
  }
  return f;
}

function comm_base64(text) {
  var bytes = new TextEncoder().encode(String(text));
  var s = "";
  for (var i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
  return btoa(s);
}

function comm_param(v) {
  if (typeof v == "number") return "2," + Math.trunc(v);
  if (typeof v == "string") {
    var b = comm_base64(v);
    return "3," + b.length + "," + b;
  }
  return null;
}

function comm_body(sub, rec, name, params) {
  var body = sub + "\n" + rec + "\n" + name + "\n";
  for (var i = 0; i < params.length; i++) body += params[i] + "\n";
  return body;
}

function comm_params(args, first) {
  var out = [];
  for (var i = first; i < args.length && out.length < 10; i++) {
    var p = comm_param(args[i]);
    if (p != null) out.push(p);
  }
  return out;
}

// The pause before the next attempt: first (ms) after the first failure,
// doubled with each further one up to COMM_PAUSEMAX.
function comm_pause(first) {
  var p = first;
  for (var i = 1; i < comm_fails && p < COMM_PAUSEMAX; i++) p *= 2;
  return Math.min(p, COMM_PAUSEMAX);
}

// The page's sign and canvas; a script that runs before they are parsed
// shows the state once they are.
function comm_showlost(lost) {
  var sign = document.getElementById("lost");
  if (sign == null) {
    document.addEventListener("DOMContentLoaded", function() { comm_showlost(comm_lost); });
    return;
  }
  sign.style.display = lost ? "block" : "none";
  var screen = document.getElementById("screen");
  if (screen != null) screen.style.opacity = lost ? "0.4" : "";
}

// A byte of an answer came.
function comm_heard() { comm_quiet = 0; }

// A proxy between the page and the hub answers for the hub when it cannot
// reach it (bad gateway, gateway timeout): the hub is lost, not heard.
function comm_gateway(x) { return x.status == 502 || x.status == 504; }
function comm_heardfrom(x) {
  if (!comm_gateway(x)) comm_heard();
}

// The hub answered: what waited for it goes out.
function comm_answered() {
  comm_fails = 0;
  if (!comm_lost) return;
  comm_lost = false;
  comm_showlost(false);
  comm_directnext();
  comm_dopost();
}

function comm_setlost() {
  if (comm_lost) return;
  comm_lost = true;
  comm_showlost(true);
}

function comm_failed(lost) {
  comm_fails++;
  if (lost) comm_setlost();
}

function comm_reload() {
  if (comm_poll != null) comm_poll.abort();
  if (comm_post != null) comm_post.abort();
  comm_poll = null;
  comm_post = null;
  location.reload(true);
}

// Frames for the page, oldest first.
function comm_ringput(buf) {
  if (comm_ringcnt >= comm_ringsize) return;
  comm_ring[comm_ringw] = buf;
  comm_ringw = (comm_ringw + 1) % comm_ringsize;
  comm_ringcnt++;
}

function comm_tosub(buf) {
  // The PDF that the GUI asked for is the page's to show: the GUI program
  // in the runtime has no viewer.
  var f = comm_readframe(buf);
  if (f.name == "showpdf") {
    comm_own(f);
    return;
  }
  if (submessengername.length != 1) {
    console.log("to submessenger!! " + f.dest);
    return;
  }
  if (submessengerreccnt[0] >= comm_ringsize) return;
  submessengerrecmsg[0][submessengerrecw[0]] = buf;
  submessengerrecw[0] = (submessengerrecw[0] + 1) % comm_ringsize;
  submessengerreccnt[0]++;
}

function comm_dopoll() {
  var x = new XMLHttpRequest();
  comm_poll = x;
  x.open("GET", "vx3gfs?websession=" + sessionid + "&rnd=" + comm_counter++, true);
  x.responseType = "arraybuffer";
  comm_pollticks = 0;
  x.onprogress = x.onreadystatechange = function() {
    comm_heardfrom(x);
    if (comm_poll == x && !comm_gateway(x)) comm_pollticks = 0;
  };
  x.onload = function() {
    comm_heardfrom(x);
    if (comm_poll != x) return;
    if (comm_gateway(x)) {
      comm_pollfailed();
      return;
    }
    comm_poll = null;
    if (x.status != 200) {
      comm_failed(false);
      setTimeout(comm_dopoll, comm_pause(100));
      return;
    }
    comm_answered();
    var buf = x.response;
    var first = buf.byteLength > 0 ? new Uint8Array(buf)[0] : 0;
    if (first == 114) {  // "r": the session is gone
      comm_reload();
      return;
    }
    if (first == 115) {  // "s": for a sub-messenger
      comm_tosub(buf);
    } else {
      comm_ringput(buf);
    }
    comm_dopoll();
  };
  x.onerror = function() {
    if (comm_poll != x) return;
    comm_pollfailed();
  };
  x.send();
}

function comm_pollfailed() {
  comm_poll = null;
  comm_failed(true);
  setTimeout(comm_dopoll, comm_pause(1000));
}

// Posts the oldest queued message unless one is on its way (or waits to be
// posted again, or the hub is lost).
function comm_dopost() {
  if (comm_post != null || comm_queuecnt == 0 || comm_lost) return;
  var body = comm_queue[comm_queuer];
  var x = new XMLHttpRequest();
  comm_post = x;
  comm_poststart = Date.now();
  comm_postticks = 0;
  x.open("POST", "vx3cmd?websession=" + sessionid + "&rnd=" + comm_counter++, true);
  x.setRequestHeader("Content-type", "text/html");
  x.onprogress = x.onreadystatechange = function() {
    comm_heardfrom(x);
    if (comm_post == x && !comm_gateway(x)) comm_postticks = 0;
  };
  // The same body again, after the pause; the post stays the one on its way.
  function again() {
    setTimeout(function() {
      if (comm_post != x) return;
      comm_post = null;
      comm_dopost();
    }, comm_pause(100));
  }
  x.onload = function() {
    comm_heardfrom(x);
    if (comm_post != x) return;
    if (comm_gateway(x)) {
      comm_failed(true);
      again();
      return;
    }
    if (x.status == 200 && x.responseText == "rl") {
      comm_post = null;
      comm_reload();
      return;
    }
    if (x.status != 200) {
      comm_failed(false);
      again();
      return;
    }
    comm_post = null;
    comm_queue[comm_queuer] = null;
    comm_queuer = (comm_queuer + 1) % comm_queue.length;
    comm_queuecnt--;
    comm_answered();
    comm_dopost();
  };
  x.onerror = function() {
    if (comm_post != x) return;
    comm_failed(false);
    again();
  };
  x.send(body);
}

function comm_enqueue(body) {
  if (comm_queuecnt == comm_queue.length) {
    var grown = new Array(comm_queue.length * 2);
    for (var i = 0; i < comm_queuecnt; i++) grown[i] = comm_queue[(comm_queuer + i) % comm_queue.length];
    comm_queue = grown;
    comm_queuer = 0;
    comm_queuew = comm_queuecnt;
  }
  comm_queue[comm_queuew] = body;
  comm_queuew = (comm_queuew + 1) % comm_queue.length;
  comm_queuecnt++;
  comm_dopost();
}

// Once a second: a hub that does not answer is shown lost; a poll that
// hears nothing is given up, a post that hangs is given up and made again.
function comm_check() {
  var silent = ++comm_quiet >= COMM_SILENTTICKS;
  if (comm_poll != null) {
    comm_pollticks++;
    if (silent && comm_pollticks >= COMM_KEEPALIVETICKS + COMM_SILENTTICKS) comm_setlost();
    if (silent && comm_pollticks >= COMM_POLLTICKS) {
      var p = comm_poll;
      comm_poll = null;
      p.abort();
      comm_pollfailed();
    }
  }
  if (comm_post != null && comm_post.readyState != 4) {
    if (++comm_postticks >= COMM_SILENTTICKS && silent) comm_setlost();
    if (Date.now() - comm_poststart > 30000) {
      var x = comm_post;
      comm_post = null;
      x.abort();
      comm_dopost();
    }
  }
}

function openmessage(rec, name, sub) {
  comm_open = {rec: rec, name: name, sub: sub == undefined ? "" : sub, params: []};
}

function message_setint(v) {
  if (comm_open != null) comm_open.params.push("2," + Math.trunc(v));
}

function message_setstring(s) {
  if (comm_open != null) comm_open.params.push(comm_param(String(s)));
}

function sendmessage(rec, name) {
  if (arguments.length == 0) {
    if (comm_open == null) return;
    comm_enqueue(comm_body(comm_open.sub, comm_open.rec, comm_open.name, comm_open.params));
    comm_open = null;
    return;
  }
  comm_enqueue(comm_body("", rec, name, comm_params(arguments, 2)));
}

function sendreplymessage(name) {
  var args = [message_sender, name];
  for (var i = 1; i < arguments.length; i++) args.push(arguments[i]);
  sendmessage.apply(null, args);
}

function sendmessagedirect(rec, name) {
  comm_directs.push(arguments);
  comm_directnext();
}

// Starts the direct requests that wait, while the hub answers, up to
// COMM_DIRECTS on their way.
function comm_directnext() {
  while (!comm_lost && comm_directout < COMM_DIRECTS && comm_directs.length > 0) comm_direct(comm_directs.shift());
}

function comm_direct(args) {
  var q = "vx3cmd?rec=" + args[0] + "&msg=" + args[1];
  var params = comm_params(args, 2);
  for (var i = 0; i < params.length; i++) q += "&par" + i + "=" + params[i];
  // Named by the session: what the page asks tells the hub that it lives
  // while its poll waits behind such requests in the browser.
  q += "&websession=" + sessionid;
  var x = new XMLHttpRequest();
  comm_directout++;
  x.open("GET", q, true);
  x.responseType = "arraybuffer";
  // Asked again after the pause, before those that wait.
  function again() {
    comm_directout--;
    comm_failed(comm_gateway(x));
    setTimeout(function() {
      comm_directs.unshift(args);
      comm_directnext();
    }, comm_pause(100));
    comm_directnext();
  }
  x.onprogress = x.onreadystatechange = function() { comm_heardfrom(x); };
  x.onload = function() {
    comm_heardfrom(x);
    if (x.status != 200) {
      again();
      return;
    }
    comm_directout--;
    comm_answered();
    comm_ringput(x.response);
    comm_directnext();
  };
  x.onerror = again;
  x.send();
}

function comm_showpdf(text) {
  var bin = atob(text);
  if (typeof navigator != "undefined" && navigator.msSaveOrOpenBlob) {
    var bytes = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    navigator.msSaveOrOpenBlob(new Blob([bytes], {type: "application/pdf"}), "pdf.pdf");
    return;
  }
  var pdf = document.getElementById("pdf");
  var cancel = document.getElementById("pdfcancel");
  if (pdf == null) return;
  pdf.src = "data:application/pdf;base64," + text;
  pdf.style.display = "block";
  if (cancel != null) {
    cancel.style.left = ((window.innerWidth - 900) / 2 + 920) + "px";
    cancel.style.display = "block";
  }
}

// The frames the client handles itself never reach the page.
function comm_own(f) {
  var p = f.params;
  if (f.name == "keepalive") return true;
  if (f.name == "font6x13") {
    if (typeof vudi_gotfont6x13 == "function" && p.length > 0)
      vudi_gotfont6x13(new Uint8Array(f.buf, p[0].a, p[0].b));
    return true;
  }
  if (f.name == "resfile") {
    if (typeof vudi_gotresfile == "function" && p.length >= 3) {
      var data = p.length > 3 ? new Uint8Array(f.buf, p[3].a, p[3].b) : new Uint8Array(0);
      vudi_gotresfile(comm_text(f.dv, p[0].a), p[1].a, p[2].a, data);
    }
    return true;
  }
  if (f.name == "showpdf") {
    if (p.length > 0 && p[0].type == 3) comm_showpdf(comm_text(f.dv, p[0].a));
    return true;
  }
  return false;
}

function getmessage() {
  while (comm_ringcnt > 0) {
    var buf = comm_ring[comm_ringr];
    comm_ring[comm_ringr] = null;
    comm_ringr = (comm_ringr + 1) % comm_ringsize;
    comm_ringcnt--;
    var f = comm_readframe(buf);
    if (comm_own(f)) continue;
    comm_cur = f;
    comm_curpos = 0;
    message_sender = f.sender;
    message_msg = f.name;
    return 1;
  }
  return 0;
}

function comm_next() {
  if (comm_cur == null || comm_curpos >= comm_cur.params.length) return null;
  return comm_cur.params[comm_curpos++];
}

function message_getint() {
  var p = comm_next();
  return p != null && p.type == 2 ? p.a | 0 : 0;
}

// One character per byte: texts are handed over as the bytes they are.
function message_getstring() {
  var p = comm_next();
  return p != null && p.type == 3 ? comm_text(comm_cur.dv, p.a) : "";
}

function message_getdatabyte() {
  var p = comm_next();
  return p != null && p.type == 4 ? new Uint8Array(comm_cur.buf, p.a, p.b) : new Uint8Array(0);
}

function message_getdatauint32() {
  var p = comm_next();
  return p != null && p.type == 4 ? new Uint32Array(comm_cur.buf, p.a, p.b >> 2) : new Uint32Array(0);
}

function message_getdataint32() {
  var p = comm_next();
  return p != null && p.type == 4 ? new Int32Array(comm_cur.buf, p.a, p.b >> 2) : new Int32Array(0);
}

function message_print() {
  if (comm_cur == null || !comm_debug) return;
  console.log("message from " + comm_cur.sender + ":");
  console.log("msg=" + comm_cur.name);
  for (var i = 0; i < comm_cur.params.length; i++) {
    var p = comm_cur.params[i];
    if (p.type == 2) console.log("par[" + i + "]: type=2 int " + (p.a | 0));
    if (p.type == 3) console.log("par[" + i + "]: type=3 string " + comm_text(comm_cur.dv, p.a));
    if (p.type == 4) console.log("par[" + i + "]: type=4 data len " + p.b);
  }
}

function createmessenger(name) {
  var idx = submessengername.length;
  submessengername.push(name);
  submessengerrecmsg.push(new Array(comm_ringsize));
  submessengerrecr.push(0);
  submessengerrecw.push(0);
  submessengerreccnt.push(0);
  sendmessage("host", "createwebmessenger", name);
  return idx;
}

function getstringfromarray(bytes, off) {
  var s = "";
  for (var i = off; i < bytes.length && bytes[i] != 0; i++) s += String.fromCharCode(bytes[i]);
  return s;
}

function streq(a, b) { return a == b ? 1 : 0; }

function sgn(x) { return x > 0 ? 1 : x < 0 ? -1 : 0; }

function formathexcolor(c) { return "#" + ("000000" + (c >>> 0).toString(16)).slice(-6); }

// Each "%" up to the next "d" or "s" takes the next value as it is.
function sprintf(format) {
  var out = "";
  var k = 1;
  for (var i = 0; i < format.length; i++) {
    var ch = format.charAt(i);
    if (ch != "%") {
      out += ch;
      continue;
    }
    var j = i + 1;
    while (j < format.length && format.charAt(j) != "d" && format.charAt(j) != "s") j++;
    out += k < arguments.length ? arguments[k] : "";
    k++;
    i = j;
  }
  return out;
}

function comm_start() {
  comm_dopoll();
  comm_timer = setInterval(comm_check, 1000);
}

comm_start();
