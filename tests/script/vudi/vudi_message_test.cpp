// Messages from scripts against a peer receiver on a real messenger:
// messenger_obj, the global message functions, appmessage mailboxes, the
// communicator ring, and the runtime's own "run" and "image" inboxes.
#include "codecs/imagefile.h"
#include "modules/appctx.h"
#include "modules/message.h"
#include "modules/messenger/messenger.h"
#include "script/vudi/vudifix.h"
#include "support/mainthread.h"
#include "support/testutil.h"

namespace {

// The fragments these three make can be joined directly, while a vudifix_decl needs "; " added
// behind it. In each the object number comes first, so object 0 takes the global functions and 1
// or 2 the object under test.
constexpr auto m = vudifix_setm;
constexpr auto text = vudifix_settext;
constexpr auto call = vudifix_call;
const std::string MSGOBJ = vudifix_decl(VC_MESSENGER_OBJ, 1, VM_MESSENGER_OBJ_COUNT) + "; ";
const std::string INIT =
    MSGOBJ + text(1, VM_MESSENGER_OBJ_P1, "gui") + call(1, VC_MESSENGER_OBJ, VF_MESSENGER_OBJ_INIT);

// The peer stands for another module on the same messenger. Tests run short programs on the
// runtime, send to it with frompeer and messenger_sendmessage, and read with topeer what the
// program sent.
class vudimessage : public vudimsgfix {
 public:
  void SetUp() override {
    // The base comes first, because the peer is added on the thread it provides.
    vudimsgfix::SetUp();
    peer = messenger_addreceiver(&g_messenger, thread, "peer");
  }
  // Each call runs a new program, but objects declared by an earlier one live on, so a later body
  // can use object 1 without declaring it. With varmem 16 the variables are 0 to 15, and the tests
  // pop their results into the last four. The returned text is what was logged.
  std::string run(const std::string& body) { return start("varmem 16; " + body + "; end"); }
  // Takes the next message from the peer's inbox, oldest first, and gives null when there is none.
  message* topeer() { return messenger_getmessage(&g_messenger, thread, peer); }
  // The message is only made here. The caller adds its parameters and then sends it.
  message* frompeer(const char* to, const char* name) {
    message* msg = messenger_newmessage(&g_messenger, thread, peer, to);
    msg_setname(msg, name);
    return msg;
  }
  // Each value is followed by a space, so 1, "two", 3 reads "1 two 3 ". Whatever is not an integer
  // is read as a string, so this suits only messages of integers and strings.
  std::string params(message* msg) {
    std::string out;
    for (u32 i = 0; i < msg->count; i++) {
      const msgparam& p = msg->slots[i];
      out += p.type == MSG_INT ? std::to_string(p.ival) + " " : std::string(p.str != nullptr ? p.str : "?") + " ";
    }
    return out;
  }

  u32 peer = 0;
};

TEST_F(vudimessage, SendMessageSendsOnlyTheArgumentsWrittenForThisCall) {
  std::string send = text(1, VM_MESSENGER_OBJ_P1, "peer") + text(1, VM_MESSENGER_OBJ_P2, "cmd");
  run(INIT + send + m(1, VM_MESSENGER_OBJ_P3, 1) + text(1, VM_MESSENGER_OBJ_P4, "two") + m(1, VM_MESSENGER_OBJ_P5, 3) +
      call(1, VC_MESSENGER_OBJ, VF_MESSENGER_OBJ_SENDMESSAGE));
  // P5 still holds 3 from the first run but is not written here, so only 4 and 5 may go out.
  run(send + m(1, VM_MESSENGER_OBJ_P3, 4) + m(1, VM_MESSENGER_OBJ_P4, 5) +
      call(1, VC_MESSENGER_OBJ, VF_MESSENGER_OBJ_SENDMESSAGE));
  message* a = topeer();
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->name, "cmd");
  EXPECT_EQ(params(a), "1 two 3 ");
  message* b = topeer();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(params(b), "4 5 ") << "p5 of the first call is not sent again";
  // Two calls make two messages, so a third here would mean that one was sent twice.
  EXPECT_EQ(topeer(), nullptr);
}

