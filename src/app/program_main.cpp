// The executable: C++'s entry hands over to the system's own, whose main
// root starts the application through module_appstart.
#include "app/ctrl.h"
#include "modules/appctx.h"
#include "modules/module.h"
#include "runtime/os/os_entry.h"

static i32 program_run() {
  app_main(&g_app);
  return app_exitstatus(&g_app);
}

int main(int argc, char** argv) {
  module_appstart = app_start;
  os_entry(argc, argv, program_run);
}
