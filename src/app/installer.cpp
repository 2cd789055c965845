// installer: the module, its messages and the window program.
#include "app/installer.h"

#include "app/ctrl.h"
#include "codecs/imagefile.h"
#include "image/image.h"
#include "modules/appctx.h"
#include "modules/host.h"
#include "modules/message.h"
#include "modules/messenger/messenger.h"
#include "modules/messenger/messenger_link.h"
#include "modules/messenger/messenger_rights.h"
#include "runtime/dbg.h"
#include "runtime/fmt.h"
#include "runtime/memory.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_install.h"
#include "runtime/os/os_manifest.h"
#include "runtime/os/os_process.h"
#include "runtime/str.h"
#include "storage/dirlist.h"
#include "storage/fileutil.h"

static const char* const kCommands[INSTCMD_COUNT] = {"start", "remove", "clientconnected", "clientdisconnected"};

void installer_sendstr(installerctx* c, const char* receiver, const char* command, const char* text) {
  message* m = messenger_newmessage(&g_messenger, c->hdr.thread, c->hdr.receiver, receiver);
  if (m == nullptr) return;
  msg_setname(m, command);
  if (text != nullptr) msg_addstring(m, text);
  messenger_sendmessage(&g_messenger, m);
}

void installer_log(installerctx* c, const char* format, const char* text) {
  char line[INSTALLER_LINEMAX + 1];
  fmt_sprintf_s(line, sizeof line, format, text);
  installer_sendstr(c, "instwin", "log", line);
}

// A fixed line for the window.
static void installer_say(installerctx* c, const char* text) { installer_sendstr(c, "instwin", "log", text); }

// A failed step's line, "error creating path: why", with the system's words
// for its code (none when there is no code: the path was refused, or the
// file is not what was written).
static void installer_logwhy(installerctx* c, const char* what, const char* path, i32 error) {
  char line[INSTALLER_LINEMAX + 1];
  if (error != 0)
    fmt_sprintf_sss(line, sizeof line, "%s %s: %s", what, path, os_installerror(error));
  else
    fmt_sprintf_ss(line, sizeof line, "%s %s", what, path);
  installer_say(c, line);
}

// From the named receiver of this instance itself: neither another
// instance (whose messages name their own address) nor a browser session.
static bool installer_fromown(const message* msg, const char* rec) {
  return msg->origin == MSG_ORIGIN_MODULE && msg->senderrec != nullptr && str_equal(msg->senderrec, rec) &&
         messenger_isownaddress(&g_messenger, msg->senderaddr);
}

bool installer_fromwindow(const message* msg) { return installer_fromown(msg, "instwin"); }

// a + b into out (cap characters); false, out empty, when it does not fit:
// a cut path would name another file.
static bool installer_join(char* out, u32 cap, const char* a, const char* b) {
  out[0] = 0;
  if (str_len(a) + str_len(b) > cap) return false;
  str_concat2(out, a, b, cap + 1);
  return true;
}

// The installation folder into c->folder. False when program files is not
// known (never "/pelux") or the path does not fit; the line names what
// could not be made.
static bool installer_makefolder(installerctx* c) {
  char pf[1000];
  os_programfilesfolder(pf);
  char path[1000];
  str_concat2(path, pf, "/" INSTALLER_FOLDER);
  if (pf[0] == 0 || !installer_join(c->folder, INSTALLER_FOLDERMAX, pf, "/" INSTALLER_FOLDER)) {
    installer_log(c, "error creating %s", pf[0] == 0 ? INSTALLER_FOLDER : path);
    return false;
  }
  return true;
}

// A file of the installation folder (out holds INSTALLER_FOLDERMAX + 1).
static bool installer_infolder(installerctx* c, char* out, const char* name, const char* suffix) {
  char file[1000];
  str_concat3(file, "/", name, suffix);
  return installer_join(out, INSTALLER_FOLDERMAX, c->folder, file);
}

// Anything at path itself, a link included.
static bool installer_there(const char* path) { return os_lstattype(path) != OS_LT_NONE; }

static void installer_go(installerctx* c, u32 step) {
  c->step = step;
  c->waitcycles = 0;
  c->retries = 0;
}

static void installer_fail(installerctx* c, const char* format, const char* path) {
  installer_log(c, format, path);
  c->step = INSTSTEP_ERROR;
}

// An error the sequence goes on after; the run's outcome remembers it.
static void installer_fault(installerctx* c, const char* format, const char* path) {
  installer_log(c, format, path);
  c->faults = 1;
}

