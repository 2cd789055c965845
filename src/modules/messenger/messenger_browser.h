// The messenger of the browser build: the GUI runtime's receivers live in
// the page. A receiver the script opens becomes a receiver of the page's
// session on the server (a sub-messenger); messages to receivers of the page
// stay in the page, every other one is posted through the client script.
// Frames for the page's receivers arrive as bytes and pass the frame check
// first. One thread; the same calls as the desktop's messenger.
#pragma once
#include "modules/messenger/messenger.h"

// local: names beginning with it stay in the page (the runtime's own inboxes).
bool messenger_browserinit(messenger* m, memory* mem, const char* local);
void messenger_browserfree(messenger* m);
// A frame for a receiver of the page (the page's own copy: the session marks
// a frame for a sub-messenger with "s" in place of the magic's first byte,
// which is put back here); false when it is not sound or no such receiver
// exists (logged, dropped).
bool messenger_browserframe(messenger* m, u8* frame, u32 len);
