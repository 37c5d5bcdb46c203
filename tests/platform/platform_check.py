#!/usr/bin/env python3
"""The library on the platform's own binder headers.

Compiles every unit of the library and of the pool starter (the sources
Android.bp names, with their flags), the examples and the reference service
against the platform's headers, lists the framework symbols their objects
need, and checks that the platform's headers declare each one: a unit that
uses an API only the host binder has fails here, whether it is called,
declared by hand or reached through a header of ours. Both libraries as
built on this machine against the host binder are held to the same list. Given a build folder, it also checks that nothing built there
found the platform's binder headers instead of the host binder's.
"""
import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys

# Headers the platform keeps under its include folder, as the sources name them.
PLATFORM_PREFIXES = ("binder/", "utils/", "log/", "android/", "cutils/")

# Symbols the linker or the C runtime's start files provide.
# The linker's, and the dynamic loader's entry for thread_local variables.
LINKER_SYMBOLS = {"_GLOBAL_OFFSET_TABLE_", "__dso_handle", "_DYNAMIC", "__gmon_start__",
                  "_ITM_registerTMCloneTable", "_ITM_deregisterTMCloneTable", "__tls_get_addr"}


def android_bp(root):
    """The sources and compiler flags of each module of the platform build, by
    module name."""
    text = open(os.path.join(root, "Android.bp")).read()
    text = re.sub(r"//[^\n]*", "", text)
    modules = {}
    for body in re.split(r"\bcc_library_shared\s*\{", text)[1:]:

        def strings(field):
            m = re.search(r"\b" + field + r":\s*\[(.*?)\]", body, re.S)
            return re.findall(r'"([^"]*)"', m.group(1)) if m else []

        name = re.search(r'\bname:\s*"([^"]*)"', body)
        if name:
            modules[name.group(1)] = {
                "srcs": strings("srcs"),
                "include_dirs": strings("local_include_dirs"),
                "cflags": strings("cflags"),
                "cppflags": strings("cppflags"),
            }
    return modules


def run(argv, **kw):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def compile_unit(args, bp, source, includes, out_dir):
    rel = os.path.relpath(source, args.root)
    obj = os.path.join(out_dir, rel.replace("/", "_") + ".o")
    is_c = source.endswith(".c")
    argv = [args.cc if is_c else args.cxx, "-std=c11" if is_c else "-std=c++17", "-fPIC"]
    argv += bp["cflags"] + ([] if is_c else bp["cppflags"])
    argv += ["-I" + os.path.join(args.root, d) for d in includes]
    argv += ["-isystem", args.platform_include, "-c", source, "-o", obj]
    r = run(argv)
    return rel, obj, r.returncode, " ".join(argv), r.stderr


def symbols(args, path, *flags):
    r = run([args.nm, "--format=just-symbols"] + list(flags) + [path])
    if r.returncode != 0:
        sys.exit("platform: nm failed on %s: %s" % (path, r.stderr))
    return {s.split("@")[0] for s in r.stdout.split()}


def demangle(args, names):
    names = sorted(names)
    r = run([args.cxxfilt], input="\n".join(names) + "\n")
    return dict(zip(names, r.stdout.splitlines()))


def runtime_symbols(args):
    """What the C and C++ runtimes (and the libraries the tools use) define, so
    that the rest is the framework's."""
    defined = set(LINKER_SYMBOLS)
    for lib in ("libstdc++.so.6", "libc.so.6", "libm.so.6", "libgcc_s.so.1"):
        path = run([args.cxx, "-print-file-name=" + lib]).stdout.strip()
        if os.path.isabs(path) and os.path.exists(path):
            defined |= symbols(args, path, "-D", "--defined-only")
    for path in args.tool_library:
        defined |= symbols(args, path, "-D", "--defined-only")
    return defined


def platform_headers(args, sources):
    """The platform headers our sources include by name, in the order found."""
    seen = []
    for path in sources:
        for line in open(path, errors="replace"):
            m = re.match(r"\s*#\s*include\s*<([^>]+)>", line)
            if m and m.group(1).startswith(PLATFORM_PREFIXES) and m.group(1) not in seen:
                if os.path.exists(os.path.join(args.platform_include, m.group(1))):
                    seen.append(m.group(1))
    return seen


def declarations_unit(headers, out_dir):
    """A unit of the platform headers alone, so that all it declares is theirs."""
    unit = os.path.join(out_dir, "platform_declarations.cpp")
    with open(unit, "w") as f:
        # Debian's Parcel.h needs these first (see client/util_binder.h).
        f.write("#include <limits>\n#include <memory>\n")
        f.writelines("#include <%s>\n" % h for h in headers)
    return unit


