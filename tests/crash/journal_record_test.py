#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A journal's roll back removes only files the journal shows were absent before it was staged.

Each case stops an init or rekey of the test build (KESTCIPHER_INTERRUPT_AT) after its commit,
damages the journal as a lost write could, makes its new side fail to load, and lets
`kestcipher rekey ROOT` roll it back; the files that were there before must still be there.

Usage: journal_record_test.py KESTCIPHER KESTCIPHER_INTERRUPTIBLE
"""

import os
import shutil
import subprocess
import sys
import tempfile

PASSPHRASE = "journal record passphrase"
VALUE = "stored secret"


def run(cmd, stdin=None, env=None):
    e = dict(os.environ)
    e.update(env or {})
    return subprocess.run(cmd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, env=e)


def corrupt_new_side(root):
    # A new rsakey.cfg whose password does not decrypt: the new side does not load.
    path = os.path.join(root, "etc/.kestcipher-rekey/new/etc/ssl/rsakey/rsakey.cfg")
    with open(path, "w") as f:
        f.write("[rsakey]\nprivateKeyPassword = P0000000000000000000000000000000\n")


def remove_old_crypto(root):
    os.unlink(os.path.join(root, "etc/.kestcipher-rekey/old/etc/conf/crypto.cfg"))


def duplicate_generation(root):
    conf = os.path.join(root, "etc/conf")
    shutil.copy(os.path.join(conf, "crypto.cfg"), os.path.join(conf, "crypto.cfg.previous.1"))


# name, tree before (init first?), preparation, interrupted command, stop, damage, files that
# must exist afterwards, files that must not
CASES = [
    ("an old side that lost crypto.cfg removes no installed crypto.cfg", True, None, "rekey",
     "committed", [remove_old_crypto, corrupt_new_side], ["etc/conf/crypto.cfg"], []),
    ("a generation that was there before survives the roll back that finds it kept", True,
     duplicate_generation, "rekey", "kept", [corrupt_new_side],
     ["etc/conf/crypto.cfg.previous.1", "etc/conf/crypto.cfg"], []),
    ("the roll back of a first init removes the files it put in place", False, None, "init",
     "before-cleanup", [corrupt_new_side], [],
     ["etc/conf/crypto.cfg", "etc/ssl/rsakey/rsakey.cfg", "etc/ssl/rsakey/rsakey.pem"]),
]


def main():
    tool, interruptible = sys.argv[1], sys.argv[2]
    failures = 0
    for name, initialised, prepare, command, stop, damages, present, absent in CASES:
        work = tempfile.mkdtemp(prefix="kest-journal-record-")
        try:
            root = os.path.join(work, "root")
            pfile = os.path.join(work, "passphrase")
            with open(pfile, "w") as f:
                f.write(PASSPHRASE + "\n")
            cipher = None
            if initialised:
                run([tool, "init", root, "--bits", "2048", "--passphrase-file", pfile])
                if prepare:
                    prepare(root)
                cipher = run([tool, "encrypt", "--key", "dynamic", "--root", root],
                             stdin=VALUE + "\n").stdout.strip()
                before = {p: open(os.path.join(root, p), "rb").read() for p in present}
            args = [interruptible, command, root]
            if command == "init":
                args += ["--bits", "2048", "--passphrase-file", pfile]
            r = run(args, env={"KESTCIPHER_INTERRUPT_AT": stop})
            problems = []
            if r.returncode != 75:
                problems.append("%s did not stop at %s: exit %d: %s"
                                % (command, stop, r.returncode, r.stderr.strip()))
            else:
                for damage in damages:
                    damage(root)
                r = run([tool, "rekey", root])
                for p in present:
                    full = os.path.join(root, p)
                    if not os.path.exists(full):
                        problems.append("%s was removed (rekey: exit %d: %s)"
                                        % (p, r.returncode, (r.stdout + r.stderr).strip()))
                    elif open(full, "rb").read() != before[p]:
                        problems.append("%s was changed" % p)
                for p in absent:
                    if os.path.exists(os.path.join(root, p)):
                        problems.append("%s was left in place" % p)
                if cipher:
                    d = run([tool, "decrypt", "--key", "dynamic", "--root", root],
                            stdin=cipher + "\n")
                    if d.stdout.strip() != VALUE:
                        problems.append("the value stored before no longer decrypts")
            print("%s: %s" % ("FAIL" if problems else "ok", name))
            for p in problems:
                print("    " + p)
            failures += bool(problems)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
