// Expressions against an independent oracle: python3 writes random fully
// parenthesised integer expressions (constants, variables, array elements;
// && and || only at the outermost level) and evaluates them with C's int32
// rules as the VM has them (wrapping + - * <<, / truncating, % with the sign
// of a, division by 0 leaves a, INT_MIN / -1 is INT_MIN). Compiled (folding
// what is constant) and run, every result must agree.
#include <gtest/gtest.h>

#include <sstream>

#include "support/cctest.h"

namespace {

const char* const oracle = R"PY(
import random
random.seed(16016)
M = 1 << 32
def wrap(v):
    v &= 0xFFFFFFFF
    return v - M if v & 0x80000000 else v
def div(a, b):
    if b == 0: return a
    if b == -1: return wrap(-a)
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q
def mod(a, b):
    if b == 0: return a
    if b == -1: return 0
    r = abs(a) % abs(b)
    return r if a >= 0 else -r
ops = {
    '+': lambda a, b: wrap(a + b), '-': lambda a, b: wrap(a - b), '*': lambda a, b: wrap(a * b),
    '/': div, '%': mod, '&': lambda a, b: wrap(a & b), '|': lambda a, b: wrap(a | b),
    '<': lambda a, b: int(a < b), '>': lambda a, b: int(a > b), '==': lambda a, b: int(a == b),
    '!=': lambda a, b: int(a != b), '<=': lambda a, b: int(a <= b), '>=': lambda a, b: int(a >= b),
    '<<': lambda a, b: wrap(a << (b & 31)), '>>': lambda a, b: a >> (b & 31),
}
names = ['v%d' % i for i in range(8)]
env = {}
arr = [0] * 8
lines = []
def constant():
    r = random.random()
    if r < 0.5: v = random.randint(0, 20)
    elif r < 0.8: v = random.randint(0, 100000)
    else: v = random.randint(0, 2147483647)
    if random.random() < 0.2: return ('0x%X' % v, v)
    return (str(v), v)
def leaf(depth):
    r = random.random()
    if r < 0.4: return constant()
    if r < 0.8:
        n = random.choice(names)
        return (n, env[n])
    t, v = gen(depth - 1) if depth > 1 else leaf(0)
    return ('a[' + t + '&7]', arr[v & 7])
def gen(depth):
    if depth == 0 or random.random() < 0.2: return leaf(depth)
    op = random.choice(list(ops))
    lt, lv = gen(depth - 1)
    rt, rv = gen(depth - 1)
    return ('(' + lt + op + rt + ')', ops[op](lv, rv))
for n in names:
    t, v = constant()
    if random.random() < 0.5:
        lines.append('%s=(0-%s);' % (n, t)); env[n] = wrap(-v)
    else:
        lines.append('%s=%s;' % (n, t)); env[n] = v
lines.append('int a[8];')
expect = []
for k in range(600):
    r = random.random()
    if r < 0.1:
        it, iv = gen(2)
        t, v = gen(3)
        lines.append('a[%s&7]=%s;' % (it, t)); arr[iv & 7] = v
        continue
    t, v = gen(4)
    if r < 0.2:
        t2, v2 = gen(3)
        if random.random() < 0.5: t, v = t + '&&' + t2, int(v != 0 and v2 != 0)
        else: t, v = t + '||' + t2, int(v != 0 or v2 != 0)
    lines.append('r%d=%s;' % (k, t)); expect.append('r%d %d' % (k, v))
print('\n'.join(lines))
print('----')
print('\n'.join(expect))
)PY";

class ccoracle : public cctest {};

TEST_F(ccoracle, RandomExpressionsAgree) {
  std::string out;
  ASSERT_TRUE(testutil_python(oracle, "", &out)) << out;
  size_t split = out.find("----\n");
  ASSERT_NE(split, std::string::npos);
  std::string program = out.substr(0, split);
  ASSERT_TRUE(compile(program)) << error();
  run();
  ASSERT_FALSE(ctx.faulted) << log;
  std::istringstream expect(out.substr(split + 5));
  std::string name;
  i32 value = 0;
  u32 checked = 0;
  while (expect >> name >> value) {
    EXPECT_EQ(global(name), value) << name;
    checked++;
  }
  EXPECT_GT(checked, 400u);
}

}  // namespace
