#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Crash-consistency storm for kestcipher's init --force, rekey, recrypt --ini and edit.

Each command is run once under strace on a copy of a starting tree, and its mutating system
calls (opens that create or truncate, writes, fsyncs, renames, links, unlinks, mkdirs, chmods,
truncates) are replayed on a model of the file system. For every crash point (a prefix of those
calls) the model gives the tree a disk could hold after a power loss there:

  posix    what fsync(2) promises and no more: a file's data and mode as of its last fsync, a
           directory entry only once its directory was fsynced. The worst case keeps nothing
           else; random variants keep a random subset of the rest.
  ordered  metadata committed in order (ext4 data=ordered, XFS): every entry and mode as at the
           crash, a file's data as of its last fsync unless it was renamed over an existing file
           (ext4 flushes those); random variants flush some of the other data too.
  kill     the real command, killed with SIGKILL (its process group) at a random moment.

Each tree is then recovered as docs/OPERATIONS.md says (kestcipher rekey ROOT when check reports an
interrupted run or leftovers; recrypt --ini and edit are run again) and checked: every value encrypted
before still decrypts to its plaintext under the installation's dynamic key or a kept
generation, the RSA key is the installation's or a kept generation's, the installation is sound
(check exits 0) and no temporary file or journal of the tool is left anywhere in the tree.

