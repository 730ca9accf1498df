#!/usr/bin/env python3
"""Checks the include and link arrows of internal/, orm/ and cmd/ against the layer tables.

The tables are the documentation itself: the rows between the layers markers in
internal/README.md, and the folder order of orm/README.md's table. Every include that reaches
internal/, orm/ or cmd/ (`"internal/…"`, `<orm/…>`, or a quoted path relative to the including
file such as `"../api/router/router.h"`) and every link, whether a `pelorin_library(<target>
DEPS …)` list or a plain `target_link_libraries(<target> PUBLIC …)`, is checked; a folder that holds
code but has no row fails too. The files are those the build compiles: the ones git sees in the
checkout (tracked and untracked: a new file compiles before it is added) and, among those git
ignores, every CMakeLists.txt, every .cpp file in a folder whose CMakeLists.txt globs its sources,
and every file that a checked file includes.

    check-layers.py [ROOT]      check the tree at ROOT (default: the checkout holding this script)
    check-layers.py --self-test check the checker on small trees of its own
"""

import os
import posixpath
import re
import shutil
import subprocess
import sys
import tempfile

README = "internal/README.md"
ORM_README = "orm/README.md"
BEGIN, END = "<!-- layers:begin -->", "<!-- layers:end -->"

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
CHECKED = ("internal/", "orm/", "cmd/")
# CMake's command names ignore letter case.
LIBRARY = re.compile(r"\bpelorin_library\s*\(([^)]*)\)", re.S | re.I)
LINK = re.compile(r"\btarget_link_libraries\s*\(([^)]*)\)", re.S | re.I)
LINK_SCOPES = ("PRIVATE", "PUBLIC", "INTERFACE", "LINK_PRIVATE", "LINK_PUBLIC", "LINK_INTERFACE_LIBRARIES")
# A folder whose CMakeLists.txt globs compiles every .cpp file in it, whatever git thinks of it.
GLOBS = re.compile(r"\bpelorin_library\s*\(|\bfile\s*\(\s*GLOB", re.I)
COMMENT = re.compile(r"#[^\n]*")


class Tables:
    def __init__(self, root):
        self.allowed = {}  # folder -> set of folders (orm layers as orm/<layer>)
        self.targets = {}  # target -> folder
        self.orm = []  # orm layer folders, lowest first
        self._read_orm(root)
        self._read_internal(root)

    def _read_orm(self, root):
        with open(os.path.join(root, ORM_README), encoding="utf-8") as f:
            for line in f:
                cells = [c.strip() for c in line.strip().strip("|").split("|")]
                if len(cells) < 2:
                    continue
                m = re.fullmatch(r"`(\w+)/`", cells[0])
                t = re.fullmatch(r"`(\w+)`", cells[1])
                if m and t:
                    folder = "orm/" + m.group(1)
                    self.orm.append(folder)
                    self.targets[t.group(1)] = folder
        if not self.orm:
            raise SystemExit(f"{ORM_README}: no layer table found")

    def _read_internal(self, root):
        with open(os.path.join(root, README), encoding="utf-8") as f:
            text = f.read()
        if BEGIN not in text or END not in text:
            raise SystemExit(f"{README}: the layer table markers are missing")
        body = text.split(BEGIN, 1)[1].split(END, 1)[0]
        rows = []
        for line in body.splitlines():
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) != 4 or not cells[1].startswith("`"):
                continue
            folder = re.match(r"`([^`]+)`", cells[1]).group(1).rstrip("/")
            target = cells[2].strip("`")
            may = [e.strip().strip("`") for e in cells[3].split(",")]
            rows.append((folder, target, [e for e in may if e and e not in ("—", "-", "none")]))
        if not rows:
            raise SystemExit(f"{README}: the layer table is empty")
        internal = [folder for folder, _, _ in rows]
        for folder, target, may in rows:
            self.targets[target] = folder
            allowed = set()
            for entry in may:
                allowed |= self._expand(entry, internal)
            self.allowed[folder] = allowed

    def _expand(self, entry, internal):
        if entry == "orm/*":
            return set(self.orm)
        if entry == "internal/*":
            return set(f for f in internal if f.startswith("internal/"))
        if entry.startswith(("orm/", "internal/", "cmd/")):
            return {entry}
        return {"internal/" + entry}

    def folder_of(self, path):
        """The table folder a file belongs to: the deepest listed prefix; None when unlisted."""
        best = None
        for folder in list(self.allowed) + self.orm:
            if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
                best = folder
        return best

    def reach(self, folders):
        """folders and everything they may include, followed to the end."""
        seen, todo = set(), list(folders)
        while todo:
            f = todo.pop()
            if f in seen:
                continue
            seen.add(f)
            if f in self.orm:
                todo.extend(self.orm[: self.orm.index(f)])
            todo.extend(self.allowed.get(f, ()))
        return seen

    def may(self, src, dst, test, test_deps=()):
        if src == dst:
            return True
        if src in self.orm:
            if dst not in self.orm:
                return False
            return test or self.orm.index(dst) < self.orm.index(src)
        if dst in self.allowed.get(src, ()):
            return True
        if not test:
            return False
        extra = {"internal/testsupport", "internal/storage", "internal/storage/repositories"}
        extra |= set(self.orm)
        return dst in extra or dst in self.reach(set(self.allowed.get(src, ())) | set(test_deps))


