// The application context: set-up, the quit request and the log file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modules/appctx.h"

namespace {

// Points descriptor 1 at a pipe until Take() puts it back.
class Capture {
public:
    Capture()
    {
        fflush(stdout);
        EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
        saved_ = dup(1);
        dup2(fds_[1], 1);
    }
    ~Capture() { Take(); }
    std::string Take()
    {
        if (saved_ < 0)
            return "";
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
        close(fds_[1]);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds_[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        close(fds_[0]);
        return out;
    }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

void FixedTime(u64* tick, u32* seconds)
{
    *tick = 777;
    *seconds = 86400 * 366 + 3600 * 5 + 7;  // 2 Jan 1971 05:00:07
}

class AppCtx : public ::testing::Test {
protected:
    void SetUp() override
    {
        os_settimesource(FixedTime);
        app_init(&app);
    }
    void TearDown() override
    {
        app_free(&app);
        os_settimesource(nullptr);
        os_consoletostdout();
    }
    appctx app;
};

TEST_F(AppCtx, InitBuildsTheRuntimeParts)
{
    EXPECT_EQ(app.meminitsize, 16384u);
    EXPECT_EQ(app.memsetting2, 65536u);
    EXPECT_EQ(app.dbg.mem, &app.mem);
    EXPECT_EQ(app.dbg.linebuf, nullptr);
    EXPECT_EQ(app.clock.startms, 777u);
    EXPECT_EQ(app.clock.year, 1971u);
    EXPECT_EQ(app.clock.day, 2u);
    EXPECT_EQ(app.clock.hour, 5u);
    EXPECT_EQ(app.quit, 0);
    EXPECT_EQ(app.dbgflags.memory, 0);
    EXPECT_EQ(app.dbgflags.logpath, nullptr);
    // The memory object is usable right away.
    void* p = memory_alloc(&app.mem, 100);
    ASSERT_NE(p, nullptr);
    memory_free(&app.mem, p);
}

TEST_F(AppCtx, QuitKeepsTheFirstRequest)
{
    struct {
        std::vector<const char*> texts;
        std::string stored;
        std::string printed;
    } rows[] = {
        {{"CTRL-C", "terminated"}, "CTRL-C", "CTRL-C\n"},
        {{nullptr, "exception"}, "", ""},
        {{"", "ok"}, "", ""},
        {{"0123456789012345678901234567890123456789"}, "0123456789012345678901234567890123",
         "0123456789012345678901234567890123456789\n"},
    };
    for (auto& r : rows) {
        app.quit = 0;
        memset(app.quittext, 'x', sizeof app.quittext);
        app.quittext[0] = 0;
        Capture c;
        for (const char* t : r.texts)
            app_quit(&app, t);
        EXPECT_EQ(c.Take(), r.printed);
        EXPECT_EQ(app.quit, 1);
        EXPECT_EQ(std::string(app.quittext), r.stored);
    }
}

TEST_F(AppCtx, QuitFromManyThreadsPrintsOnce)
{
    Capture c;
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; i++)
        ts.emplace_back([this] { app_quit(&app, "bye"); });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(c.Take(), "bye\n");
    EXPECT_STREQ(app.quittext, "bye");
}

TEST_F(AppCtx, LogFilePathFollowsTheOutput)
{
    std::string dir = ::testing::TempDir() + "appctx_XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::string a = dir + "/dbg_a.txt", b = dir + "/dbg_b.txt";
    Capture c;
    ASSERT_TRUE(app_setlogfile(&app, a.c_str()));
    ASSERT_NE(app.dbgflags.logpath, nullptr);
    EXPECT_EQ(std::string(app.dbgflags.logpath), a);
    dbg_println("to a");
    // A failed switch leaves both the output and the path as they were.
    EXPECT_FALSE(app_setlogfile(&app, (dir + "/none/x.txt").c_str()));
    EXPECT_EQ(std::string(app.dbgflags.logpath), a);
    dbg_println("still a");
    ASSERT_TRUE(app_setlogfile(&app, b.c_str()));
    EXPECT_EQ(std::string(app.dbgflags.logpath), b);
    dbg_println("to b");
    EXPECT_EQ(c.Take(), "");
    std::ifstream fa(a), fb(b);
    std::stringstream sa, sb;
    sa << fa.rdbuf();
    sb << fb.rdbuf();
    EXPECT_EQ(sa.str(), "to a\nstill a\n");
    EXPECT_EQ(sb.str(), "to b\n");
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
