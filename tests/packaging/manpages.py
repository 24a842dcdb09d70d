#!/usr/bin/env python3
"""The manual pages against the code they describe, both ways:

vel-pow(1): the VESKA_ variables the program reads; the exit statuses it
uses; every line it writes, with its stream (OUTPUT); the control line it
reads; every error and fault message (DIAGNOSTICS); the usage text.
velpow(3): every function and macro of velpow.h, the symbol version nodes of
the library's linker script, the text velpow_strerror gives for each status,
the header layout against src/pow/header.hpp, and its example program,
compiled against the built library and run: it must verify headers against
targets as the known digests say, and refuse every operand that is not
strict hex.
Every page: a SEE ALSO section that names each of the other pages and the
installed integration guide, and names no page of this project that is not
there.

The facts come from the file the build writes from the product's headers
(VELPOW_FACTS, tests/support/facts.cpp): the program's message table, whose
rows the code formats (each "{}" a placeholder; in the page, each italic word
of a .B/.BI/.IB tag is one; numbers count as placeholders on both sides, so
"header must be 148 bytes" matches "header must be {} bytes"), its exit
statuses and variables, the library's status texts, the header layout and
the known digests.

When man-db is there, every page in man/ must also render without a
warning and have a NAME section lexgrog can read.

    manpages.py <source-dir> [<c-compiler> <include-dir> <library-dir>]

Without the last three, the example program is not built.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

SOURCE = sys.argv[1]
BUILD = sys.argv[2:5] if len(sys.argv) >= 5 else None
PROGRAM_DIRS = ["src/base", "src/cli", "src/grind", "src/memory", "src/pow", "src/process"]

failures = []
passed = 0


def check(what, ok, detail=""):
    global passed
    if ok:
        passed += 1
    else:
        failures.append(f"{what}{': ' + detail if detail else ''}")


def read(path):
    with open(os.path.join(SOURCE, path), encoding="utf-8") as f:
        return f.read()


def program_sources():
    for d in PROGRAM_DIRS:
        for name in sorted(os.listdir(os.path.join(SOURCE, d))):
            if name.endswith((".cpp", ".hpp")):
                yield f"{d}/{name}", read(f"{d}/{name}")


def read_facts():
    """{kind: {name: value}}; a value's "\\n" and "\\\\" unescaped."""
    facts = {}
    with open(os.environ["VELPOW_FACTS"], encoding="utf-8") as f:
        for line in f:
            kind, name, value = (line.rstrip("\n").split(" ", 2) + [""])[:3]
            value = re.sub(r"\\(.)", lambda m: "\n" if m.group(1) == "n" else m.group(1), value)
            facts.setdefault(kind, {})[name] = value
    return facts


FACTS = read_facts()


def normalise(text):
    return re.sub(r"\d+", "{}", text.strip().rstrip("\n"))


def code_messages():
    """The program's message table, by kind; every row must be used by the
    program's code."""
    rows = [(name, *row.split(" ", 1)) for name, row in FACTS.get("message", {}).items()]
    check("the message table found in the facts", rows)
    code = "\n".join(c for path, c in program_sources() if path != "src/base/messages.hpp")
    for name, _, _ in rows:
        check(f"message {name} used by the program", re.search(r"\bmsg::" + name + r"\b", code))

    lines, errors, faults, aborts, controls, usage = set(), set(), set(), set(), set(), ""
    for _, kind, text in rows:
        if kind == "out":
            lines.add(("stdout", normalise(text)))
        elif kind in ("err", "usage"):
            lines.add(("stderr", normalise(text.split("\n")[0])))
        if kind == "usage":
            usage = text
        elif kind == "error":
            errors.add(normalise(text))
        elif kind == "fault":
            faults.add(normalise(text))
        elif kind == "abort":
            aborts.add(normalise(text))
        elif kind == "control":
            controls.add(normalise(text + "{}"))
    fault_prefix = FACTS.get("text", {}).get("fault_prefix")
    check("the fault report prefix found in the facts", fault_prefix)
    return lines, errors, faults, aborts, controls, fault_prefix, usage


# --- roff side ------------------------------------------------------------

ROFF_ESCAPES = [(r"\-", "-"), (r"\(aq", "'"), (r"\(dq", '"'), (r"\(lq", '"'), (r"\(rq", '"'),
                (r"\(mu", "x"), (r"\e", "\\"), (r"\&", "")]


