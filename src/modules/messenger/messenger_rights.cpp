// messenger rights: the table of who may give which command, and the check
// every receiver runs before it acts.
#include "modules/messenger/messenger_rights.h"

#include <cstring>

#include "runtime/dbg.h"
#include "runtime/fmt.h"
#include "runtime/str.h"

namespace {

constexpr u8 Y = RIGHT_YES;
constexpr u8 N = RIGHT_NO;
constexpr u8 A = RIGHT_ANSWER;

// A TCP link is the remote GUI (-guiclient=) or another instance: it sends
// "lamps" and "cfg" the commands of the GUI program, and "host" what links
// exchange. A page runs the same GUI program in the browser and asks "host"
// and "ws" for what the page itself needs. Notices of this instance's own
// messenger and modules speak for this instance alone.
// clang-format off
const rightsrow kRights[] = {
    // receiver   command                      own  pipe  tcp  web
    {"host",      "gettcpconnections",        {Y,   Y,    N,   N}},
    {"host",      "getsocketconnections",     {Y,   Y,    N,   N}},
    {"host",      "getexternalconnections",   {Y,   Y,    N,   N}},
    {"host",      "getwebconnections",        {Y,   Y,    N,   N}},
    {"host",      "gettcpinfo",               {Y,   Y,    N,   Y}},  // the settings page shows the server
    {"host",      "getmodbusinfo",            {Y,   Y,    N,   N}},
    {"host",      "getreceivers",             {Y,   Y,    N,   N}},
    {"host",      "getlocalreceivers",        {Y,   Y,    N,   N}},
    {"host",      "getallreceivers",          {Y,   Y,    N,   N}},
    {"host",      "list_getreceivers",        {Y,   Y,    Y,   N}},  // a link asks for our names
    {"host",      "list_receivers",           {Y,   Y,    Y,   N}},  // and tells us its own
    {"host",      "info",                     {Y,   Y,    N,   N}},
    {"host",      "memdump",                  {Y,   Y,    N,   N}},
    {"host",      "getownip",                 {Y,   Y,    N,   Y}},  // the settings page shows the address
    {"host",      "connect",                  {Y,   Y,    N,   N}},
    {"host",      "disconnectall",            {Y,   Y,    N,   N}},
    {"host",      "tcpserver",                {Y,   Y,    N,   N}},
    {"host",      "tcpserverlocal",           {Y,   Y,    N,   N}},
    {"host",      "stoptcpserver",            {Y,   Y,    N,   N}},
    {"host",      "connectexternalmodules",   {Y,   Y,    N,   N}},
    {"host",      "connect2externalgroup",    {Y,   Y,    N,   N}},
    {"host",      "connectgroupreceiver",     {Y,   Y,    Y,   Y}},  // the GUIs join the group "lamps"
    {"host",      "connectgrouprectomain",    {Y,   Y,    N,   N}},
    {"host",      "webfile",                  {Y,   Y,    N,   N}},
    {"host",      "webtext",                  {Y,   Y,    N,   N}},
    {"host",      "webhtml",                  {Y,   Y,    N,   N}},
    {"host",      "web404",                   {Y,   Y,    N,   N}},
    {"host",      "closewebsession",          {Y,   Y,    N,   N}},
    {"host",      "createwebmessenger",       {Y,   Y,    N,   Y}},
    {"host",      "getf6x13",                 {Y,   Y,    N,   Y}},
    {"host",      "getresfile",               {Y,   Y,    N,   Y}},
    {"host",      "modbus_setbyte",           {Y,   Y,    N,   N}},
    {"host",      "modbus_setbyte_ifexists",  {Y,   Y,    N,   N}},
    {"host",      "modbusregs",               {Y,   Y,    N,   N}},
    {"host",      "debugstate",               {Y,   Y,    N,   N}},
    {"host",      "setdebug",                 {Y,   Y,    N,   N}},
    {"host",      "cleardebug",               {Y,   Y,    N,   N}},
    {"host",      "debugfile",                {Y,   N,    N,   N}},  // where this process writes files
    {"host",      "quit",                     {Y,   Y,    N,   N}},

    {"cfg",       "help",                     {Y,   Y,    N,   N}},
    {"cfg",       "listsettings",             {Y,   Y,    N,   N}},  // a dump of the store
    {"cfg",       "getguisettings",           {Y,   Y,    Y,   Y}},
    // The server keys in it need the right of "checktcp" (ctrl below).
    {"cfg",       "saveguisettings",          {Y,   Y,    Y,   Y}},
    {"cfg",       "getminisettings",          {Y,   Y,    Y,   Y}},
    {"cfg",       "setminipos",               {Y,   Y,    N,   N}},

    {"ctrl",      "help",                     {Y,   Y,    N,   N}},
    {"ctrl",      "info",                     {Y,   Y,    N,   N}},
    {"ctrl",      "startgui",                 {Y,   Y,    N,   N}},
    {"ctrl",      "stopgui",                  {Y,   Y,    N,   N}},
    {"ctrl",      "startmini",                {Y,   Y,    N,   N}},
    {"ctrl",      "stopmini",                 {Y,   Y,    N,   N}},
    {"ctrl",      "guiclosed",                {Y,   Y,    N,   N}},
    {"ctrl",      "minirightclicked",         {Y,   Y,    N,   N}},
    {"ctrl",      "restartmini",              {Y,   Y,    N,   N}},
    {"ctrl",      "lamps_changed",            {Y,   Y,    N,   N}},
    {"ctrl",      "lamp_connected",           {Y,   Y,    N,   N}},
    {"ctrl",      "lamp_disconnected",        {Y,   Y,    N,   N}},
    {"ctrl",      "lamps_intlist",            {Y,   Y,    N,   N}},
    {"ctrl",      "clientconnected",          {Y,   Y,    N,   N}},
    {"ctrl",      "ok",                       {Y,   Y,    N,   N}},
    {"ctrl",      "guiquit",                  {Y,   Y,    N,   N}},
    {"ctrl",      "clientdisconnected",       {Y,   Y,    N,   N}},
    {"ctrl",      "checktcp",                 {Y,   Y,    N,   N}},  // who reaches this instance, and how
    {"ctrl",      "setminimode",              {Y,   Y,    N,   N}},
    {"ctrl",      "setminisize",              {Y,   Y,    N,   N}},
    {"ctrl",      "setminipos",               {Y,   Y,    N,   N}},
    {"ctrl",      "guiminimized",             {Y,   Y,    N,   N}},
    {"ctrl",      "stdout",                   {Y,   Y,    N,   N}},
    {"ctrl",      "debugon",                  {Y,   Y,    N,   Y}},  // the settings page's debug switch
    {"ctrl",      "debugoff",                 {Y,   Y,    N,   Y}},
    {"ctrl",      "lamps_wait",               {Y,   Y,    N,   N}},  // the owner's lamps are being set up

    {"lamps",     "help",                     {Y,   Y,    N,   N}},
    {"lamps",     "info",                     {Y,   Y,    N,   N}},
    {"lamps",     "memdump",                  {Y,   Y,    N,   N}},
    {"lamps",     "intlist",                  {Y,   Y,    Y,   Y}},
    {"lamps",     "beep",                     {Y,   Y,    N,   N}},
    {"lamps",     "set",                      {Y,   Y,    Y,   Y}},
    {"lamps",     "listsettings",             {Y,   Y,    N,   N}},  // a dump of the store
    {"lamps",     "setsegmentcolor",          {Y,   Y,    Y,   Y}},
    {"lamps",     "setuserid",                {Y,   Y,    N,   Y}},  // a lamp's identity, for good
    {"lamps",     "modbusconnected",          {Y,   N,    N,   N}},
    {"lamps",     "modbuswritten",            {Y,   N,    N,   N}},
    {"lamps",     "cgi",                      {Y,   Y,    N,   N}},
    {"lamps",     "cgigone",                  {Y,   N,    N,   N}},
    {"lamps",     "printstates",              {Y,   Y,    N,   N}},
    {"lamps",     "resetlamp",                {Y,   Y,    N,   Y}},  // forgets the lamp, loads it anew
    {"lamps",     "setvar",                   {Y,   Y,    N,   N}},  // raw register writes
    {"lamps",     "clientconnected",          {Y,   N,    N,   N}},  // links of other instances
    {"lamps",     "clientdisconnected",       {Y,   N,    N,   N}},

    {"ws",        "help",                     {Y,   Y,    N,   N}},
    {"ws",        "info",                     {Y,   Y,    N,   N}},
    {"ws",        "webgetfile",               {Y,   N,    N,   N}},
    {"ws",        "cgi",                      {Y,   N,    N,   N}},
    {"ws",        "webconnected",             {Y,   N,    N,   N}},
    {"ws",        "webdisconnected",          {Y,   N,    N,   N}},
    {"ws",        "getguiprogram",            {Y,   Y,    N,   Y}},
    {"ws",        "websessionsendbuffer",     {Y,   N,    N,   N}},
    {"ws",        "webrequestgone",           {Y,   N,    N,   N}},
    {"ws",        "showwebpdf",               {Y,   Y,    N,   Y}},

    {"guihost",   "help",                     {Y,   Y,    N,   N}},
    {"guihost",   "info",                     {Y,   Y,    N,   N}},
    {"guihost",   "memdump",                  {Y,   Y,    N,   N}},
    {"minihost",  "help",                     {Y,   Y,    N,   N}},
    {"minihost",  "info",                     {Y,   Y,    N,   N}},
    {"minihost",  "memdump",                  {Y,   Y,    N,   N}},

    // The windows. What the hub sends its GUIs: the lamp list to the group
    // "lamps", the settings and the lamps' "ok" as answers. A pipe or TCP
    // link brings them to a remote GUI from the hub it works for; the
    // rest (the server's state and address, "startminimized", the mini
    // window's place, a PDF) comes from this instance's own modules.
    {"gui",       "lamps_intlist",            {Y,   A,    A,   N}},
    {"gui",       "guisettings",              {Y,   A,    A,   N}},
    {"gui",       "minisettings",             {Y,   A,    A,   N}},
    {"gui",       "ok",                       {Y,   A,    A,   N}},
    {"gui",       "*",                        {Y,   N,    N,   N}},
    {"mini",      "lamps_intlist",            {Y,   A,    A,   N}},
    {"mini",      "guisettings",              {Y,   A,    A,   N}},
    {"mini",      "minisettings",             {Y,   A,    A,   N}},
    {"mini",      "ok",                       {Y,   A,    A,   N}},
    {"mini",      "*",                        {Y,   N,    N,   N}},
    {"instwin",   "*",                        {Y,   N,    N,   N}},
    {"instwin_probe", "*",                    {Y,   N,    N,   N}},
    // The runtime of every window: code to run, images and vector work
    // between its own two receivers.
    {"_rt",       "*",                        {Y,   N,    N,   N}},
    {"_w",        "*",                        {Y,   N,    N,   N}},

    {"installer", "start",                    {Y,   N,    N,   N}},
    {"installer", "remove",                   {Y,   N,    N,   N}},
    {"installer", "clientconnected",          {Y,   N,    N,   N}},
    {"installer", "clientdisconnected",       {Y,   N,    N,   N}},
};
// clang-format on

constexpr u32 kRows = sizeof(kRights) / sizeof(kRights[0]);

const char* const kOriginNames[RIGHTS_ORIGINS] = {"own module", "pipe instance", "tcp link", "web session"};

}  // namespace