TEST_F(vudimessage, GetMessageParametersAndReply) {
  run(INIT);
  message* msg = frompeer("gui", "hello");
  msg_addint(msg, 42);
  msg_addstring(msg, "x");
  msg_adddata(msg, "abc", 3);
  msg->ip = 0xC0A80001;  // as a TCP peer's message carries it
  messenger_sendmessage(&g_messenger, msg);
  // One program does it all in order: take the message, ask for parameter 0, fetch parameter 1,
  // print, reply. The reply comes after the reads because it ends the current message, which the
  // last two calls check.
  std::string dump =
      run("callfnobj 21 1.1; pop 13; push 0; callfnobj 21 1.6; pop 14; " + m(1, VM_MESSENGER_OBJ_P1, 1) +
          call(1, VC_MESSENGER_OBJ, VF_MESSENGER_OBJ_GETPARAM) +
          call(1, VC_MESSENGER_OBJ, VF_MESSENGER_OBJ_PRINTMESSAGE) + text(1, VM_MESSENGER_OBJ_P1, "ack") +
          m(1, VM_MESSENGER_OBJ_P2, 9) + call(1, VC_MESSENGER_OBJ, VF_MESSENGER_OBJ_SENDREPLYMESSAGE) +
          "callfnobj 21 1.1; pop 15; callfnobj 21 1.3; pop 12");
  EXPECT_EQ(G(13), 1);
  EXPECT_EQ(G(14), 1) << "parameter 0 exists";
  EXPECT_EQ(G(15), 0) << "no second message";
  EXPECT_EQ(G(12), 0) << "no current message after the reply";
  vmvar* mb = members(1);
  EXPECT_EQ(wtext(mb[VM_MESSENGER_OBJ_COMMAND]), u"hello");
  // The script sees a string as type 1, while the dump below prints the message's own number for
  // it, 3.
  EXPECT_EQ(mb[VM_MESSENGER_OBJ_PARAM_TYPE].value, 1);
  EXPECT_EQ(wtext(mb[VM_MESSENGER_OBJ_PARAM]), u"x");
  std::string host = g_messenger.hostname;
  // 0xC0A80001 is printed byte by byte from the top: C0 is 192, A8 is 168, then 0 and 1.
  EXPECT_EQ(dump, "message " + host + ".peer => " + host +
                      ".gui: (ip 192.168.0.1)\nmsg=hello\npar[ 0]: type=2 int 42\n" +
                      "par[ 1]: type=3 string x\npar[ 2]: type=4 data len=3\n");
  message* reply = topeer();
  ASSERT_NE(reply, nullptr);
  EXPECT_STREQ(reply->name, "ack");
  EXPECT_EQ(params(reply), "9 ");
}

// A message with more parameters than its record holds inline (a lamp list
// of two lamps), sent as made and as a copy (a group's member gets one):
// each parameter reads as what was added at its place.
TEST_F(vudimessage, GetParamOfALongMessage) {
  run(INIT);
  message* made = frompeer("gui", "long");
  // Parameter i holds ten times i, so a value read from the wrong place shows: place 35 must give
  // 350.
  for (u32 i = 0; i < 40; i++) msg_addint(made, i * 10);
  message* copy = frompeer("gui", "long");
  msg_copy(copy, made);
  for (message* msg : {made, copy}) {
    SCOPED_TRACE(msg == made ? "as made" : "a copy");
    messenger_sendmessage(&g_messenger, msg);
    // Places 16 and 40 test both sides of the count: the 40 parameters have places 0 to 39.
    run("callfnobj 21 1.1; pop 13; push 16; callfnobj 21 1.6; pop 14; push 40; callfnobj 21 1.6; pop 15; " +
        m(1, VM_MESSENGER_OBJ_P1, 35) + call(1, VC_MESSENGER_OBJ, VF_MESSENGER_OBJ_GETPARAM));
    EXPECT_EQ(G(13), 1);
    EXPECT_EQ(G(14), 1) << "parameter 16 exists";
    EXPECT_EQ(G(15), 0) << "parameter 40 does not";
    EXPECT_EQ(members(1)[VM_MESSENGER_OBJ_PARAM].value, 350);
  }
}