def declared_names(args, unit, name_filter):
    """The demangled names of what the unit declares under names that contain
    `name_filter`, from clang's dump of it."""
    r = run([args.clang, "-std=c++17", "-fsyntax-only", "-DDO_NOT_CHECK_MANUAL_BINDER_INTERFACES",
             "-isystem", args.platform_include, "-Xclang", "-ast-dump=json",
             "-Xclang", "-ast-dump-filter", "-Xclang", name_filter, unit])
    if r.returncode != 0:
        sys.exit("platform: the platform headers do not compile on their own:\n" + r.stderr)
    mangled = set()
    decoder = json.JSONDecoder()
    text, pos = r.stdout, 0
    while True:
        while pos < len(text) and text[pos] != "{":
            pos += 1
        if pos >= len(text):
            break
        node, pos = decoder.raw_decode(text, pos)
        stack = [node]
        while stack:
            n = stack.pop()
            if isinstance(n, dict):
                if "mangledName" in n:
                    mangled.add(n["mangledName"])
                stack.extend(v for v in n.values() if isinstance(v, (dict, list)))
            elif isinstance(n, list):
                stack.extend(n)
    return set(demangle(args, mangled).values())


def is_declared(name, declared, members):
    """A function or variable by its demangled name; a class's vtable, type
    information or thunk by the class or function it belongs to."""
    for prefix in ("non-virtual thunk to ", "virtual thunk to "):
        if name.startswith(prefix):
            return is_declared(name[len(prefix):], declared, members)
    for prefix in ("vtable for ", "typeinfo for ", "typeinfo name for ", "VTT for "):
        if name.startswith(prefix):
            return name[len(prefix):] in members
    if name.startswith("guard variable for "):
        return name[len("guard variable for "):] in declared
    return name in declared


def class_names(declared):
    """Every qualified class that has a declared member."""
    names = set()
    for d in declared:
        head = d.split("(")[0]
        parts = head.split("::")
        for i in range(1, len(parts)):
            names.add("::".join(parts[:i]))
    return names


