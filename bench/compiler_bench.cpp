// The script compiler against Lua 5.4's compiler (luaL_loadbuffer, what
// luac -p does) on the same generated program: assignments with arithmetic,
// if/else, for, while and switch over a pool of variables that grows by one
// name every five lines (at most 20,000). Lua gets the same statements, a
// function around every 100 of them (a Lua function holds at most 32,767
// local-variable records, which its for loops use up). "lines/s" counts the
// source's lines of each side; the two compile in turns (benchcheck.h).
#include <benchmark/benchmark.h>
#include <lua5.4/lauxlib.h>
#include <lua5.4/lua.h>
#include <lua5.4/lualib.h>

#include <string>

#include "benchcheck.h"
#include "runtime/memory.h"
#include "script/compiler/compiler.h"

namespace {

struct program {
  std::string script, lua;
  u32 lines = 0;
};

// The same statements in both languages, from one seeded generator.
program generate(u32 lines) {
  program g;
  u32 state = 12345;
  auto next = [&](u32 n) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % n;
  };
  u32 names = 1, statements = 0;
  auto v = [&]() { return "v" + std::to_string(next(names)); };
  g.lua = "function f0()\n";
  while (g.lines < lines) {
    if (g.lines / 5 + 1 > names && names < 20000) names++;
    std::string a = v(), b = v(), c = v(), d = v();
    std::string k = std::to_string(next(100) + 1);
    switch (next(10)) {
      case 0:
      case 1:
        g.script += "if (" + a + " > " + b + ") {\n  " + c + " = " + a + " - " + k + ";\n} else {\n  " + c + " = " + b +
                    " + 2;\n}\n";
        g.lua += "if " + a + " > " + b + " then\n  " + c + " = " + a + " - " + k + "\nelse\n  " + c + " = " + b +
                 " + 2\nend\n";
        g.lines += 5;
        break;
      case 2:
        g.script += "for (i = 0; i < " + k + "; i++) {\n  " + a + " = " + a + " + i * " + b + ";\n}\n";
        g.lua += "for i = 0, " + k + " - 1 do\n  " + a + " = " + a + " + i * " + b + "\nend\n";
        g.lines += 3;
        break;
      case 3:
        g.script += "while (" + a + " > " + k + ") {\n  " + a + " = " + a + " / 2;\n}\n";
        g.lua += "while " + a + " > " + k + " do\n  " + a + " = " + a + " // 2\nend\n";
        g.lines += 3;
        break;
      case 4:
        g.script += "switch (" + a + " & 3) {\n  case 0: " + b + " = 1; break;\n  case 1: " + b +
                    " = 2; break;\n  default: " + b + " = " + c + ";\n}\n";
        g.lua += "s = " + a + " & 3\nif s == 0 then " + b + " = 1\nelseif s == 1 then " + b + " = 2\nelse " + b +
                 " = " + c + "\nend\n";
        g.lines += 5;
        break;
      default:
        g.script += a + " = " + b + " + " + c + " * " + k + " - (" + d + " & 255);\n";
        g.lua += a + " = " + b + " + " + c + " * " + k + " - (" + d + " & 255)\n";
        g.lines += 1;
        break;
    }
    if (++statements % 100 == 0) g.lua += "end\nfunction f" + std::to_string(statements / 100) + "()\n";
  }
  g.lua += "end\n";
  // Lua has no declarations: every name is a global of the chunk.
  return g;
}

const program& generated(u32 lines) {
  static program small = generate(10000), large = generate(100000);
  return lines <= 10000 ? small : large;
}

// Ours and Lua's compile of the same statements in turns, in this thread's
// CPU time; both must compile (ours verified) before the times count.
void compile_against_lua(benchmark::State& st) {
  const program& g = generated(static_cast<u32>(st.range(0)));
  memory mem;
  memory_create(&mem);
  programctx ctx;
  vx3pl_init(&ctx, &mem);
  lua_State* L = luaL_newstate();
  bool ok = true;
  auto ours = [&] {
    ok &= vx3pl_compile(&ctx, g.script.c_str(), nullptr) == 1;
    vx3pl_freemem(&ctx);
  };
  auto lua = [&] {
    ok &= luaL_loadbuffer(L, g.lua.data(), g.lua.size(), "generated") == LUA_OK;
    lua_pop(L, 1);
  };
  ours();
  lua();
  if (ok) bench_pair(st, 1, ours, lua);
  if (!ok && !st.error_occurred()) st.SkipWithError("a compiler refused the program");
  lua_close(L);
  vx3pl_free(&ctx);
  memory_freemem(&mem);
  if (st.error_occurred()) return;
  st.counters["ours lines/s"] = g.lines / st.counters["ours_s"];
  st.counters["lua lines/s"] = g.lines / st.counters["peer_s"];
}

}  // namespace

BENCHMARK(compile_against_lua)->Arg(10000)->Arg(100000)->MinTime(2)->Unit(benchmark::kMillisecond);
