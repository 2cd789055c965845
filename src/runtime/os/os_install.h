// os_install: what the installer needs of the system beyond files: a
// start-menu entry for the installed program and the removal of the
// uninstaller's own file.
#pragma once
#include "runtime/types.h"

struct memory;

// Longest folder and target path of a shortcut, in characters; longer ones
// are refused, never cut.
enum : u32 { OS_SHORTCUTPATHMAX = 127 };

// Writes the desktop entry "folder/name.desktop" that starts target,
// replacing an entry of that name. The entry is written under a temporary
// name and renamed, so a reader never sees half of it and a failed write
// keeps the old one. True when the entry exists at the end. A name with a
// '/' or a control character, and a path with a control character or over
// the limits, are refused.
bool os_createshortcut(memory* m, const char* name, const char* target, const char* folder);

// Removes the program's own file. The running program is not disturbed;
// a file that has since been replaced at that path is left alone.
void os_deleteself(memory* m);