def roff_text(s):
    s = re.sub(r"\\f[BIRP]", "", s)
    for a, b in ROFF_ESCAPES:
        s = s.replace(a, b)
    return s


def macro_args(rest):
    args, i = [], 0
    while i < len(rest):
        if rest[i] == " ":
            i += 1
        elif rest[i] == '"':
            j = i + 1
            while j < len(rest) and not (rest[j] == '"' and rest[j + 1:j + 2] != '"'):
                j += 2 if rest[j:j + 2] == '""' else 1
            args.append(rest[i + 1:j].replace('""', '"'))
            i = j + 1
        else:
            j = rest.find(" ", i)
            j = len(rest) if j < 0 else j
            args.append(rest[i:j])
            i = j
    return args


def tag_template(line):
    """A .B/.BI/.IB/.I tag line as a template: italic words are placeholders."""
    m = re.match(r"\.(B|I|BI|IB|BR)\s+(.*)", line)
    if not m:
        return None
    fonts, args = m.group(1), macro_args(m.group(2))
    if fonts in ("B", "I"):
        args = [" ".join(args)]
    out = ""
    for k, arg in enumerate(args):
        font = fonts[k % len(fonts)]
        out += "{}" if font == "I" else roff_text(arg)
    return normalise(out)


def sections(page):
    """{section: {subsection: [tag templates]}} from .SH/.SS and .TP tags."""
    result, sh, ss, lines = {}, None, None, page.split("\n")
    for i, line in enumerate(lines):
        if line.startswith(".SH "):
            sh, ss = roff_text(line[4:].strip('"')), ""
        elif line.startswith(".SS "):
            ss = roff_text(line[4:].strip('"'))
        elif line == ".TP" and sh and i + 1 < len(lines):
            t = tag_template(lines[i + 1])
            if t is not None:
                result.setdefault(sh, {}).setdefault(ss, []).append(t)
    return result


def compare(what, page_set, code_set):
    missing = sorted(code_set - page_set)
    extra = sorted(page_set - code_set)
    check(f"{what}: in the code but not in the page", not missing, repr(missing))
    check(f"{what}: in the page but not in the code", not extra, repr(extra))


def check_program_page():
    page = read("man/vel-pow.1")
    lines, errors, faults, aborts, controls, fault_prefix, usage = code_messages()
    parts = sections(page)

    compare("VESKA_ variables", set(re.findall(r"VESKA_[A-Z0-9_]*[A-Z0-9]", page)),
            set(FACTS.get("variable", {})))

    statuses = {int(v) for v in FACTS.get("exit", {}).values()}
    exit_section = page.split(".SH EXIT STATUS\n")[-1].split("\n.SH ")[0]
    compare("exit statuses", {int(n) for n in re.findall(r"^\.TP\n\.B (\d+)$", exit_section, re.M)}, statuses)

    output = parts.get("OUTPUT", {})
    page_lines = {("stdout", t) for t in output.get("Standard output", [])} | \
                 {("stderr", t) for t in output.get("Standard error", [])}
    compare("output lines and their streams", page_lines, lines)
    compare("control lines", set(output.get("Standard input", [])), controls)

    diagnostics = parts.get("DIAGNOSTICS", {})
    by_kind = {"errors": set(), "faults": set(), "abort": set()}
    for sub, tags in diagnostics.items():
        kind = "errors" if sub.startswith("Errors") else "faults" if sub.startswith("Fault") else "abort"
        by_kind[kind] |= set(tags)
        if kind == "faults":
            check("the fault report prefix named in the page", fault_prefix and f'"{fault_prefix}"' in roff_text(sub),
                  f"{fault_prefix!r} not in {sub!r}")
    compare("error messages", by_kind["errors"], errors)
    compare("fault messages", by_kind["faults"], faults)
    compare("abort message", by_kind["abort"], aborts)

    check("usage text found in the code", usage)
    example = page.split(".EX\nusage:")[1].split(".EE")[0] if ".EX\nusage:" in page else ""
    check("usage text in the page matches the code", ("usage:" + example).rstrip("\n") == usage.rstrip("\n"),
          f"page {('usage:' + example)!r}, code {usage!r}")


