// messenger commands: the steps the files of the "host" commands share.
// Main thread only.
#pragma once
#include "modules/messenger/messenger.h"
#include "runtime/types.h"

struct strbuf;

// A named message from "host" to the command's sender address, not yet
// sent; NULL when it cannot be made.
message* hostcmd_reply(messenger* m, const message* cmd, const char* name);
// The reply name with the text as its one string, sent.
void hostcmd_replytext(messenger* m, const message* cmd, const char* name, const strbuf* sb);

// Receiver lists: which 0 "getreceivers", 1 "getlocalreceivers",
// 2 "getallreceivers", 3 "list_getreceivers".
void hostcmd_receivers(messenger* m, message* cmd, u32 which);
// "list_receivers": the names a peer reports for its host link.
void hostcmd_peerreceivers(messenger* m, message* cmd);
// "info": the system info text.
void hostcmd_info(messenger* m, message* cmd);
// which 0 "debugstate", 1 "setdebug", 2 "cleardebug".
void hostcmd_debug(messenger* m, message* cmd, u32 which);
