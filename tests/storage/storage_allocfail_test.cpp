// Storage under refused memory: the settings store, the resource archive, the
// inflater and a file compare run with each page request refused in turn; each failure
// leaves nothing behind and the object goes on working once memory comes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "runtime/os/os_file.h"
#include "runtime/strbuf.h"
#include "storage/dirlist.h"
#include "storage/fileutil.h"
#include "storage/resources.h"
#include "storage/treestore.h"
#include "storage/zstream.h"
#include "support/allocfail.h"
#include "support/testutil.h"

namespace {

std::string words(size_t n, u32 seed) {
  static const char* w[] = {"lamp ", "segment ", "green ", "blink ", "red ", "\r\n", "phase ", "buzzer "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += w[rng() % 8];
  s.resize(n);
  return s;
}

// A store that grows its directory, keeps strings and data, lists 100
// children and dumps itself; a refused request may fail an operation but
// never the store: it still holds what it held and takes more.
TEST(StorageAllocFail, SettingsStore) {
  testutil_tempdir dir{"allocfail"};
  ASSERT_TRUE(dir.made());
  os_file_setretrywait(false);
  const std::string path = dir.file("CFG");
  treestore ts{};
  strbuf sb{};
  u32 refused = allocfail_sweep({
      [&](memory* m) {
        os_deletefile(path.c_str());
        treestore_init(&ts, m);
        strbuf_init(&sb, m);
        allocfail_fill(m);
      },
      [&] {
        if (!treestore_open(&ts, path.c_str(), 8, 4, 4096)) return false;
        bool ok = true;
        for (u32 i = 1; i <= 100; i++) ok = treestore_setint2(&ts, 7, i, i * 3) != 0 && ok;
        u32 e = treestore_setint1(&ts, 9, 0);
        ok = e != 0 && treestore_setstring(&ts, e, words(300, 1).c_str()) && ok;
        ok = treestore_children1(&ts, 7) == 100 && ok;
        treestore_dump(&ts, &sb, 0, 0);
        return ok && sb.buf != nullptr;
      },
      [&](bool ok) {
        if (!ts.isopen) {
          ASSERT_TRUE(treestore_open(&ts, path.c_str(), 8, 4, 4096));
        }
        if (ok) {
          EXPECT_EQ(treestore_getint2(&ts, 7, 100), 300u);
          u32 len = 0;
          u32 ids[] = {9};
          const u8* v = treestore_getvalue(&ts, treestore_find(&ts, ids, 1), &len);
          ASSERT_NE(v, nullptr);
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(v), len), words(300, 1));
        }
        // Whatever was set stayed set, and the store takes more.
        u32 n = treestore_children1(&ts, 7);
        for (u32 i = 0; i < n; i++) EXPECT_EQ(treestore_getint2(&ts, 7, ts.childids[i]), ts.childids[i] * 3);
        EXPECT_NE(treestore_setint2(&ts, 7, 500, 1), 0u);
        EXPECT_EQ(treestore_children1(&ts, 7), n + 1);
      },
      [&] {
        strbuf_free(&sb);
        treestore_close(&ts);
      },
  });
  EXPECT_GT(refused, 0u);
  os_file_setretrywait(true);
}

// Lookups build the index, compressed entries inflate into the ring of
// buffers, a folder prefix and a folder append take memory of their own.
TEST(StorageAllocFail, ResourceArchive) {
  memory own;
  memory_create(&own);
  std::vector<std::string> texts = {words(1500, 2), words(900, 3), "x", words(700, 4), words(2000, 5)};
  const char* names[] = {"web/index.html", "web/js/a.js", "web/tiny", "z/a", "z/b"};
  std::vector<resinput> in;
  for (size_t i = 0; i < texts.size(); i++)
    in.push_back({names[i], reinterpret_cast<const u8*>(texts[i].data()), static_cast<u32>(texts[i].size())});
  u32 len = 0;
  u8* archive = resources_pack(&own, in.data(), static_cast<u32>(in.size()), &len);
  ASSERT_NE(archive, nullptr);
  resources r{};
  strbuf sb{};
  auto get = [&](const char* name) {
    u32 n = 0;
    const u8* p = resources_get(&r, name, &n);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string("<none>");
  };
  u32 refused = allocfail_sweep({
      [&](memory* m) {
        resources_initarchive(&r, m, archive, len);
        strbuf_init(&sb, m);
        allocfail_fill(m);
      },
      [&] {
        resources_setdir(&r, "web");
        bool ok = get("index.html") == texts[0] && get("js/a.js") == texts[1] && get("tiny") == texts[2];
        resources_setdir(&r, nullptr);
        resources_appenddir(&r, "z", &sb);
        return ok && sb.buf != nullptr && std::string(sb.buf, sb.len) == texts[3] + "\r\n" + texts[4] + "\r\n";
      },
      [&](bool) {
        resources_setdir(&r, nullptr);
        EXPECT_EQ(get("web/index.html"), texts[0]);
        EXPECT_EQ(get("z/b"), texts[4]);
        EXPECT_EQ(get("nothing"), "<none>");
      },
      [&] {
        strbuf_free(&sb);
        resources_free(&r);
      },
  });
  EXPECT_GT(refused, 0u);
  memory_free(&own, archive);
  memory_freemem(&own);
}