// The verdict at the end of a sequence: done, unless a part of it failed.
static void installer_finished(installerctx* c) {
  app_setoutcome(&g_app, c->faults ? APP_OUTCOME_FAILED : APP_OUTCOME_DONE);
}

// As root the menu folder is shared with every user: a link in its place
// (one of them may have put it there) would put the entry, or take one
// away, wherever it points.
static bool installer_menuok(installerctx* c, const char* folder) {
  if (!c->asadmin || os_lstattype(folder) != OS_LT_LINK) return true;
  installer_fault(c, "error: %s is a link, not a folder", folder);
  return false;
}

// ---- the window program ----------------------------------------------------------

// The window program; a missing entry leaves an idle runtime.
static void installer_startwindow(installerctx* c) {
  guiruntime_init(&c->gr, &c->hdr, installer_handler);
  c->rtready = 1;
  guihost_startprogram(&c->gr.rt, "ins/installer.bin", 0);
}

// ---- install -----------------------------------------------------------------------

static void installer_folderstep(installerctx* c) {
  installer_log(c, "installer: %s", c->hdr.bindir != nullptr ? c->hdr.bindir : "");
  if (!installer_makefolder(c)) {
    c->step = INSTSTEP_ERROR;
    return;
  }
  installer_log(c, "install location: %s", c->folder);
  // Every user runs the program from there; only its owner writes there.
  file_mkdirs(c->folder, 0755);
  // A link in its place would put the program elsewhere.
  if (os_lstattype(c->folder) != OS_LT_DIR) return installer_fail(c, "error creating %s", c->folder);
  if (!installer_infolder(c, c->exepath, INSTALLER_PROGRAM, os_exesuffix()))
    return installer_fail(c, "error creating %s", c->folder);
  installer_log(c, "executable: %s", c->exepath);
  if (installer_there(c->exepath)) {
    installer_say(c, "file exists, delete");
    file_delete(c->exepath);
    if (!installer_there(c->exepath)) installer_say(c, "deleted");
  }
  installer_go(c, installer_there(c->exepath) ? INSTSTEP_WAITOLD : INSTSTEP_COPY);
}

static void installer_waitoldstep(installerctx* c) {
  if (!installer_there(c->exepath)) return installer_go(c, INSTSTEP_COPY);
  if (++c->waitcycles % INSTALLER_RETRYEVERY != 0) return;
  c->waitcycles = 0;
  if (++c->retries > INSTALLER_OLDRETRIES) return installer_fail(c, "error deleting %s", c->exepath);
  file_delete(c->exepath);
}

// Writes a program copy; false (with the line) when the file is not all
// there afterwards.
static bool installer_writecopy(installerctx* c, const char* path, const u8* image, u32 len) {
  i32 error = 0;
  os_installfile(path, image, len, 0755, &error);
  if (os_lstattype(path) == OS_LT_FILE && file_size(path) == len) return true;
  installer_logwhy(c, "error creating", path, error);
  c->step = INSTSTEP_ERROR;
  return false;
}

// As root the lamps' udev rule goes with the program, so that users of the
// machine reach the lamps.
static void installer_writerule(installerctx* c) {
  char path[1000];
  str_concat3(path, c->ruledir, "/", INSTALLER_RULE);
  resources r;
  resources_init(&r, c->hdr.mem);
  u32 len = 0;
  const u8* rule = resources_get(&r, "udev/" INSTALLER_RULE, &len);
  i32 error = 0;
  bool ok = rule != nullptr && os_installfile(path, rule, len, 0644, &error);
  resources_free(&r);
  if (ok) {
    installer_log(c, "saved %s", path);
  } else {
    installer_logwhy(c, "error creating", path, error);
    c->faults = 1;
  }
}

