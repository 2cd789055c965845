// The GUI hosts under test: tiny script programs compiled here into the
// code words of an archive of the test's own (never the shipped gui.bin and
// mini.bin), the hosts told to read it and to run headless.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/guihost.h"
#include "runtime/memory.h"
#include "runtime/strbuf.h"
#include "script/compiler/compiler.h"
#include "script/compiler/prelude.h"
#include "storage/resources.h"

// The code words of a source compiled after the GUI prelude (strict); empty
// when it does not compile.
inline std::string guihostfix_compile(const std::string& source) {
  memory mem;
  memory_create(&mem);
  programctx ctx;
  vx3pl_init(&ctx, &mem);
  vx3pl_setstrict(&ctx, true);
  strbuf sb;
  strbuf_init(&sb, &mem);
  std::string out;
  if (prelude_text(&prelude_gui, &sb) && vx3pl_compiletwo(&ctx, sb.buf, source.c_str())) {
    for (u32 i = 0; i < ctx.codecount; i++)
      for (u32 k = 0; k < 4; k++) out.push_back(static_cast<char>(ctx.code[i] >> (8 * k)));
  } else {
    u32 line = 0;
    const char* file = nullptr;
    const char* error = vx3pl_lasterror(&ctx, &line, &file);
    ADD_FAILURE() << "line " << line << ": " << (error != nullptr ? error : "?");
  }
  strbuf_free(&sb);
  vx3pl_free(&ctx);
  memory_freemem(&mem);
  return out;
}

// A program that tells the receiver "winlog" it started ("up" with its
// start parameter), from a receiver of its own (name).
inline std::string guihostfix_upsource(const std::string& name, const std::string& more = "") {
  return "messenger_obj m;\nm.init(\"" + name + "\");\nm.sendmessage(\"winlog\", \"up\", startparameter1);\n" + more;
}

// An archive of named entries, handed to the hosts for as long as it lives.
class guihostfix_archive {
 public:
  explicit guihostfix_archive(const std::vector<std::pair<std::string, std::string>>& entries) {
    memory_create(&mem_);
    std::vector<resinput> in;
    for (auto& [name, data] : entries)
      in.push_back({name.c_str(), reinterpret_cast<const u8*>(data.data()), static_cast<u32>(data.size())});
    archive_ = resources_pack(&mem_, in.data(), static_cast<u32>(in.size()), &len_);
    EXPECT_NE(archive_, nullptr);
    guihost_settestarchive(archive_, len_);
    guihost_setheadless(true);
  }
  ~guihostfix_archive() {
    guihost_settestarchive(nullptr, 0);
    guihost_setheadless(false);
    memory_freemem(&mem_);
  }
  guihostfix_archive(const guihostfix_archive&) = delete;
  guihostfix_archive& operator=(const guihostfix_archive&) = delete;
  const u8* data() const { return archive_; }
  u32 len() const { return len_; }

 private:
  memory mem_{};
  u8* archive_ = nullptr;
  u32 len_ = 0;
};
