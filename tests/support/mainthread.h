// The application context and its main thread as module tests need them: a
// fresh context, the thread record wired to it, and the messenger up.
#pragma once
#include "modules/host.h"

// Progname and datadir must outlive the test (they are not copied).
hostthread* testsupport_mainthread(const char* progname, const char* datadir);