// A message for a resting window's program brings its frames back on time
// until the program takes it (a few frames later, at its own pace); one the
// program leaves lying does not keep the window awake for ever.
TEST_F(vudimessage, AMessageForTheProgramWakesItsRestingWindow) {
  run(INIT + "declobj 1 2.21; call 0 2.1");
  rt.headless = 0;
  rt.win.norealtime = 1;
  // The same variable goes into each rtgrproc_restuntil call, as the function keeps its state
  // there from one call to the next.
  u64 watch = 0;
  // Lets twice the live time pass, one step and one cycle at a time, then tells whether the next
  // frame is due only after the long rest.
  auto quiet = [&] {
    for (u32 ms = 0; ms < 2 * RTGR_LIVEMS; ms += RTGR_STEPMS) {
      advance(RTGR_STEPMS);
      cycle();
    }
    return rtgrproc_restuntil(&rt, &watch) == rt.nrtstep + RTGR_RESTMS;
  };
  ASSERT_TRUE(quiet());
  messenger_sendmessage(&g_messenger, frompeer("gui", "hello"));
  // One step instead of the long rest: the message alone brings the next frame forward, before any
  // cycle has run.
  EXPECT_EQ(rtgrproc_restuntil(&rt, &watch), rt.nrtstep + RTGR_STEPMS);
  EXPECT_TRUE(quiet()) << "left lying";
  // The first message still lies in the inbox, so a new arrival must count even when the inbox was
  // not empty.
  messenger_sendmessage(&g_messenger, frompeer("gui", "again"));
  EXPECT_EQ(rtgrproc_restuntil(&rt, &watch), rt.nrtstep + RTGR_STEPMS);
  // Takes both messages, "hello" and "again", which leaves the inbox empty.
  run("callfnobj 21 1.1; pop 13; callfnobj 21 1.1; pop 14");
  EXPECT_EQ(G(13), 1);
  EXPECT_EQ(G(14), 1);
  EXPECT_EQ(rtgrproc_restuntil(&rt, &watch), rt.nrtstep + RTGR_STEPMS) << "taken just now";
}

TEST_F(vudimessage, GlobalMessageFunctions) {
  std::string fn = "declobj 0 0.16; ";
  run(fn + text(0, VM_FUNCTIONS_P1, "gm") + call(0, VC_FUNCTIONS, VF_FUNCTIONS_INITMESSAGE));
  // The name stays empty because the global functions go by the message's number.
  message* msg = frompeer("gm", "");
  msg_setnumber(msg, 12);
  msg_addstring(msg, "v");
  messenger_sendmessage(&g_messenger, msg);
  // The first call finds the message and the second finds nothing. The globals are checked after
  // both, so the empty read must leave 12 and "v" in place.
  run("callfn 27; pop 13; callfn 27; pop 14");
  EXPECT_EQ(G(13), 1);
  EXPECT_EQ(G(14), 0);
  EXPECT_EQ(G(VG_MESSAGE_MSG), 12);
  EXPECT_EQ(wtext(rt.program.globals[VG_MESSAGE_VAL0]), u"v");
  run(text(0, VM_FUNCTIONS_P1, "peer") + m(0, VM_FUNCTIONS_P2, 33) + m(0, VM_FUNCTIONS_P3, 1) +
      call(0, VC_FUNCTIONS, VF_FUNCTIONS_SENDMESSAGE));
  message* out = topeer();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->number, 33u);
  EXPECT_EQ(params(out), "1 ");
  // The arguments of the last call are still in the members but were not written again, so nothing
  // counts as given and the call only logs.
  EXPECT_EQ(run(call(0, VC_FUNCTIONS, VF_FUNCTIONS_SENDMESSAGE)), "vudi sendmessage!!\n");
}

