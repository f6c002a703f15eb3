#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Measures kestcipher audit and recrypt --ini on a generated tree of component configs.

Usage: scripts/measure-rotation.py [BUILD_DIR] [FILES]   (defaults: build/release 1000)

Makes an installation (init, values written under its key, rekey so that key is kept as a
generation), then FILES INI files in 20 directories, each with comments, CRLF line ends on every
other file, two values under the dynamic key, two under the kept generation, one under the
default key and one plaintext secret. Times audit, recrypt --ini from the kept generation,
and audit again, and prints wall time, CPU time and peak memory of each. A figure, not a test.
"""
import os
import resource
import subprocess
import sys
import tempfile
import time


def run(cmd, stdin=b"", env=None):
    """Runs cmd under /usr/bin/time for its own peak RSS; returns (result, wall, cpu, KiB)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    p = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, input=stdin, capture_output=True,
                       env=env)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    rss = int(p.stderr.decode().strip().split("\n")[-1])
    return p, wall, cpu, rss


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    tool = os.path.join(build, "tools", "kestcipher")
    with tempfile.TemporaryDirectory(prefix="kest-rotation-") as scratch:
        root = os.path.join(scratch, "install")
        tree = os.path.join(scratch, "components")
        for name, text in (("p1", "measure passphrase one"), ("p2", "measure passphrase two")):
            with open(os.path.join(scratch, name), "w") as f:
                f.write(text + "\n")
        env = dict(os.environ, KEST_ROOT=root)

        def tool_out(args, lines):
            p = subprocess.run([tool] + args, input=("\n".join(lines) + "\n").encode(),
                               capture_output=True, env=env, check=True)
            return p.stdout.decode().split("\n")[: len(lines)]

        subprocess.run([tool, "init", root, "--bits", "2048", "--passphrase-file",
                        os.path.join(scratch, "p1")], check=True, capture_output=True)
        old = tool_out(["encrypt", "--key", "dynamic"],
                       ["old value %d" % i for i in range(2 * count)])
        subprocess.run([tool, "rekey", root, "--passphrase-file", os.path.join(scratch, "p2")],
                       check=True, capture_output=True)
        new = tool_out(["encrypt", "--key", "dynamic"],
                       ["new value %d" % i for i in range(2 * count)])
        builtin = tool_out(["encrypt", "--key", "default"],
                           ["default value %d" % i for i in range(count)])

        files = []
        for i in range(count):
            d = os.path.join(tree, "component%02d" % (i % 20))
            os.makedirs(d, exist_ok=True)
            eol = "\r\n" if i % 2 else "\n"
            lines = ["; component %d" % i, "[service]", "host = host%d.internal" % i,
                     "password = " + new[2 * i], "token = " + old[2 * i],
                     "# stored values", "[store]", "key = " + new[2 * i + 1],
                     "secret = " + old[2 * i + 1], "fallback_key = " + builtin[i],
                     "api_password = clear-%d" % i]
            path = os.path.join(d, "service%04d.cfg" % i)
            with open(path, "w", newline="") as f:
                f.write(eol.join(lines) + eol)
            files.append(path)

        def report(label, result):
            p, wall, cpu, rss = result
            print("%-34s exit %d  wall %6.2f s  cpu %6.2f s  peak RSS %6.1f MiB" %
                  (label, p.returncode, wall, cpu, rss / 1024.0))
            return p

        print("tree: %d files, %d values (%d dynamic, %d previous, %d default, %d plaintext)" %
              (count, 6 * count, 2 * count, 2 * count, count, count))
        p = report("audit", run([tool, "audit", "--root", root, tree], env=env))
        print("   " + p.stdout.decode().strip().split("\n")[-1])
        report("audit --json", run([tool, "audit", "--root", root, tree, "--json"], env=env))
        p = report("recrypt --ini --dry-run", run([tool, "recrypt", "--root", root, "--from",
                                                  "previous", "--to", "dynamic", "--dry-run",
                                                  "--ini"] + files, env=env))
        p = report("recrypt --ini", run([tool, "recrypt", "--root", root, "--from", "previous",
                                        "--to", "dynamic", "--ini"] + files, env=env))
        print("   " + p.stdout.decode().strip().split("\n")[-1])
        p = report("audit after recrypt", run([tool, "audit", "--root", root, tree], env=env))
        print("   " + p.stdout.decode().strip().split("\n")[-1])


if __name__ == "__main__":
    main()