static void installer_copystep(installerctx* c) {
  char source[1000];
  str_concat4(source, c->hdr.bindir != nullptr ? c->hdr.bindir : ".", "/", g_app.progname, os_exesuffix());
  u32 len = 0;
  char* image = file_loadlen(c->hdr.mem, source, &len);
  if (image == nullptr) return installer_fail(c, "error loading %s", source);
  char line[INSTALLER_LINEMAX + 1];
  fmt_sprintf_si(line, sizeof line, "loaded %s, %d bytes", source, static_cast<i32>(len));
  installer_say(c, line);
  u8* bytes = reinterpret_cast<u8*>(image);
  char uninstaller[INSTALLER_FOLDERMAX + 1];
  os_patchmanifestinvoker(c->hdr.mem, bytes, len, INSTALLER_PROGRAM);
  bool ok = installer_writecopy(c, c->exepath, bytes, len);
  if (ok) {
    installer_log(c, "saved %s", c->exepath);
    os_patchmanifestadmin(c->hdr.mem, bytes, len, INSTALLER_PROGRAM);
    ok = installer_infolder(c, uninstaller, INSTALLER_UNINSTALLER, os_exesuffix());
    if (!ok) installer_fail(c, "error creating %s", c->folder);
    // The copy that removes everything again must be there, or the user is
    // left without a way to uninstall.
    if (ok) ok = installer_writecopy(c, uninstaller, bytes, len);
  }
  memory_tfree(c->hdr.mem, image);
  if (!ok) return;
  if (c->asadmin) installer_writerule(c);
  c->step = INSTSTEP_MENUDIR;
}

static void installer_menudirstep(installerctx* c) {
  char folder[1000];
  os_startmenufolder(folder);
  str_copy(c->work, folder, INSTALLER_WORKMAX);
  if (c->work[0] != 0) {
    installer_log(c, "shortcut dir: %s", c->work);
    c->step = INSTSTEP_SHORTCUT;
  } else {
    installer_say(c, "no shortcut available");
    c->step = INSTSTEP_DONE;
  }
}

// The archive's lamp symbol as a PNG beside the program, for the menu;
// false when the archive has none or it cannot be written. Written aside
// and renamed like the copies, so that a link in its place is replaced, not
// followed.
static bool installer_writeicon(installerctx* c, char* path) {
  if (!installer_infolder(c, path, INSTALLER_ICON, "")) return false;
  image im;
  image_init(&im, c->hdr.mem);
  u32 len = 0;
  u8* png = image_loadresource(&im, "gui/lampsymbol.vx3") && im.width > 0 ? image_encodepng(&im, true, &len) : nullptr;
  bool ok = png != nullptr && os_installfile(path, png, len, 0644);
  if (png != nullptr) memory_tfree(c->hdr.mem, png);
  image_free(&im);
  return ok;
}

static void installer_shortcutstep(installerctx* c) {
  char folder[1000];
  os_startmenufolder(folder);
  str_copy(c->work, folder, INSTALLER_WORKMAX);
  // A fresh account has no menu folder yet.
  bool ok = installer_menuok(c, c->work);
  i32 error = 0;
  if (ok) {
    file_mkdirs(c->work, 0755);
    char icon[INSTALLER_FOLDERMAX + 1];
    bool withicon = installer_writeicon(c, icon);
    ok = os_createshortcut(c->hdr.mem, INSTALLER_ENTRY, c->exepath, c->work, withicon ? icon : nullptr,
                           INSTALLER_COMMENT, INSTALLER_CATEGORIES, &error);
  }
  if (ok) {
    installer_say(c, "shortcut ok");
  } else {
    if (error != 0)
      installer_logwhy(c, "error creating shortcut in", c->work, error);
    else
      installer_say(c, "error creating shortcut");
    c->faults = 1;
  }
  c->step = INSTSTEP_DONE;
}

// The window's end after the work: it closes itself after a success; after
// an error it stays, with the lines that say what failed, until it is
// closed.
static void installer_end(installerctx* c) {
  installer_finished(c);
  installer_sendstr(c, "instwin", c->faults ? "error" : "exitsoon", nullptr);
}

static void installer_donestep(installerctx* c) {
  // An error on the way (the lamp rule, the menu entry) is never reported
  // as a success.
  installer_say(c, c->faults ? "installation incomplete: see the errors above" : "installation successful");
  installer_end(c);
  // Root's program would run with root's rights and own the lamps for
  // every user: the user starts it from the menu instead.
  if (c->asadmin)
    installer_say(c, "not started as root");
  else if (c->start != nullptr)
    c->start(c->exepath, "-firststart");
  c->step = INSTSTEP_IDLE;
}

// ---- a running instance ------------------------------------------------------------

// The news of new connections is asked for once, at start: asked for
// after the connection is opened, it could come too late, since the host
// announces a link once, when its handshake ends, and a loaded machine
// can let that happen before the host reads the request.
static void installer_quitstep(installerctx* c) {
  c->peergone = 0;
  if (messenger_connectpipe(&g_messenger, CTRL_PIPENAME)) {
    installer_say(c, "quit pelux");
    c->step = INSTSTEP_WAITRUNNING;
    return;
  }
  // The failed open leaves a link that keeps trying; dropped, so that it
  // cannot reach (and end) the program this installation starts.
  installer_sendstr(c, "host", "disconnectall", nullptr);
  c->step = c->nextstep;
}