TEST_F(vudimessage, AppMessagesByNameAndById) {
  // Mailbox 1 is known by the name "a" and mailbox 2 only by the id 7, so each send below can
  // reach just one of them.
  std::string decl = "declobj 0 0.16; " + vudifix_decl(VC_APPMESSAGE, 1, VM_APPMESSAGE_COUNT) + "; " +
                     vudifix_decl(VC_APPMESSAGE, 2, VM_APPMESSAGE_COUNT) + "; " + text(1, VM_APPMESSAGE_NAME, "a") +
                     call(1, VC_APPMESSAGE, VF_APPMESSAGE_INIT) + m(2, VM_APPMESSAGE_ID, 7);
  run(decl + text(0, VM_FUNCTIONS_P1, "a") + m(0, VM_FUNCTIONS_P2, 5) + m(0, VM_FUNCTIONS_P3, 6) +
      text(0, VM_FUNCTIONS_P4, "s") + call(0, VC_FUNCTIONS, VF_FUNCTIONS_SENDAPPMESSAGE));
  vmvar* a = members(1);
  vmvar* b = members(2);
  EXPECT_EQ(a[VM_APPMESSAGE_MESSAGE].value, 5);
  EXPECT_EQ(a[VM_APPMESSAGE_P1].value, 6);
  EXPECT_EQ(a[VM_APPMESSAGE_P2].type, u32{VMVAR_INT}) << "by name only integers";
  EXPECT_EQ(b[VM_APPMESSAGE_MESSAGE].value, 0);
  // An integer in P1 selects by id, and here a string parameter does arrive.
  run(m(0, VM_FUNCTIONS_P1, 7) + m(0, VM_FUNCTIONS_P2, 9) + text(0, VM_FUNCTIONS_P3, "str") + m(0, VM_FUNCTIONS_P4, 4) +
      call(0, VC_FUNCTIONS, VF_FUNCTIONS_SENDAPPMESSAGE));
  EXPECT_EQ(b[VM_APPMESSAGE_MESSAGE].value, 9);
  EXPECT_EQ(wtext(b[VM_APPMESSAGE_P1]), u"str");
  EXPECT_EQ(b[VM_APPMESSAGE_P2].value, 4);
  EXPECT_EQ(a[VM_APPMESSAGE_MESSAGE].value, 5);
  run(text(0, VM_FUNCTIONS_P1, "a") + m(0, VM_FUNCTIONS_P2, 40) + m(0, VM_FUNCTIONS_P3, 11) +
      call(0, VC_FUNCTIONS, VF_FUNCTIONS_SETAPPMESSAGELIST));
  vudiappmessage* box = static_cast<vudiappmessage*>(rtgrproc_object(&rt, 1)->payload);
  // Index 40 needs at least 41 entries, and the list gets room for 64.
  EXPECT_EQ(box->listcapacity, 64u);
  EXPECT_EQ(box->list[40], 11u);
  // The script's member must point at the mailbox's own list, also after the list has grown.
  EXPECT_EQ(a[VM_APPMESSAGE_LIST].ints, box->list);
  // A broadcast has no target, so the message number moves up to P1 and its first parameter to P2.
  run(m(0, VM_FUNCTIONS_P1, 3) + m(0, VM_FUNCTIONS_P2, 8) + call(0, VC_FUNCTIONS, VF_FUNCTIONS_BROADCASTAPPMESSAGES));
  EXPECT_EQ(a[VM_APPMESSAGE_MESSAGE].value, 3);
  EXPECT_EQ(b[VM_APPMESSAGE_MESSAGE].value, 3);
  EXPECT_EQ(b[VM_APPMESSAGE_P1].value, 8);
}

TEST_F(vudimessage, CommunicatorRingKeepsOrderWhenFullAndEmpty) {
  std::string decl = vudifix_decl(VC_COMMUNICATOR, 1, VM_COMMUNICATOR_COUNT) + "; ";
  std::string body = decl;
  // The ring holds 64 entries and gets 65, numbered 0 to 64. Number 0 is pushed out, so the reads
  // below start at 1.
  for (i32 i = 0; i < 65; i++)
    body += m(1, VM_COMMUNICATOR_P2, i) + call(1, VC_COMMUNICATOR, VF_COMMUNICATOR_RECEIVECMDAND8INT);
  run(body);
  vmvar* c = members(1);
  for (i32 i = 1; i <= 64; i++) {
    run(call(1, VC_COMMUNICATOR, VF_COMMUNICATOR_GETRECEIVED));
    ASSERT_EQ(c[VM_COMMUNICATOR_RECPAR1].value, i) << "the oldest entry made room";
    // After a read the member tells whether more is waiting: 1 up to the 63rd read, 0 once entry
    // 64 is out.
    EXPECT_EQ(c[VM_COMMUNICATOR_RECEIVED].value, i < 64 ? 1 : 0);
  }
  EXPECT_EQ(run(call(1, VC_COMMUNICATOR, VF_COMMUNICATOR_GETRECEIVED)), "error comm getrec rr=1\n");
  EXPECT_EQ(c[VM_COMMUNICATOR_RECEIVED].value, 0);
  EXPECT_EQ(c[VM_COMMUNICATOR_RECPAR1].value, 64) << "an empty read changes nothing";
}

