#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The structure of the library and the tool, read from their sources.

  layers_test.py SOURCE_DIR

Fails (exit 1, one line per finding) on:
  - an #include from one folder of src/ or tools/kestcipher/ into another that its row of
    cmake/layers.txt does not allow, and on any cycle between folders;
  - a cycle in cmake/layers.txt itself, or a folder with sources that has no row;
  - a row of docs/ARCHITECTURE.md's two layer tables whose "May call" column names other folders
    than its row (the tool's row of the library table: the folders of src/ the tool's folders
    include), a row that says "INI reader" where no source of it includes KestIniReader.h, and a
    folder with no row;
  - an entry of cmake/layers.txt that no include of its folder uses;
  - a tool source outside tools/kestcipher/io/ that opens, stats, reads or changes a file by
    name (the APIs of BY_NAME), unless tests/structure/by_name_allowlist.txt lists exactly that
    many uses of that API in that file; and an allowlist entry that no longer matches.
"""

import pathlib
import re
import sys

SOURCE_SUFFIXES = (".cpp", ".h")
TOOL = "tools/kestcipher"
IO = TOOL + "/io"

# Calls and names that reach a file by its name. Each pattern runs over the source with its
# comments and string literals blanked. A call counts when it is the function itself (bare or
# after "::"), not a member of the same name (DirFd::open, file.open).
NOT_MEMBER = r"(?<![\w.>:])(?:::)?"
BY_NAME = {
    "open": NOT_MEMBER + r"open\s*\(",
    "open64": NOT_MEMBER + r"open64\s*\(",
    "creat": NOT_MEMBER + r"creat\s*\(",
    "fopen": r"\bfopen(?:64)?\s*\(",
    "freopen": r"\bfreopen\s*\(",
    "AT_FDCWD": r"\bAT_FDCWD\b",
    "fstream": r"\b(?:std::)?[io]?fstream\b",
    "filesystem": r"\bstd::filesystem\b|#\s*include\s*<filesystem>",
    "stat": NOT_MEMBER + r"stat(?:64)?\s*\(",
    "lstat": NOT_MEMBER + r"lstat(?:64)?\s*\(",
    "access": NOT_MEMBER + r"(?:e|euid)?access\s*\(",
    "opendir": r"\bopendir\s*\(",
    "realpath": r"\brealpath\s*\(",
    "readlink": NOT_MEMBER + r"readlink\s*\(",
    "chmod": NOT_MEMBER + r"chmod\s*\(",
    "chown": NOT_MEMBER + r"l?chown\s*\(",
    "unlink": NOT_MEMBER + r"unlink\s*\(",
    "rename": NOT_MEMBER + r"rename\s*\(",
    "mkdir": NOT_MEMBER + r"mkdir\s*\(",
    "rmdir": NOT_MEMBER + r"rmdir\s*\(",
    "remove": r"(?<![\w.>:])(?:::)?remove\s*\(",
    "truncate": NOT_MEMBER + r"truncate\s*\(",
    "link": NOT_MEMBER + r"(?:sym)?link\s*\(",
    "mkfifo": NOT_MEMBER + r"mk(?:fifo|nod)\s*\(",
    "xattr by name": r"\b(?:l?(?:get|set|list|remove)xattr)\s*\(",
    "acl by name": r"\bacl_(?:get|set)_file\s*\(",
    "KestIniReader": r"\bKestIniReader\b",
}


def fail(findings, text):
    findings.append(text)


def read_layers(source):
    rows = {}
    for number, line in enumerate((source / "cmake/layers.txt").read_text().splitlines(), 1):
        line = line.split("#", 1)[0].split()
        if not line:
            continue
        folder, target, *allowed = line
        rows[folder] = {"target": target, "allowed": set(a for a in allowed if a != "-"),
                        "line": number}
    return rows


def strip_comments_and_strings(text):
    """The text with comments and the insides of string and character literals blanked, lines
    kept (so that reported line numbers stay true). Include lines are read separately."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not text[i - 1].isalnum()):
            k = text.find("(", i)
            delim = ")" + text[i + 2:k] + '"'
            j = text.find(delim, k)
            j = n if j < 0 else j + len(delim)
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def sources(source):
    for root in ("src", TOOL):
        for path in sorted((source / root).rglob("*")):
            if path.suffix in SOURCE_SUFFIXES and path.is_file():
                yield path.relative_to(source).as_posix()


