#!/usr/bin/env python3
"""The library's manual pages in section 3, made from the reference pages in
docs/ (their one source): libNimbrel(3) from the C interface, NimbrelClient(3)
from the class interface, and one page per C function of the installed
headers that sends man to the page describing it.

  md_to_man.py --root SRC --out DIR          write the pages into DIR
  md_to_man.py --root SRC --check DIR        exit 1 when DIR's differ
"""
import argparse
import os
import re
import sys

VERSION_RE = re.compile(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", re.S)

PAGES = [
    # page, reference page, one line for NAME, headers whose functions it describes
    ("libNimbrel", "docs/c-interface.md", "the flat C interface of the browser service's client library",
     ["exported_api/NimbrelClientInterface.h", "pool/NimbrelPool.h", "pool/NimbrelWatch.h"]),
    ("NimbrelClient", "docs/class-interface.md", "the C++ client class of the browser service",
     []),
]

FUNCTION_RE = re.compile(r"NIMBREL_EXPORT\s+[\w:<>&*\s]+?\b((?:Nimbrel|NimbrelPool|NimbrelWatch)_\w+)\s*\(")


def functions(root, headers):
    names = []
    for h in headers:
        with open(os.path.join(root, h)) as f:
            text = f.read()
        for m in FUNCTION_RE.finditer(text):
            if m.group(1) not in names:
                names.append(m.group(1))
    return names


def escape(text):
    text = text.replace("\\", "\\e")
    return text


def inline(text):
    """Markdown spans to roff fonts; links keep their words."""
    text = re.sub(r"!\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"\[([^\]]+)\]\([^)]*\)", r"\1", text)
    out = []
    # Even pieces are prose, odd ones code.
    for k, piece in enumerate(text.split("`")):
        piece = escape(piece).replace("-", "\\-")
        if k % 2:
            out.append("\\fB" + piece + "\\fR")
        else:
            piece = re.sub(r"\*\*([^*]+)\*\*", r"\\fB\1\\fR", piece)
            piece = re.sub(r"(?<![\w\\])\*([^*\s][^*]*)\*(?!\w)", r"\\fI\1\\fR", piece)
            out.append(piece)
    return "".join(out)


def line_out(text):
    # A line that starts with a dot or an apostrophe would be a request.
    if text.startswith(".") or text.startswith("'"):
        return "\\&" + text
    return text


def convert(md, title, summary, version, aliases):
    out = [
        '.TH %s 3 "" "libNimbrel %s" "libNimbrel"' % (title.upper(), version),
        ".SH NAME",
        "%s \\- %s" % (", ".join([title] + aliases).replace("_", "_"), summary),
    ]
    lines = md.split("\n")
    i = 0
    para = []

    def flush():
        if para:
            out.append(".PP")
            for p in para:
                out.append(line_out(inline(p)))
            para.clear()

    first_heading = True
    while i < len(lines):
        ln = lines[i]
        if ln.startswith("```"):
            flush()
            out.append(".PP")
            out.append(".nf")
            out.append(".RS 4")
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                out.append(line_out(escape(lines[i]).replace("-", "\\-")))
                i += 1
            out.append(".RE")
            out.append(".fi")
        elif ln.startswith("#"):
            flush()
            level = len(ln) - len(ln.lstrip("#"))
            words = ln.lstrip("#").strip()
            if level == 1:
                if first_heading:
                    out.append(".SH DESCRIPTION")
                    first_heading = False
            elif level == 2:
                out.append(".SH " + inline(words).upper())
            else:
                out.append(".SS " + inline(words))
        elif ln.startswith("|"):
            flush()
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                cells = [c.strip() for c in lines[i].strip().strip("|").split("|")]
                if not all(re.fullmatch(r":?-+:?", c) for c in cells):
                    rows.append(cells)
                i += 1
            i -= 1
            header, body = rows[0], rows[1:]
            for cells in body:
                out.append(".TP")
                out.append(line_out(inline(cells[0])))
                # Two columns read as a term and its meaning; more as the
                # other columns' names with their values, a line each.
                rest = [cells[k] if len(header) == 2 else "%s: %s" % (header[k], cells[k])
                        for k in range(1, min(len(cells), len(header))) if cells[k]]
                for k, r in enumerate(rest):
                    if k:
                        out.append(".br")
                    out.append(line_out(inline(r)))
        elif re.match(r"^\s*[-*] ", ln):
            flush()
            item = [re.sub(r"^\s*[-*] ", "", ln)]
            i += 1
            while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                item.append(lines[i].strip())
                i += 1
            i -= 1
            out.append(".IP \\(bu 2")
            for p in item:
                out.append(line_out(inline(p)))
        elif ln.strip() == "" or ln.startswith("<!--"):
            flush()
        else:
            para.append(ln.strip())
        i += 1
    flush()
    out.append(".SH SEE ALSO")
    others = [p for p, _, _, _ in PAGES if p != title]
    out.append(", ".join("\\fB%s\\fR(3)" % p for p in others) + ", \\fBnimbrelctl\\fR(1), \\fBnimbrel-sim\\fR(1)")
    return "\n".join(out) + "\n"


def pages(root):
    with open(os.path.join(root, "CMakeLists.txt")) as f:
        m = VERSION_RE.search(f.read())
    version = m.group(1) if m else "unknown"
    result = {}
    for title, source, summary, headers in PAGES:
        with open(os.path.join(root, source)) as f:
            md = f.read()
        names = functions(root, headers)
        result[title + ".3"] = convert(md, title, summary, version, names)
        for name in names:
            result[name + ".3"] = ".so man3/%s.3\n" % title
    return result


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--root", required=True)
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--out")
    g.add_argument("--check")
    args = p.parse_args()
    made = pages(args.root)
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        for name, text in made.items():
            with open(os.path.join(args.out, name), "w") as f:
                f.write(text)
        return 0
    bad = []
    for title, source, _, headers in PAGES:
        with open(os.path.join(args.root, source)) as f:
            # A function is described under a heading of its own or in a
            # table row that starts with it.
            headings = [l for l in f.read().split("\n") if l.startswith("#") or l.startswith("| `")]
        for name in functions(args.root, headers):
            if not any(re.match(r"^(#+ |\| )`[^`]*\b%s\(" % name, h) for h in headings):
                bad.append("%s of the headers has no section in %s" % (name, source))
    for name, text in made.items():
        path = os.path.join(args.check, name)
        try:
            with open(path) as f:
                if f.read() != text:
                    bad.append(name + " differs")
        except OSError:
            bad.append(name + " is missing")
    have = {n for n in os.listdir(args.check) if n.endswith(".3")}
    bad += [n + " is made from nothing now" for n in sorted(have - set(made))]
    if bad:
        print("man3 pages out of step with docs/ and the headers (cmake --build --preset default "
              "--target man-pages rewrites them):\n  " + "\n  ".join(bad), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