Prints one line per model and a JSON summary; exits 1 when any crash point loses something,
leaves the installation unsound or leaves something behind.
"""

import argparse
import copy
import hashlib
import json
import math
import multiprocessing
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

TRACED = ("open,openat,creat,write,pwrite64,writev,pwritev,pwritev2,fsync,fdatasync,rename,"
          "renameat,renameat2,unlink,unlinkat,mkdir,mkdirat,rmdir,link,linkat,fchmod,fchmodat,"
          "chmod,ftruncate,truncate,clone,clone3,fork,vfork")
TOOL_TEMP = ".kestcipher-tmp-"
SKIPPED = 77  # the exit status ctest counts as a skip (SKIP_RETURN_CODE)
TOOL_JOURNAL = ".kestcipher-rekey"
# edit's editor: adds a secret to the view, so that every value before keeps its plaintext.
EDITOR_SCRIPT = "#!/bin/sh\nfor f; do :; done\nprintf 'added = {kest-secret:an added secret}\\n' >> \"$f\"\n"
EDIT_ENV = {}  # EDITOR and XDG_RUNTIME_DIR (a directory of the storm's own on /dev/shm) for edit
PASSPHRASE = "storm passphrase one"
PLAINTEXTS = ["db password %d" % i for i in range(6)]

# --- the scenarios: a starting tree and the command the storm interrupts ---------------------


def run(cmd, stdin=None, cwd=None, check=False, env=None):
    r = subprocess.run(cmd, input=stdin, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True, env=env)
    if check and r.returncode != 0:
        raise RuntimeError("%s: exit %d: %s" % (" ".join(cmd), r.returncode, r.stderr.strip()))
    return r


class Scenario:
    """A starting tree under base/ (root/ is the installation, comp/ components' files)."""

    def __init__(self, name, tool, base):
        self.name, self.tool, self.base = name, tool, base
        self.values = []       # (location, plaintext, cipher text under the dynamic key before)
        self.comp_files = []   # component INI files (recrypt), relative to base
        self.fingerprint = None
        self.rerun = False     # recovery runs the command again (recrypt --ini, edit)

    def env(self):
        """The environment of the command: edit's editor and the view's parent."""
        env = dict(os.environ)
        if self.name.startswith("edit"):
            env.update(EDIT_ENV)
        return env

    def command(self, base):
        root = os.path.join(base, "root")
        if self.name.startswith("init-force"):
            return [self.tool, "init", root, "--force", "--bits", "2048"]
        if self.name.startswith("recrypt-ini"):
            return [self.tool, "recrypt", "--root", root, "--from", "previous", "--to",
                    "dynamic", "--ini"] + [os.path.join(base, f) for f in self.comp_files]
        if self.name.startswith("edit"):
            return [self.tool, "edit", "--root", root, os.path.join(base, self.comp_files[0])]
        return [self.tool, "rekey", root]

    def setup(self, work):
        t, base = self.tool, self.base
        root = os.path.join(base, "root")
        os.makedirs(base)
        pfile = os.path.join(work, "passphrase-" + self.name)
        with open(pfile, "w") as f:
            f.write(PASSPHRASE + "\n")
        run([t, "init", root, "--bits", "2048", "--passphrase-file", pfile], check=True)
        if self.name == "rekey-clear":
            # A passphrase kept in clear (the same one): rekey stores it encrypted when it keeps it.
            with open(os.path.join(root, "etc/conf/crypto.cfg"), "w") as f:
                f.write("; component settings\n[Crypto]\ncryptopassphrase = %s\n" % PASSPHRASE)
        if self.name == "init-force":
            run([t, "rekey", root], check=True)  # one generation kept already
        if self.name == "init-force-again":
            # A replaced RSA key kept already: the kept generations of both kinds are there.
            run([t, "init", root, "--force", "--bits", "2048"], check=True)
        enc = run([t, "encrypt", "--key", "dynamic", "--root", root],
                  stdin="".join(p + "\n" for p in PLAINTEXTS), check=True).stdout.split("\n")
        ciphers = enc[:len(PLAINTEXTS)]
        if self.name.startswith("recrypt-ini"):
            dirs = (("comp/a", 3), ("comp/b", 2))
            if self.name == "recrypt-ini-many":
                dirs = (("comp/a", 4), ("comp/b", 4), ("comp/c/d", 4))
            for d, n in dirs:
                os.makedirs(os.path.join(base, d))
                for i in range(n):
                    rel = "%s/app%d.cfg" % (d, i)
                    self.comp_files.append(rel)
            for i, rel in enumerate(self.comp_files):
                lines = ["; settings of component %d" % i, "[db]"]
                for j, c in enumerate(ciphers):
                    if j % len(self.comp_files) == i or j == (i + 1) % len(ciphers):
                        lines.append("password%d = %s" % (j, c))
                        self.values.append(((rel, "password%d" % j), PLAINTEXTS[j], c))
                with open(os.path.join(base, rel), "w") as f:
                    f.write("\n".join(lines) + "\n")
            run([t, "rekey", root], check=True)  # the values are now under previous
            self.rerun = True
        elif self.name.startswith("edit"):
            # One file of values under the dynamic key, a comment and a plain line.
            os.makedirs(os.path.join(base, "comp"))
            rel = "comp/app.cfg"
            self.comp_files.append(rel)
            lines = ["; settings of the component", "[db]", "host = db.internal"]
            for j, c in enumerate(ciphers):
                lines.append("password%d = %s" % (j, c))
                self.values.append(((rel, "password%d" % j), PLAINTEXTS[j], c))
            with open(os.path.join(base, rel), "w") as f:
                f.write("\n".join(lines) + "\n")
            self.rerun = True
        else:
            self.values = [(("values.cfg", "v%d" % i), p, c)
                           for i, (p, c) in enumerate(zip(PLAINTEXTS, ciphers))]
        self.fingerprint = check_json(t, root)["fingerprint"]
        start = time.monotonic()
        scratch = os.path.join(work, "timing-" + self.name)
        shutil.copytree(base, scratch, symlinks=True)
        run(self.command(scratch), check=True, env=self.env())
        self.duration = time.monotonic() - start
        shutil.rmtree(scratch)


def check_json(tool, root):
    r = run([tool, "check", "--json", root])
    try:
        return json.loads(r.stdout)
    except ValueError:
        return {"exit_status": r.returncode, "problems": [], "fingerprint": None}


# --- strace output to mutating operations ----------------------------------------------------

HEX = re.compile(r"\\x([0-9a-fA-F]{2})")
LINE = re.compile(r"^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+|\?)(?:<([^>]*)>(\(deleted\))?)?")


def unhex(s):
    return bytes(int(h, 16) for h in HEX.findall(s))


def split_args(s):
    """Top-level comma-separated arguments; strings and decorations are hex-escaped by -xx."""
    out, depth, cur, i = [], 0, [], 0
    while i < len(s):
        c = s[i]
        if c == '"':
            j = s.index('"', i + 1)
            cur.append(s[i:j + 1])
            i = j + 1
            continue
        if c == "<":
            j = s.index(">", i + 1)
            cur.append(s[i:j + 1])
            i = j + 1
            continue
        if c in "[{":
            depth += 1
        elif c in "]}":
            depth -= 1
        if c == "," and depth == 0:
            out.append("".join(cur).strip())
            cur = []
        else:
            cur.append(c)
        i += 1
    if cur:
        out.append("".join(cur).strip())
    return out


def decor(arg):
    """(number or name, decorated path) of an fd argument such as 5<\\x2f...>; the path of a
    file without a name (unlinked, or O_TMPFILE) ends in " (deleted)"."""
    m = re.match(r"^([^<]*)<([^>]*)>(\(deleted\))?$", arg)
    if not m:
        return arg, None
    return m.group(1), os.fsdecode(unhex(m.group(2))) + (" (deleted)" if m.group(3) else "")


def string_arg(arg):
    return os.fsdecode(unhex(arg)) if arg.startswith('"') else None


def parse_trace(path, base):
    """The mutating operations under base, in order; paths relative to base."""
    base = os.path.abspath(base)
    pending, ops = {}, []
    fdpath, offsets = {}, {}

    def rel(p):
        if p is None:
            return None
        if p.endswith(" (deleted)"):
            return ("anon", p)
        if p == base:
            return ("path", "")
        if p.startswith(base + "/"):
            return ("path", p[len(base) + 1:])
        return None

    def at(dirarg, namearg, pid):
        name = string_arg(namearg)
        if name is None:
            return None
        if name.startswith("/"):
            m = re.match(r"^/proc/(self|\d+)/fd/(\d+)$", name)
            if m:
                return rel(fdpath.get((pid, int(m.group(2)))))
            return rel(os.path.normpath(name))
        _, d = decor(dirarg)
        if d is None or d.endswith(" (deleted)"):
            return None
        return rel(os.path.normpath(os.path.join(d, name)) if name else d)

    with open(path, "rb") as f:
        raw = f.read().decode("ascii", "replace").split("\n")
    for line in raw:
        m = re.match(r"^(\d+)\s+(.*)$", line)
        if not m:
            continue
        pid, rest = int(m.group(1)), m.group(2)
        if rest.endswith("<unfinished ...>"):
            pending[pid] = rest[: -len("<unfinished ...>")].rstrip()
            continue
        r = re.match(r"^<\.\.\. \w+ resumed>(.*)$", rest)
        if r:
            rest = pending.pop(pid, "") + r.group(1)
        m = LINE.match("%d %s" % (pid, rest))
        if not m:
            continue
        name, args, ret, retdecor = m.group(2), split_args(m.group(3)), m.group(4), m.group(5)
        if ret == "?" or int(ret) < 0:
            continue
        ret = int(ret)
        if name in ("clone", "clone3", "fork", "vfork"):
            for (p, fd), v in list(fdpath.items()):
                if p == pid:
                    fdpath[(ret, fd)] = v
                    offsets[(ret, fd)] = offsets.get((pid, fd), 0)
            continue
        if name in ("open", "openat", "creat"):
            a = args if name == "openat" else ["AT_FDCWD"] + args
            flags = a[2] if name != "creat" else "O_CREAT|O_WRONLY|O_TRUNC"
            mode = int(a[3], 8) if len(a) > 3 and re.match(r"^0[0-7]*$", a[3]) else 0o600
            p = os.fsdecode(unhex(retdecor)) if retdecor else None
            if p is not None and m.group(6):
                p += " (deleted)"
            fdpath[(pid, ret)] = p
            offsets[(pid, ret)] = 0
            target = rel(p)
            if target is None:
                continue
            if "O_TMPFILE" in flags:
                ops.append(("tmpfile", target, mode & 0o7777))
            elif "O_CREAT" in flags or "O_TRUNC" in flags:
                ops.append(("create", target, mode & 0o7777, "O_TRUNC" in flags))
            continue
        if name in ("write", "pwrite64", "writev", "pwritev", "pwritev2"):
            fd, p = decor(args[0])
            target = rel(p)
            key = (pid, int(fd)) if fd.isdigit() else None
            if name == "pwrite64":
                off = int(args[3])
            elif name.startswith("pwritev"):
                off = int(args[3])
            else:
                off = offsets.get(key, 0)
                offsets[key] = off + ret
            if target is None:
                continue
            if name in ("write", "pwrite64"):
                data = unhex(args[1])
            else:
                data = b"".join(unhex(x) for x in re.findall(r'"[^"]*"', args[1]))
            ops.append(("write", target, off, data[:ret]))
            continue
        if name in ("fsync", "fdatasync"):
            target = rel(decor(args[0])[1])
            if target is not None:
                ops.append(("fsync", target))
            continue
        if name in ("rename", "renameat", "renameat2"):
            if name == "rename":
                src, dst = at("AT_FDCWD", args[0], pid), at("AT_FDCWD", args[1], pid)
                flags = ""
            else:
                src, dst = at(args[0], args[1], pid), at(args[2], args[3], pid)
                flags = args[4] if len(args) > 4 else ""
            if src is not None and dst is not None:
                ops.append(("rename", src, dst, "RENAME_EXCHANGE" in flags))
            continue
        if name in ("unlink", "unlinkat", "rmdir"):
            if name == "unlinkat":
                target, isdir = at(args[0], args[1], pid), "AT_REMOVEDIR" in args[2]
            else:
                target, isdir = at("AT_FDCWD", args[0], pid), name == "rmdir"
            if target is not None:
                ops.append(("unlink", target, isdir))
            continue
        if name in ("mkdir", "mkdirat"):
            target = at(args[0], args[1], pid) if name == "mkdirat" else at("AT_FDCWD", args[0],
                                                                              pid)
            if target is not None:
                ops.append(("mkdir", target, int(args[-1], 8) & 0o7777))
            continue
        if name in ("link", "linkat"):
            if name == "link":
                src, dst = at("AT_FDCWD", args[0], pid), at("AT_FDCWD", args[1], pid)
            elif "AT_EMPTY_PATH" in args[4] and string_arg(args[1]) == "":
                src, dst = rel(decor(args[0])[1]), at(args[2], args[3], pid)
            else:
                src, dst = at(args[0], args[1], pid), at(args[2], args[3], pid)
            if dst is not None and src is not None:
                ops.append(("link", src, dst))
            continue
        if name in ("fchmod", "fchmodat", "chmod"):
            if name == "fchmod":
                target, mode = rel(decor(args[0])[1]), args[1]
            elif name == "fchmodat":
                target, mode = at(args[0], args[1], pid), args[2]
            else:
                target, mode = at("AT_FDCWD", args[0], pid), args[1]
            if target is not None:
                ops.append(("chmod", target, int(mode, 8) & 0o7777))
            continue
        if name in ("ftruncate", "truncate"):
            target = rel(decor(args[0])[1]) if name == "ftruncate" else at("AT_FDCWD", args[0],
                                                                             pid)
            if target is not None:
                ops.append(("truncate", target, int(args[1])))
    return ops


# --- the file-system model -------------------------------------------------------------------


class Node:
    def __init__(self, kind, mode, data=b""):
        self.kind, self.mode, self.dmode = kind, mode, mode
        self.data = self.ddata = self.odata = data   # volatile, posix-durable, ordered-durable
        self.entries, self.dentries, self.pending = {}, {}, []


class Model:
    def __init__(self, base):
        self.nodes, self.anon = {}, {}
        seen = {}
        self.root = self._scan(base, seen)

    def _scan(self, path, seen):
        st = os.lstat(path)
        if (st.st_dev, st.st_ino) in seen:
            return seen[(st.st_dev, st.st_ino)]
        if stat.S_ISDIR(st.st_mode):
            n = Node("d", st.st_mode & 0o7777)
            nid = self._add(n)
            seen[(st.st_dev, st.st_ino)] = nid
            for e in sorted(os.listdir(path)):
                n.entries[e] = self._scan(os.path.join(path, e), seen)
            n.dentries = dict(n.entries)
            return nid
        with open(path, "rb") as f:
            n = Node("f", st.st_mode & 0o7777, f.read())
        nid = self._add(n)
        seen[(st.st_dev, st.st_ino)] = nid
        return nid

    def _add(self, n):
        nid = len(self.nodes)
        self.nodes[nid] = n
        return nid

    def lookup(self, target):
        kind, p = target
        if kind == "anon":
            return self.anon.get(p)
        nid = self.root
        for part in [x for x in p.split("/") if x]:
            n = self.nodes[nid]
            if n.kind != "d" or part not in n.entries:
                return None
            nid = n.entries[part]
        return nid

    def parent(self, target):
        kind, p = target
        if kind != "path" or not p:
            return None, None
        head, name = os.path.split(p)
        return self.lookup(("path", head)), name

    def set_entries(self, dir_id, changes):
        d = self.nodes[dir_id]
        for name, nid in changes:
            if nid is None:
                d.entries.pop(name, None)
            else:
                d.entries[name] = nid
        d.pending.append(changes)

    def apply(self, op):
        kind = op[0]
        if kind == "create":
            _, target, mode, trunc = op
            nid = self.lookup(target)
            if nid is None:
                pid, name = self.parent(target)
                if pid is not None:
                    self.set_entries(pid, [(name, self._add(Node("f", mode)))])
            elif trunc:
                self.nodes[nid].data = b""
        elif kind == "tmpfile":
            self.anon[op[1][1]] = self._add(Node("f", op[2]))
        elif kind == "write":
            _, target, off, data = op
            nid = self.lookup(target)
            if nid is not None:
                n = self.nodes[nid]
                cur = n.data.ljust(off, b"\0")
                n.data = cur[:off] + data + cur[off + len(data):]
        elif kind == "fsync":
            nid = self.lookup(op[1])
            if nid is not None:
                n = self.nodes[nid]
                n.ddata = n.odata = n.data
                n.dmode = n.mode
                if n.kind == "d":
                    n.dentries, n.pending = dict(n.entries), []
        elif kind == "rename":
            _, src, dst, exchange = op
            sp, sname = self.parent(src)
            dp, dname = self.parent(dst)
            if sp is None or dp is None or sname not in self.nodes[sp].entries:
                return
            nid = self.nodes[sp].entries[sname]
            old = self.nodes[dp].entries.get(dname)
            if old is not None and self.nodes[nid].kind == "f" and not exchange:
                self.nodes[nid].odata = self.nodes[nid].data  # ext4 flushes a rename over a file
            if sp == dp:
                self.set_entries(sp, [(sname, old if exchange else None), (dname, nid)])
            else:
                self.set_entries(sp, [(sname, old if exchange else None)])
                self.set_entries(dp, [(dname, nid)])
        elif kind == "unlink":
            pid, name = self.parent(op[1])
            if pid is not None and name in self.nodes[pid].entries:
                self.set_entries(pid, [(name, None)])
        elif kind == "mkdir":
            pid, name = self.parent(op[1])
            if pid is not None:
                self.set_entries(pid, [(name, self._add(Node("d", op[2])))])
        elif kind == "link":
            nid = self.lookup(op[1])
            pid, name = self.parent(op[2])
            if nid is not None and pid is not None:
                self.set_entries(pid, [(name, nid)])
        elif kind == "chmod":
            nid = self.lookup(op[1])
            if nid is not None:
                self.nodes[nid].mode = op[2]
        elif kind == "truncate":
            nid = self.lookup(op[1])
            if nid is not None:
                n = self.nodes[nid]
                n.data = n.data[: op[2]].ljust(op[2], b"\0")

    def disk(self, model, rng=None):
        """The tree a disk could hold now: {relative path: ("d", mode) | ("f", mode, data, id)}."""
        out, seen_dirs = {}, set()

        def entries(n):
            if model == "ordered":
                return n.entries
            e = dict(n.dentries)
            for changes in n.pending:
                if rng is not None and rng.random() < 0.5:
                    for name, nid in changes:
                        if nid is None:
                            e.pop(name, None)
                        else:
                            e[name] = nid
            return e

        def walk(nid, prefix):
            n = self.nodes[nid]
            for name, cid in sorted(entries(n).items()):
                c = self.nodes[cid]
                p = prefix + name
                if c.kind == "d":
                    if cid in seen_dirs:
                        continue
                    seen_dirs.add(cid)
                    out[p] = ("d", c.mode if model == "ordered" else c.dmode)
                    walk(cid, p + "/")
                else:
                    durable = c.odata if model == "ordered" else c.ddata
                    data = c.data if (rng is not None and rng.random() < 0.5) else durable
                    out[p] = ("f", c.mode if model == "ordered" else c.dmode, data, cid)

        walk(self.root, "")
        return out


def state_key(tree):
    h = hashlib.sha256()
    first = {}
    for p in sorted(tree):
        v = tree[p]
        if v[0] == "d":
            h.update(("d %s %o\n" % (p, v[1])).encode())
        else:
            link = first.setdefault(v[3], p)
            h.update(("f %s %o %s %d\n" % (p, v[1], link, len(v[2]))).encode())
            h.update(v[2])
    return h.hexdigest()


def materialize(tree, dest):
    os.makedirs(dest)
    first, dirs = {}, []
    for p in sorted(tree):
        v, full = tree[p], os.path.join(dest, p)
        if v[0] == "d":
            os.mkdir(full, 0o700)
            dirs.append((full, v[1]))
        elif v[3] in first:
            os.link(first[v[3]], full)
        else:
            with open(full, "wb") as f:
                f.write(v[2])
            os.chmod(full, v[1])
            first[v[3]] = full
    for full, mode in reversed(dirs):
        os.chmod(full, mode)


# --- recovery and verification ---------------------------------------------------------------


def leftovers(base):
    found = []
    for d, dnames, fnames in os.walk(base):
        for n in dnames + fnames:
            if n.startswith(TOOL_TEMP) or n.startswith(TOOL_JOURNAL):
                found.append(os.path.relpath(os.path.join(d, n), base))
    return found


def audit_findings(tool, root, paths, cwd):
    r = run([tool, "audit", "--root", root, "--json"] + paths, cwd=cwd)
    try:
        return json.loads(r.stdout).get("findings", [])
    except ValueError:
        return []


def values_lost(sc, base, scratch):
    """How many values no key of the installation or its generations decrypts any more."""
    tool, root = sc.tool, os.path.join(base, "root")
    if sc.comp_files:
        paths = [os.path.join(base, "comp")]
    else:
        vfile = os.path.join(scratch, "values.cfg")
        with open(vfile, "w") as f:
            f.write("[values]\n" + "".join("%s = %s\n" % (loc[1], c) for loc, _, c in sc.values))
        paths = [vfile]
    found = {}
    for fd in audit_findings(tool, root, paths, scratch):
        if sc.comp_files:
            loc = (os.path.relpath(fd["file"], base), fd["key"])
        else:
            loc = ("values.cfg", fd["key"])
        found[loc] = fd
    cipher_of = {}
    if sc.comp_files:
        for loc, _, _ in sc.values:
            path = os.path.join(base, loc[0])
            try:
                with open(path) as f:
                    for line in f:
                        k, _, v = line.partition("=")
                        if k.strip() == loc[1]:
                            cipher_of[loc] = v.strip()
            except OSError:
                pass
    else:
        cipher_of = {loc: c for loc, _, c in sc.values}
    by_key = {}
    for loc, plain, _ in sc.values:
        fd = found.get(loc)
        if fd is None or loc not in cipher_of:
            continue
        for k in fd.get("keys") or [fd.get("verdict")]:
            if k and (k == "dynamic" or k.startswith("previous")):
                by_key.setdefault(k, []).append(loc)
    good = set()
    plain_of = {loc: p for loc, p, _ in sc.values}
    for k, locs in by_key.items():
        r = run([tool, "decrypt", "--key", k, "--root", root],
                stdin="".join(cipher_of[loc] + "\n" for loc in locs))
        outs = r.stdout.split("\n")
        for i, loc in enumerate(locs):
            if i < len(outs) and outs[i] == plain_of[loc]:
                good.add(loc)
    return len([1 for loc, _, _ in sc.values if loc not in good])


def rsa_lost(sc, base, scratch, now):
    if now.get("fingerprint") == sc.fingerprint:
        return False
    conf, rsa = os.path.join(base, "root/etc/conf"), os.path.join(base, "root/etc/ssl/rsakey")
    for n in sorted(os.listdir(rsa)) if os.path.isdir(rsa) else []:
        m = re.match(r"^rsakey\.pem\.previous\.(\d+)$", n)
        if not m:
            continue
        g = m.group(1)
        trial = os.path.join(scratch, "generation-" + g)
        try:
            os.makedirs(os.path.join(trial, "etc/conf"))
            os.makedirs(os.path.join(trial, "etc/ssl/rsakey"))
            shutil.copy(os.path.join(conf, "crypto.cfg.previous." + g),
                        os.path.join(trial, "etc/conf/crypto.cfg"))
            shutil.copy(os.path.join(rsa, "rsakey.cfg.previous." + g),
                        os.path.join(trial, "etc/ssl/rsakey/rsakey.cfg"))
            shutil.copy(os.path.join(rsa, n), os.path.join(trial, "etc/ssl/rsakey/rsakey.pem"))
        except OSError:
            continue
        if check_json(sc.tool, trial).get("fingerprint") == sc.fingerprint:
            return False
    return True


def recover_and_verify(sc, base, scratch):
    tool, root = sc.tool, os.path.join(base, "root")
    res = {"lost": 0, "rsa_lost": False, "unloadable": False, "left": [], "failed": ""}
    first = check_json(tool, root)
    problems = [p for p in first.get("problems", [])
                if p.get("problem") not in ("public-default-key", "edit-leftover")]
    etc = os.path.join(root, "etc")
    journal = os.path.isdir(etc) and any(n.startswith(TOOL_JOURNAL) for n in os.listdir(etc))
    if first.get("exit_status") != 0 or problems or journal:
        r = run([tool, "rekey", root])
        if r.returncode not in (0, 4):
            res["failed"] = "rekey ROOT: exit %d: %s" % (r.returncode, r.stderr.strip()[:300])
    if sc.rerun:
        r = run(sc.command(base), env=sc.env())
        if r.returncode != 0:
            res["failed"] += "rerun: exit %d: %s" % (r.returncode,
                                                     (r.stdout + r.stderr).strip()[-300:])
    now = check_json(tool, root)
    res["unloadable"] = now.get("exit_status") != 0
    res["left"] = leftovers(base)
    res["lost"] = values_lost(sc, base, scratch)
    res["rsa_lost"] = rsa_lost(sc, base, scratch, now)
    return res


# --- the storm -------------------------------------------------------------------------------

SCENARIOS = {}


def work_point(task):
    """One crash point, in a worker: build its tree, recover it, verify it."""
    model, scname, payload, tmp = task
    sc = SCENARIOS[scname]
    d = tempfile.mkdtemp(prefix="point-", dir=tmp)
    try:
        base = os.path.join(d, "base")
        info = {}
        if model == "kill":
            shutil.copytree(sc.base, base, symlinks=True)
            p = subprocess.Popen(sc.command(base), stdout=subprocess.DEVNULL, env=sc.env(),
                                 stderr=subprocess.DEVNULL, start_new_session=True)
            time.sleep(payload)
            info["running"] = p.poll() is None
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()
        else:
            materialize(payload, base)
        res = recover_and_verify(sc, base, d)
        res.update(info)
        return res
    finally:
        subprocess.run(["chmod", "-R", "u+rwx", d], stderr=subprocess.DEVNULL)
        shutil.rmtree(d, ignore_errors=True)


def scanned(base):
    """The tree at base in the form Model.disk() gives, hard links named by their inode."""
    out = {}
    for d, dnames, fnames in os.walk(base):
        for n in dnames + fnames:
            full = os.path.join(d, n)
            st = os.lstat(full)
            p = os.path.relpath(full, base)
            if stat.S_ISDIR(st.st_mode):
                out[p] = ("d", st.st_mode & 0o7777)
            else:
                with open(full, "rb") as f:
                    out[p] = ("f", st.st_mode & 0o7777, f.read(), st.st_ino)
    return out


def record(sc, work):
    """The trace of one uninterrupted run and the model of its starting tree. The model,
    replayed to the end with nothing lost, must give the tree the run left: else the trace is
    not understood and the storm stops."""
    tdir = os.path.join(work, "trace-" + sc.name)
    shutil.copytree(sc.base, tdir, symlinks=True)
    model = Model(tdir)
    out = os.path.join(work, "trace-%s.txt" % sc.name)
    cmd = ["strace", "-f", "-y", "-xx", "-s", "4194304", "-o", out, "-e", "trace=" + TRACED]
    env = sc.env()
    # LeakSanitizer cannot run under ptrace (an ASan build of the tool).
    env["ASAN_OPTIONS"] = ":".join(x for x in (env.get("ASAN_OPTIONS"), "detect_leaks=0") if x)
    run(cmd + sc.command(tdir), check=True, env=env)
    ops = parse_trace(out, tdir)
    replayed = copy.deepcopy(model)
    for op in ops:
        replayed.apply(op)
    for n in replayed.nodes.values():
        n.odata = n.data
    if state_key(replayed.disk("ordered")) != state_key(scanned(tdir)):
        want, got = scanned(tdir), replayed.disk("ordered")
        diff = sorted(set(want) ^ set(got)) or [p for p in want if want[p][:3] != got[p][:3]]
        raise RuntimeError("%s: the replayed trace does not give the tree the run left: %s"
                           % (sc.name, diff[:5]))
    return model, ops


def spread(n, count):
    """count indexes in range(n), spread evenly (all of them, repeated, when count >= n)."""
    if count <= 0 or n <= 0:
        return []
    return [int(i * n / count) for i in range(count)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--tool", required=True, help="the kestcipher binary")
    ap.add_argument("--points", type=int, default=1000, help="crash points per model")
    ap.add_argument("--models", default="posix,ordered,kill")
    ap.add_argument("--scenarios", default="rekey,rekey-clear,init-force,init-force-again,"
                    "recrypt-ini,recrypt-ini-many,edit")
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--focus", action="store_true",
                    help="crash points only right after a call that adds a name (create, link, "
                         "mkdir, rename): a short storm that still crosses every window")
    ap.add_argument("--json", help="write the summary here")
    ap.add_argument("--report-only", action="store_true",
                    help="exit 0 even when crash points fail (to measure a build)")
    a = ap.parse_args()
    if os.geteuid() != 0:
        # The tool makes itself non-dumpable, and strace without root then cannot read its
        # system call arguments: the trace would name no file.
        print("crash storm skipped: needs root (without it, strace cannot read the system call "
              "arguments of the tool, which makes itself non-dumpable)")
        return SKIPPED
    tool = os.path.abspath(a.tool)
    rng = random.Random(a.seed)
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="kestcipher-crash-")
    os.chmod(work, 0o700)
    views = tempfile.mkdtemp(prefix="kestcipher-crash-views-", dir="/dev/shm")
    editor = os.path.join(work, "editor.sh")
    with open(editor, "w") as f:
        f.write(EDITOR_SCRIPT)
    os.chmod(editor, 0o755)
    EDIT_ENV.update({"EDITOR": editor, "VISUAL": "", "XDG_RUNTIME_DIR": views})
    try:
        names = a.scenarios.split(",")
        for name in names:
            sc = Scenario(name, tool, os.path.join(work, "start-" + name))
            sc.setup(work)
            SCENARIOS[name] = sc
        traces = {name: record(SCENARIOS[name], work) for name in names}
        models = a.models.split(",")
        tasks, labels = [], []
        total_ops = sum(len(ops) + 1 for _, ops in traces.values())
        for model in models:
            if model == "kill":
                for i, name in enumerate(names):
                    share = a.points // len(names) + (1 if i < a.points % len(names) else 0)
                    # Most kills land while the command runs (it is slower in a loaded pool).
                    dur = SCENARIOS[name].duration * 0.85
                    for j in range(share):
                        delay = (j + rng.random()) * dur / max(share, 1)
                        tasks.append((model, name, delay, work))
                        labels.append((model, name, "%.3fs" % delay))
                continue
            for name in names:
                fsm, ops = traces[name]
                share = max(1, math.ceil(a.points * (len(ops) + 1) / total_ops))
                points = list(range(len(ops) + 1))
                if a.focus:
                    points = [i + 1 for i, op in enumerate(ops)
                              if op[0] in ("create", "tmpfile", "link", "mkdir", "rename")]
                picks = [points[i] for i in spread(len(points), share)]
                # A fresh copy of the starting model, replayed up to each point in order.
                m = copy.deepcopy(fsm)
                done = 0
                for rank, k in enumerate(picks):
                    while done < k:
                        m.apply(ops[done])
                        done += 1
                    first = rank == 0 or picks[rank - 1] != k
                    tree = m.disk(model, None if first else rng)
                    tasks.append((model, name, tree, work))
                    labels.append((model, name, "op %d/%d%s" % (k, len(ops),
                                                                 "" if first else " random")))
        # Identical trees give identical results: each distinct tree is verified once.
        keys, unique = [], {}
        for t in tasks:
            if t[0] == "kill":
                keys.append(None)
                continue
            k = (t[1], state_key(t[2]))
            keys.append(k)
            unique.setdefault(k, t)
        jobs = [t for t in tasks if t[0] == "kill"] + list(unique.values())
        ctx = multiprocessing.get_context("fork")
        with ctx.Pool(a.jobs) as pool:
            results = pool.map(work_point, jobs, chunksize=1)
        kill_results = iter(results[: len([t for t in tasks if t[0] == "kill"])])
        by_key = dict(zip(unique.keys(), results[len(jobs) - len(unique):]))
        summary, failures = {}, []
        for t, k, label in zip(tasks, keys, labels):
            res = next(kill_results) if k is None else by_key[k]
            s = summary.setdefault(t[0], {"crash_points": 0, "distinct_states": set(),
                                          "values_lost": 0, "points_losing_values": 0,
                                          "rsa_keys_lost": 0, "unloadable": 0,
                                          "points_leaving_temporaries": 0,
                                          "temporaries_left": 0, "recovery_failed": 0,
                                          "killed_mid_run": 0})
            s["crash_points"] += 1
            s["distinct_states"].add(k if k is not None else id(res))
            s["values_lost"] += res["lost"]
            s["points_losing_values"] += res["lost"] > 0
            s["rsa_keys_lost"] += res["rsa_lost"]
            s["unloadable"] += res["unloadable"]
            s["points_leaving_temporaries"] += bool(res["left"])
            s["temporaries_left"] += len(res["left"])
            s["recovery_failed"] += bool(res["failed"])
            s["killed_mid_run"] += bool(res.get("running"))
            if res["lost"] or res["rsa_lost"] or res["unloadable"] or res["left"] or res["failed"]:
                failures.append({"model": t[0], "scenario": t[1], "point": label[2],
                                 "lost": res["lost"], "rsa_lost": res["rsa_lost"],
                                 "unloadable": res["unloadable"], "left": res["left"][:4],
                                 "failed": res["failed"]})
        for s in summary.values():
            s["distinct_states"] = len(s["distinct_states"])
        elapsed = time.monotonic() - started
        for model in models:
            s = summary.get(model, {})
            print("%-8s %5d crash points (%d distinct trees): %d values lost (%d points), %d RSA "
                  "keys lost, %d unloadable, %d points left %d temporaries, %d recoveries failed"
                  % (model, s.get("crash_points", 0), s.get("distinct_states", 0),
                     s.get("values_lost", 0), s.get("points_losing_values", 0),
                     s.get("rsa_keys_lost", 0), s.get("unloadable", 0),
                     s.get("points_leaving_temporaries", 0), s.get("temporaries_left", 0),
                     s.get("recovery_failed", 0)))
        if "kill" in summary:
            print("kill: %d of %d commands were still running when killed"
                  % (summary["kill"]["killed_mid_run"], summary["kill"]["crash_points"]))
        print("operations traced: " + ", ".join("%s %d" % (n, len(traces[n][1])) for n in names))
        print("%d trees verified with %d jobs in %.1f s" % (len(jobs), a.jobs, elapsed))
        for f in failures[:12]:
            print("FAIL " + json.dumps(f))
        if a.json:
            with open(a.json, "w") as f:
                json.dump({"summary": summary, "seconds": elapsed, "failures": failures}, f,
                          indent=1)
        return 0 if not failures or a.report_only else 1
    finally:
        subprocess.run(["chmod", "-R", "u+rwx", work], stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(views, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