def is_test_file(path):
    name = os.path.basename(path)
    return name.endswith("_test.cpp") or name.endswith("_testing.h")


def git_files(root, *args):
    out = subprocess.run(["git", "-C", root, "ls-files", "-z", *args, "--", "internal", "orm", "cmd"],
                         capture_output=True, text=True, check=True).stdout
    # A tracked file deleted from the checkout is not compiled either.
    return [f for f in out.split("\0") if f and os.path.isfile(os.path.join(root, f))]


def cmake_words(args):
    """The arguments of a CMake command, quotes removed and a generator expression such as
    `$<BUILD_INTERFACE:b>` reduced to the target it names."""
    words = []
    for w in args.split():
        w = w.strip('"')
        while w.startswith("$<") and ":" in w:
            w = w[w.index(":") + 1:]
        words.append(w.rstrip(">"))
    return [w for w in words if w]


def cmake_text(root, path):
    """A CMakeLists.txt without its comments (line ends kept, so line numbers stay)."""
    with open(os.path.join(root, path), encoding="utf-8") as f:
        return COMMENT.sub("", f.read())


def list_files(root):
    """(files the build compiles, ignored files that only an include can bring in)"""
    try:
        files = git_files(root, "--cached", "--others", "--exclude-standard")
        ignored = git_files(root, "--others", "--ignored", "--exclude-standard")
        if files or ignored:
            # Git's view does not bind CMake: an ignored CMakeLists.txt is read all the same, and
            # an ignored .cpp file is compiled where the folder's sources are globbed.
            files += [f for f in ignored if posixpath.basename(f) == "CMakeLists.txt"]
            globbed = {posixpath.dirname(f) for f in files
                       if posixpath.basename(f) == "CMakeLists.txt" and GLOBS.search(cmake_text(root, f))}
            compiled = [f for f in ignored if f.endswith(".cpp") and posixpath.dirname(f) in globbed]
            rest = set(ignored) - set(files) - set(compiled)
            return files + compiled, rest
    except (OSError, subprocess.CalledProcessError):
        pass
    files = []
    for top in ("internal", "orm", "cmd"):
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            for n in names:
                files.append(os.path.relpath(os.path.join(dirpath, n), root).replace(os.sep, "/"))
    return files, set()


def include_target(root, path, quote, name):
    """The file an include line names, found as the compiler finds it: a quoted name first beside
    the including file, then from the root. None when it lies outside the checked folders."""
    if quote == '"':
        beside = posixpath.normpath(posixpath.join(posixpath.dirname(path), name))
        if name.startswith(("./", "../")) or os.path.isfile(os.path.join(root, beside)):
            name = beside
    name = posixpath.normpath(name)
    return name if name.startswith(CHECKED) else None