def include_order(args):
    """Every object of the build folder found the host binder's headers, not
    the platform's that sit beside libutils' under the same folder."""
    platform_binder = os.path.join(args.platform_include, "binder") + os.sep
    bad, seen = [], 0
    for folder, _, files in os.walk(args.build_dir):
        if os.path.abspath(folder).startswith(os.path.abspath(args.work)):
            continue
        for name in files:
            if name.endswith(".o.d"):
                seen += 1
                path = os.path.join(folder, name)
                if platform_binder in open(path, errors="replace").read():
                    bad.append(os.path.relpath(path, args.build_dir))
    return bad, seen


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--root", required=True)
    p.add_argument("--work", required=True, help="folder for the objects and the symbol list")
    p.add_argument("--platform-include", default="/usr/include/android")
    p.add_argument("--cc", default="gcc")
    p.add_argument("--cxx", default="g++")
    p.add_argument("--clang", default="clang++")
    p.add_argument("--nm", default="nm")
    p.add_argument("--cxxfilt", default="c++filt")
    p.add_argument("--host-library", action="append", default=[],
                   help="a library of ours built against the host binder")
    p.add_argument("--build-dir", help="a build folder whose objects must not have found "
                                       "the platform's binder headers")
    p.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    p.add_argument("--tool-source", action="append", default=[],
                   help="a generated source of the reference service")
    p.add_argument("--tool-library", action="append", default=[],
                   help="a shared library the reference service links beside the framework")
    args = p.parse_args()
    args.root = os.path.abspath(args.root)
    os.makedirs(args.work, exist_ok=True)

    if not os.path.exists(os.path.join(args.platform_include, "binder", "IInterface.h")):
        sys.exit("platform: no binder headers under %s; install "
                 "android-platform-frameworks-native-headers (./run.sh platform does)"
                 % args.platform_include)

    modules = android_bp(args.root)
    for name in ("libNimbrel", "libNimbrelPool"):
        if name not in modules or not modules[name]["srcs"]:
            sys.exit("platform: Android.bp has no module %s with sources" % name)
    bp = modules["libNimbrel"]
    pool = modules["libNimbrelPool"]
    lib_includes = bp["include_dirs"]
    tools = [d for d in ("tools/nimbrel-sim", "tools/common") if os.path.isdir(os.path.join(args.root, d))]

    def files(folder, *exts):
        full = os.path.join(args.root, folder)
        return sorted(os.path.join(full, f) for f in os.listdir(full) if f.endswith(exts))

    # Each group: its sources, include folders and the module whose flags it
    # takes. The examples use both libraries.
    user_includes = lib_includes + [d for d in pool["include_dirs"] if d not in lib_includes]
    groups = {
        "library": ([os.path.join(args.root, s) for s in bp["srcs"]], lib_includes, bp),
        "pool": ([os.path.join(args.root, s) for s in pool["srcs"]], pool["include_dirs"], pool),
        "examples": (files("examples/c", ".c") + files("examples/cpp", ".cpp"), user_includes, bp),
        "reference service": ([s for d in tools for s in files(d, ".cpp")] + args.tool_source,
                              lib_includes + tools, bp),
    }
    failed = False

    jobs = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as workers:
        for group, (sources, includes, module) in groups.items():
            for s in sources:
                jobs.append((group, workers.submit(compile_unit, args, module, s, includes,
                                                   args.work)))
    objects = {g: [] for g in groups}
    for group, job in jobs:
        rel, obj, code, command, errors = job.result()
        if code != 0:
            failed = True
            print("platform: %s does not compile against the platform headers:\n  %s\n%s"
                  % (rel, command, errors), file=sys.stderr)
        else:
            objects[group].append((rel, obj))
    if failed:
        return 1

    headers = platform_headers(args, [s for g in groups.values() for s in g[0]] +
                               [os.path.join(args.root, d, f) for d in user_includes + tools
                                for f in os.listdir(os.path.join(args.root, d)) if f.endswith(".h")])
    unit = declarations_unit(headers, args.work)
    declared = declared_names(args, unit, "android")
    runtime = runtime_symbols(args)

    library_defined = set()
    for _, obj in objects["library"] + objects["pool"]:
        library_defined |= symbols(args, obj, "--defined-only")

    needs = {}  # framework symbol (mangled) -> the units that need it
    for group, objs in objects.items():
        defined = set(library_defined)
        for _, obj in objs:
            defined |= symbols(args, obj, "--defined-only")
        for rel, obj in objs:
            for s in symbols(args, obj, "--undefined-only") - defined - runtime:
                needs.setdefault(s, []).append(rel)
    # One host library may use another's functions (libNimbrelPool's watch
    # calls Nimbrel_ReInit): those are ours, not the framework's.
    host_defined = set(library_defined)
    for library in args.host_library:
        host_defined |= symbols(args, library, "-D", "--defined-only")
    for library in args.host_library:
        host = os.path.basename(library) + " (host build)"
        for s in symbols(args, library, "-D", "--undefined-only") - runtime - host_defined:
            needs.setdefault(s, []).append(host)

    names = demangle(args, needs)
    # What lies outside namespace android (libutils' C functions, say) is
    # looked up by its own name.
    members = class_names(declared)
    for s in needs:
        if not is_declared(names[s], declared, members):
            declared |= declared_names(args, unit, names[s].split("(")[0].split("::")[-1])
    members = class_names(declared)
    listing = os.path.join(args.work, "framework-symbols.txt")
    undeclared = []
    with open(listing, "w") as out:
        for s in sorted(needs, key=lambda k: names[k]):
            ok = is_declared(names[s], declared, members)
            out.write("%s\t%s\t%s\n" % ("declared" if ok else "UNDECLARED", names[s],
                                        " ".join(sorted(set(needs[s])))))
            if not ok:
                undeclared.append(s)
    for s in undeclared:
        failed = True
        print("platform: %s is not declared by the platform headers; needed by %s"
              % (names[s], ", ".join(sorted(set(needs[s])))), file=sys.stderr)

    if args.build_dir:
        bad, seen = include_order(args)
        if seen == 0:
            failed = True
            print("platform: no dependency files (*.o.d) in %s to check the include order in"
                  % args.build_dir, file=sys.stderr)
        for dep in bad:
            failed = True
            print("platform: %s found the platform's binder headers before the host binder's"
                  % dep, file=sys.stderr)

    units = sum(len(o) for o in objects.values())
    print("platform: %d units compiled against %s with %s; %d framework symbols needed "
          "(listed in %s), %d not declared by the platform headers"
          % (units, args.platform_include, " ".join(bp["cflags"]), len(needs), listing,
             len(undeclared)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