// ---- uninstall ---------------------------------------------------------------------

bool installer_datafolder(char* out) {
  char base[1000];
  os_datafolder(base);
  return base[0] != 0 && host_siblingfolder(base, INSTALLER_FOLDER, out);
}

static void installer_datastep(installerctx* c) {
  c->found = 0;
  // Only what is there is deleted and reported: making the folder to take
  // it away again would report a removal that never was.
  char path[1000];
  c->datafound = installer_datafolder(path) && installer_there(path) ? 1 : 0;
  if (!c->datafound) return installer_go(c, INSTSTEP_ENTRY);
  c->found++;
  host_setdatadir(c->hdr.thread, INSTALLER_FOLDER);
  c->hdr.datadir = c->hdr.thread->datadir;
  const char* data = c->hdr.datadir != nullptr ? c->hdr.datadir : "";
  os_chdir("..");
  installer_go(c, INSTSTEP_WAITDATA);
  // The tree walk unlinks links and never follows them: nothing outside
  // the data folder goes.
  if (data[0] != 0) dirlist_deletetree(c->hdr.mem, data);
  installer_log(c, "delete %s", data);
  if (data[0] != 0 && !installer_there(data)) c->step = INSTSTEP_ENTRY;
}

static void installer_waitdatastep(installerctx* c) {
  const char* data = c->hdr.datadir != nullptr ? c->hdr.datadir : "";
  if (data[0] != 0 && !installer_there(data)) return installer_go(c, INSTSTEP_ENTRY);
  if (++c->waitcycles % INSTALLER_RETRYEVERY != 0) return;
  c->waitcycles = 0;
  if (++c->retries > INSTALLER_DIRRETRIES) return installer_fail(c, "error deleting %s", data);
  if (data[0] != 0) dirlist_deletetree(c->hdr.mem, data);
}

static void installer_deletelogged(installerctx* c, const char* path) {
  file_delete(path);
  if (installer_there(path))
    installer_fault(c, "error deleting %s", path);
  else
    installer_log(c, "deleted %s", path);
}

static void installer_entrystep(installerctx* c) {
  if (c->datafound) installer_log(c, "deleted %s", c->hdr.datadir != nullptr ? c->hdr.datadir : "");
  char folder[1000];
  os_startmenufolder(folder);
  if (folder[0] != 0 && installer_menuok(c, folder) &&
      installer_join(c->work, INSTALLER_WORKMAX, folder, "/" INSTALLER_ENTRY ".desktop") && installer_there(c->work)) {
    c->found++;
    installer_log(c, "shortcut: %s", c->work);
    installer_deletelogged(c, c->work);
  }
  if (c->asadmin) {
    char rule[1000];
    str_concat3(rule, c->ruledir, "/", INSTALLER_RULE);
    if (installer_there(rule)) {
      c->found++;
      installer_deletelogged(c, rule);
    }
  }
  c->step = INSTSTEP_PROGRAM;
}

// Deletes the installed files (only those: anything else the user put in
// the folder stays); true when none of them is left.
static bool installer_removeprogram(installerctx* c) {
  const char* names[] = {INSTALLER_PROGRAM, INSTALLER_UNINSTALLER, INSTALLER_ICON};
  bool gone = true;
  for (const char* name : names) {
    char path[INSTALLER_FOLDERMAX + 1];
    if (!installer_infolder(c, path, name, str_equal(name, INSTALLER_ICON) ? "" : os_exesuffix())) continue;
    if (installer_there(path)) file_delete(path);
    if (installer_there(path)) {
      str_copy(c->exepath, path, INSTALLER_FOLDERMAX);
      gone = false;
    }
  }
  return gone;
}

// The folder goes when it is empty now; else it is kept and said so.
static void installer_removefolder(installerctx* c) {
  if (os_lstattype(c->folder) == OS_LT_DIR) file_rmdir(c->folder);
  if (installer_there(c->folder)) installer_log(c, "kept %s", c->folder);
  c->step = INSTSTEP_REMOVED;
}

