// lamps: the module handler, init and cycle.
#include "app/lamps.h"

std::atomic<u8> g_picready{0};
