// The script compiler against Lua 5.4's compiler (luaL_loadbuffer, what
// luac -p does) on the same generated program: assignments with arithmetic,
// if/else, for, while and switch over a pool of variables that grows by one
// name every five lines (at most 20,000). Lua gets the same statements, a
// function around every 100 of them (a Lua function holds at most 32,767
// local-variable records, which its for loops use up). "lines/s" counts the
// source's lines; compare the pairs at 10,000 and 100,000 lines.
#include <benchmark/benchmark.h>
#include <lua5.4/lauxlib.h>
#include <lua5.4/lua.h>
#include <lua5.4/lualib.h>

#include <string>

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

void ours(benchmark::State& st) {
  const program& g = generated(static_cast<u32>(st.range(0)));
  memory mem;
  memory_create(&mem);
  programctx ctx;
  vx3pl_init(&ctx, &mem);
  for (auto _ : st) {
    if (vx3pl_compile(&ctx, g.script.c_str(), nullptr) != 1) st.SkipWithError(vx3pl_lasterror(&ctx, nullptr, nullptr));
    vx3pl_freemem(&ctx);
  }
  vx3pl_free(&ctx);
  memory_freemem(&mem);
  st.counters["lines/s"] = benchmark::Counter(g.lines, benchmark::Counter::kIsIterationInvariantRate);
}

void lua(benchmark::State& st) {
  const program& g = generated(static_cast<u32>(st.range(0)));
  lua_State* L = luaL_newstate();
  for (auto _ : st) {
    if (luaL_loadbuffer(L, g.lua.data(), g.lua.size(), "generated") != LUA_OK) st.SkipWithError(lua_tostring(L, -1));
    lua_pop(L, 1);
  }
  lua_close(L);
  st.counters["lines/s"] = benchmark::Counter(g.lines, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(ours)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(lua)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
