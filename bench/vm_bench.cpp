// The script VM against Lua 5.4 on the same two programs, side by side:
// fib(30) by recursion and a counting loop of 10^7 steps. Compare the pairs
// (ours / lua); "ips" is our instructions per second.
#include <benchmark/benchmark.h>
#include <lua5.4/lauxlib.h>
#include <lua5.4/lua.h>
#include <lua5.4/lualib.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "script/vm/vm.h"
#include "script/vm/vmop.h"

namespace {

u32 W(u32 op, i32 a = 0) { return op | (static_cast<u32>(a) & 0xFFFF) << 16; }

// The VM has no locals: n lives in the growing array N (global 1) at the
// depth d (global 0); return positions and partial sums stay on the stack,
// and a result replaces its call's return position (swap, then return).
std::vector<u32> fibprogram(i32 n) {
  std::vector<u32> c = {W(7, 4), W(28), 0};  // varmem 4; jump over the subroutine
  u32 fib = static_cast<u32>(c.size());
  c.insert(c.end(), {W(65, 0), W(35, 1), W(29), 2, W(39, '<'), W(98), 5,  // n < 2, else on to fib + 11
                     W(65, 0), W(35, 1), W(99), W(167)});                 // return n
  for (i32 k : {1, 2}) {                                                  // fib(n - k), d kept around the call
    u32 at = static_cast<u32>(c.size());
    c.insert(c.end(), {W(65, 0), W(35, 1), W(29), static_cast<u32>(k), W(39, '-'), W(52, 0), W(65, 0), W(42, 1), W(166),
                       0, W(93, 0)});
    c[at + 9] = fib - (at + 9);
  }
  c.insert(c.end(), {W(39, '+'), W(99), W(167)});
  u32 main = static_cast<u32>(c.size());
  c[2] = main - 2;
  c.insert(c.end(), {W(17, 1), 0, W(15, 0), W(29), static_cast<u32>(n), W(52, 0), W(65, 0), W(42, 1), W(166), 0,
                     W(41, 2), W(12)});
  c[main + 9] = fib - (main + 9);
  return c;
}

// s=0; for(i=0;i<10000000;i++) s=s+i; as the compiler lays it out.
std::vector<u32> loopprogram() {
  return {W(7, 2),    W(15, 0), W(15, 1), W(34, 0), W(34, 1),
          W(39, '+'), W(41, 0), W(49, 1), 10000000, static_cast<u32>(-6),
          W(12)};
}

struct vmrun {
  memory mem{};
  programctx ctx{};
  explicit vmrun(const std::vector<u32>& code) {
    memory_create(&mem);
    vx3pl_init(&ctx, &mem);
    vm_loadprogram(&ctx, code.data(), static_cast<u32>(code.size() * 4));
  }
  ~vmrun() {
    vx3pl_free(&ctx);
    memory_freemem(&mem);
  }
  i32 run(u32 result) {
    ctx.pc = 0;
    ctx.sp = 0;
    vm_runmain(&ctx);
    return ctx.globals[result].value;
  }
};

u64 fibcalls(i32 n) { return n < 2 ? 1 : 1 + fibcalls(n - 1) + fibcalls(n - 2); }

void ours_fib30(benchmark::State& st) {
  vmrun vm(fibprogram(30));
  for (auto _ : st)
    if (vm.run(2) != 832040) st.SkipWithError("fib(30) is not 832040");
  // A leaf runs 9 instructions, an inner call 26; the main program 11.
  u64 calls = fibcalls(30), leaves = (calls + 1) / 2;
  st.counters["ips"] = benchmark::Counter(static_cast<double>(leaves * 9 + (calls - leaves) * 26 + 11),
                                          benchmark::Counter::kIsIterationInvariantRate);
}

void ours_loop(benchmark::State& st) {
  vmrun vm(loopprogram());
  i32 want = static_cast<i32>(static_cast<u32>(10000000ull * 9999999ull / 2));
  for (auto _ : st)
    if (vm.run(0) != want) st.SkipWithError("the loop's sum is wrong");
  st.counters["ips"] = benchmark::Counter(3 + 5 * 10000000.0, benchmark::Counter::kIsIterationInvariantRate);
}

struct luarun {
  lua_State* L = luaL_newstate();
  explicit luarun(const char* chunk) {
    luaL_openlibs(L);
    if (luaL_loadstring(L, chunk) != LUA_OK) abort();
  }
  ~luarun() { lua_close(L); }
  lua_Integer run() {
    lua_pushvalue(L, -1);
    lua_call(L, 0, 1);
    lua_Integer r = lua_tointeger(L, -1);
    lua_pop(L, 1);
    return r;
  }
};

void lua_fib30(benchmark::State& st) {
  luarun lua(
      "local function fib(n) if n < 2 then return n end return fib(n-1) + fib(n-2) end\n"
      "return fib(30)");
  for (auto _ : st)
    if (lua.run() != 832040) st.SkipWithError("fib(30) is not 832040");
}

void lua_loop(benchmark::State& st) {
  luarun lua("local s=0 for i=0,9999999 do s=s+i end return s");
  for (auto _ : st)
    if (lua.run() != 49999995000000) st.SkipWithError("the loop's sum is wrong");
}

}  // namespace

BENCHMARK(ours_fib30)->Unit(benchmark::kMillisecond);
BENCHMARK(lua_fib30)->Unit(benchmark::kMillisecond);
BENCHMARK(ours_loop)->Unit(benchmark::kMillisecond);
BENCHMARK(lua_loop)->Unit(benchmark::kMillisecond);
