// cfg: the module handler, init and cycle.
#include "app/cfg.h"

cfgctx* g_cfg = nullptr;
treestore* g_cfgstore = nullptr;
