// The script VM against Lua 5.4 on the same four algorithms, each written
// in both languages and compiled by each language's own compiler (ours in
// strict mode, as the build compiles the archive's scripts): a counting loop
// of 10^7 steps, fib(30) with an explicit stack of pending arguments (our
// subroutines cannot recurse), 10^7 calls of a subroutine with two
// parameters against a Lua function call, and 270,000 characters built one
// at a time (addchar against s = s .. c) as texts of 100, 900, 3,000, 9,000
// and 27,000 characters. Every run's result is checked. Ours and Lua's run
// in turns (benchcheck.h: "ratio" is Lua's time over ours); "ips" is our
// instructions per second.
#include <benchmark/benchmark.h>
#include <lua5.4/lauxlib.h>
#include <lua5.4/lua.h>
#include <lua5.4/lualib.h>
#include <string.h>

#include <string>
#include <utility>

#include "benchcheck.h"
#include "runtime/memory.h"
#include "runtime/strbuf.h"
#include "script/compiler/compiler.h"
#include "script/vm/vm.h"

namespace {

struct program {
  const char* script;
  const char* lua;
  const char* result;  // what both print: our integers wrap at 32 bits
  const char* luaresult;
  bool textvar;  // ours leaves the rest of its result in its one text variable
};

const program loop = {
    "s=0;\n"
    "for(i=0;i<10000000;i++) {\n"
    "  s=s+i;\n"
    "}\n"
    "printf(\"%d\", s);\n",
    "local s=0 for i=0,9999999 do s=s+i end return s",
    "-2014260032",  // 49999995000000 mod 2^32
    "49999995000000",
    false,
};

const program fib = {
    "int st[64];\n"
    "st[0]=30;\n"
    "sp=1;\n"
    "r=0;\n"
    "while(sp>0) {\n"
    "  sp--;\n"
    "  n=st[sp];\n"
    "  if(n<2) {\n"
    "    r+=n;\n"
    "  } else {\n"
    "    st[sp]=n-1;\n"
    "    st[sp+1]=n-2;\n"
    "    sp+=2;\n"
    "  }\n"
    "}\n"
    "printf(\"%d\", r);\n",
    "local st={} st[1]=30 local sp=1 local r=0\n"
    "while sp>0 do\n"
    "  local n=st[sp] sp=sp-1\n"
    "  if n<2 then r=r+n else st[sp+1]=n-1 st[sp+2]=n-2 sp=sp+2 end\n"
    "end\n"
    "return r",
    "832040",
    "832040",
    false,
};

const program call = {
    "s=0;\n"
    "function add(a,b) {\n"
    "  s=s+a+b;\n"
    "}\n"
    "for(i=0;i<10000000;i++) {\n"
    "  add(i,1);\n"
    "}\n"
    "printf(\"%d\", s);\n",
    "local s=0\n"
    "local function add(a,b) s=s+a+b end\n"
    "for i=0,9999999 do add(i,1) end\n"
    "return s",
    "-2004260032",  // 50000005000000 mod 2^32
    "50000005000000",
    false,
};

// 270,000 characters built one at a time as texts of 100 to 27,000
// characters: each append costs the same at every length or the longer texts
// fall behind. The character comes from the loop counter on both sides; Lua
// takes its one-character strings from a table made once. Ours prints the
// count and leaves the last text in its one text variable, read after the
// run (printf cuts a text at 999 characters); Lua returns both.
struct textprogram {
  std::string script, lua, result;
};

// COUNT, LEN and LAST in a template become the number of texts, their length
// and the last index.
std::string filled(std::string t, int length) {
  const std::pair<const char*, std::string> marks[] = {{"COUNT", std::to_string(270000 / length)},
                                                       {"LAST", std::to_string(length - 1)},
                                                       {"LEN", std::to_string(length)}};
  for (const auto& [mark, value] : marks)
    for (size_t at = t.find(mark); at != std::string::npos; at = t.find(mark, at + value.size()))
      t.replace(at, strlen(mark), value);
  return t;
}

textprogram maketext(int length) {
  textprogram t;
  t.script = filled(
      "n=0;\n"
      "for(k=0;k<COUNT;k++) {\n"
      "  s=\"\";\n"
      "  for(i=0;i<LEN;i++) {\n"
      "    addchar(s, 97+i%26);\n"
      "  }\n"
      "  n=n+strlen(s);\n"
      "}\n"
      "printf(\"%d\", n);\n",
      length);
  t.lua = filled(
      "local ch={} for i=0,25 do ch[i]=string.char(97+i) end\n"
      "local n=0 local s\n"
      "for k=1,COUNT do\n"
      "  s=''\n"
      "  for i=0,LAST do s=s..ch[i%26] end\n"
      "  n=n+#s\n"
      "end\n"
      "return n..' '..s",
      length);
  t.result = "270000 ";
  for (int i = 0; i < length; i++) t.result += static_cast<char>('a' + i % 26);
  return t;
}

program textof(const textprogram& t) {
  return {t.script.c_str(), t.lua.c_str(), t.result.c_str(), t.result.c_str(), true};
}

const textprogram text100 = maketext(100), text900 = maketext(900), text3000 = maketext(3000),
                  text9000 = maketext(9000), text27000 = maketext(27000);

struct vmrun {
  memory mem{};
  programctx ctx{};
  strbuf out{};
  bool ok = false;
  explicit vmrun(const char* source) {
    memory_create(&mem);
    vx3pl_init(&ctx, &mem);
    strbuf_init(&out, &mem);
    vx3pl_setoutput(&ctx, &out);
    ok = vx3pl_setstrict(&ctx, true) && vx3pl_compile(&ctx, source, nullptr) == 1;
  }
  ~vmrun() {
    strbuf_free(&out);
    vx3pl_free(&ctx);
    memory_freemem(&mem);
  }
  std::string run(bool textvar) {
    ctx.pc = 0;
    ctx.sp = 0;
    strbuf_reset(&out);
    vm_runmain(&ctx);
    std::string r = out.buf != nullptr ? out.buf : "";
    if (textvar) r += " " + textvariable();
    return r;
  }
  // The text of the one global that holds a text (ASCII here), or a mark.
  std::string textvariable() const {
    const vmvar* t = nullptr;
    for (u32 k = 0; k < ctx.globalcount; k++)
      if (ctx.globals[k].type == VMVAR_STRING) {
        if (t != nullptr) return "<two texts>";
        t = &ctx.globals[k];
      }
    if (t == nullptr || t->text == nullptr) return "<no text>";
    std::string r;
    for (u32 i = 0; i < t->capacity && t->text[i] != 0; i++) r += static_cast<char>(t->text[i]);
    return r;
  }
};

struct luarun {
  lua_State* L = luaL_newstate();
  bool ok = false;
  explicit luarun(const char* chunk) {
    luaL_openlibs(L);
    ok = luaL_loadstring(L, chunk) == LUA_OK;
  }
  ~luarun() { lua_close(L); }
  std::string run() {
    lua_pushvalue(L, -1);
    lua_call(L, 0, 1);
    std::string r = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : std::to_string(lua_tointeger(L, -1));
    lua_pop(L, 1);
    return r;
  }
};

// Ours and Lua's runs in turns, in this thread's CPU time; every run's
// result is checked, and a wrong one fails the benchmark. instructions: what
// one run of ours executes, from the program's listing ("ips").
void against(benchmark::State& st, const program& g, double instructions) {
  vmrun vm(g.script);
  if (!vm.ok) {
    st.SkipWithError(vx3pl_lasterror(&vm.ctx, nullptr, nullptr));
    return;
  }
  luarun l(g.lua);
  if (!l.ok) {
    st.SkipWithError("lua did not compile");
    return;
  }
  const std::string want = g.result, luawant = g.luaresult;
  bool right = vm.run(g.textvar) == want && l.run() == luawant;
  if (right)
    bench_pair(
        st, 1, [&] { right &= vm.run(g.textvar) == want; }, [&] { right &= l.run() == luawant; });
  if (!right) {
    if (!st.error_occurred()) st.SkipWithError("wrong result");
    return;
  }
  st.counters["ips"] = instructions / st.counters["ours_s"];
}

}  // namespace

// From the listings: loop 5 instructions a step; fib 1,346,269 passes of
// 18 (n < 2) and 1,346,268 of 30; call 11 instructions a call.
BENCHMARK_CAPTURE(against, loop, loop, 5 * 1e7)->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(against, fibstack30, fib, 1346269 * 18.0 + 1346268 * 30.0)->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(against, call, call, 11 * 1e7)->MinTime(2)->Unit(benchmark::kMillisecond);
// text: 9 instructions an appended character (the inner loop of the listing).
BENCHMARK_CAPTURE(against, text_100, textof(text100), 270000 * 9.0)->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(against, text_900, textof(text900), 270000 * 9.0)->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(against, text_3000, textof(text3000), 270000 * 9.0)->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(against, text_9000, textof(text9000), 270000 * 9.0)->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(against, text_27000, textof(text27000), 270000 * 9.0)->MinTime(2)->Unit(benchmark::kMillisecond);