def folder_of(rel):
    return rel.rsplit("/", 1)[0]


def resolve(source, rel, included):
    """The project file an #include names, as the build's include roots find it, or None for a
    header from outside (the public header, platform/, a system or generated header)."""
    candidates = [folder_of(rel) + "/" + included]
    if "/" in included:
        candidates += ["src/" + included, TOOL + "/" + included]
    else:
        candidates += [p.relative_to(source).as_posix()
                       for p in sorted((source / "src").glob("*/" + included))]
    for candidate in candidates:
        if (source / candidate).is_file():
            return candidate
    return None


def include_edges(source, rows, findings):
    edges = {}
    include = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
    for rel in sources(source):
        folder = folder_of(rel)
        if folder not in rows:
            fail(findings, f"{rel}: folder {folder} has no row in cmake/layers.txt")
            continue
        text = (source / rel).read_text()
        for match in include.finditer(text):
            target = resolve(source, rel, match.group(1))
            if target is None or folder_of(target) == folder:
                continue
            to = folder_of(target)
            edges.setdefault((folder, to), []).append(rel)
            if to not in rows[folder]["allowed"]:
                line = text.count("\n", 0, match.start()) + 1
                fail(findings, f"{rel}:{line}: includes {match.group(1)}, but {folder} may not "
                               f"include from {to} (cmake/layers.txt)")
    return edges


def cycles(graph):
    """Each cycle of the directed graph {node: set(node)}, once, as a list of nodes."""
    found, state, stack = [], {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                found.append(stack[stack.index(nxt):] + [nxt])
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node)
    return found


def check_cycles(rows, edges, findings):
    table = {folder: row["allowed"] for folder, row in rows.items()}
    for cycle in cycles(table):
        fail(findings, "cmake/layers.txt allows a cycle: " + " -> ".join(cycle))
    for folder, row in rows.items():
        for allowed in row["allowed"]:
            if allowed not in rows:
                fail(findings, f"cmake/layers.txt:{row['line']}: {folder} names {allowed}, "
                               "which has no row")
    actual = {}
    for frm, to in edges:
        actual.setdefault(frm, set()).add(to)
    for cycle in cycles(actual):
        where = "; ".join(f"{a} -> {b} ({edges[(a, b)][0]})" for a, b in zip(cycle, cycle[1:]))
        fail(findings, "include cycle between folders: " + where)


def check_unused(rows, edges, findings):
    """Each folder a row of cmake/layers.txt allows is included by some source of that folder."""
    for folder, row in sorted(rows.items()):
        for allowed in sorted(row["allowed"]):
            if (folder, allowed) not in edges:
                fail(findings, f"cmake/layers.txt:{row['line']}: {folder} may include from "
                               f"{allowed}, but no source of it does: remove the entry")


def includes_ini_reader(source, folders):
    include = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
    for rel in sources(source):
        if folder_of(rel) in folders:
            if any(m.group(1).endswith("KestIniReader.h")
                   for m in include.finditer((source / rel).read_text())):
                return True
    return False