def see(folder):
    return ORM_README if folder.startswith("orm/") else README


def parse_libraries(root, tables, cmake_files, errors):
    """target -> (cmake file, line, folder, deps, test deps), and the other links as
    [(cmake file, line, folder, deps)]"""
    libs, texts = {}, {}
    for path in cmake_files:
        text = texts[path] = cmake_text(root, path)
        folder = os.path.dirname(path)
        for m in LIBRARY.finditer(text):
            words = cmake_words(m.group(1))
            if not words:
                continue
            line = text.count("\n", 0, m.start()) + 1
            deps, test_deps, into = [], [], None
            for w in words[1:]:
                if w in ("DEPS", "TEST_DEPS"):
                    into = deps if w == "DEPS" else test_deps
                elif into is not None:
                    into.append(w)
            if folder not in tables.allowed and folder not in tables.orm:
                errors.append(f"{path}:{line}: {folder} is not in the layer table (see {README})")
                continue
            libs[words[0]] = (path, line, folder, deps, test_deps)
    # Plain links, once every library is known (one may be linked before its folder is read).
    links = []
    for path, text in texts.items():
        for m in LINK.finditer(text):
            words = cmake_words(m.group(1))
            if not words:
                continue
            target = words[0]
            deps = [w for w in words[1:] if w not in LINK_SCOPES]
            if target.endswith("_test") and target[: -len("_test")] in libs:
                libs[target[: -len("_test")]][4].extend(deps)
                continue
            if target in libs:
                folder = libs[target][2]
            elif target in tables.targets:
                folder = tables.targets[target]
            else:
                continue  # executables and umbrella targets; what they link is checked there
            links.append((path, text.count("\n", 0, m.start()) + 1, folder, deps))
    return libs, links


def check(root):
    errors = []
    tables = Tables(root)
    files, includable = list_files(root)
    cmake = [f for f in files if os.path.basename(f) == "CMakeLists.txt"]
    libs, links = parse_libraries(root, tables, cmake, errors)

    def folders(targets):
        return {tables.targets[t] for t in targets if t in tables.targets}

    test_deps_of = {folder: folders(tdeps) for _, _, folder, _, tdeps in libs.values()}

    # Link arrows: DEPS hold what the library's own code needs. The umbrella `orm` is all of
    # Tessarin; the include check holds each file to its layers.
    arrows = [(path, line, folder, deps) for path, line, folder, deps, _ in libs.values()]
    for path, line, folder, deps in sorted(arrows + links):
        for dep in deps:
            to = tables.targets.get(dep)
            if to is None or to == folder:
                continue
            if not tables.may(folder, to, False):
                errors.append(f"{path}:{line}: {folder} may not link {to} (see {see(folder)})")

    unplaced = set()
    todo = list(files)
    while todo:
        path = todo.pop(0)
        if not path.endswith(SOURCE_SUFFIXES):
            continue
        src = tables.folder_of(path)
        if src is None:
            d = os.path.dirname(path)
            if d not in unplaced:
                unplaced.add(d)
                errors.append(f"{path}:1: {d} is not in the layer table (see {README})")
            continue
        test = is_test_file(path)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for n, text in enumerate(f, 1):
                m = INCLUDE.match(text)
                target = m and include_target(root, path, m.group(1), m.group(2))
                if not target:
                    continue
                if target in includable:  # ignored by git, compiled through this include
                    includable.discard(target)
                    todo.append(target)
                dst = tables.folder_of(target)
                if dst is None:
                    errors.append(f"{path}:{n}: {posixpath.dirname(target)} is not in the layer "
                                  f"table (see {README})")
                elif not tables.may(src, dst, test, test_deps_of.get(src, ())):
                    errors.append(f"{path}:{n}: {src} may not include {dst} (see {see(src)})")
    return errors


