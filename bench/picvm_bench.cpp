// One counting loop written once as script, compiled for the script VM and
// for the lamp controller, run on both interpreters in the same run with all
// their checks on and no trace, in turns (benchcheck.h). "ips" is
// instructions per second, "steps" loop steps per second; both machines run
// the same instructions per step (the translation of this loop is one to
// one).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "benchcheck.h"
#include "pic/piccomp.h"
#include "pic/picvm.h"
#include "runtime/memory.h"
#include "script/compiler/compiler.h"
#include "script/vm/vm.h"

namespace {

const u32 OUTER = 20, INNER = 30000;
const char* const LOOP =
    "int s;\nint n;\nint k;\ns=0;\n"
    "for(k=0;k<20;k++) { for(n=0;n<30000;n++) { s=(s+n)&1023; } }\n";

i32 expected() {
  u32 s = 0;
  for (u32 k = 0; k < OUTER; k++)
    for (u32 n = 0; n < INNER; n++) s = (s + n) & 1023;
  return static_cast<i32>(s);
}

void noop(void*, programctx*, u32, u32, u32, vmvar*, u32*, u32*, u64*) {}

u64 zeroclock(void*) { return 0; }

// The controller image and the instructions one run of it takes.
struct picrun {
  memory mem{};
  programctx ctx{};
  piccomp comp{};
  std::vector<u8> image = std::vector<u8>(0x1000);
  u32 len = 0;
  picvm vm{};
  u8 s = 0;
  picrun() {
    memory_create(&mem);
    vx3pl_init(&ctx, &mem);
    piccomp_init(&comp, &mem, &ctx);
    len = static_cast<u32>(image.size());
    if (!piccomp_compile(&comp, LOOP, image.data(), &len, 1, nullptr, nullptr, nullptr, 1)) abort();
    s = static_cast<u8>(comp.vars[1].picvar);  // processor, then s
    picvm_init(&vm, &mem);
    picvm_setclock(&vm, zeroclock, nullptr);
  }
  ~picrun() {
    picvm_free(&vm);
    piccomp_free(&comp);
    vx3pl_free(&ctx);
    memory_freemem(&mem);
  }
  i32 run() {
    picvm_load(&vm, 1, image.data(), len, PICVM_NOCLOCKVARS);
    vm.maxsteps = ~0u;  // one long main run is the point here
    picvm_schedule(&vm);
    return vm.error == PICVM_OK ? vm.vars[s] : -1;
  }
};

struct vmrun {
  memory mem{};
  programctx ctx{};
  u32 s = 0;
  vmrun() {
    memory_create(&mem);
    vx3pl_init(&ctx, &mem);
    if (!vx3pl_compile(&ctx, piccomp_prelude(), nullptr) || !vx3pl_compiletwo(&ctx, "processor=1;\n", LOOP)) abort();
    vm_sethandler(&ctx, noop, nullptr);
    i32 k = cc_findname(&ctx, "s", 1);
    s = cc_varnumber(ctx.cc, static_cast<u32>(ctx.cc->nameinfo[k].var));
  }
  ~vmrun() {
    vx3pl_free(&ctx);
    memory_freemem(&mem);
  }
  i32 run() {
    ctx.pc = 0;
    ctx.sp = 0;
    vm_runmain(&ctx);
    return ctx.globals[s].value;
  }
};

// The script VM ("ours" in the counters) and the controller ("peer") in
// turns, in this thread's CPU time: ratio is the controller's time over the
// script VM's; ips and steps of each.
void vm_against_picvm(benchmark::State& st) {
  vmrun r;
  picrun p;
  const i32 want = expected();
  bool right = r.run() == want && p.run() == want;
  const double instructions = static_cast<double>(p.vm.steps);  // of one run
  if (right)
    bench_pair(
        st, 1, [&] { right &= r.run() == want; }, [&] { right &= p.run() == want; });
  if (!right) {
    if (!st.error_occurred()) st.SkipWithError("a sum is wrong");
    return;
  }
  const double steps = static_cast<double>(OUTER) * INNER;
  st.counters["vm ips"] = instructions / st.counters["ours_s"];
  st.counters["picvm ips"] = instructions / st.counters["peer_s"];
  st.counters["vm steps"] = steps / st.counters["ours_s"];
  st.counters["picvm steps"] = steps / st.counters["peer_s"];
}

}  // namespace

BENCHMARK(vm_against_picvm)->MinTime(2)->Unit(benchmark::kMillisecond);