TEST_F(vudimessage, RunComesOnlyFromModulesOfThisProcess) {
  run("");
  std::vector<u32> code = vmasm("varmem 16; set 13 77; end");
  message* msg = frompeer("t_rt", "run");
  // The length is in bytes, four for each code word.
  msg_adddata(msg, code.data(), static_cast<u32>(code.size() * 4));
  messenger_sendmessage(&g_messenger, msg);
  cycle();
  EXPECT_EQ(G(13), 77);
  message* answer = topeer();
  ASSERT_NE(answer, nullptr);
  EXPECT_STREQ(answer->name, "executed");
  std::vector<u32> other = vmasm("varmem 16; set 13 5; end");
  msg = frompeer("t_rt", "run");
  msg_adddata(msg, other.data(), static_cast<u32>(other.size() * 4));
  // Apart from the value it would set, only the origin differs from the message above. Variable 13
  // staying 77 and not 5 shows that the code did not run.
  msg->origin = MSG_ORIGIN_REMOTE;
  messenger_sendmessage(&g_messenger, msg);
  std::string log = cycle();
  EXPECT_EQ(G(13), 77);
  EXPECT_NE(log.find("t_rt: run refused from tcp link"), std::string::npos) << log;
  // "image" only from the runtime's own worker inbox.
  msg = frompeer("t_rt", "image");
  msg_addint(msg, 1);
  messenger_sendmessage(&g_messenger, msg);
  EXPECT_EQ(cycle(), "rtgrproc: image refused\n");
}

// A file load as a worker answers it: "getimage" goes out, the worker's
// "image" brings the file's data, the runtime asks its worker inbox to
// decode it ("loadimage") and takes "imageloaded".
TEST_F(vudimessage, FileImageArrivesThroughTheWorkerInbox) {
  image src;
  image_init(&src, &mem);
  image_create(&src, 8, 4, PIXFMT_888, 0);
  // Pixel i is i times 0x010203. The largest byte is 3 * 31 = 93, so no byte carries into the next
  // one.
  for (u32 i = 0; i < 32; i++) image_pix32(&src)[i] = 0x010203 * i;
  std::string path = tmp.file("pic.vx3");
  ASSERT_TRUE(image_savevx3(&src, path.c_str()));
  std::string bytes = testutil_readfile(path);
  ASSERT_GE(bytes.size(), 7u);
  run(vudifix_decl(VC_OBJECT, 1, VM_OBJECT_COUNT) + "; " + text(1, VM_OBJECT_FILE, "pic.vx3") +
      call(1, VC_OBJECT, VF_OBJECT_OPEN));
  rtgrobject* o = rtgrproc_object(&rt, 1);
  ASSERT_NE(o, nullptr);
  // The open only files a request. The object counts as loaded when the answer has been decoded.
  EXPECT_EQ(o->request, 1u);
  EXPECT_EQ(o->loaded, 0);
  cycle();  // "getimage" reaches the worker inbox, which has no file worker
  // The sender is rt.wid, the runtime's worker inbox. From another sender "image" is refused, as
  // the test above shows.
  message* msg = messenger_newmessage(&g_messenger, thread, rt.wid, "t_rt");
  msg_setname(msg, "image");
  for (u32 v : {1u, 0u, 0u, 0u, 8u, 4u, 888u}) msg_addint(msg, v);
  msg_adddata(msg, bytes.data(), static_cast<u32>(bytes.size()));
  messenger_sendmessage(&g_messenger, msg);
  // Cycles enough for the three messages that follow one another: "image", "loadimage" and
  // "imageloaded".
  for (u32 i = 0; i < 3; i++) cycle();
  EXPECT_EQ(o->loaded, 1);
  EXPECT_EQ(members(1)[VM_OBJECT_OK].value, 1);
  EXPECT_EQ(o->data, nullptr) << "the file data goes unless kept in the cache";
  image* im = static_cast<image*>(o->payload);
  ASSERT_NE(im, nullptr);
  // The last pixel, 3 * 8 + 7 = 31. The mask leaves out the top byte and compares colour only.
  EXPECT_EQ(image_getpixel(im, 7, 3) & 0xFFFFFF, 0x010203u * 31);
  image_free(&src);
}

}  // namespace
