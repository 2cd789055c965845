// os_web: what the browser page offers in place of the operating system,
// for the browser build of the GUI runtime: the page's messaging (the client
// script's send functions and its direct file requests) and its clock.
// Only the browser build has these (os_web_wasm.cpp).
#pragma once
#include "runtime/types.h"

// A receiver of the page's session on the server (a sub-messenger).
void os_webreceiver(const char* name);
// A message posted through the client script: opened, its parameters added
// in order, then sent. sub names the sending receiver ("" the session).
void os_webopen(const char* sub, const char* dest, const char* name);
void os_webint(i32 v);
void os_webstring(const char* text);
void os_websend();
// Asks the server for an archive file; the answer comes back through the
// page (vudi_gotresfile) with the same index.
void os_webgetresfile(const char* name, u32 index);