static void installer_programstep(installerctx* c) {
  if (!installer_makefolder(c)) {
    c->step = INSTSTEP_ERROR;
    return;
  }
  if (!installer_there(c->folder)) {
    c->folder[0] = 0;
    c->step = INSTSTEP_REMOVED;
    return;
  }
  c->found++;
  installer_log(c, "program location: %s", c->folder);
  if (installer_removeprogram(c)) return installer_removefolder(c);
  installer_go(c, INSTSTEP_WAITPROGRAM);
}

static void installer_waitprogramstep(installerctx* c) {
  if (++c->waitcycles % INSTALLER_RETRYEVERY != 0) return;
  c->waitcycles = 0;
  if (installer_removeprogram(c)) return installer_removefolder(c);
  if (++c->retries > INSTALLER_DIRRETRIES) installer_fail(c, "error deleting %s", c->exepath);
}

static void installer_removedstep(installerctx* c) {
  if (c->folder[0] != 0 && c->found != 0 && !installer_there(c->folder)) installer_log(c, "deleted %s", c->folder);
  if (c->faults) {
    installer_say(c, "uninstall incomplete: see the errors above");
  } else if (c->found == 0) {
    // Nothing of an installation was there: no success to report.
    installer_say(c, "nothing to remove: no installation and no data folder found");
  } else {
    installer_say(c, "uninstall successful");
  }
  installer_end(c);
  // An uninstaller outside the program folder removes its own file; the
  // installed one went with the folder above. After an error it stays, to
  // finish the removal with.
  char self[1000];
  os_exepath(self);
  if (!c->faults && str_find(g_app.progname, "uninstall") != nullptr && installer_there(self))
    os_deleteself(c->hdr.mem);
  c->step = INSTSTEP_IDLE;
}

// ---- messages and steps ------------------------------------------------------------

static void installer_message(installerctx* c, message* msg) {
  const char* name = msg->kind == MSG_NAMED ? msg->name : nullptr;
  i32 cmd = -1;
  for (u32 i = 0; name != nullptr && i < INSTALLER_TABLEMAX && c->commands[i] != nullptr && cmd < 0; i++)
    if (str_equal(name, c->commands[i])) cmd = static_cast<i32>(i);
  // Work is asked for by this instance's window only, and the news of a
  // running instance comes from this instance's messenger only: anyone
  // else could start a removal or end an instance through us.
  if (!rights_check(&g_messenger, msg, "installer", name)) return;
  bool own = cmd == INSTCMD_START || cmd == INSTCMD_REMOVE ? installer_fromwindow(msg) : installer_fromown(msg, "host");
  if (cmd >= 0 && !own) {
    dbg_printf_ss("installer: %s from %s refused\n", name, msg->senderaddr != nullptr ? msg->senderaddr : "");
    return;
  }
  switch (cmd) {
    case INSTCMD_START:
    case INSTCMD_REMOVE:
      // Until this work is done, ending the program fails.
      app_setoutcome(&g_app, APP_OUTCOME_FAILED);
      c->faults = 0;
      c->step = cmd == INSTCMD_START ? INSTSTEP_INSTALL : INSTSTEP_REMOVE;
      return;
    case INSTCMD_CLIENTCONNECTED: {
      // Links come and go at other times too: only while a running
      // instance is being ended are they that instance.
      if (c->step != INSTSTEP_WAITRUNNING) return;
      str_copy(c->work, msg_getstring(msg, 0), INSTALLER_LINEMAX);
      installer_log(c, "connected with %s", c->work);
      char addr[INSTALLER_WORKMAX + 1];
      str_concat2(addr, c->work, ".host");
      installer_sendstr(c, addr, "quit", nullptr);
      return;
    }
    case INSTCMD_CLIENTDISCONNECTED:
      if (c->step != INSTSTEP_WAITRUNNING) return;
      c->peergone = 1;
      installer_sendstr(c, "host", "disconnectall", nullptr);
      installer_say(c, "program terminated");
      return;
  }
  msg_dump(msg);
}

