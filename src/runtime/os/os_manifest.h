// os_manifest: rewrites the application manifest that an executable carries
// in its bytes, so that an installed copy asks for administrator rights or
// runs with the rights of whoever starts it. Pure byte work on an image in
// memory: the image keeps its length and layout, only the manifest's
// characters change, padded with blanks to the old manifest's length, so a
// copy can be rewritten again.
#pragma once
#include "runtime/types.h"

struct memory;

// True when the manifest was found and rewritten. An image of 100 bytes or
// less, one without the manifest, and a name whose new text would not fit in
// the old manifest ("manifest: name too long") leave the image unchanged.
// The name is UTF-8; "<", "&" and '"' in it are written as entities.
bool os_patchmanifestadmin(memory* m, u8* image, u32 length, const char* name);
bool os_patchmanifestinvoker(memory* m, u8* image, u32 length, const char* name);

// The manifest this program carries in its read-only data: the level
// "requireAdministrator" and the name "pelux", padded with blanks to 821
// characters so that any name of up to 131 characters fits a rewrite.
enum : u32 { OS_MANIFESTLENGTH = 821 };
struct osmanifest {
  char text[OS_MANIFESTLENGTH + 1];
};
extern const osmanifest os_manifest;