def check_library_page():
    page = read("man/velpow.3")
    header = read("include/velpow.h.in")
    functions = set(re.findall(r"VELPOW_API[^;(]*?\b(velpow_\w+)\s*\(", header))
    macros = set(re.findall(r"^#define (VELPOW_\w+)", header, re.M)) - {"VELPOW_API", "VELPOW_H"}
    # velpow_ctx is the context's type, not a function.
    compare("functions", set(re.findall(r"\b(velpow_\w+)\b", roff_text(page))) - {"velpow_ctx"}, functions)
    compare("macros", set(re.findall(r"\b(VELPOW_(?!\d)\w+)\b", roff_text(page))), macros)
    compare("symbol version nodes", set(re.findall(r"\b(VELPOW_\d+\.\d+)\b", roff_text(page))),
            set(re.findall(r"^(VELPOW_\d+\.\d+)\s*\{", read("src/api/velpow.map"), re.M)))
    texts = FACTS.get("strerror", {})
    compare("statuses with a velpow_strerror text", set(texts), {m for m in macros if re.match(r"VELPOW_(OK|ERR_)", m)})
    for status, text in texts.items():
        section = re.search(r"\.TP\n\.B " + status + r"\n([^\n]*)", page)
        check(f"{status} given with its text", section and f'"{text}"' in roff_text(section.group(1)),
              f"velpow_strerror says {text!r}")


GUIDE = "/usr/share/doc/vel-pow/integration.md.gz"


def check_see_also():
    names = sorted(n for n in os.listdir(os.path.join(SOURCE, "man")) if re.search(r"\.[1-8]$", n))
    pages = {"{}({})".format(*n.rsplit(".", 1)) for n in names}
    install = read("cmake/VelpowInstall.cmake")
    check("the guide is installed where the pages say",
          "docs/integration.md.gz" in install and "DESTINATION ${velpow_doc}/vel-pow " in install)
    for name in names:
        page = read(f"man/{name}")
        this = "{}({})".format(*name.rsplit(".", 1))
        parts = page.split("\n.SH SEE ALSO\n")
        check(f"{name} has a SEE ALSO section", len(parts) == 2)
        if len(parts) != 2:
            continue
        see_also = roff_text(parts[1].split("\n.SH ")[0])
        named = {f"{m[0]}({m[1]})" for m in re.findall(r"^\.BR\s+([\w.-]+)\s+\((\d)\)", see_also, re.M)}
        compare(f"{name}: pages of this project in SEE ALSO",
                {p for p in named if p.startswith(("vel-pow", "velpow"))}, pages - {this})
        check(f"{name} names the guide in SEE ALSO", GUIDE in see_also.replace("\n", ""), see_also)


def header_layout():
    """The header facts, by name."""
    return {name: int(value) for name, value in FACTS.get("constant", {}).items()}


def known_digests():
    """The known digests, by vector name."""
    return {name: value.split()[1] for name, value in FACTS.get("vector", {}).items()}


