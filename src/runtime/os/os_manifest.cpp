// os_manifest: the manifest rewrite over an executable's bytes.
#include "runtime/os/os_manifest.h"

#include <string.h>

#include "runtime/dbg.h"
#include "runtime/str.h"

namespace {

// Every text here leaves out the manifest's first two characters, "<?",
// which are compared and written on their own: the program's bytes then
// hold the whole start of a manifest exactly once, in the manifest it
// carries, so the rewrite of a copy finds that one and no constant of ours.
constexpr char kopen[] = "<?";

// The start of every manifest we write (and of the one the build embeds).
constexpr char kstart[] =
    "xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\r\n"
    "  <assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">";

constexpr char khead[] =
    "xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\r\n"
    "  <assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\r\n"
    "    <assemblyIdentity version=\"1.0.0.0\"\r\n"
    "      processorArchitecture=\"IA64\"\r\n"
    "      name=\"";
constexpr char kmid1[] =
    "\"\r\n"
    "      type=\"win64\"/>\r\n"
    "      <description>";
constexpr char kmid2[] =
    "</description>\r\n"
    "      <trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v2\">\r\n"
    "        <security>\r\n"
    "          <requestedPrivileges>\r\n"
    "            <requestedExecutionLevel level=\"";
constexpr char ktail[] =
    "\"/>\r\n"
    "          </requestedPrivileges>\r\n"
    "        </security>\r\n"
    "      </trustInfo>\r\n"
    "    </assembly>\r\n";

// What one name byte becomes in the text; its length.
const char* entity(char c, u32* n) {
  const char* e = nullptr;
  switch (c) {
    case '<': e = "&lt;"; break;
    case '&': e = "&amp;"; break;
    case '"': e = "&quot;"; break;
    default: *n = 1; return nullptr;
  }
  *n = str_len(e);
  return e;
}

u64 escapedlength(const char* name) {
  u64 n = 0;
  for (const char* s = name; *s != 0; s++) {
    u32 k = 0;
    entity(*s, &k);
    n += k;
  }
  return n;
}

u8* put(u8* out, const char* text, u32 n) {
  memcpy(out, text, n);
  return out + n;
}

u8* putname(u8* out, const char* name) {
  for (const char* s = name; *s != 0; s++) {
    u32 k = 0;
    const char* e = entity(*s, &k);
    out = e != nullptr ? put(out, e, k) : put(out, s, 1);
  }
  return out;
}

// The first manifest start at a position below length - 100 whose whole
// start text lies inside the image; -1 when there is none.
i64 findmanifest(const u8* image, u32 length) {
  constexpr u32 n = 2 + sizeof kstart - 1;
  if (length <= 100) return -1;
  for (u32 i = 0; i < length - 100 && length - i >= n; i++) {
    const u8* p = static_cast<const u8*>(memchr(image + i, '<', length - 100 - i));
    if (p == nullptr) return -1;
    i = static_cast<u32>(p - image);
    if (length - i >= n && memcmp(p, kopen, 2) == 0 && memcmp(p + 2, kstart, n - 2) == 0) return i;
  }
  return -1;
}

bool patch(u8* image, u32 length, const char* name, const char* level) {
  if (image == nullptr) return false;
  if (name == nullptr) name = "";
  i64 at = findmanifest(image, length);
  if (at < 0) return false;
  u8* start = image + at;
  const u8* nul = static_cast<const u8*>(memchr(start, 0, length - static_cast<u64>(at)));
  const u64 old = nul != nullptr ? static_cast<u64>(nul - start) : length - static_cast<u64>(at);
  const u64 fixed =
      2 + (sizeof khead - 1) + (sizeof kmid1 - 1) + (sizeof kmid2 - 1) + str_len(level) + (sizeof ktail - 1);
  if (fixed + 2 * escapedlength(name) > old) {
    dbg_print("manifest: name too long\n");
    return false;
  }
  u8* w = put(start, kopen, 2);
  w = put(w, khead, sizeof khead - 1);
  w = putname(w, name);
  w = put(w, kmid1, sizeof kmid1 - 1);
  w = putname(w, name);
  w = put(w, kmid2, sizeof kmid2 - 1);
  w = put(w, level, str_len(level));
  w = put(w, ktail, sizeof ktail - 1);
  memset(w, ' ', static_cast<size_t>(start + old - w));
  return true;
}

constexpr osmanifest shipped() {
  osmanifest t{};
  u32 n = 0;
  const char* parts[] = {kopen, khead, "pelux", kmid1, "pelux", kmid2, "requireAdministrator", ktail};
  for (const char* p : parts)
    for (; *p != 0; p++) t.text[n++] = *p;
  while (n < OS_MANIFESTLENGTH) t.text[n++] = ' ';
  return t;
}
static_assert(shipped().text[OS_MANIFESTLENGTH - 1] == ' ' && shipped().text[OS_MANIFESTLENGTH] == 0);

}  // namespace

// Kept by the linker although nothing reads it: the copies' rewrite finds it.
__attribute__((used)) const osmanifest os_manifest = shipped();

bool os_patchmanifestadmin(memory* m, u8* image, u32 length, const char* name) {
  (void)m;
  return patch(image, length, name, "requireAdministrator");
}

bool os_patchmanifestinvoker(memory* m, u8* image, u32 length, const char* name) {
  (void)m;
  return patch(image, length, name, "asInvoker");
}
