#!/usr/bin/env python3
"""Splits one test program's files into the groups a unity build compiles
together, so that no two files of a group define the same file-scope name.

Usage: unitygroups.py SIZE FILE...   or   unitygroups.py --selftest
Prints one line per file, in the order the program should list them:
"<group number>|<file>".

A unity build includes the files of a group one after another into one
translation unit, so what each file declares at file scope (its static and
anonymous-namespace helpers, its fixtures, its macros, its using-directives)
meets the files after it. The scan below is deliberately coarse: it collects
every name a file may introduce at file scope and never puts two files that
share one into a group. A name it collects needlessly only costs a smaller
group; a name it misses would break the build, so it errs towards collecting.
"""
import re
import sys

KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
extern false float for friend goto if inline int long mutable namespace new noexcept not not_eq
nullptr operator or or_eq private protected public register reinterpret_cast requires return
short signed sizeof static static_assert static_cast struct switch template this thread_local
throw true try typedef typeid typename union unsigned using virtual void volatile wchar_t while
xor xor_eq override final
""".split())

TOKEN = re.compile(r"\d[\w.']*|[A-Za-z_]\w*|::|->|[=!<>]=|<=>|&&|\|\||<<|>>|\S")


def strip(text):
    """Removes comments, string and character literals; returns the code and
    the preprocessor lines apart."""
    out, pp = [], []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            j = i
            while True:  # a directive runs on over escaped line ends
                k = text.find("\n", j)
                if k < 0:
                    k = n
                if k > 0 and text[k - 1] == "\\":
                    j = k + 1
                    continue
                break
            pp.append(text[i:k].replace("\\\n", " "))
            i = k
            continue
        if c == "\n":
            line_start = True
            out.append(c)
            i += 1
            continue
        if c in " \t":
            out.append(c)
            i += 1
            continue
        line_start = False
        if text.startswith("//", i):
            k = text.find("\n", i)
            i = n if k < 0 else k
            continue
        if text.startswith("/*", i):
            k = text.find("*/", i + 2)
            i = n if k < 0 else k + 2
            out.append(" ")
            continue
        m = re.match(r'(?:u8|u|U|L)?R"([^(\s]*)\(', text[i:i + 40])
        if m:
            end = text.find(")" + m.group(1) + '"', i + m.end())
            i = n if end < 0 else end + len(m.group(1)) + 2
            out.append(' "" ')
            continue
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append(' "" ')
            continue
        out.append(c)
        i += 1
    return "".join(out), pp


def scan(path):
    """Returns (names the file introduces at file scope, every identifier it
    uses, whether it has a using-directive at file scope)."""
    with open(path, encoding="utf-8", errors="replace") as f:
        code, pp = strip(f.read())
    defined, undefined = set(), set()
    for d in pp:
        m = re.match(r"#\s*(define|undef)\s+(\w+)", d)
        if m:
            (defined if m.group(1) == "define" else undefined).add(m.group(2))
    macros = defined - undefined
    toks = TOKEN.findall(code)
    # Names as the file refers to them unqualified: a file-scope name of a
    # file before it could capture such a reference.
    used = {t for i, t in enumerate(toks) if (t[0].isalpha() or t[0] == "_") and (i == 0 or toks[i - 1] not in ("::", ".", "->"))}
    names = set(macros)
    directive = False
    # Scopes: "ns" (a namespace or extern block: its names are file-scope),
    # "enum" (an unscoped enumeration's body: its enumerators are too), or
    # "body" (anything else).
    scopes = []
    paren = 0
    statement = []  # tokens since the last ; { or } at this level
    init = False  # within a file-scope declarator's initialiser
    for i, t in enumerate(toks):
        transparent = all(s == "ns" for s in scopes)
        if t == "{":
            kind = "body"
            if paren == 0 and transparent:
                if "namespace" in statement or (statement[:1] == ["extern"] and len(statement) <= 2):
                    kind = "ns"
                elif "enum" in statement and "class" not in statement and "struct" not in statement:
                    kind = "enum"
            scopes.append(kind)
            statement = []
            init = False
            continue
        if t == "}":
            if scopes:
                scopes.pop()
            statement = []
            init = False
            continue
        if t in "()":
            paren += 1 if t == "(" else -1
            statement.append(t)
            continue
        if t == ";":
            if transparent and paren == 0:
                if statement[:2] == ["using", "namespace"]:
                    directive = True
                if statement[:1] == ["using"] and statement[1:2] != ["namespace"] and "=" not in statement:
                    names.add(statement[-1])  # a using-declaration brings its name in
                if statement[:1] == ["typedef"]:
                    # typedef T name; or typedef R (*name)(args);
                    ptr = [statement[k + 1] for k in range(len(statement) - 1) if statement[k] == "*" and statement[k - 1] == "("]
                    names.add(ptr[0] if ptr else statement[-1])
            statement = []
            init = False
            continue
        statement.append(t)
        enum_body = scopes and scopes[-1] == "enum" and all(s == "ns" for s in scopes[:-1])
        if paren != 0 or not (transparent or enum_body):
            continue
        if t in ("=", ","):
            init = t == "=" and not enum_body
            continue
        if init:
            continue
        if not (t[0].isalpha() or t[0] == "_") or t in KEYWORDS and t != "operator":
            continue
        prev = toks[i - 1] if i > 0 else ""
        nxt = toks[i + 1] if i + 1 < len(toks) else ""
        if prev in ("::", ".", "->"):
            continue
        if enum_body:
            if prev in ("{", ",") and nxt in (",", "=", "}"):
                names.add(t)
            continue
        if t == "operator":
            names.add("operator" + nxt)
        elif prev in ("struct", "class", "union", "enum", "concept"):
            names.add(t)
        elif any(k in statement[:-1] for k in ("struct", "class", "union")):
            continue  # a class head's bases
        elif nxt == "(" and t.isupper():
            # A macro at file scope. A test's own names are the program's
            # (two files cannot both have one); what others define, such as
            # INSTANTIATE_TEST_SUITE_P's generator functions, is named after
            # their first arguments.
            if t not in ("TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P"):
                depth, commas = 0, 0
                for a in toks[i + 1:]:
                    depth += a == "("
                    depth -= a == ")"
                    commas += a == "," and depth == 1
                    if depth == 0 or commas == 2:
                        break
                    if a[0].isalpha() or a[0] == "_":
                        names.add(a)
            continue
        elif nxt in ("(", "=", ";", "[", "{", ",", ":"):
            if prev == "namespace" and nxt == "{":
                continue  # a named namespace opens; what it holds is collected
            names.add(t)
    used |= macros
    return names, used, macros, directive


def groups_of(size, files):
    files = sorted(files)
    info = {f: scan(f) for f in files}

    def clash(a, b):
        na, ua, ma, da = info[a]
        nb, ub, mb, db = info[b]
        # A using-directive reaches the files after it: at most one such
        # file a group, and it comes last.
        # A name one file introduces must not even appear in the other: it
        # could capture a call there that means a library function.
        return bool(na & ub) or bool(nb & ua) or (da and db)

    groups = []
    for f in files:
        for g in groups:
            if len(g) < size and not any(clash(f, o) for o in g):
                g.append(f)
                break
        else:
            groups.append([f])
    return [sorted(g, key=lambda f: info[f][3]) for g in groups]


def selftest():
    """Proves on small files of its own that files which would clash in one
    translation unit never share a group, and that the others do."""
    import os
    import tempfile

    cases = {
        "a": "namespace {\nint helper(int x) { return x; }\n}\nTEST(A, B) { EXPECT_EQ(helper(1), 1); }\n",
        "b": "static int helper(int y) { return y + 1; }\nTEST(B, C) { EXPECT_EQ(helper(1), 2); }\n",
        "c": "struct Fix : public ::testing::Test {};\nTEST_F(Fix, D) {}\n",
        "d": "class Fix : public Base {\n void SetUp() override;\n};\nvoid Fix::SetUp() {}\n",
        "e": "#define LIMIT 3\nTEST(E, F) { EXPECT_EQ(LIMIT, 3); }\n",
        "f": "TEST(F, G) { int LIMIT = 4; EXPECT_EQ(LIMIT, 4); }\n",
        "g": "using namespace lamptest;\nTEST(G, H) {}\n",
        "h": "using namespace tscheck;\nTEST(H, I) {}\n",
        "i": "enum Mode { fast, slow };\nconstexpr int W = 4, H = 3;\n",
        "j": "TEST(J, K) { int fast = W; (void)fast; }\n",
        "k": "INSTANTIATE_TEST_SUITE_P(All, Ring, ::testing::Values(1));\n",
        "l": "INSTANTIATE_TEST_SUITE_P(All, Ring, ::testing::Values(2));\n",
        "m": "typedef void (*callback)(u32 value);\nconst char* text = R\"(static int helper(int z))\";\n",
        "n": "// int callback;\nTEST(N, O) { const char* s = \"callback\"; (void)s; }\n",
    }
    apart = [("a", "b"), ("c", "d"), ("e", "f"), ("g", "h"), ("i", "j"), ("k", "l")]
    together = [("a", "c"), ("m", "n"), ("a", "m")]
    with tempfile.TemporaryDirectory() as d:
        path = {}
        for name, text in cases.items():
            path[name] = os.path.join(d, name + "_test.cpp")
            with open(path[name], "w") as f:
                f.write(text)
        groups = groups_of(len(cases), list(path.values()))
        group = {f: n for n, g in enumerate(groups) for f in g}
        failed = [f"{a} and {b} share a group" for a, b in apart if group[path[a]] == group[path[b]]]
        failed += [f"{a} and {b} are kept apart" for a, b in together if group[path[a]] != group[path[b]]]
        for g in groups:
            if path["g"] in g and path["h"] not in g and g[-1] != path["g"]:
                failed.append("a using-directive does not come last in its group")
        for f in failed:
            print("unitygroups selftest:", f, file=sys.stderr)
        return not failed


def main():
    if sys.argv[1:] == ["--selftest"]:
        sys.exit(0 if selftest() else 1)
    for n, g in enumerate(groups_of(int(sys.argv[1]), sys.argv[2:])):
        for f in g:
            print(f"{n}|{f}")


if __name__ == "__main__":
    main()