def check_library_example():
    page = read("man/velpow.3")
    layout = header_layout()
    length, nonce = layout.get("header_bytes"), layout.get("nonce_offset")
    last = nonce + layout.get("nonce_bytes", 0) - 1 if nonce is not None else None
    text = roff_text(page)
    check("the page gives the header's length and nonce bytes",
          f"is {length} bytes, its nonce in bytes {nonce} to {last}, big-endian" in " ".join(text.split()))
    m = re.search(r"\.SH EXAMPLE\n.*?\.EX\n(.*?)\.EE", page, re.S)
    check("the example program found in velpow(3)", m)
    if not m or BUILD is None:
        print("no compiler given: the example program is not built")
        return
    program = roff_text(m.group(1))
    check("the example writes the nonce where the header has it",
          f"len != {length}" in program and f"header[{nonce}]" in program and f"header[{last}]" in program)
    cc, include_dir, library_dir = BUILD
    digests = known_digests()
    fork4 = digests.get("fork_height_4_bytes")
    nonce0 = digests.get("header_148_nonce_0")
    nonce1 = digests.get("header_148_nonce_1")
    check("the known digests found", fork4 and nonce0 and nonce1)
    if not (fork4 and nonce0 and nonce1):
        return

    def plus(hex_digest, delta):
        return format(int(hex_digest, 16) + delta, "064x")

    header148 = format(layout["fork_height"], "08x") + "00" * (length - 4)
    meets, misses = (0, "meets its target\n", ""), (1, "misses its target\n", "")
    refused = (2, "", "usage: verify HEADER-HEX TARGET-HEX [NONCE]\n")
    cases = [
        (["0000830e", "f" * 64], meets),
        (["0000830E", "F" * 64], meets),
        (["0000830e", "0" * 64], misses),
        (["0000830e", plus(fork4, 1)], meets),
        (["0000830e", fork4], misses),
        (["0000830e", plus(fork4, -1)], misses),
        # The nonce goes where a grind puts it: header 148 with nonce 1.
        ([header148, plus(nonce1, 1), "1"], meets),
        ([header148, nonce1, "1"], misses),
        ([header148, plus(nonce1, 1)], misses),
        # Written over the nonce the header has.
        ([header148[:2 * nonce] + "00000001" + header148[2 * nonce + 8:], plus(nonce0, 1), "0"], meets),
        ([header148, "f" * 64, "4294967295"], meets),
        (["0000", "f" * 64], (3, "", "header too short for height: 2 bytes\n")),
        # Any length: 300 bytes, longer than the layout's.
        ([header148 + "00" * 152, "f" * 64], meets),
        ([header148 + "00" * 152, "0" * 64], misses),
    ] + [(args, refused) for args in (
        ["0x0000830e", "f" * 64], ["+000830e", "f" * 64], ["0000830", "f" * 64], ["0000830g", "f" * 64],
        [" 0000830e", "f" * 64], ["0000830e", "f" * 63], ["0000830e", "f" * 66], ["0000830e", "g" * 64],
        ["0000830e", "+" + "f" * 63], ["0000830e"], ["0000830e", "f" * 64, "1"],
        [header148, "f" * 64, "4294967296"], [header148, "f" * 64, "-1"], [header148, "f" * 64, "1x"],
        [header148, "f" * 64, ""], [header148 + "00", "f" * 64, "1"],
    )]
    with tempfile.TemporaryDirectory() as scratch:
        source = os.path.join(scratch, "verify.c")
        binary = os.path.join(scratch, "verify")
        with open(source, "w", encoding="utf-8") as f:
            f.write(program)
        # A cross build names its compiler with the sysroot's flags.
        compiler = shlex.split(os.environ["VELPOW_TARGET_CC"]) if os.environ.get("VELPOW_TARGET_CC") else [cc]
        r = subprocess.run(compiler + ["-std=c99", "-Wall", "-Wextra", "-Werror", "-pedantic-errors", "-I", include_dir,
                            source, "-o", binary, "-L", library_dir, "-lvelpow"], capture_output=True, text=True)
        check("the example program compiles without a warning", r.returncode == 0, r.stderr.strip())
        if r.returncode != 0:
            return
        env = dict(os.environ, LD_LIBRARY_PATH=library_dir)
        for args, expected in cases:
            r = subprocess.run([binary] + args, env=env, capture_output=True, text=True)
            check(f"the example with {args}", (r.returncode, r.stdout, r.stderr) == expected,
                  f"status {r.returncode}, output {r.stdout!r}, errors {r.stderr!r}")


def check_rendering():
    """False when man-db is missing and nothing was rendered."""
    if not shutil.which("man") or not shutil.which("lexgrog"):
        return False
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
    pages = sorted(f"man/{n}" for n in os.listdir(os.path.join(SOURCE, "man")) if re.search(r"\.[1-8]$", n))
    for page in pages:
        path = os.path.join(SOURCE, page)
        r = subprocess.run(["man", "--warnings", "-l", path], env=env, capture_output=True, text=True)
        check(f"{page} renders without warnings", r.returncode == 0 and not r.stderr.strip(), r.stderr.strip())
        r = subprocess.run(["lexgrog", path], env=env, capture_output=True, text=True)
        check(f"lexgrog reads {page}", r.returncode == 0, r.stdout + r.stderr)
    return True


check_program_page()
check_library_page()
check_see_also()
check_library_example()
rendered = check_rendering()
for f in failures:
    print("FAILED:", f, file=sys.stderr)
if not failures and not rendered:
    # A pass would claim pages that no one rendered.
    print("skipped: man-db (man, lexgrog) is missing, so the pages were not rendered")
    sys.exit(77)
print(f"{passed} passed, {len(failures)} failed")
sys.exit(1 if failures or not passed else 0)
