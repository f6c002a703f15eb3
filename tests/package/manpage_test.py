#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The man page kestcipher(1) against the tool it documents.

- It renders with man -l and groff without a warning, with the sections an operator looks for.
- Its commands, each command's long options and the key names equal what
  `kestcipher [COMMAND] --help` lists; both sides are parsed, so a new option shows up here as
  missing from the page (or from --help) by name.
- Its SYNOPSIS names every option of every command, and no other (a command on two lines, as
  recrypt with and without --ini, counts once).

Usage: manpage_test.py KESTCIPHER MANPAGE
"""
import os
import re
import shlex
import subprocess
import sys

REQUIRED_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "KEYS",
                     "EXIT STATUS", "FILES", "ENVIRONMENT", "EXAMPLES", "REKEYING", "SECURITY"]


def run(*cmd, env=None):
    return subprocess.run(cmd, capture_output=True, text=True, env=env)


# --- the tool's --help ("  -h,--help  text", "  --key KEY  a | b | c (default: dynamic)") ------
def help_text(tool, *args):
    r = run(tool, *args, "--help")
    if r.returncode != 0:
        sys.exit(f"{tool} {' '.join(args)} --help exited {r.returncode}: {r.stderr}")
    return r.stdout


def help_section(text, title):
    """The entries of one titled block of a --help text ("Options:", "Subcommands:"), each with
    the lines its description is wrapped onto joined to it."""
    m = re.search(rf"^{title}:\n(.*?)(?:\n\n|\Z)", text, re.S | re.M)
    entries = []
    for line in (m.group(1).splitlines() if m else []):
        if line.startswith("   ") and entries:
            entries[-1] += " " + line.strip()
        else:
            entries.append(line)
    return entries


def help_options(text):
    names = set()
    for line in help_section(text, "Options"):
        m = re.match(r"^  (-\S+)", line)
        if m:
            names |= {n for n in m.group(1).split(",") if n.startswith("--")}
    return names


def help_commands(text):
    return {m.group(1) for line in help_section(text, "Subcommands")
            if (m := re.match(r"^  ([a-z][a-z-]*)\s", line))}


def help_keys(text):
    """The key names of --key: "default | dynamic | ... | config:FILE (...)"."""
    for line in help_section(text, "Options"):
        if re.match(r"^  --key\s", line):
            desc = re.sub(r"^  --key \S+\s+", "", line)
            return {part.split()[0] for part in desc.split(" | ")}
    return set()


# --- the man page: .SH sections, .SS subsections, the tag line after each .TP ----------------
def roff_plain(line):
    """A roff line as text: requests, fonts and escapes removed; the arguments of an
    alternating-font macro (.BI config: FILE) joined as they render (config:FILE)."""
    line = line.replace("\\-", "-")
    m = re.match(r"^\.(BI|BR|IB|IR|RB|RI)\s+(.*)", line)
    if m:
        line = "".join(shlex.split(m.group(2)))
    line = re.sub(r"^\.\w+\s*", "", line)
    line = re.sub(r"\\f[BIRP]", "", line).replace("\\-", "-").replace('"', "")
    return re.sub(r"\\.", "", line)


def man_structure(path):
    """{section: {subsection or "": [tag texts]}} of the page."""
    sections, sec, sub, after_tp = {}, None, "", False
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.startswith(".SH "):
                sec, sub = line[4:].strip('"'), ""
                sections[sec] = {"": []}
            elif line.startswith(".SS ") and sec:
                sub = line[4:].strip('"')
                sections[sec][sub] = []
            elif line.startswith(".TP"):
                after_tp = True
                continue
            elif after_tp and sec:
                sections[sec][sub].append(roff_plain(line))
            after_tp = False
    return sections


def synopsis_options(path):
    """{command: {long options}} of the SYNOPSIS: one entry per `.B kestcipher` line up to
    `.br`, the command being the entry's second word."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^\.SH SYNOPSIS\n(.*?)^\.SH ", text, re.S | re.M)
    commands = {}
    for entry in re.split(r"^\.br\n", m.group(1) if m else "", flags=re.M):
        words = " ".join(roff_plain(l) for l in entry.splitlines()).split()
        if len(words) < 2 or words[0] != "kestcipher" or not re.match(r"^[a-z]+$", words[1]):
            continue
        commands.setdefault(words[1], set()).update(
            re.findall(r"--[a-z][a-z0-9-]*", " ".join(words[2:])))
    return commands


