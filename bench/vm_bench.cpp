// The script VM against Lua 5.4 on the same four algorithms, each written
// in both languages and compiled by each language's own compiler (ours in
// strict mode, as the build compiles the archive's scripts): a counting loop
// of 10^7 steps, fib(30) with an explicit stack of pending arguments (our
// subroutines cannot recurse), 10^7 calls of a subroutine with two
// parameters against a Lua function call, and 300 texts of 900 characters
// built one character at a time (addchar against s = s .. c). Every run's
// printed result is checked before its time counts. Compare the pairs (ours / lua); "ips" is
// our instructions per second. Run interleaved:
//   vm_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <lua5.4/lauxlib.h>
#include <lua5.4/lua.h>
#include <lua5.4/lualib.h>

#include <string>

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
};

// The character comes from the loop counter on both sides; Lua takes its
// one-character strings from a table made once.
const program text = {
    "n=0;\n"
    "for(k=0;k<300;k++) {\n"
    "  s=\"\";\n"
    "  for(i=0;i<900;i++) {\n"
    "    addchar(s, 97+i%26);\n"
    "  }\n"
    "  n=n+strlen(s);\n"
    "}\n"
    "printf(\"%d %s\", n, s);\n",
    "local ch={} for i=0,25 do ch[i]=string.char(97+i) end\n"
    "local n=0 local s\n"
    "for k=1,300 do\n"
    "  s=''\n"
    "  for i=0,899 do s=s..ch[i%26] end\n"
    "  n=n+#s\n"
    "end\n"
    "return n..' '..s",
    nullptr,  // 270000 and the last text: made once below
    nullptr,
};

std::string textresult() {
  std::string r = "270000 ";
  for (int i = 0; i < 900; i++) r += static_cast<char>('a' + i % 26);
  return r;
}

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
  std::string run() {
    ctx.pc = 0;
    ctx.sp = 0;
    strbuf_reset(&out);
    vm_runmain(&ctx);
    return out.buf != nullptr ? out.buf : "";
  }
};

// instructions: what one run executes, from the program's listing.
void ours(benchmark::State& st, const program& g, double instructions) {
  vmrun vm(g.script);
  if (!vm.ok) {
    st.SkipWithError(vx3pl_lasterror(&vm.ctx, nullptr, nullptr));
    return;
  }
  const std::string want = g.result != nullptr ? g.result : textresult();
  for (auto _ : st)
    if (vm.run() != want) st.SkipWithError("wrong result");
  st.counters["ips"] = benchmark::Counter(instructions, benchmark::Counter::kIsIterationInvariantRate);
}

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

void lua(benchmark::State& st, const program& g) {
  luarun l(g.lua);
  if (!l.ok) {
    st.SkipWithError("lua did not compile");
    return;
  }
  const std::string want = g.luaresult != nullptr ? g.luaresult : textresult();
  for (auto _ : st)
    if (l.run() != want) st.SkipWithError("wrong result");
}

}  // namespace

// From the listings: loop 5 instructions a step; fib 1,346,269 passes of
// 18 (n < 2) and 1,346,268 of 30; call 11 instructions a call.
BENCHMARK_CAPTURE(ours, loop, loop, 5 * 1e7)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lua, loop, loop)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours, fibstack30, fib, 1346269 * 18.0 + 1346268 * 30.0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lua, fibstack30, fib)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours, call, call, 11 * 1e7)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lua, call, call)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours, text, text, 300 * 900 * 10.0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lua, text, text)->Unit(benchmark::kMillisecond);
