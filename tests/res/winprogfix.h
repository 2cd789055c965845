// The archive's window programs run headless on the application's messenger
// in the test's main thread, with fake peers ("cfg", "lamps", "ctrl",
// "installer") that record what reaches them and answer from a table; "host"
// is the messenger's own (it keeps the groups). The programs and their images
// come from the linked archive, as the hosts read them.
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "modules/message.h"
#include "modules/messenger/messenger.h"
#include "script/vudi/vudifix.h"
#include "storage/resources.h"

class winprogfix : public vudimsgfix {
 public:
  void SetUp() override {
    vudimsgfix::SetUp();
    got.clear();
    answers.clear();
    resources_initarchive(&res, &mem, resarchive_data, resarchive_size);
    rt.res = &res;
    for (const char* name : {"cfg", "lamps", "ctrl", "installer"})
      peers[name] = messenger_addreceiver(&g_messenger, thread, name);
  }
  void TearDown() override {
    // The runtime's objects read the archive until they go.
    done();
    init(nullptr, nullptr);
    resources_free(&res);
    vudimsgfix::TearDown();
  }
  // Loads the archive's program and runs its main part; what was logged.
  std::string load(const char* name) {
    u32 len = 0;
    const void* code = resources_get(&res, name, &len);
    EXPECT_NE(code, nullptr) << name;
    if (code == nullptr) return "";
    EXPECT_NE(rtgrproc_loadprogram(&rt, code, len), 0u) << name;
    testutil_capture cap;
    rtgrproc_start(&rt, 0);
    std::string text = cap.text();
    serve();
    return text;
  }
  // Runs n more frames, 1 ms of the clock at a time, the peers served after
  // each cycle; stops early once the program asked to quit. What was logged.
  std::string frames(u32 n) {
    testutil_capture cap;
    u32 until = rt.frame + n;
    for (u32 guard = 0; rt.frame < until && guard < 40 * n + 40 && !rt_quitting(); guard++) {
      rtgrproc_cycle(&rt);
      serve();
      if (rt.frame < until) advance(1);
    }
    return cap.text();
  }
  // The peers' inboxes: every message becomes "peer name param param...",
  // and a request with an answer in the table is answered to its sender.
  void serve() {
    for (const auto& [name, id] : peers) {
      message* msg;
      while ((msg = messenger_getmessage(&g_messenger, thread, id)) != nullptr) {
        std::string line = name + " " + (msg->name != nullptr ? msg->name : "?") + params(msg);
        got.push_back(line);
        auto a = answers.find(name + " " + (msg->name != nullptr ? msg->name : ""));
        if (a == answers.end()) continue;
        message* r = messenger_newmessage(&g_messenger, thread, id, msg->senderaddr);
        msg_setname(r, a->second.first.c_str());
        for (i32 v : a->second.second) msg_addint(r, static_cast<u32>(v));
        messenger_sendmessage(&g_messenger, r);
      }
    }
  }
  static std::string params(message* msg) {
    std::string out;
    for (u32 i = 0; i < msg->count; i++) {
      const msgparam& p = i < MSG_INLINESLOTS ? msg->slots[i] : msg->params[i - MSG_INLINESLOTS];
      out += " ";
      if (p.type == MSG_INT)
        out += std::to_string(static_cast<i32>(p.ival));
      else if (p.type == MSG_STRING)
        out += std::string("\"") + (p.str != nullptr ? p.str : "") + "\"";
      else
        out += "?";
    }
    return out;
  }
  // A message from a peer (or any receiver id) to the program's receiver.
  message* from(u32 id, const char* to, const char* name) {
    message* msg = messenger_newmessage(&g_messenger, thread, id, to);
    msg_setname(msg, name);
    return msg;
  }
  void send(message* msg) { messenger_sendmessage(&g_messenger, msg); }
  // What reached the peers since the last call, and forgets it.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    out.swap(got);
    return out;
  }
  // The frame as the window shows it.
  image picture() {
    image im{};
    image_init(&im, &mem);
    image_create(&im, rt.window.width, rt.window.height, PIXFMT_888, 0);
    rtgrproc_renderto(&rt, &im);
    return im;
  }

  resources res{};
  std::map<std::string, u32> peers;
  std::map<std::string, std::pair<std::string, std::vector<i32>>> answers;
  std::vector<std::string> got;
};
