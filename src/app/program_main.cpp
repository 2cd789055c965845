// The executable: C++'s entry hands over to the system's own.
#include "modules/host.h"
#include "modules/module.h"
#include "runtime/os/os_entry.h"

// Until the application's start is linked in, the program keeps one idle
// module so that it runs until it is asked to end (CTRL-C, SIGTERM).
struct idlectx {
    modulectx hdr;
    u8 exitdone;
};

static void idle_handler(modulectx* ctx, i32 code, void* arg)
{
    switch (code) {
    case MODULE_CREATECHILD:
        module_createchild(static_cast<modulecreate*>(arg), sizeof(idlectx));
        return;
    case MODULE_INIT:
        module_initfolders(ctx);
        host_setcyclic(ctx->thread, idle_handler, ctx, HOST_MAXWAIT);
        return;
    case MODULE_CYCLE:
        return;
    }
    module_framework(ctx, idle_handler, &reinterpret_cast<idlectx*>(ctx)->exitdone, code, arg);
}

static void idle_start()
{
    host_addmodulemain("idle", idle_handler);
}

int main(int argc, char** argv)
{
    if (!module_appstart)
        module_appstart = idle_start;
    os_entry(argc, argv);
}
