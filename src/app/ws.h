// ws: the web host module. ctrl creates it in the hub (start mode 2) as a
// top-level module of the main thread. It makes the archive folder "web"
// the messenger's web root, relays the lamp command path ("command",
// "command.cgi") to "lamps" and the lamps' page back to the waiting request,
// answers every other path the archive does not hold with "not found" at
// once, logs browser sessions, hands the compiled GUI program to the
// browser client and turns an archive text into a PDF for a browser.
#pragma once
#include "modules/module.h"
#include "runtime/types.h"

struct message;

enum : u32 {
  WS_CYCLEMS = 10,
  WS_TABLEMAX = 16,
  WS_SIDSHOWN = 6,  // characters of a session id in the log
};

enum : u32 {
  WSCMD_HELP = 0,
  WSCMD_INFO = 1,
  WSCMD_WEBGETFILE = 2,
  WSCMD_CGI = 3,
  WSCMD_WEBCONNECTED = 4,
  WSCMD_WEBDISCONNECTED = 5,
  WSCMD_GETGUIPROGRAM = 6,
  WSCMD_WEBSESSIONSENDBUFFER = 7,
  WSCMD_SHOWWEBPDF = 8,
  WSCMD_WEBREQUESTGONE = 9,
  WSCMD_COUNT = 10,
};

struct wsctx {
  modulectx hdr;
  const char* commands[WS_TABLEMAX];
  u8 exitdone;
};

void ws_handler(modulectx* ctx, i32 code, void* arg);
// The web path asks for a lamp command.
bool ws_islampspath(const char* path);
// "showwebpdf" (archive entry name, font size; 0: 12) of the current
// message: "showpdf" with the PDF in Base64 on one line, no reply when the
// entry is missing or no PDF can be made.
void ws_showpdf(wsctx* c);
// Handles one message fetched from "ws".
void ws_command(wsctx* c, message* msg);