def check_architecture(source, rows, findings):
    """Every row of the two layer tables of docs/ARCHITECTURE.md names in backticks, in its last
    column, exactly the folders cmake/layers.txt lets it include. The library table's row of the
    tool (`tools/kestcipher/`) stands for all of the tool's folders: it names the folders of src/
    they include. `main.cpp` names the row of tools/kestcipher itself."""
    text = (source / "docs/ARCHITECTURE.md").read_text()
    short = {}
    for folder in rows:
        if folder.startswith(TOOL + "/"):
            short[folder[len(TOOL) + 1:] + "/"] = folder
        elif folder.startswith("src/"):
            short[folder[len("src/"):]] = folder
    tool_folders = {f for f in rows if f == TOOL or f.startswith(TOOL + "/")}
    tool_src = set()
    for f in tool_folders:
        tool_src |= {a for a in rows[f]["allowed"] if a.startswith("src/")}
    seen = set()
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 3 or not line.startswith("|"):
            continue
        first = re.findall(r"`([^`]+)`", cells[0]) + re.findall(r"`([^`]+)`", cells[1])
        folder = None
        for name in first:
            if name == "main.cpp":
                folder = TOOL
            elif name.rstrip("/") == TOOL:
                folder = "tool"
            elif name.startswith("src/"):
                folder = name.rstrip("/") if name.rstrip("/") in rows else None
            elif name.rstrip("/") + "/" in short:
                folder = short[name.rstrip("/") + "/"]
            if folder:
                break
        if folder is None or folder in seen:
            continue
        seen.add(folder)
        named = set()
        for token in re.findall(r"`([^`]+)`", cells[-1]):
            if token in short:
                named.add(short[token])
            elif token.rstrip("/") in rows:
                named.add(token.rstrip("/"))
        expected = tool_src if folder == "tool" else rows[folder]["allowed"]
        if named != expected:
            fail(findings, f"docs/ARCHITECTURE.md: the row of {folder} names "
                           f"{sorted(named)}, cmake/layers.txt allows {sorted(expected)}")
        members = tool_folders if folder == "tool" else {folder}
        if "INI reader" in cells[-1] and not includes_ini_reader(source, members):
            fail(findings, f"docs/ARCHITECTURE.md: the row of {folder} says it may call the INI "
                           "reader, which no source of it includes")
    for folder in list(rows) + ["tool"]:
        if (folder == "tool" or folder in short.values() or folder == TOOL) and folder not in seen:
            fail(findings, f"docs/ARCHITECTURE.md: no layer row for {folder}")


def check_by_name(source, findings):
    allow_path = source / "tests/structure/by_name_allowlist.txt"
    allowed = {}
    for number, line in enumerate(allow_path.read_text().splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        match = re.match(r"(\S+):(\S+(?: by name)?)\s+x(\d+)\s+\S", line)
        if not match:
            fail(findings, f"{allow_path.name}:{number}: not 'FILE:API xCOUNT why'")
            continue
        allowed[(match.group(1), match.group(2))] = (int(match.group(3)), number)
    found = {}
    where = {}
    for rel in sources(source):
        if not rel.startswith(TOOL + "/") or rel.startswith(IO + "/"):
            continue
        text = strip_comments_and_strings((source / rel).read_text())
        short = rel[len(TOOL) + 1:]
        for api, pattern in BY_NAME.items():
            hits = [m.start() for m in re.finditer(pattern, text)]
            if hits:
                found[(short, api)] = len(hits)
                where[(short, api)] = text.count("\n", 0, hits[0]) + 1
    for key, count in sorted(found.items()):
        limit = allowed.get(key, (0, None))[0]
        if count > limit:
            fail(findings, f"{TOOL}/{key[0]}:{where[key]}: {key[1]} reaches a file by name "
                           f"outside io/ ({count} uses, {limit} allowed by {allow_path.name}); "
                           "open it through io/ (a descriptor walk from the root)")
    for key, (count, number) in sorted(allowed.items()):
        if found.get(key, 0) < count:
            fail(findings, f"{allow_path.name}:{number}: {key[0]}:{key[1]} allows {count} uses, "
                           f"{found.get(key, 0)} remain: lower or remove the entry")


def main():
    source = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    findings = []
    rows = read_layers(source)
    edges = include_edges(source, rows, findings)
    check_cycles(rows, edges, findings)
    check_unused(rows, edges, findings)
    check_architecture(source, rows, findings)
    check_by_name(source, findings)
    for finding in findings:
        print(finding)
    print(f"{len(edges)} include edges between {len(rows)} folders; "
          f"{len(findings)} finding(s)")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