def run_together_words(page, rendered):
    """Words of the rendered page that the source never writes: the words of a line that an
    alternating-font macro (.BR, .IR, ...) joins because they were given as its arguments. A
    hyphenated piece is part of a source word, so only a run of letters found nowhere in the
    source counts."""
    with open(page, encoding="utf-8") as f:
        source = f.read()
    source = re.sub(r"\\f[BIRP]|\\&|\\\(..", "", source).replace("\\-", "-")
    words = set(re.findall(r"[A-Za-z]{4,}", rendered.replace("\u2010\n", "\n")))
    return sorted(w for w in words if w not in source)


def tag_options(tags):
    return {o for t in tags for o in re.findall(r"--[a-z][a-z0-9-]*", t)}


def compare(what, from_help, from_man, failures):
    if from_help - from_man:
        failures.append(f"{what}: in --help but not in the man page: {sorted(from_help - from_man)}")
    if from_man - from_help:
        failures.append(f"{what}: in the man page but not in --help: {sorted(from_man - from_help)}")


def main():
    tool, page = sys.argv[1], sys.argv[2]
    failures = []

    # Rendering: groff with every warning, and man as an operator runs it.
    r = run("groff", "-ww", "-z", "-man", page)
    if r.returncode != 0 or r.stderr:
        failures.append(f"groff -ww -z -man warns:\n{r.stderr}")
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
    r = run("man", "--warnings", "-l", page, env=env)
    if r.returncode != 0 or r.stderr:
        failures.append(f"man --warnings -l exited {r.returncode}:\n{r.stderr}")
    rendered = r.stdout
    for s in REQUIRED_SECTIONS:
        if not re.search(rf"^{s}$", rendered, re.M):
            failures.append(f"rendered page lacks the section {s}")
    for word in run_together_words(page, rendered):
        failures.append(f"rendered page runs words together: {word}")
    long_lines = [l for l in rendered.splitlines() if len(l) > 80]
    if long_lines:
        failures.append(f"lines wider than MANWIDTH=80: {long_lines}")

    # Against --help.
    man = man_structure(page)
    top = help_text(tool)
    global_opts = help_options(top)
    compare("options of kestcipher", global_opts, tag_options(man.get("OPTIONS", {}).get("", [])),
            failures)

    man_cmds = {}
    for title, tags in man.get("COMMANDS", {}).items():
        for cmd in filter(None, (c.strip() for c in title.split(","))):
            man_cmds[cmd] = tag_options(tags)
    commands = help_commands(top)
    if not commands:
        failures.append("no commands found in kestcipher --help")
    compare("commands", commands, set(man_cmds), failures)

    synopsis = synopsis_options(page)
    compare("commands of the SYNOPSIS", commands, set(synopsis), failures)
    for cmd in sorted(commands & set(man_cmds)):
        text = help_text(tool, cmd)
        # --help, shown by every command, is documented once under OPTIONS.
        compare(f"options of {cmd}", help_options(text) - global_opts, man_cmds[cmd], failures)
        compare(f"SYNOPSIS of {cmd}", help_options(text) - global_opts, synopsis.get(cmd, set()),
                failures)
        keys = help_keys(text)
        if keys:
            man_keys = {roff_plain(t).strip() for t in man.get("KEYS", {}).get("", [])}
            compare(f"keys of {cmd} --key", keys, man_keys, failures)

    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print(f"man page: renders cleanly; {len(commands)} commands and their options match --help")


if __name__ == "__main__":
    main()
