// Program upload: write, clear the identity block, verify, then mark the
// program valid. The marker is written last, so a controller that loses
// power halfway keeps no marker and stays in its bootloader.
#include <string.h>

#include "app/device/picusb.h"

namespace {

bool stop(picusb* p, u32 error) {
  if (p->open) os_hidclose(&p->hid);
  p->open = 0;
  p->upload.error = error;
  return false;
}

// The 64 bytes sent at offset. A short last block is padded with erased
// flash, and verify compares against the same padded block.
void block(u8* out, const u8* image, u32 len, u32 offset) {
  u32 n = len - offset < 64 ? len - offset : 64;
  memcpy(out, image + offset, n);
  if (n < 64) memset(out + n, 0xFF, 64 - n);
}

u32 percent(u32 offset, u32 len) {
  u64 v = static_cast<u64>(offset) * 100 / len;
  return v > 100 ? 100 : static_cast<u32>(v);
}

}  // namespace

bool picusb_upload(picusb* p, const u8* image, u32 len) {
  memset(&p->upload, 0, sizeof(p->upload));
  p->upload.stage = 1;
  // Nothing to write must not end with a valid program marker.
  if (image == nullptr || len == 0) return stop(p, PICUSB_ERR_BEGIN);
  const picchip* c = picusb_chipinfo(p->chip);
  if (!picusb_sendcmd(p, PICUSB_BEGINUPLOAD, 0)) return stop(p, PICUSB_ERR_BEGIN);
  if (p->config[62] != 0 || p->config[63] != 0) {
    p->config[62] = 0;
    p->config[63] = 0;
    if (c != nullptr) {
      memcpy(p->report, p->config, 64);
      if (!picusb_sendcmd(p, PICUSB_WRITEFLASH, c->config)) return stop(p, PICUSB_ERR_BEGIN);
    }
  }

  p->upload.stage = 2;
  u8 data[64];
  if (c != nullptr) {
    for (u32 off = 0; off < len; off += 64) {
      block(data, image, len, off);
      memcpy(p->report, data, 64);
      u8 cmd = p->chip == PICUSB_CHIP46J50 && off % 1024 != 0 ? PICUSB_WRITEFLASHNEXT : PICUSB_WRITEFLASH;
      if (!picusb_sendcmd(p, cmd, static_cast<u16>(c->program + off))) return stop(p, PICUSB_ERR_WRITE);
      p->upload.writepct = percent(off, len);
      if (len - off <= 64) break;
    }
  }
  p->upload.writepct = 100;

  p->upload.stage = 3;
  if (c != nullptr) {
    memset(p->report, 0, 64);
    if (!picusb_sendcmd(p, PICUSB_WRITEFLASH, c->cleared)) return stop(p, PICUSB_ERR_CLEAR);
  }

  p->upload.stage = 4;
  if (c != nullptr) {
    for (u32 off = 0; off < len; off += 64) {
      if (!picusb_getreport(p, PICUSB_READFLASH, static_cast<u16>(c->program + off), 10))
        return stop(p, PICUSB_ERR_VERIFY);
      block(data, image, len, off);
      if (memcmp(p->report, data, 64) != 0) return stop(p, PICUSB_ERR_VERIFY);
      p->upload.verifypct = percent(off, len);
      if (len - off <= 64) break;
    }
  }
  p->upload.verifypct = 100;

  p->upload.stage = 5;
  if (!picusb_saveconfig(p)) return stop(p, PICUSB_ERR_FINISH);
  p->upload.stage = 6;
  return true;
}