const rightsrow* rights_table(u32* count) {
  *count = kRows;
  return kRights;
}

const rightsrow* rights_find(const char* receiver, const char* command) {
  if (receiver == nullptr || command == nullptr) return nullptr;
  const rightsrow* any = nullptr;
  for (const rightsrow& r : kRights) {
    if (!str_equal(r.receiver, receiver)) continue;
    if (str_equal(r.command, command)) return &r;
    if (str_equal(r.command, "*")) any = &r;
  }
  return any;
}

u8 rights_grant(const char* receiver, const char* command, u32 origin) {
  if (origin >= RIGHTS_ORIGINS) return RIGHT_NO;
  const rightsrow* r = rights_find(receiver, command);
  if (r == nullptr) return origin == RIGHTS_OWN || origin == RIGHTS_PIPE ? RIGHT_YES : RIGHT_NO;
  return r->allow[origin];
}

u32 rights_origin(messenger* m, const message* msg) {
  switch (msg->origin) {
    case MSG_ORIGIN_MODULE:
      // A session's sub-messenger sends as a main-thread receiver.
      if (msg->senderrec != nullptr && str_startswith(msg->senderrec, "websess_")) return RIGHTS_WEB;
      return messenger_isownaddress(m, msg->senderaddr) ? RIGHTS_OWN : RIGHTS_TCP;
    // The link reader let only frames in the pipe peer's own name through.
    case MSG_ORIGIN_LINK: return RIGHTS_PIPE;
    case MSG_ORIGIN_SESSION: return RIGHTS_WEB;
    default: return RIGHTS_TCP;
  }
}