// Two equal files compared through a block of the compare's own; what
// cannot be checked is not equal.
TEST(StorageAllocFail, FileCompare) {
  testutil_tempdir dir{"allocfail"};
  ASSERT_TRUE(dir.made());
  const std::string text = words(150000, 7), a = dir.file("a"), b = dir.file("b");
  testutil_writefile(a, text);
  testutil_writefile(b, text);
  memory* m = nullptr;
  u32 refused = allocfail_sweep({
      [&](memory* mem) {
        m = mem;
        allocfail_fill(m);
      },
      [&] { return file_same(m, a.c_str(), b.c_str()); },
      [&](bool) { EXPECT_TRUE(file_same(m, a.c_str(), b.c_str())); },
      [] {},
  });
  EXPECT_GT(refused, 0u);
}

// Trees of folders and files compared with each page request refused in
// turn: a walk whose listing could not be made never reads past what it
// listed and says "not equal", never "equal" for trees that differ in a
// folder it could not list.
TEST(StorageAllocFail, TreeCompare) {
  testutil_tempdir dir{"allocfail"};
  ASSERT_TRUE(dir.made());
  for (const char* side : {"a", "b", "c"}) {
    std::string root = dir.file(side);
    ASSERT_TRUE(os_mkdir(root.c_str()));
    for (int i = 0; i < 40; i++) {
      std::string sub = root + "/folder" + std::to_string(i);
      ASSERT_TRUE(os_mkdir(sub.c_str()));
      ASSERT_TRUE(os_mkdir((sub + "/inner").c_str()));
      if (i % 4 == 0) testutil_writefile(sub + "/inner/f", words(3000, i));
    }
  }
  // c differs from a in its last folder only: one file more.
  testutil_writefile(dir.file("c") + "/folder39/inner/more", "x");
  const std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
  for (const std::string& other : {b, c}) {
    const i32 same = other == b;
    memory* m = nullptr;
    u32 refused = allocfail_sweep({
        [&](memory* mem) {
          m = mem;
          allocfail_fill(m);
        },
        [&] {
          i32 eq = dirlist_comparetrees(m, a.c_str(), other.c_str());
          if (!same) {
            EXPECT_EQ(eq, 0) << "trees that differ said equal";
          }
          return eq == same;
        },
        [&](bool) { EXPECT_EQ(dirlist_comparetrees(m, a.c_str(), other.c_str()), same); },
        [] {},
    });
    EXPECT_GT(refused, 0u);
  }
}

// Output that outgrows its first block several times, into a dynamic and a
// temporary block; a refused growth gives back all the inflater took.
TEST(StorageAllocFail, Inflate) {
  memory own;
  memory_create(&own);
  const std::string text = words(300000, 6);
  zstream packer;
  zstream_init(&packer, &own);
  u32 slen = static_cast<u32>(text.size());
  u8* stream = deflate_compress(&packer, reinterpret_cast<const u8*>(text.data()), &slen);
  ASSERT_NE(stream, nullptr);
  for (int tmp = 0; tmp < 2; tmp++) {
    SCOPED_TRACE(tmp ? "temporary block" : "dynamic block");
    memory* m = nullptr;
    zstream zs{};
    u8* out = nullptr;
    u32 len = 0;
    auto run = [&] {
      len = slen;
      out = tmp ? inflate_tmp(&zs, stream, &len, 0) : inflate_alloc(&zs, stream, &len, 0);
      return out != nullptr;
    };
    auto release = [&] {
      if (out != nullptr && tmp) memory_tfree(m, out);
      if (out != nullptr && !tmp) memory_free(m, out);
      out = nullptr;
    };
    u32 refused = allocfail_sweep({
        [&](memory* mem) {
          m = mem;
          zstream_init(&zs, m);
          allocfail_fill(m);
        },
        run,
        [&](bool ok) {
          if (!ok) {
            EXPECT_EQ(len, slen) << "the length stays on failure";
            ASSERT_TRUE(run());  // the stream is usable again
          }
          EXPECT_EQ(len, text.size());
          EXPECT_EQ(std::memcmp(out, text.data(), text.size()), 0);
          release();
        },
        release,
    });
    EXPECT_GT(refused, 0u);
  }
  memory_tfree(&own, stream);
  memory_freemem(&own);
}

}  // namespace
