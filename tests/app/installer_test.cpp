// installer: whole installations and removals in a temporary home folder,
// each step's line as the window receives it; the copies against the
// program they came from, the menu entry checked by desktop-file-validate,
// the home folder before and after; a running instance ended first; the
// failures; who may ask for the work.
#include "app/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ctrl.h"
#include "codecs/imagefile.h"
#include "image/image.h"
#include "modules/appctx.h"
#include "modules/messenger/messenger.h"
#include "runtime/memory.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_manifest.h"
#include "runtime/os/os_net.h"
#include "runtime/os/os_process.h"
#include "runtime/str.h"
#include "storage/resources.h"
#include "support/allocfail.h"
#include "support/mainthread.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

const std::string kEntry = "Pelux Lamp Console.desktop";

std::vector<std::pair<std::string, std::string>> g_started;
bool RecordStart(const char* path, const char* params) {
  g_started.emplace_back(path, params);
  return true;
}

// Runs a tool found on the path with the arguments (each quoted: paths
// with blanks); its exit status, and its standard output in out.
u32 RunTool(const char* tool, const std::vector<std::string>& args, std::string* out) {
  char exe[1000];
  if (!os_findexecutable(tool, exe)) {
    ADD_FAILURE() << tool << " is needed";
    return 999;
  }
  std::vector<std::string> quoted;
  for (const std::string& a : args) quoted.push_back("\"" + a + "\"");
  std::vector<const char*> argv = {""};
  for (const std::string& q : quoted) argv.push_back(q.c_str());
  argv.push_back(nullptr);
  memory mem;
  memory_create(&mem);
  osprocess p{};
  u32 code = 999;
  if (os_startprocess(exe, argv.data(), &p, &mem)) code = testutil_finishchild(&p, out);
  memory_freemem(&mem);
  return code;
}

// The files below dir (links too), relative, sorted; folders left out.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> v;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_directory() || it->is_symlink()) v.push_back(fs::relative(it->path(), dir).string());
  std::sort(v.begin(), v.end());
  return v;
}

class Installer : public ::testing::Test {
 public:
  void SetUp() override {
    memory_create(&archivemem_);
    ASSERT_TRUE(home_.made() && other_.made());
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
    home = home_.path() + "/home";
    run_ = other_.path() + "/run";
    fs::create_directories(home);
    fs::create_directories(run_);
    chmod(run_.c_str(), 0700);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", run_.c_str(), 1);
    // A user's installation, whoever runs the tests.
    os_setadminfortest(0);
    char exe[1000];
    os_exepath(exe);
    source = exe;
    bindir = fs::path(source).parent_path().string();
    progname_ = fs::path(source).filename().string();
    g_started.clear();
    // The window stand-in below is "instwin": the archive's window program
    // stays out (an archive without it: an idle runtime).
    const resinput entries[] = {{"readme.txt", reinterpret_cast<const u8*>("no window"), 9}};
    archive_ = resources_pack(&archivemem_, entries, 1, &archivelen_);
    ASSERT_NE(archive_, nullptr);
    guihost_settestarchive(archive_, archivelen_);
    guihost_setheadless(true);
  }

