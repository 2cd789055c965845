// prelude: the GUI runtime's builtin classes as a table, and the prelude text
// made from a table.
#include "script/compiler/prelude.h"

#include "runtime/str.h"
#include "runtime/strbuf.h"

namespace {

// The 16 parameter slots that most builtin classes hold among their members.
// clang-format off
#define PRELUDE_PARAMS                                                                          \
  {"p1", PRELUDE_PLAIN},  {"p2", PRELUDE_PLAIN},  {"p3", PRELUDE_PLAIN},  {"p4", PRELUDE_PLAIN},  \
  {"p5", PRELUDE_PLAIN},  {"p6", PRELUDE_PLAIN},  {"p7", PRELUDE_PLAIN},  {"p8", PRELUDE_PLAIN},  \
  {"p9", PRELUDE_PLAIN},  {"p10", PRELUDE_PLAIN}, {"p11", PRELUDE_PLAIN}, {"p12", PRELUDE_PLAIN}, \
  {"p13", PRELUDE_PLAIN}, {"p14", PRELUDE_PLAIN}, {"p15", PRELUDE_PLAIN}, {"p16", PRELUDE_PLAIN}
// clang-format on

const preludemember functions_members[] = {
    PRELUDE_PARAMS,
};
// A name's position in this array is the number prelude_method returns for it, so random is 5
// here. Inserting or removing a name renumbers those after it, while appending leaves the existing
// numbers alone.
const char* const functions_methods[] = {
    "framesleep",
    "clear",
    "sprintf",
    "printf",
    "exit",
    "random",
    "polar2x",
    "polar2y",
    "dimintarray",
    "cleararray",
    "copyarray",
    "benchtime",
    "getms",
    "getcolor565",
    "getcolor888",
    "getid",
    "sin1000",
    "streq",
    "strlen",
    "sendappmessage",
    "setappmessagelist",
    "broadcastappmessages",
    "changedir",
    "getmouseover",
    "getmouseclick",
    "initmessage",
    "sendmessage",
    "getmessage",
    "getscreenxs",
    "getscreenys",
    "changecallbacks",
    "broadcastcallbacks",
    "getframeticks",
    "getmouserightclick",
    "getkeys",
    "getmousemove",
    "getscrollwheel",
    "getglobalmousemove",
    "cacheresfile",
};
// No parameter slots here, so xs is member 0. All 21 entries are plain, which prelude_text writes
// as two lines of eight names and one of five.
const preludemember graphic_members[] = {
    {"xs", PRELUDE_PLAIN},
    {"ys", PRELUDE_PLAIN},
    {"title", PRELUDE_PLAIN},
    {"fullscreen", PRELUDE_PLAIN},
    {"x", PRELUDE_PLAIN},
    {"y", PRELUDE_PLAIN},
    {"monitor", PRELUDE_PLAIN},
    {"frame", PRELUDE_PLAIN},
    {"ms", PRELUDE_PLAIN},
    {"backbuffers", PRELUDE_PLAIN},
    {"linedrop", PRELUDE_PLAIN},
    {"coldrop", PRELUDE_PLAIN},
    {"format", PRELUDE_PLAIN},
    {"rotation", PRELUDE_PLAIN},
    {"norealtime", PRELUDE_PLAIN},
    {"driver", PRELUDE_PLAIN},
    {"guix", PRELUDE_PLAIN},
    {"guiy", PRELUDE_PLAIN},
    {"minimizebutton", PRELUDE_PLAIN},
    {"stayontop", PRELUDE_PLAIN},
    {"startminimized", PRELUDE_PLAIN},
};
const char* const graphic_methods[] = {
    "open",
    "update",
    "setpos",
};
// The slots come first and take positions 0 to 15, so xs is member 16. Members with a kind of
// their own (image, bitmap, keyframeavailable) stand among the plain ones and keep their place in
// the numbering, but each breaks the run of plain names in the text.
const preludemember object_members[] = {
    PRELUDE_PARAMS,
    {"xs", PRELUDE_PLAIN},
    {"ys", PRELUDE_PLAIN},
    {"alphablack", PRELUDE_PLAIN},
    {"file", PRELUDE_PLAIN},
    {"rtgrn1", PRELUDE_PLAIN},
    {"container", PRELUDE_PLAIN},
    {"movie", PRELUDE_PLAIN},
    {"frames", PRELUDE_PLAIN},
    {"bufferframes", PRELUDE_PLAIN},
    {"fps1000", PRELUDE_PLAIN},
    {"rtgrn2", PRELUDE_PLAIN},
    {"animation", PRELUDE_PLAIN},
    {"x", PRELUDE_PLAIN},
    {"y", PRELUDE_PLAIN},
    {"sx", PRELUDE_PLAIN},
    {"sy", PRELUDE_PLAIN},
    {"z", PRELUDE_PLAIN},
    {"index", PRELUDE_PLAIN},
    {"fixedalpha", PRELUDE_PLAIN},
    {"stretchxs", PRELUDE_PLAIN},
    {"stretchys", PRELUDE_PLAIN},
    {"frame", PRELUDE_PLAIN},
    {"alpha", PRELUDE_PLAIN},
    {"angle", PRELUDE_PLAIN},
    {"renderfast", PRELUDE_PLAIN},
    {"loadstretch_xs", PRELUDE_PLAIN},
    {"loadstretch_ys", PRELUDE_PLAIN},
    {"loadscale_maxxs", PRELUDE_PLAIN},
    {"loadscale_maxys", PRELUDE_PLAIN},
    {"scrollmap_blocksx", PRELUDE_PLAIN},
    {"scrollmap_blocksy", PRELUDE_PLAIN},
    {"scrollmap_x", PRELUDE_PLAIN},
    {"scrollmap_y", PRELUDE_PLAIN},
    {"scrollmap_block_xs", PRELUDE_PLAIN},
    {"scrollmap_block_ys", PRELUDE_PLAIN},
    {"scrollmap_n1", PRELUDE_PLAIN},
    {"blockxs", PRELUDE_PLAIN},
    {"blockys", PRELUDE_PLAIN},
    {"blockgraphic", PRELUDE_PLAIN},
    {"objtype", PRELUDE_PLAIN},
    {"duration", PRELUDE_PLAIN},
    {"streaming", PRELUDE_PLAIN},
    {"streamingmissing", PRELUDE_PLAIN},
    {"streamingreceived", PRELUDE_PLAIN},
    {"streamingrequested", PRELUDE_PLAIN},
    {"lastrendered", PRELUDE_PLAIN},
    {"streamingstalled", PRELUDE_PLAIN},
    {"active", PRELUDE_PLAIN},
    {"dxs", PRELUDE_PLAIN},
    {"dys", PRELUDE_PLAIN},
    {"image", PRELUDE_OBJECTREF},
    {"bitmap", PRELUDE_SHORTARRAY2D},
    {"format", PRELUDE_PLAIN},
    {"n1", PRELUDE_PLAIN},
    {"n2", PRELUDE_PLAIN},
    {"ok", PRELUDE_PLAIN},
    {"quadsize", PRELUDE_PLAIN},
    {"rot_a", PRELUDE_PLAIN},
    {"rot_x", PRELUDE_PLAIN},
    {"rot_y", PRELUDE_PLAIN},
    {"clip_left", PRELUDE_PLAIN},
    {"clip_right", PRELUDE_PLAIN},
    {"u1", PRELUDE_PLAIN},
    {"u2", PRELUDE_PLAIN},
    {"u3", PRELUDE_PLAIN},
    {"u4", PRELUDE_PLAIN},
    {"u5", PRELUDE_PLAIN},
    {"u6", PRELUDE_PLAIN},
    {"u7", PRELUDE_PLAIN},
    {"u8", PRELUDE_PLAIN},
    {"streamingvideo", PRELUDE_PLAIN},
    {"videoseconds", PRELUDE_PLAIN},
    {"videostalled", PRELUDE_PLAIN},
    {"videosecond", PRELUDE_PLAIN},
    {"secondsrequested", PRELUDE_PLAIN},
    {"buffersize_mb", PRELUDE_PLAIN},
    {"alphacolor", PRELUDE_PLAIN},
    {"pixelpositions", PRELUDE_PLAIN},
    {"bufferedseconds", PRELUDE_PLAIN},
    {"buffersize_used_mb", PRELUDE_PLAIN},
    {"framedrops", PRELUDE_PLAIN},
    {"videoxs", PRELUDE_PLAIN},
    {"videoys", PRELUDE_PLAIN},
    {"load_format", PRELUDE_PLAIN},
    {"fileindex1", PRELUDE_PLAIN},
    {"fileindex2", PRELUDE_PLAIN},
    {"fileindex3", PRELUDE_PLAIN},
    {"load_scaleabs", PRELUDE_PLAIN},
    {"load_setblacktoone", PRELUDE_PLAIN},
    {"color", PRELUDE_PLAIN},
    {"font", PRELUDE_PLAIN},
    {"text", PRELUDE_PLAIN},
    {"parameter", PRELUDE_PLAIN},
    {"keepincache", PRELUDE_PLAIN},
    {"keyframeavailable", PRELUDE_BYTEARRAY},
    {"keyframes", PRELUDE_PLAIN},
    {"loadedkeyframes", PRELUDE_PLAIN},
    {"loadedkeyframedatasize", PRELUDE_PLAIN},
    {"videoframesdecoded", PRELUDE_PLAIN},
    {"currentvideoxs", PRELUDE_PLAIN},
    {"currentvideoys", PRELUDE_PLAIN},
    {"type", PRELUDE_PLAIN},
    {"decodevideoframecount", PRELUDE_PLAIN},
    {"display_x", PRELUDE_PLAIN},
    {"display_y", PRELUDE_PLAIN},
    {"display_sx", PRELUDE_PLAIN},
    {"display_sy", PRELUDE_PLAIN},
    {"display_xs", PRELUDE_PLAIN},
    {"display_ys", PRELUDE_PLAIN},
    {"clip_top", PRELUDE_PLAIN},
    {"clip_bottom", PRELUDE_PLAIN},
    {"cache2harddisk", PRELUDE_PLAIN},
    {"u9", PRELUDE_PLAIN},
    {"u10", PRELUDE_PLAIN},
    {"u11", PRELUDE_PLAIN},
    {"u12", PRELUDE_PLAIN},
    {"u13", PRELUDE_PLAIN},
    {"u14", PRELUDE_PLAIN},
    {"u15", PRELUDE_PLAIN},
    {"u16", PRELUDE_PLAIN},
    {"u17", PRELUDE_PLAIN},
    {"u18", PRELUDE_PLAIN},
    {"u19", PRELUDE_PLAIN},
    {"u20", PRELUDE_PLAIN},
    {"u21", PRELUDE_PLAIN},
    {"u22", PRELUDE_PLAIN},
    {"u23", PRELUDE_PLAIN},
    {"u24", PRELUDE_PLAIN},
    {"userindex", PRELUDE_PLAIN},
    {"userindexvalid", PRELUDE_PLAIN},
    {"loadscale_max", PRELUDE_PLAIN},
    {"resfile", PRELUDE_PLAIN},
    {"pages", PRELUDE_PLAIN},
    {"resourcefile", PRELUDE_PLAIN},
    {"vx3constdata", PRELUDE_PLAIN},
};
// Method names need to be unique only within their class, because lookups take the class number
// too: copy is 19 here and 1 in file_methods.
const char* const object_methods[] = {
    "load",
    "gradientrect",
    "waitload",
    "clear",
    "print6x13",
    "set",
    "setscrollblock",
    "setblock",
    "setblockstring",
    "setpixel",
    "fillrect",
    "drawrect",
    "drawarray",
    "activate",
    "deactivate",
    "drawline",
    "dither565",
    "convert",
    "delete",
    "copy",
    "drawlineangle",
    "copyrot",
    "quarter",
    "open",
    "scale",
    "clip",
    "freemem",
    "buffervideo",
    "deletecache",
    "requestvideokeyframe",
    "decodevideoframe",
    "deletevideokeyframe",
    "releasevideobuffer",
    "setblendimage",
    "loadscaled",
    "getpages",
    "fillalpharect",
    "print",
    "fillroundedrect",
    "savepng",
    "putchar6x13",
    "getpixelbrightness",
    "getpixel",
};
// Here s stands before the slots, which shifts them by one: p1 is member 1 and x is member 17.
// Code that works with slots by position cannot assume that they begin at 0 in every class.
const preludemember terminal_members[] = {
    {"s", PRELUDE_PLAIN},       PRELUDE_PARAMS,
    {"x", PRELUDE_PLAIN},       {"y", PRELUDE_PLAIN},
    {"z", PRELUDE_PLAIN},       {"rows", PRELUDE_PLAIN},
    {"columns", PRELUDE_PLAIN}, {"color", PRELUDE_PLAIN},
    {"font", PRELUDE_PLAIN},    {"active", PRELUDE_PLAIN},
    {"index", PRELUDE_PLAIN},   {"tindex", PRELUDE_PLAIN},
    {"mem", PRELUDE_PLAIN},     {"bencht0", PRELUDE_PLAIN},
    {"logfile", PRELUDE_PLAIN},
};
const char* const terminal_methods[] = {
    "open", "printfln", "benchtime", "clear", "printf", "set", "deletelastline", "activate", "deactivate", "print",
};
const preludemember container_members[] = {
    {"file", PRELUDE_PLAIN},
    {"index", PRELUDE_PLAIN},
    {"n1", PRELUDE_PLAIN},
    {"n2", PRELUDE_PLAIN},
};
const char* const container_methods[] = {
    "open",
    "load",
    "delete",
    "setasdefaultsource",
};
// Only four slots, so they are spelled out rather than taken from PRELUDE_PARAMS; hh therefore is
// member 4.
const preludemember timer_members[] = {
    {"p1", PRELUDE_PLAIN},
    {"p2", PRELUDE_PLAIN},
    {"p3", PRELUDE_PLAIN},
    {"p4", PRELUDE_PLAIN},
    {"hh", PRELUDE_PLAIN},
    {"mm", PRELUDE_PLAIN},
    {"ss", PRELUDE_PLAIN},
    {"timebase_ms", PRELUDE_PLAIN},
    {"timebase_sec", PRELUDE_PLAIN},
    {"timebase_secms", PRELUDE_PLAIN},
    {"timebase_sec0", PRELUDE_PLAIN},
};
const char* const timer_methods[] = {
    "set",
};
// Eight slots instead of sixteen, which puts x at position 8.
const preludemember checkmouse_members[] = {
    {"p1", PRELUDE_PLAIN},        {"p2", PRELUDE_PLAIN},
    {"p3", PRELUDE_PLAIN},        {"p4", PRELUDE_PLAIN},
    {"p5", PRELUDE_PLAIN},        {"p6", PRELUDE_PLAIN},
    {"p7", PRELUDE_PLAIN},        {"p8", PRELUDE_PLAIN},
    {"x", PRELUDE_PLAIN},         {"y", PRELUDE_PLAIN},
    {"xs", PRELUDE_PLAIN},        {"ys", PRELUDE_PLAIN},
    {"active", PRELUDE_PLAIN},    {"mouseover", PRELUDE_PLAIN},
    {"mousedown", PRELUDE_PLAIN}, {"mouserightdown", PRELUDE_PLAIN},
    {"index", PRELUDE_PLAIN},     {"message", PRELUDE_PLAIN},
    {"state", PRELUDE_PLAIN},
};
const char* const checkmouse_methods[] = {
    "set", "getmousedown", "getrightmousedown", "getmouseover", "classgetmousemessages",
};
const preludemember builtinbutton_members[] = {
    {"x", PRELUDE_PLAIN},
    {"y", PRELUDE_PLAIN},
    {"xs", PRELUDE_PLAIN},
    {"ys", PRELUDE_PLAIN},
    {"z", PRELUDE_PLAIN},
    {"style", PRELUDE_PLAIN},
    {"text", PRELUDE_PLAIN},
    {"color", PRELUDE_PLAIN},
    {"mo_color", PRELUDE_PLAIN},
    {"bgcolor", PRELUDE_PLAIN},
    {"mp_color", PRELUDE_PLAIN},
    {"active", PRELUDE_PLAIN},
    {"pressed", PRELUDE_PLAIN},
    {"index", PRELUDE_PLAIN},
    {"stylecode", PRELUDE_PLAIN},
    {"n1", PRELUDE_PLAIN},
    {"pressedstate", PRELUDE_PLAIN},
    {"on", PRELUDE_PLAIN},
};
const char* const builtinbutton_methods[] = {
    "open",
};
const preludemember builtinslider_members[] = {
    {"x", PRELUDE_PLAIN},       {"y", PRELUDE_PLAIN},           {"xs", PRELUDE_PLAIN},
    {"ys", PRELUDE_PLAIN},      {"z", PRELUDE_PLAIN},           {"style", PRELUDE_PLAIN},
    {"color", PRELUDE_PLAIN},   {"bgcolor", PRELUDE_PLAIN},     {"active", PRELUDE_PLAIN},
    {"index", PRELUDE_PLAIN},   {"stylecode", PRELUDE_PLAIN},   {"n1", PRELUDE_PLAIN},
    {"percent", PRELUDE_PLAIN}, {"slidercolor", PRELUDE_PLAIN},
};
const char* const builtinslider_methods[] = {
    "open",
};
const preludemember vector_members[] = {
    PRELUDE_PARAMS, {"index", PRELUDE_PLAIN}, {"ok", PRELUDE_PLAIN}, {"xs", PRELUDE_PLAIN}, {"ys", PRELUDE_PLAIN},
};
const char* const vector_methods[] = {
    "open",       "render",    "fill",      "nofill",  "color",     "circle",          "offset",     "rotate",
    "rect",       "clear",     "norotate",  "alpha",   "beginpath", "endpath",         "drawlineto", "linewidth",
    "scaleimage", "dimension", "drawarcto", "savesvg", "freemem",   "fillroundedrect", "solidalpha", "drawroundedrect",
};
// intreclist is member 28. The 28 plain names before it fill three lines of eight and leave four
// over, and prelude_text ends that short line before it declares the array.
const preludemember communicator_members[] = {
    PRELUDE_PARAMS,
    {"index", PRELUDE_PLAIN},
    {"receiver", PRELUDE_PLAIN},
    {"received", PRELUDE_PLAIN},
    {"error", PRELUDE_PLAIN},
    {"cmd", PRELUDE_PLAIN},
    {"reclistcnt", PRELUDE_PLAIN},
    {"reclist", PRELUDE_PLAIN},
    {"recstring0", PRELUDE_PLAIN},
    {"recstring1", PRELUDE_PLAIN},
    {"recstring2", PRELUDE_PLAIN},
    {"recstring3", PRELUDE_PLAIN},
    {"sendlist", PRELUDE_PLAIN},
    {"intreclist", PRELUDE_INTARRAY},
    {"reccmd", PRELUDE_PLAIN},
    {"program", PRELUDE_PLAIN},
    {"com", PRELUDE_PLAIN},
    {"recpar1", PRELUDE_PLAIN},
    {"recpar2", PRELUDE_PLAIN},
    {"recpar3", PRELUDE_PLAIN},
    {"recpar4", PRELUDE_PLAIN},
    {"recpar5", PRELUDE_PLAIN},
    {"recpar6", PRELUDE_PLAIN},
    {"recpar7", PRELUDE_PLAIN},
    {"recpar8", PRELUDE_PLAIN},
    {"name", PRELUDE_PLAIN},
    {"message", PRELUDE_PLAIN},
    {"receivedtext", PRELUDE_PLAIN},
};
const char* const communicator_methods[] = {
    "open",
    "send",
    "receivecmdand8int",
    "getreceived",
};
// The first entry is v where other classes have p1, and only p2 to p4 follow it. The numbered
// names start after these four, so v0 is member 4 and v15 is member 19.
const preludemember varobject_members[] = {
    {"v", PRELUDE_PLAIN},   {"p2", PRELUDE_PLAIN},  {"p3", PRELUDE_PLAIN},  {"p4", PRELUDE_PLAIN},
    {"v0", PRELUDE_PLAIN},  {"v1", PRELUDE_PLAIN},  {"v2", PRELUDE_PLAIN},  {"v3", PRELUDE_PLAIN},
    {"v4", PRELUDE_PLAIN},  {"v5", PRELUDE_PLAIN},  {"v6", PRELUDE_PLAIN},  {"v7", PRELUDE_PLAIN},
    {"v8", PRELUDE_PLAIN},  {"v9", PRELUDE_PLAIN},  {"v10", PRELUDE_PLAIN}, {"v11", PRELUDE_PLAIN},
    {"v12", PRELUDE_PLAIN}, {"v13", PRELUDE_PLAIN}, {"v14", PRELUDE_PLAIN}, {"v15", PRELUDE_PLAIN},
};
const char* const varobject_methods[] = {
    "open",
    "setpar",
};
const preludemember imagecontainer_members[] = {
    PRELUDE_PARAMS,
    {"xs", PRELUDE_PLAIN},
    {"ys", PRELUDE_PLAIN},
    {"datasize", PRELUDE_PLAIN},
    {"state", PRELUDE_PLAIN},
    {"ok", PRELUDE_PLAIN},
    {"sendlist", PRELUDE_PLAIN},
    {"index", PRELUDE_PLAIN},
    {"bytesused", PRELUDE_PLAIN},
};
const char* const imagecontainer_methods[] = {
    "open", "check", "get", "delete", "loadimage",
};
const preludemember appinfo_members[] = {
    {"x", PRELUDE_PLAIN},      {"y", PRELUDE_PLAIN},      {"xs", PRELUDE_PLAIN},     {"ys", PRELUDE_PLAIN},
    {"z", PRELUDE_PLAIN},      {"left", PRELUDE_PLAIN},   {"right", PRELUDE_PLAIN},  {"top", PRELUDE_PLAIN},
    {"bottom", PRELUDE_PLAIN}, {"basexs", PRELUDE_PLAIN}, {"baseys", PRELUDE_PLAIN},
};
const char* const appinfo_methods[] = {
    "init",
};
const preludemember rect_members[] = {
    PRELUDE_PARAMS,           {"x", PRELUDE_PLAIN},   {"y", PRELUDE_PLAIN},
    {"xs", PRELUDE_PLAIN},    {"ys", PRELUDE_PLAIN},  {"left", PRELUDE_PLAIN},
    {"right", PRELUDE_PLAIN}, {"top", PRELUDE_PLAIN}, {"bottom", PRELUDE_PLAIN},
    {"valid", PRELUDE_PLAIN},
};
const char* const rect_methods[] = {
    "init",
    "getoverlapping",
    "getnonoverlappingtop",
    "getnonoverlappingbottom",
    "getnonoverlappingleft",
    "getnonoverlappingright",
};
// The array comes last, so the plain names are already closed off when the member loop ends and
// prelude_text has no open line left to finish.
const preludemember text_members[] = {
    PRELUDE_PARAMS,
    {"ok", PRELUDE_PLAIN},
    {"index", PRELUDE_PLAIN},
    {"text", PRELUDE_PLAIN},
    {"textline", PRELUDE_PLAIN},
    {"textlines", PRELUDE_PLAIN},
    {"textlinelength", PRELUDE_PLAIN},
    {"textlineids", PRELUDE_INTARRAY},
};
const char* const text_methods[] = {
    "open", "readtext", "waitload", "gettextline", "readtextlineids", "loadresfile", "savepdf",
};
const preludemember appmessage_members[] = {
    PRELUDE_PARAMS,
    {"index", PRELUDE_PLAIN},
    {"name", PRELUDE_PLAIN},
    {"message", PRELUDE_PLAIN},
    {"list", PRELUDE_INTARRAY},
    {"id", PRELUDE_PLAIN},
};
const char* const appmessage_methods[] = {
    "init",
    "send",
};
const preludemember exec_members[] = {
    PRELUDE_PARAMS,
    {"index", PRELUDE_PLAIN},
    {"running", PRELUDE_PLAIN},
    {"output", PRELUDE_PLAIN},
    {"outputtextfound", PRELUDE_PLAIN},
    {"outputbytesreceived", PRELUDE_PLAIN},
};
// A method may carry the name of its class, as exec does, since class names and method names are
// searched in separate tables.
const char* const exec_methods[] = {
    "exec",
    "check",
    "quit",
    "checkoutput",
};
const preludemember file_members[] = {
    PRELUDE_PARAMS,
    {"index", PRELUDE_PLAIN},
    {"equal", PRELUDE_PLAIN},
    {"ok", PRELUDE_PLAIN},
};
const char* const file_methods[] = {
    "compare",
    "copy",
    "rmdir",
    "mkdir",
    "del",
    "exists",
    "comparefolder",
    "copyfolder",
    "winexe_setadmin",
    "winexe_setuser",
    "copyconvertfolderimages",
};
const preludemember settingsfile_members[] = {
    PRELUDE_PARAMS,
    {"index", PRELUDE_PLAIN},
    {"value", PRELUDE_PLAIN},
};
const char* const settingsfile_methods[] = {
    "open", "save", "savecopy", "get", "set",
};
const preludemember printer_members[] = {
    PRELUDE_PARAMS,
    {"index", PRELUDE_PLAIN},
    {"resfont", PRELUDE_PLAIN},
    {"ok", PRELUDE_PLAIN},
};
const char* const printer_methods[] = {
    "open",
    "print",
};
const preludemember messenger_obj_members[] = {
    PRELUDE_PARAMS,
    {"index", PRELUDE_PLAIN},
    {"name", PRELUDE_PLAIN},
    {"id", PRELUDE_PLAIN},
    {"command", PRELUDE_PLAIN},
    {"imsg", PRELUDE_PLAIN},
    {"type", PRELUDE_PLAIN},
    {"sender", PRELUDE_PLAIN},
    {"receiver", PRELUDE_PLAIN},
    {"string", PRELUDE_PLAIN},
    {"param_type", PRELUDE_PLAIN},
    {"param", PRELUDE_PLAIN},
};
const char* const messenger_obj_methods[] = {
    "init",     "getmessage",  "sendmessage", "getint",    "getstring",        "printmessage",
    "getparam", "openmessage", "setint",      "setstring", "sendreplymessage",
};
// Two arrays in a row at the end: the first one ends the open line of plain names, and the second
// finds no line open and adds no stray semicolon.
const preludemember textrenderer_members[] = {
    PRELUDE_PARAMS,
    {"index", PRELUDE_PLAIN},
    {"ok", PRELUDE_PLAIN},
    {"stringwidth", PRELUDE_PLAIN},
    {"fontheight", PRELUDE_PLAIN},
    {"font", PRELUDE_PLAIN},
    {"name", PRELUDE_PLAIN},
    {"rectheight", PRELUDE_PLAIN},
    {"savedypos", PRELUDE_INTARRAY},
    {"savedxpos", PRELUDE_INTARRAY},
};
const char* const textrenderer_methods[] = {
    "open", "print", "setfont", "calcstringwidth", "calcrect", "setboldfont", "printrect", "putchar",
};
const preludemember getstringline_members[] = {
    PRELUDE_PARAMS,
    {"index", PRELUDE_PLAIN},
    {"ok", PRELUDE_PLAIN},
    {"line", PRELUDE_PLAIN},
};
const char* const getstringline_methods[] = {
    "init",
    "getline",
};
// Ten plain members with only eight slots, written as one full line and a second line holding
// index and string.
const preludemember getstringcomma_members[] = {
    {"p1", PRELUDE_PLAIN},    {"p2", PRELUDE_PLAIN},     {"p3", PRELUDE_PLAIN}, {"p4", PRELUDE_PLAIN},
    {"p5", PRELUDE_PLAIN},    {"p6", PRELUDE_PLAIN},     {"p7", PRELUDE_PLAIN}, {"p8", PRELUDE_PLAIN},
    {"index", PRELUDE_PLAIN}, {"string", PRELUDE_PLAIN},
};
const char* const getstringcomma_methods[] = {
    "init",
    "getstring",
};

// Builds one table row from a bare class name: # makes the name string and ## finds the arrays
// n_members and n_methods, so both must exist under exactly those names. The counts come from
// sizeof, so they follow the arrays when entries are added, but this holds only while they are
// true arrays and not pointers. A null instance means that the text declares no object of the
// class.
#define CLASS(n, instance)                                                      \
  {                                                                             \
#n, n##_members, sizeof(n##_members) / sizeof(n##_members[0]), n##_methods, \
        sizeof(n##_methods) / sizeof(n##_methods[0]), instance                  \
  }
// The row's position is the class number that prelude_class returns and that prelude_member and
// prelude_method expect: functions is 0, graphic 1, object 2. The rows are also written to the
// text in this order. Only the first two classes come with an instance, the rest being declared as
// types alone.
const preludeclass guiclasses[] = {
    CLASS(functions, "globalfunctions"),
    CLASS(graphic, "display"),
    CLASS(object, nullptr),
    CLASS(terminal, nullptr),
    CLASS(container, nullptr),
    CLASS(timer, nullptr),
    CLASS(checkmouse, nullptr),
    CLASS(builtinbutton, nullptr),
    CLASS(builtinslider, nullptr),
    CLASS(vector, nullptr),
    CLASS(communicator, nullptr),
    CLASS(varobject, nullptr),
    CLASS(imagecontainer, nullptr),
    CLASS(appinfo, nullptr),
    CLASS(rect, nullptr),
    CLASS(text, nullptr),
    CLASS(appmessage, nullptr),
    CLASS(exec, nullptr),
    CLASS(file, nullptr),
    CLASS(settingsfile, nullptr),
    CLASS(printer, nullptr),
    CLASS(messenger_obj, nullptr),
    CLASS(textrenderer, nullptr),
    CLASS(getstringline, nullptr),
    CLASS(getstringcomma, nullptr),
};
#undef CLASS
#undef PRELUDE_PARAMS

// These names are all declared as int in a single statement of the text, whatever they hold, so a
// global of another type cannot be added here without changing prelude_text.
const char* const guiglobals[] = {"time_hh",      "time_mm",      "time_ss",         "renderfast",
                                  "displayframe", "displayms",    "escpressed",      "windowclosed",
                                  "message_msg",  "message_val0", "windowminimized", "startparameter1"};

// Each entry carries its own value, so the order of the rows matters only for the order of the
// #define lines. Values are not unique across the table: 9 is both CB_MOUSEOUTCLICKED and KEY_TAB,
// so a value alone does not tell which name was meant.
const preludeconstant guiconstants[] = {
    {"CB_INIT", 0},          {"CB_MOUSEOVER", 1},
    {"CB_MOUSEOUT", 2},      {"CB_MOUSECLICK", 3},
    {"CB_MOUSEUP", 4},       {"CB_MOUSERIGHTCLICK", 5},
    {"CB_MOUSERIGHTUP", 6},  {"CB_MOUSEMOVE", 7},
    {"CB_MOUSEMOVEABS", 8},  {"CB_MOUSEOUTCLICKED", 9},
    {"CB_FRAMETICK", 10},    {"CB_KEY", 20},
    {"WHEEL_UP", 21},        {"WHEEL_DOWN", 22},
    {"KEY_LEFT", 65536},     {"KEY_RIGHT", 65537},
    {"KEY_UP", 65538},       {"KEY_DOWN", 65539},
    {"KEY_DEL", 65542},      {"KEY_BACKSPACE", 65543},
    {"KEY_ENT", 13},         {"KEY_TAB", 9},
    {"KEY_HOME", 65540},     {"KEY_END", 65541},
    {"KEY_ESC", 27},         {"KEY_PAGEUP", 65544},
    {"KEY_PAGEDOWN", 65545},
};

// Takes the array by reference so that the compiler deduces N from its type. Passing a pointer
// does not compile, whereas a sizeof division would accept it and give a wrong count.
template <typename T, u32 N>
constexpr u32 countof(const T (&)[N]) {
  return N;
}

// Plain members go several to a line, so that the text stays short.
constexpr u32 membersperline = 8;

// Writes the declaration of a member that is not plain as a complete line, for example "int
// intreclist[];". It returns false and writes nothing for any other kind. prelude_text does not
// look at the result, so a new kind needs its own case here, or its members would be missing from
// the text while prelude_member still finds them.
bool addmember(strbuf* out, const preludemember& m) {
  switch (m.kind) {
    case PRELUDE_INTARRAY: strbuf_printf_s(out, "int %s[];\n", m.name); break;
    case PRELUDE_BYTEARRAY: strbuf_printf_s(out, "byte %s[];\n", m.name); break;
    case PRELUDE_OBJECTREF: strbuf_printf_s(out, "objectref %s;\n", m.name); break;
    case PRELUDE_SHORTARRAY2D: strbuf_printf_s(out, "intshort %s[][];\n", m.name); break;
    // PRELUDE_PLAIN ends up here as well; prelude_text joins plain names into shared lines itself
    // and does not pass them in.
    default: return false;
  }
  return true;
}

}  // namespace

// Only points at the tables above, which have static storage and so stay valid for the whole run.
// The counts are taken from the arrays, so a new row needs no change here.
const prelude prelude_gui = {guiclasses,          countof(guiclasses), guiglobals,
                             countof(guiglobals), guiconstants,        countof(guiconstants)};

// Scans the table from the front and returns the position of the first class with this name, or
// -1. The position is what prelude_member and prelude_method take as klass, so it is valid only
// together with the same prelude.
i32 prelude_class(const prelude* pr, const char* name) {
  for (u32 i = 0; i < pr->classcount; i++)
    if (str_equal(pr->classes[i].name, name)) return static_cast<i32>(i);
  return -1;
}

// Returns the member's position within its class, or -1 if the class number is out of range or the
// name is unknown. Every kind of member counts, arrays included: in object, image is 66 and bitmap
// is 67.
i32 prelude_member(const prelude* pr, u32 klass, const char* name) {
  // This also covers a failed prelude_class: its -1, converted to u32, becomes the largest value
  // and is refused here, so the two calls can be chained without a test between them.
  if (klass >= pr->classcount) return -1;
  const preludeclass& c = pr->classes[klass];
  for (u32 i = 0; i < c.membercount; i++)
    if (str_equal(c.members[i].name, name)) return static_cast<i32>(i);
  return -1;
}

// Works as prelude_member does, but over the method names, which are numbered separately: in
// graphic, update is method 1 while member 1 is ys.
i32 prelude_method(const prelude* pr, u32 klass, const char* name) {
  if (klass >= pr->classcount) return -1;
  const preludeclass& c = pr->classes[klass];
  for (u32 i = 0; i < c.methodcount; i++)
    if (str_equal(c.methods[i], name)) return static_cast<i32>(i);
  return -1;
}

// An upper bound of the text's length: reserved at once, so that no append
// after it can fail.
static u32 textbound(const prelude* pr) {
  // The spare 16 also pays for what the loop over the globals leaves out, namely the "int " before
  // the first name and the semicolon and newline after the last.
  u32 n = 16;
  for (u32 i = 0; i < pr->classcount; i++) {
    const preludeclass& c = pr->classes[i];
    // The class name counts twice because it appears in the class header and again as the type of
    // the instance. The fixed characters around these names come to 21: 16 in the header with its
    // opening brace, 2 for the closing brace line and 3 in the instance line. The 32 covers them.
    n += 2 * str_len(c.name) + str_len(c.instance) + 32;
    // The longest form is the two-dimensional array, where "intshort " and "[][];" with the
    // newline add 15 characters to the name. A plain name adds at most a comma before it and a
    // semicolon and newline after it. A longer declaration in addmember would need a larger
    // allowance than 16.
    for (u32 k = 0; k < c.membercount; k++) n += str_len(c.members[k].name) + 16;
    // Exactly the "();" and newline written after each method, with nothing to spare, so a change
    // to that format must be made here too.
    for (u32 k = 0; k < c.methodcount; k++) n += str_len(c.methods[k]) + 4;
  }
  // One character per name for its comma. The first name has none, and its "int " is paid from the
  // starting 16.
  for (u32 i = 0; i < pr->globalcount; i++) n += str_len(pr->globals[i]) + 1;
  // "#define ", the space and the newline take 10 characters, and a 32-bit value takes at most 11,
  // as in -2147483648. That makes 21 of the 24.
  for (u32 i = 0; i < pr->constantcount; i++) n += str_len(pr->constants[i].name) + 24;
  return n;
}

// Appends the declarations to out: the classes, then the globals, then the constants. It returns
// false only when the reservation fails, and then none of the text has been written. Any change to
// a format string below must be matched in textbound, since the results of the appends are not
// checked.
bool prelude_text(const prelude* pr, strbuf* out) {
  // Formatted appends reserve their own 1 KB each time; the bound covers it.
  if (!strbuf_reserve(out, textbound(pr) + 1024)) return false;
  for (u32 i = 0; i < pr->classcount; i++) {
    const preludeclass& c = pr->classes[i];
    strbuf_printf_s(out, "builtinclass %s\n{\n", c.name);
    // The number of plain names on the line being written. Between members it stays within 0 to 7,
    // and a value above 0 means that the text ends in a name still waiting for its semicolon.
    u32 online = 0;
    for (u32 k = 0; k < c.membercount; k++) {
      const preludemember& m = c.members[k];
      // A member with a type of its own cannot join the comma list of plain names, so it gets a
      // separate declaration.
      if (m.kind != PRELUDE_PLAIN) {
        // Ends a half-filled line first. In object, 66 plain names precede image: after eight full
        // lines, dxs and dys are left, giving "dxs,dys;" and then "objectref image;". Without
        // this, the declaration would be glued to the name dys.
        if (online > 0) strbuf_addstr(out, ";\n");
        online = 0;
        addmember(out, m);
        continue;
      }
      // The comma goes before a name, not after it, so a line can be ended at any point without a
      // trailing comma.
      if (online > 0) strbuf_addchar(out, ',');
      strbuf_addstr(out, m.name);
      // Counts the name just written, so the line is closed right after its eighth name and the
      // next name starts a new one without a comma.
      if (++online == membersperline) {
        strbuf_addstr(out, ";\n");
        online = 0;
      }
    }
    // Closes a last line of fewer than eight names. When the plain names came out even, as with
    // the 24 of imagecontainer, or an array came last, nothing is open and a semicolon here would
    // stand alone.
    if (online > 0) strbuf_addstr(out, ";\n");
    // Every method is written with empty parentheses, so the text gives only its name and says
    // nothing of the arguments it takes. The order is that of the table and thus of
    // prelude_method's numbers.
    for (u32 k = 0; k < c.methodcount; k++) strbuf_printf_s(out, "%s();\n", c.methods[k]);
    strbuf_addstr(out, "}\n");
    // The instance uses the class name as its type, so it is declared after the closing brace:
    // "graphic display;" follows the class graphic.
    if (c.instance != nullptr) strbuf_printf_ss(out, "%s %s;\n", c.name, c.instance);
  }
  // The first name opens the statement and each later one continues it, giving "int
  // time_hh,time_mm" and so on in one line.
  for (u32 i = 0; i < pr->globalcount; i++) strbuf_printf_ss(out, "%s%s", i == 0 ? "int " : ",", pr->globals[i]);
  // With an empty table no statement was opened, so there is none to end.
  if (pr->globalcount > 0) strbuf_addstr(out, ";\n");
  // Constants become preprocessor lines such as "#define KEY_LEFT 65536", one to a line because a
  // #define runs to the end of its line.
  for (u32 i = 0; i < pr->constantcount; i++)
    strbuf_printf_si(out, "#define %s %d\n", pr->constants[i].name, pr->constants[i].value);
  return true;
}