void installer_step(installerctx* c) {
  if (c->hdr.receiver != 0) {
    for (message* msg; (msg = messenger_getmessage(&g_messenger, c->hdr.thread, c->hdr.receiver)) != nullptr;) {
      c->hdr.message = msg;
      installer_message(c, msg);
    }
    c->hdr.message = nullptr;
  }
  switch (c->step) {
    case INSTSTEP_IDLE: return;
    case INSTSTEP_INSTALL:
      c->nextstep = INSTSTEP_PAUSE;
      c->step = INSTSTEP_QUITRUNNING;
      return;
    case INSTSTEP_PAUSE:
      c->nextstep = INSTSTEP_FOLDER;
      c->step = INSTSTEP_ONECYCLE;
      return;
    case INSTSTEP_FOLDER: return installer_folderstep(c);
    case INSTSTEP_WAITOLD: return installer_waitoldstep(c);
    case INSTSTEP_COPY: return installer_copystep(c);
    case INSTSTEP_MENUDIR: return installer_menudirstep(c);
    case INSTSTEP_SHORTCUT: return installer_shortcutstep(c);
    case INSTSTEP_DONE: return installer_donestep(c);
    case INSTSTEP_QUITRUNNING: return installer_quitstep(c);
    case INSTSTEP_WAITRUNNING:
      if (c->peergone) c->step = c->nextstep;
      return;
    case INSTSTEP_ONECYCLE: c->step = c->nextstep; return;
    case INSTSTEP_REMOVE:
      installer_log(c, "location of uninstaller: %s", c->hdr.bindir != nullptr ? c->hdr.bindir : "");
      c->nextstep = INSTSTEP_REMOVEPAUSE;
      c->step = INSTSTEP_QUITRUNNING;
      return;
    case INSTSTEP_REMOVEPAUSE:
      c->nextstep = INSTSTEP_DATA;
      c->step = INSTSTEP_ONECYCLE;
      return;
    case INSTSTEP_DATA: return installer_datastep(c);
    case INSTSTEP_WAITDATA: return installer_waitdatastep(c);
    case INSTSTEP_ENTRY: return installer_entrystep(c);
    case INSTSTEP_PROGRAM: return installer_programstep(c);
    case INSTSTEP_WAITPROGRAM: return installer_waitprogramstep(c);
    case INSTSTEP_REMOVED: return installer_removedstep(c);
    case INSTSTEP_ERROR:
      app_setoutcome(&g_app, APP_OUTCOME_FAILED);
      installer_sendstr(c, "instwin", "error", nullptr);
      c->step = INSTSTEP_IDLE;
      return;
  }
}

static void installer_init(installerctx* c) {
  module_initfolders(&c->hdr);
  for (u32 i = 0; i < INSTALLER_TABLEMAX; i++) c->commands[i] = i < INSTCMD_COUNT ? kCommands[i] : nullptr;
  c->asadmin = os_isadmin() ? 1 : 0;
  // The program exists for this module's work: its window ends the program
  // with the same quit text after a success, a failure or a cancel, so the
  // exit status is this verdict, and an end before the work is done (the
  // window closed, CTRL-C) is a failure.
  app_setoutcome(&g_app, APP_OUTCOME_FAILED);
  c->start = os_shellexecute;
  c->ruledir = INSTALLER_RULEDIR;
  c->hdr.cycle = INSTALLER_CYCLEMS;
  host_setcyclic(c->hdr.thread, installer_handler, &c->hdr, INSTALLER_CYCLEMS);
  c->hdr.receiver = messenger_addreceiver(&g_messenger, c->hdr.thread, "installer");
  installer_sendstr(c, "host", "getexternalconnections", nullptr);
  installer_startwindow(c);
  if (str_equal(c->hdr.name, "uninstall")) {
    installer_sendstr(c, "instwin", "uninstall", nullptr);
    // Before the click: which settings, lamp store and logs Remove deletes.
    char data[1000];
    if (installer_datafolder(data)) installer_log(c, "Remove also deletes the data folder %s", data);
  }
  c->step = INSTSTEP_IDLE;
}

static void installer_exit(installerctx* c) {
  if (c->exitdone || !c->rtready) return;
  guiruntime_exit(&c->gr);
  c->rtready = 0;
}

void installer_handler(modulectx* ctx, i32 code, void* arg) {
  // The runtime's calls back to its host come here too; nothing to do.
  if (code < MODULE_DELIVER || code > -1) return;
  installerctx* c = reinterpret_cast<installerctx*>(ctx);
  switch (code) {
    case MODULE_CREATECHILD: module_createchild(static_cast<modulecreate*>(arg), sizeof(installerctx)); return;
    case MODULE_INIT: installer_init(c); return;
    case MODULE_CYCLE:
      if (c->rtready) guiruntime_cycle(&c->gr);
      installer_step(c);
      return;
    case MODULE_EXIT: installer_exit(c); break;
  }
  module_framework(ctx, installer_handler, &c->exitdone, code, arg);
}