  void TearDown() override {
    Stop();
    os_setadminfortest(-1);
    os_optfunc_setmissing(&os_fnspecialfolder, false);
    guihost_settestarchive(nullptr, 0);
    guihost_setheadless(false);
    if (archive_ != nullptr) memory_free(&archivemem_, archive_);
    memory_freemem(&archivemem_);
    if (chdir(cwd_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << cwd_;
  }

  // The module as the program makes it, with a window stand-in "instwin"
  // that records what it is told.
  void Start(const char* name, memory* m = nullptr) {
    datadir_ = home + "/.local/share/" + progname_;
    t_ = testsupport_mainthread(progname_.c_str(), datadir_.c_str());
    g_app.bindir = const_cast<char*>(bindir.c_str());
    g_app.progname = const_cast<char*>(progname_.c_str());
    instwin_ = messenger_addreceiver(&g_messenger, t_, "instwin");
    c_ = static_cast<installerctx*>(memory_allocz(&g_app.mem, sizeof(installerctx)));
    c_->hdr.mem = m != nullptr ? m : &g_app.mem;
    c_->hdr.thread = t_;
    c_->hdr.clock = &g_rt.clock;
    c_->hdr.name = const_cast<char*>(name);
    installer_handler(&c_->hdr, MODULE_INIT, nullptr);
    c_->start = RecordStart;
    messenger_cycle(&g_messenger);
  }

  void Stop() {
    if (c_ == nullptr) return;
    installer_handler(&c_->hdr, MODULE_EXIT, nullptr);
    host_removecyclic(t_, &c_->hdr);
    memory_free(&g_app.mem, c_);
    c_ = nullptr;
    messenger_free(&g_messenger);
    app_free(&g_app);
  }

  // The window's button: "start" or "remove" from sender.
  void Ask(const char* what, const char* sender = "instwin") {
    u32 from = str_equal(sender, "instwin") ? instwin_ : messenger_addreceiver(&g_messenger, t_, sender);
    message* m = messenger_newmessage(&g_messenger, t_, from, "installer");
    msg_setname(m, what);
    messenger_sendmessage(&g_messenger, m);
  }

  // Cycles until the module is idle again (a bound against a hang, not a
  // time limit), then what the window was told, with the test's folders
  // written as $HOME, $BIN and $PROG.
  std::vector<std::string> Work(const char* what) {
    Ask(what);
    bool busy = false;
    for (int i = 0; i < 200000; i++) {
      installer_handler(&c_->hdr, MODULE_CYCLE, nullptr);
      messenger_cycle(&g_messenger);
      busy = busy || c_->step != INSTSTEP_IDLE;
      if (busy && c_->step == INSTSTEP_IDLE) break;
      if (c_->step == INSTSTEP_WAITRUNNING) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(c_->step, INSTSTEP_IDLE);
    return Told();
  }

  std::vector<std::string> Told() {
    messenger_cycle(&g_messenger);
    std::vector<std::string> v;
    while (message* m = messenger_getmessage(&g_messenger, t_, instwin_)) {
      std::string line = m->name != nullptr ? m->name : "?";
      if (m->count > 0) line += " " + std::string(msg_getstring(m, 0));
      v.push_back(Plain(line));
    }
    return v;
  }

  std::string Plain(std::string s) const {
    auto swap = [&](const std::string& from, const std::string& to) {
      for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
    };
    swap(source, "$PROG");
    swap(bindir, "$BIN");
    swap(home, "$HOME");
    if (!peer.empty()) swap(peer, "$PEER");
    std::string loaded = "loaded $PROG, ";
    if (s.rfind("log " + loaded, 0) == 0) s = "log " + loaded + "N bytes";
    return s;
  }

  std::string Opt() const { return home + "/.local/opt/pelux"; }

  // The whole line sequence of an installation after its first lines.
  std::vector<std::string> Installed(std::vector<std::string> start, bool over) const {
    std::vector<std::string> v = std::move(start);
    std::vector<std::string> rest = {"log installer: $BIN", "log install location: $HOME/.local/opt/pelux",
                                     "log executable: $HOME/.local/opt/pelux/pelux"};
    if (over) rest.insert(rest.end(), {"log file exists, delete", "log deleted"});
    rest.insert(rest.end(), {"log loaded $PROG, N bytes", "log saved $HOME/.local/opt/pelux/pelux",
                             "log shortcut dir: $HOME/.local/share/applications", "log shortcut ok",
                             "log installation successful", "exitsoon"});
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  }

  // The lines from the verdict on: after an error the window is told so,
  // and stays with the lines that say what failed.
  static std::vector<std::string> Ending(const std::vector<std::string>& told) {
    auto at = std::find_if(told.begin(), told.end(), [](const std::string& l) {
      return l.find(" successful") != std::string::npos || l.find(" incomplete") != std::string::npos;
    });
    return std::vector<std::string>(at, told.end());
  }
  static std::vector<std::string> Failed(const std::string& work) {
    std::vector<std::string> v = {"log " + work + " incomplete: see the errors above", "error"};
    if (work == "installation") v.push_back("log not started as root");
    return v;
  }

  bool HasIcon() const {
    resources r;
    resources_init(&r, &g_app.mem);
    bool has = resources_exists(&r, "gui/lampsymbol.vx3");
    resources_free(&r);
    return has;
  }

  std::vector<std::string> InstalledFiles() const {
    std::vector<std::string> v = {".local/opt/pelux/pelux", ".local/opt/pelux/uninstall",
                                  ".local/share/applications/" + kEntry};
    if (HasIcon()) v.push_back(".local/opt/pelux/pelux.png");
    std::sort(v.begin(), v.end());
    return v;
  }

  // The installed program runs: the owner of the lamps from this build,
  // with the test's home folder, up once its pipe takes a connection. (The
  // socket file is there from its bind, a moment before the server listens:
  // a connection in between is refused.)
  void StartInstance(osprocess* p) {
    std::string exe = std::string(TEST_BINARY_DIR) + "/pelux";
    const char* argv[] = {"", nullptr};
    ASSERT_TRUE(os_startprocess(exe.c_str(), argv, p, &g_app.mem)) << exe;
    u64 h = 0;
    for (int i = 0; i < 60000 && (h = os_openpipe(CTRL_PIPENAME)) == 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(h, 0u);
    os_closepipe(h);
  }

  testutil_tempdir home_{"insthome"}, other_{"instrun"};
  std::string home, run_, cwd_, source, bindir, progname_, datadir_, peer;
  hostthread* t_ = nullptr;
  u32 instwin_ = 0;
  installerctx* c_ = nullptr;
  memory archivemem_;
  u8* archive_ = nullptr;
  u32 archivelen_ = 0;
};

TEST_F(Installer, InstallsIntoTheHomeFolderAndRemovesItAgain) {
  Start("install");
  // The exit status the program would end with now: a window closed
  // before the work is a cancel, a success is 0.
  EXPECT_EQ(app_exitstatus(&g_app), 1);
  EXPECT_EQ(Work("start"), Installed({}, false));
  EXPECT_EQ(app_exitstatus(&g_app), 0);
  ASSERT_EQ(g_started.size(), 1u);
  EXPECT_EQ(g_started[0].first, Opt() + "/pelux");
  EXPECT_EQ(g_started[0].second, "-firststart");
  EXPECT_EQ(Files(home), InstalledFiles());
  for (const char* name : {"/pelux", "/uninstall"}) {
    struct stat st;
    ASSERT_EQ(stat((Opt() + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
  }

  // The entry as the menus read it.
  std::string entry = home + "/.local/share/applications/" + kEntry, out;
  EXPECT_EQ(RunTool("desktop-file-validate", {entry}, &out), 0u) << out;
  EXPECT_EQ(out, "");
  std::string text = testutil_readfile(entry);
  EXPECT_NE(text.find("\nName=Pelux Lamp Console\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"" + Opt() + "/pelux\"\n"), std::string::npos) << text;
  // A menu's tooltip and section, and the class the program's windows carry.
  EXPECT_NE(text.find("\nComment=Switch the colours and states of USB signal lamps\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nCategories=Utility;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nStartupWMClass=pelux\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\nIcon=" + Opt() + "/pelux.png\n") != std::string::npos, HasIcon()) << text;
  if (HasIcon()) {
    // The archive's lamp symbol, as a picture the menus can read.
    image im;
    image_init(&im, &g_app.mem);
    ASSERT_TRUE(image_loadpng(&im, (Opt() + "/pelux.png").c_str()));
    EXPECT_GT(im.width, 0u);
    EXPECT_GT(im.height, 0u);
    image_free(&im);
  }

  // Each copy is the program with another manifest, and nothing else.
  std::string bytes = testutil_readfile(source);
  // Made here, so that the test's own bytes hold no manifest start.
  std::string start = std::string(1, '<') +
                      "?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\r\n"
                      "  <assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">";
  size_t at = bytes.find(start);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(bytes.find(start, at + 1), std::string::npos) << "the program carries one manifest";
  for (const char* name : {"/pelux", "/uninstall"}) {
    std::string copy = Opt() + name;
    out.clear();
    u32 status = RunTool("cmp", {"-l", source, copy}, &out);
    EXPECT_EQ(status, std::string(name) == "/pelux" ? 1u : 0u) << out;
    std::istringstream lines(out);
    size_t offset = 0;
    for (std::string a, b; lines >> offset >> a >> b;) {
      EXPECT_GE(offset - 1, at) << name;
      EXPECT_LT(offset - 1, at + OS_MANIFESTLENGTH) << name;
    }
    std::string manifest = testutil_readfile(copy).substr(at, OS_MANIFESTLENGTH);
    EXPECT_NE(manifest.find(std::string(name) == "/pelux" ? "level=\"asInvoker\"" : "level=\"requireAdministrator\""),
              std::string::npos)
        << name;
    EXPECT_NE(manifest.find("name=\"pelux\""), std::string::npos);
  }
  // The program itself, and its copy that the build names the installer.
  std::string pelux = testutil_readfile(std::string(TEST_BINARY_DIR) + "/pelux");
  at = pelux.find(start);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(pelux.find(start, at + 1), std::string::npos);
  EXPECT_EQ(pelux.find('\0', at) - at, size_t{OS_MANIFESTLENGTH});
  EXPECT_TRUE(pelux == testutil_readfile(std::string(TEST_BINARY_DIR) + "/pelux-install"));

  // What the program wrote while it ran goes with it; what the user put
  // beside it in a data folder link stays where it is.
  std::string data = home + "/.local/share/pelux";
  fs::create_directories(data + "/sub");
  testutil_writefile(data + "/sub/CFG", "settings");
  testutil_writefile(other_.path() + "/mine.txt", "keep");
  fs::create_symlink(other_.path(), data + "/link");
  Stop();
  Start("uninstall");
  EXPECT_EQ(app_exitstatus(&g_app), 1);
  std::vector<std::string> told = Work("remove");
  EXPECT_EQ(app_exitstatus(&g_app), 0);
  std::vector<std::string> want = {"uninstall",
                                   "log Remove also deletes the data folder $HOME/.local/share/pelux",
                                   "log location of uninstaller: $BIN",
                                   "log delete $HOME/.local/share/pelux",
                                   "log deleted $HOME/.local/share/pelux",
                                   "log shortcut: $HOME/.local/share/applications/" + kEntry,
                                   "log deleted $HOME/.local/share/applications/" + kEntry,
                                   "log program location: $HOME/.local/opt/pelux",
                                   "log deleted $HOME/.local/opt/pelux",
                                   "log uninstall successful",
                                   "exitsoon"};
  EXPECT_EQ(told, want);
  EXPECT_EQ(Files(home), std::vector<std::string>{});
  EXPECT_EQ(testutil_readfile(other_.path() + "/mine.txt"), "keep");
  // A program whose name does not say "uninstall" keeps its own file.
  EXPECT_EQ(access(source.c_str(), F_OK), 0);
}

// Nothing installed, no data folder: the removal says so and makes
// nothing, not even the folder it would have deleted.
TEST_F(Installer, RemovingNothingSaysSo) {
  Start("uninstall");
  std::vector<std::string> told = Work("remove");
  EXPECT_EQ(told,
            (std::vector<std::string>{"uninstall", "log Remove also deletes the data folder $HOME/.local/share/pelux",
                                      "log location of uninstaller: $BIN",
                                      "log nothing to remove: no installation and no data folder found", "exitsoon"}));
  EXPECT_EQ(app_exitstatus(&g_app), 0);
  EXPECT_EQ(Files(home), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(home + "/.local/share/pelux"));
}

TEST_F(Installer, OverAnExistingInstallationTheOldProgramGoesFirst) {
  fs::create_directories(Opt());
  testutil_writefilemode(Opt() + "/pelux", "old program", 0755);
  Start("install");
  EXPECT_EQ(Work("start"), Installed({}, true));
  EXPECT_EQ(fs::file_size(Opt() + "/pelux"), fs::file_size(source));
  // Anything the user keeps in the folder stays, and so does the folder.
  testutil_writefile(Opt() + "/notes.txt", "mine");
  Stop();
  Start("uninstall");
  std::vector<std::string> told = Work("remove");
  ASSERT_GE(told.size(), 3u);
  EXPECT_EQ(told[told.size() - 3], "log kept $HOME/.local/opt/pelux");
  EXPECT_EQ(told[told.size() - 2], "log uninstall successful");
  EXPECT_EQ(Files(Opt()), std::vector<std::string>{"notes.txt"});
}

TEST_F(Installer, ARunningInstanceIsEndedFirst) {
  Start("install");
  // The news of links is asked for before any link is opened: the host
  // announces a link once, and on a loaded machine a request sent after
  // the opening can reach it after the announcement.
  messenger_cycle(&g_messenger);
  const receiver* r = messenger_findreceiver(&g_messenger, c_->hdr.receiver);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->flags & (RCV_PIPENOTICES | RCV_TCPNOTICES), RCV_PIPENOTICES | RCV_TCPNOTICES);
  osprocess instance{};
  StartInstance(&instance);
  std::vector<std::string> told = Work("start");
  // The instance's name: pid in hexadecimal, computer, program.
  ASSERT_GE(told.size(), 2u);
  std::string connected = "log connected with ";
  ASSERT_EQ(told[1].rfind(connected, 0), 0u) << told[1];
  peer = told[1].substr(connected.size());
  EXPECT_NE(peer.find(":pelux"), std::string::npos) << peer;
  told[1] = connected + "$PEER";
  EXPECT_EQ(told, Installed({"log quit pelux", "log connected with $PEER", "log program terminated"}, false));
  std::string out;
  EXPECT_EQ(testutil_finishchild(&instance, &out), 0u) << out;
}

TEST_F(Installer, FailuresAreReportedAndEndInAnError) {
  struct Case {
    const char* what;
    std::function<void(Installer*)> prepare;
    std::string line;
  };
  const Case cases[] = {
      {"install root is not a folder",
       [](Installer* t) {
         fs::create_directories(t->home + "/.local");
         testutil_writefile(t->home + "/.local/opt", "a file");
       },
       "log error creating $HOME/.local/opt/pelux"},
      {"program files unknown", [](Installer*) { os_optfunc_setmissing(&os_fnspecialfolder, true); },
       "log error creating pelux"},
      {"own program unreadable", [](Installer* t) { t->progname_ = "no_such_program"; },
       "log error loading $BIN/no_such_program"},
      {"uninstaller cannot be written", [](Installer* t) { fs::create_directories(t->Opt() + "/uninstall/x"); },
       "log error creating $HOME/.local/opt/pelux/uninstall: Is a directory"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove_all(home);
    fs::create_directories(home);
    k.prepare(this);
    Start("install");
    std::vector<std::string> told = Work("start");
    ASSERT_GE(told.size(), 2u);
    EXPECT_EQ(told[told.size() - 2], k.line);
    EXPECT_EQ(told.back(), "error");
    EXPECT_EQ(app_exitstatus(&g_app), 1);
    EXPECT_TRUE(g_started.empty());
    Stop();
    os_optfunc_setmissing(&os_fnspecialfolder, false);
    progname_ = fs::path(source).filename().string();
  }
}

TEST_F(Installer, AsRootTheUdevRuleComesAndGoesAndNothingStarts) {
  std::string rules = other_.path() + "/rules.d";
  fs::create_directories(rules);
  Start("install");
  c_->asadmin = 1;
  c_->ruledir = rules.c_str();
  std::vector<std::string> told = Work("start");
  EXPECT_NE(std::find(told.begin(), told.end(), "log saved " + rules + "/70-pelux-lamps.rules"), told.end());
  EXPECT_EQ(told.back(), "log not started as root");
  EXPECT_TRUE(g_started.empty());
  EXPECT_EQ(testutil_readfile(rules + "/70-pelux-lamps.rules"),
            testutil_readfile(std::string(TEST_SOURCE_DIR) + "/res/udev/70-pelux-lamps.rules"));
  Stop();
  Start("uninstall");
  c_->asadmin = 1;
  c_->ruledir = rules.c_str();
  told = Work("remove");
  EXPECT_NE(std::find(told.begin(), told.end(), "log deleted " + rules + "/70-pelux-lamps.rules"), told.end());
  EXPECT_EQ(Files(rules), std::vector<std::string>{});
}

// As root the installer writes where other users' links may lie in wait
// (a folder an earlier install left open): every file it installs takes
// the place of a link there, never writes through it. The folders it makes
// are 0755 whatever the umask.
TEST_F(Installer, AsRootNoFileIsWrittenThroughALink) {
  std::string rules = other_.path() + "/rules.d";
  std::string apps = home + "/.local/share/applications";
  // A fresh home under a tight umask: the folders made for the program.
  mode_t old = umask(077);
  Start("install");
  ASSERT_TRUE(HasIcon());
  c_->asadmin = 1;
  c_->ruledir = rules.c_str();
  fs::create_directories(rules);
  Work("start");
  umask(old);
  for (const std::string& d : {home + "/.local/opt", Opt(), apps}) {
    struct stat st;
    ASSERT_EQ(lstat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
  }
  Stop();

  // Links in place of every file, then the installation again.
  std::vector<std::string> planted = {Opt() + "/pelux.png", Opt() + "/uninstall", apps + "/" + kEntry,
                                      rules + "/70-pelux-lamps.rules"};
  for (size_t i = 0; i < planted.size(); i++) {
    std::string victim = other_.path() + "/victim" + std::to_string(i);
    testutil_writefilemode(victim, "keep me", 0644);
    fs::remove(planted[i]);
    fs::create_symlink(victim, planted[i]);
  }
  Start("install");
  c_->asadmin = 1;
  c_->ruledir = rules.c_str();
  EXPECT_EQ(Work("start").back(), "log not started as root");
  for (size_t i = 0; i < planted.size(); i++) {
    EXPECT_EQ(testutil_readfile(other_.path() + "/victim" + std::to_string(i)), "keep me") << planted[i];
    EXPECT_EQ(os_lstattype(planted[i].c_str()), OS_LT_FILE) << planted[i];
  }
}

// As root the menu folder is shared: one that is a link is refused (as the
// files are), on the way in and out; what went wrong on the way makes the
// run end as a failure, a quit from outside (SIGTERM) included, though the
// rest of the work was done.
TEST_F(Installer, AsRootALinkedMenuFolderIsRefusedAndTheRunFails) {
  std::string rules = other_.path() + "/rules.d", apps = home + "/.local/share/applications";
  std::string victim = other_.path() + "/victim";
  fs::create_directories(rules);
  fs::create_directories(victim);
  fs::create_directories(home + "/.local/share");
  fs::create_symlink(victim, apps);
  Start("install");
  c_->asadmin = 1;
  c_->ruledir = rules.c_str();
  std::vector<std::string> told = Work("start");
  EXPECT_NE(std::find(told.begin(), told.end(), "log error: $HOME/.local/share/applications is a link, not a folder"),
            told.end());
  EXPECT_NE(std::find(told.begin(), told.end(), "log error creating shortcut"), told.end());
  EXPECT_EQ(Ending(told), Failed("installation"));
  EXPECT_EQ(Files(victim), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(Opt() + "/pelux")) << "the rest is installed";
  EXPECT_EQ(app_exitstatus(&g_app), 1);
  rt_quit("terminated");
  EXPECT_EQ(app_exitstatus(&g_app), 1);
  Stop();
  g_rt.quit = 0;
  g_rt.quitready = 0;
  g_rt.quittext[0] = 0;

  // An entry behind the link stays where it is.
  testutil_writefile(victim + "/" + kEntry, "theirs");
  Start("uninstall");
  c_->asadmin = 1;
  c_->ruledir = rules.c_str();
  told = Work("remove");
  EXPECT_NE(std::find(told.begin(), told.end(), "log error: $HOME/.local/share/applications is a link, not a folder"),
            told.end());
  EXPECT_EQ(Ending(told), Failed("uninstall"));
  EXPECT_EQ(testutil_readfile(victim + "/" + kEntry), "theirs");
  EXPECT_EQ(app_exitstatus(&g_app), 1);

  // A user's own menu folder may be a link of the user's.
  Stop();
  Start("install");
  told = Work("start");
  EXPECT_NE(std::find(told.begin(), told.end(), "log shortcut ok"), told.end());
  EXPECT_EQ(app_exitstatus(&g_app), 0);
}

// As root the lamps' rule goes to the system's rule folder: where it cannot
// be written the line says why, the run is no success (a quit from outside
// included), though the program itself is installed.
TEST_F(Installer, AsRootAnUnwrittenRuleSaysWhyAndTheRunFails) {
  struct Case {
    const char* what;
    std::function<void(const std::string& rules)> prepare;
    const char* why;
  };
  const Case cases[] = {
      {"no rule folder", [](const std::string&) {}, "No such file or directory"},
      {"a folder in the rule's place",
       [](const std::string& rules) { fs::create_directories(rules + "/70-pelux-lamps.rules/x"); }, "Is a directory"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::string rules = other_.path() + "/rules.d";
    fs::remove_all(rules);
    fs::remove_all(home);
    fs::create_directories(home);
    k.prepare(rules);
    Start("install");
    c_->asadmin = 1;
    c_->ruledir = rules.c_str();
    std::vector<std::string> told = Work("start");
    EXPECT_NE(std::find(told.begin(), told.end(),
                        "log error creating " + rules + "/70-pelux-lamps.rules: " + std::string(k.why)),
              told.end())
        << ::testing::PrintToString(told);
    EXPECT_EQ(Ending(told), Failed("installation"));
    EXPECT_TRUE(fs::exists(Opt() + "/pelux")) << "the rest is installed";
    EXPECT_EQ(app_exitstatus(&g_app), 1);
    rt_quit("terminated");
    EXPECT_EQ(app_exitstatus(&g_app), 1);
    Stop();
    g_rt.quit = 0;
    g_rt.quitready = 0;
    g_rt.quittext[0] = 0;
  }
}

// The copies need the whole program in memory: refused memory on the way
// ends the installation with an error and leaves no partial program.
TEST_F(Installer, RefusedMemoryEndsTheCopyWithAnError) {
  allocfail_sweep({
      [&](memory* m) {
        Start("install", m);
        allocfail_fill(m);
        c_->step = INSTSTEP_FOLDER;
        installer_step(c_);
        ASSERT_EQ(c_->step, INSTSTEP_COPY);
      },
      [&] {
        installer_step(c_);
        return c_->step == INSTSTEP_MENUDIR;
      },
      [&](bool ok) {
        if (!ok) {
          EXPECT_EQ(c_->step, INSTSTEP_ERROR);
          c_->step = INSTSTEP_COPY;
          installer_step(c_);
        }
        EXPECT_EQ(c_->step, INSTSTEP_MENUDIR);
        for (const char* name : {"/pelux", "/uninstall"})
          EXPECT_EQ(fs::file_size(Opt() + name), fs::file_size(source)) << name;
      },
      [&] {
        Stop();
        fs::remove_all(home + "/.local");
      },
  });
}

// Only this instance's window may ask for work: another receiver, a
// browser session or another instance's "instwin" is refused.
TEST_F(Installer, WorkIsTakenOnlyFromTheOwnWindow) {
  Start("install");
  for (const char* sender : {"other", "websess_abcdefghijklmnopqrstuvwxyz0123"}) {
    Ask("start", sender);
    messenger_cycle(&g_messenger);
    installer_handler(&c_->hdr, MODULE_CYCLE, nullptr);
    EXPECT_EQ(c_->step, INSTSTEP_IDLE) << sender;
  }
  message m{};
  char rec[] = "instwin";
  std::string own = std::string(g_messenger.hostname) + ".instwin";
  m.senderrec = rec;
  m.senderaddr = own.data();
  m.origin = MSG_ORIGIN_MODULE;
  EXPECT_TRUE(installer_fromwindow(&m));
  for (u8 origin : {MSG_ORIGIN_LINK, MSG_ORIGIN_REMOTE, MSG_ORIGIN_SESSION}) {
    m.origin = origin;
    EXPECT_FALSE(installer_fromwindow(&m)) << int(origin);
  }
  char far[] = "1_far:pelux.instwin";
  m.origin = MSG_ORIGIN_MODULE;
  m.senderaddr = far;
  EXPECT_FALSE(installer_fromwindow(&m));
  EXPECT_TRUE(Told() == std::vector<std::string>{});
}

}  // namespace