def self_test():
    def write(d, files):
        for path, text in files.items():
            full = os.path.join(d, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)

    def tree(files, untracked):
        """A git checkout: files added (but those .gitignore names), untracked written after."""
        d = tempfile.mkdtemp(prefix="check-layers-")
        write(d, files)
        for args in (["init", "-q"], ["add", "-A"]):
            subprocess.run(["git", "-C", d, *args], check=True, capture_output=True)
        write(d, untracked)
        return d

    readme = (f"x\n{BEGIN}\n| layer | folder | target | may include |\n|---|---|---|---|\n"
              "| 0 | `internal/a` | `a` | `orm/base` |\n"
              "| 1 | `internal/b` | `b` | `a`, `orm/*` |\n"
              f"{END}\n")
    orm_readme = ("| folder | target | holds |\n|---|---|---|\n"
                  "| `base/` | `orm_base` | x |\n| `model/` | `orm_model` | y |\n")
    good = {
        README: readme,
        ORM_README: orm_readme,
        "internal/a/a.h": '#include "orm/base/x.h"\n',
        "internal/a/a_test.cpp": '#include "internal/a/a.h"\n#include "orm/model/y.h"\n',
        "internal/a/CMakeLists.txt": "pelorin_library(a DEPS orm_base)\n",
        "internal/b/b.cpp": '#include "internal/a/a.h"\n#include "orm/model/y.h"\n',
        "internal/b/CMakeLists.txt": "pelorin_library(b DEPS a orm\n  TEST_DEPS a)\n",
        "orm/base/x.h": "",
        "orm/model/y.h": '#include "orm/base/x.h"\n',
    }
    cases = [
        ("good tree", {}, []),
        ("upward include", {"internal/a/bad.cpp": '#include "internal/b/b.h"\n'},
         ["internal/a/bad.cpp:1: internal/a may not include internal/b (see internal/README.md)"]),
        ("include of a layer not listed", {"internal/a/bad.h": '\n#include "orm/model/y.h"\n'},
         ["internal/a/bad.h:2: internal/a may not include orm/model (see internal/README.md)"]),
        ("orm layer includes a higher one", {"orm/base/bad.cpp": '#include "orm/model/y.h"\n'},
         ["orm/base/bad.cpp:1: orm/base may not include orm/model (see orm/README.md)"]),
        ("orm includes the service", {"orm/model/bad.cpp": '#include "internal/a/a.h"\n'},
         ["orm/model/bad.cpp:1: orm/model may not include internal/a (see orm/README.md)"]),
        ("folder without a row", {"internal/c/c.cpp": ""},
         ["internal/c/c.cpp:1: internal/c is not in the layer table (see internal/README.md)"]),
        ("upward link", {"internal/a/CMakeLists.txt": "pelorin_library(a DEPS b)\n"},
         ["internal/a/CMakeLists.txt:1: internal/a may not link internal/b (see internal/README.md)"]),
        ("a test includes what TEST_DEPS names",
         {"internal/a/CMakeLists.txt": "pelorin_library(a DEPS orm_base\n  TEST_DEPS b)\n",
          "internal/a/more_test.cpp": '#include "internal/b/b.h"\n'}, []),
        ("relative upward include", {"internal/a/sub/bad.cpp": '#include "../../b/b.h"\n'},
         ["internal/a/sub/bad.cpp:1: internal/a may not include internal/b (see internal/README.md)"]),
        ("angle-bracket upward include", {"internal/a/bad.cpp": "#include <internal/b/b.h>\n"},
         ["internal/a/bad.cpp:1: internal/a may not include internal/b (see internal/README.md)"]),
        ("angle-bracket include of a higher orm layer", {"orm/base/bad.h": "#include<orm/model/y.h>\n"},
         ["orm/base/bad.h:1: orm/base may not include orm/model (see orm/README.md)"]),
        ("untracked file", {}, ["internal/a/new.cpp:1: internal/a may not include internal/b "
                                "(see internal/README.md)"],
         {"internal/a/new.cpp": '#include "internal/b/b.h"\n'}),
        ("ignored file that the glob compiles", {".gitignore": "/internal/a/scratch.cpp\n"},
         ["internal/a/scratch.cpp:1: internal/a may not include internal/b (see internal/README.md)"],
         {"internal/a/scratch.cpp": '#include "internal/b/b.h"\n'}),
        ("ignored file in a folder that compiles nothing", {".gitignore": "/internal/a/notes/\n"}, [],
         {"internal/a/notes/scratch.cpp": '#include "internal/b/b.h"\n'}),
        ("ignored header that a compiled file includes",
         {".gitignore": "hidden.h\n", "internal/a/a.cpp": '#include "hidden.h"\n'},
         ["internal/a/hidden.h:2: internal/a may not include internal/b (see internal/README.md)"],
         {"internal/a/hidden.h": '#pragma once\n#include "internal/b/b.h"\n'}),
        ("ignored header that nothing includes", {".gitignore": "hidden.h\n"}, [],
         {"internal/a/hidden.h": '#include "internal/b/b.h"\n'}),
        ("ignored CMakeLists.txt",
         {".gitignore": "/internal/a/CMakeLists.txt\n",
          "internal/a/CMakeLists.txt": "pelorin_library(a DEPS b)\n"},
         ["internal/a/CMakeLists.txt:1: internal/a may not link internal/b (see internal/README.md)"]),
        ("plain upward link",
         {"internal/a/CMakeLists.txt": "pelorin_library(a DEPS orm_base)\n"
                                       "target_link_libraries(a PUBLIC orm_base b)\n"},
         ["internal/a/CMakeLists.txt:2: internal/a may not link internal/b (see internal/README.md)"]),
        ("plain upward link written in another folder",
         {"internal/b/CMakeLists.txt": "pelorin_library(b DEPS a orm)\n\n"
                                       "target_link_libraries(a\n  INTERFACE b)\n"},
         ["internal/b/CMakeLists.txt:3: internal/a may not link internal/b (see internal/README.md)"]),
        ("upward link of a target the table names",
         {"internal/a/CMakeLists.txt": "add_library(a STATIC a.cpp)\n"
                                       "target_link_libraries(a PRIVATE b)\n"},
         ["internal/a/CMakeLists.txt:2: internal/a may not link internal/b (see internal/README.md)"]),
        ("link written in capitals, quoted and in a generator expression",
         {"internal/a/CMakeLists.txt": 'PELORIN_LIBRARY(a DEPS orm_base)\n'
                                       'TARGET_LINK_LIBRARIES("a" PUBLIC "b")\n'
                                       'target_link_libraries(a PRIVATE $<BUILD_INTERFACE:b>)\n'},
         ["internal/a/CMakeLists.txt:2: internal/a may not link internal/b (see internal/README.md)",
          "internal/a/CMakeLists.txt:3: internal/a may not link internal/b (see internal/README.md)"]),
        ("commented-out link", {"internal/a/CMakeLists.txt": "pelorin_library(a DEPS orm_base)\n"
                                                             "# target_link_libraries(a PUBLIC b)\n"},
         []),
        ("a test links what it includes",
         {"internal/a/CMakeLists.txt": "pelorin_library(a DEPS orm_base)\n"
                                       "target_link_libraries(a_test PRIVATE b)\n",
          "internal/a/more_test.cpp": '#include "internal/b/b.h"\n'}, []),
    ]
    failed = 0
    for name, change, want, *untracked in cases:
        root = tree({**good, **change}, untracked[0] if untracked else {})
        got = check(root)
        shutil.rmtree(root)
        if got != want:
            failed += 1
            print(f"self-test {name}: got {got}, want {want}")
    print(f"{len(cases) - failed} passed, {failed} failed")
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    errors = check(root)
    for e in errors:
        print(e)
    if errors:
        print(f"{len(errors)} layer violation(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
