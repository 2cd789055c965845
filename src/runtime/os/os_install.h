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
// the limits, are refused. icon, when given, is the picture's path; comment
// (the menu's tooltip) and categories (";"-ended menu categories), when
// given, are at most OS_SHORTCUTTEXTMAX characters. StartupWMClass is the
// target's file name, the class its windows carry. *error, when given, is
// the system's code of the step that failed (os_installerror), 0 when the
// call refused its arguments or succeeded.
enum : u32 { OS_SHORTCUTTEXTMAX = 200 };
bool os_createshortcut(memory* m, const char* name, const char* target, const char* folder, const char* icon = nullptr,
                       const char* comment = nullptr, const char* categories = nullptr, i32* error = nullptr);

// Writes n bytes as the file path the same way (a temporary name in the
// same folder, then one rename over path), with the access bits mode
// (0755 for a program, 0644 for data). False, with path untouched and no
// temporary file left, when any step fails; *error as for a shortcut.
bool os_installfile(const char* path, const void* bytes, u32 n, u32 mode, i32* error = nullptr);

// Why an install step failed: the system's words for its code ("No such
// file or directory").
const char* os_installerror(i32 error);

// Removes the program's own file. The running program is not disturbed;
// a file that has since been replaced at that path is left alone.
void os_deleteself(memory* m);