const char* rights_originname(u32 origin) { return origin < RIGHTS_ORIGINS ? kOriginNames[origin] : "?"; }

bool rights_allowed(const char* receiver, const char* command, u32 origin) {
  return rights_grant(receiver, command, origin) == RIGHT_YES;
}

bool rights_fromaliased(messenger* m, const message* msg) {
  if (msg->origin != MSG_ORIGIN_LINK && msg->origin != MSG_ORIGIN_REMOTE) return false;
  // The link reader let only frames in the peer's own name through: the
  // sender address begins with the peer instance and a dot.
  const char* from = msg->senderaddr != nullptr ? msg->senderaddr : "";
  const char* dot = str_chr(from, '.');
  if (dot == nullptr || dot == from) return false;
  u32 n = static_cast<u32>(dot - from);
  threadctx* mc = m->threads[0].load(std::memory_order_relaxed);
  for (u32 i = 0; mc != nullptr && i < mc->capacity; i++) {
    const receiver* r = mc->receivers[i];
    if (r == nullptr || r->id == 0 || r->alias == nullptr) continue;
    if (strncmp(r->alias, from, n) == 0 && r->alias[n] == '.') return true;
  }
  return false;
}

void rights_refused(messenger* m, const message* msg, const char* receiver, const char* what) {
  char head[MESSENGER_NAMEMAX + 1];
  str_concat3(head, receiver, ": ", what != nullptr ? what : "", static_cast<u32>(sizeof(head)));
  char from[MESSENGER_NAMEMAX * 2 + 2];
  msg_shown(from, msg->senderaddr, static_cast<u32>(sizeof(from)));
  char line[DBG_LINESIZE];
  fmt_sprintf(line, static_cast<u32>(sizeof(line)), "%s refused from %s %s", static_cast<const char*>(head),
              rights_originname(rights_origin(m, msg)), static_cast<const char*>(from));
  messenger_refused(m, MSGLINE_RIGHTS, line);
}

bool rights_check(messenger* m, const message* msg, const char* receiver, const char* command, const char* shown) {
  u8 g = rights_grant(receiver, command != nullptr ? command : "", rights_origin(m, msg));
  if (g == RIGHT_YES || (g == RIGHT_ANSWER && rights_fromaliased(m, msg))) return true;
  rights_refused(m, msg, shown != nullptr ? shown : receiver, command);
  return false;
}

bool messenger_fromlocal(messenger* m, const message* msg) {
  u32 origin = rights_origin(m, msg);
  return origin == RIGHTS_OWN || origin == RIGHTS_PIPE;
}
