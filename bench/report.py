#!/usr/bin/env python3
"""Turns the JSON of kest_bench runs into the table of targets (PASS/FAIL), docs/PERFORMANCE.md
and docs/performance.png (drawn with gnuplot).

Usage: report.py RUN.json [RUN.json ...] --doc docs/PERFORMANCE.md --plot docs/performance.png

Every ratio compares two benchmarks of the same run of the binary. With repetitions, the median
of each benchmark is used. Standard library only.
"""

import argparse
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile

NS_PER_UNIT = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load_runs(paths):
    """Benchmarks by normalised name -> dict(real_ns, items_per_second, bytes_per_second, counters)."""
    results = {}
    contexts = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        contexts.append(data.get("context", {}))
        has_aggregates = any(b.get("run_type") == "aggregate" for b in data["benchmarks"])
        for b in data["benchmarks"]:
            if b.get("error_occurred"):
                results[normalise(b.get("run_name", b["name"]))] = {"error": b.get("error_message", "error")}
                continue
            if has_aggregates and not (b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median"):
                continue
            name = normalise(b.get("run_name", b["name"]))
            entry = {
                "real_ns": b["real_time"] * NS_PER_UNIT[b.get("time_unit", "ns")],
                "items_per_second": b.get("items_per_second"),
                "bytes_per_second": b.get("bytes_per_second"),
            }
            for key in ("peak_heap_bytes", "result_bytes"):
                if key in b:
                    entry[key] = b[key]
            results[name] = entry
    return results, contexts


def normalise(name):
    parts = [p for p in name.split("/") if not re.match(r"^(min_time:|iterations:|repeats:|real_time$)", p)]
    return "/".join(parts)


class Table:
    def __init__(self, results):
        self.results = results
        self.rows = []

    def value(self, name, field="real_ns"):
        entry = self.results.get(name)
        if entry is None:
            raise KeyError(f"{name}: not in the run")
        if "error" in entry:
            raise KeyError(f"{name}: {entry['error']}")
        return entry[field]

    def add(self, what, target_text, compute, limit, at_most=True, reason=""):
        """compute() -> (ratio, figures text). Missing benchmarks make the row FAIL, with why."""
        try:
            ratio, figures = compute()
        except KeyError as e:
            self.rows.append((what, "-", target_text, "FAIL", f"not measured: {e.args[0]}"))
            return
        if ratio is None:  # the target does not apply on this machine
            self.rows.append((what, figures, target_text, "n/a", ""))
            return
        ok = ratio <= limit if at_most else ratio >= limit
        self.rows.append((what, figures, target_text, "PASS" if ok else "FAIL", "" if ok else reason))


def fmt_time(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} us"
    return f"{ns:.0f} ns"


def fmt_bytes(n):
    if n >= 1 << 20:
        return f"{n / (1 << 20):.2f} MiB"
    if n >= 1 << 10:
        return f"{n / (1 << 10):.1f} KiB"
    return f"{n:.0f} B"


def size_label(n):
    return {1024: "1 KiB", 65536: "64 KiB", 1048576: "1 MiB"}.get(n, str(n))


REASONS = {
    "threads": "every KestAESCipher call takes the key-state write lock (initSECLogLock), so calls "
    "from several threads run one at a time there; the locking is prescribed and left as it is",
    "bulk_loop": "the provider's per-block entry (argument checks, the thread-local context "
    "look-up through __tls_get_addr, one more call layer) costs a few ns per block more than "
    "the reference's direct EVP update call; see What is left as it is",
    "dynamic": "a dynamic-key call takes the key-state write lock once more (getDynamicKey) and "
    "the read lock (copy of the key), as the design prescribes; that fixed cost is the whole "
    "difference between the two paths, which share the rest of their code",
    "rsa_threads": "the call takes only the key store's read lock; compare OpenSSL doing the same "
    "(row below): what is missing is the machine's, not the library's",
    "generic": "measured above the target on this run",
}


def build_table(results, cores, rsa_sizes):
    t = Table(results)
    ss = "ShortSecret_"

    def short(ours, ref):
        def compute():
            a, b = t.value(ss + ours), t.value(ss + ref)
            return a / b, f"{fmt_time(a)} vs {fmt_time(b)} = {a / b:.2f}x"
        return compute

    for label, ours in (("default key", "Default"), ("dynamic key", "Dynamic")):
        t.add(f"short secret round trip, {label}, vs libsodium secretbox", "<= 0.5x",
              short(ours, "RefSodiumSecretbox"), 0.5, reason=REASONS["generic"])
        t.add(f"short secret round trip, {label}, vs OpenSSL GCM one-shot", "<= 0.5x",
              short(ours, "RefOpenSslGcmOneShot"), 0.5, reason=REASONS["generic"])
    t.add("dynamic key vs default key round trip", "<= 1.3x", short("Dynamic", "Default"), 1.3,
          reason=REASONS["dynamic"])

    for direction in ("Encrypt", "Decrypt"):
        for size in (1024, 65536, 1048576):
            def loop(direction=direction, size=size, ref="RefLoop"):
                def compute():
                    a = t.value(f"Bulk_{direction}_Ours/{size}")
                    b = t.value(f"Bulk_{direction}_{ref}/{size}")
                    return a / b, f"{fmt_time(a)} vs {fmt_time(b)} = {a / b:.2f}x"
                return compute
            what = "encryptWithKey_128" if direction == "Encrypt" else "decryptWithKey_128"
            t.add(f"bulk {what} {size_label(size)} vs per-block loop", "<= 1.2x", loop(), 1.2,
                  reason=REASONS["bulk_loop"])
            t.add(f"bulk {what} {size_label(size)} vs bulk limit", "report; <= 4x",
                  loop(ref="RefLimit"), 4.0, reason=REASONS["generic"])

    def keys(ours):
        def compute():
            a, b = t.value(f"Keys_{ours}"), t.value("Keys_RefPbkdf2")
            return a / b, f"{fmt_time(a)} vs {fmt_time(b)} = {a / b:.2f}x"
        return compute

    t.add("first dynamic-key use (encryptEx) vs bare PBKDF2", "<= 1.1x", keys("FirstDynamicUse"), 1.1,
          reason=REASONS["generic"])
    t.add("passphrase overload encryptEx vs bare PBKDF2", "<= 1.1x", keys("PassphraseEncrypt"), 1.1,
          reason=REASONS["generic"])
    t.add("passphrase overload decryptEx vs bare PBKDF2", "<= 1.1x", keys("PassphraseDecrypt"), 1.1,
          reason=REASONS["generic"])

    for op, what in (("Encrypt", "encrypt"), ("Recrypt", "recrypt")):
        for kind, key in enumerate(("default", "dynamic", "passphrase")):
            def tool(op=op, kind=kind):
                def compute():
                    a = t.value(f"ToolBulk_Tool{op}/{kind}")
                    b = t.value(f"ToolBulk_Library{op}/{kind}")
                    return a / b, f"{fmt_time(a)} vs {fmt_time(b)} = {a / b:.2f}x"
                return compute
            t.add(f"kestcipher {what} of 100,000 lines, {key} key, vs the library's loop", "<= 1.5x",
                  tool(), 1.5, reason=REASONS["generic"])

    for bits in rsa_sizes:
        for op, method in (("DecryptPrivate", "decryptWithRSAPrivateKey"),
                           ("EncryptAESWithPubKey", "encryptAESWithPubKey"),
                           ("EncryptWithPubKey", "encryptWithRSAPubKey"),
                           ("GetPublicKey", "getRSAPublicKey")):
            def rsa(bits=bits, op=op):
                def compute():
                    a = t.value(f"Rsa{bits}_{op}_Ours")
                    b = t.value(f"Rsa{bits}_{op}_Ref")
                    return a / b, f"{fmt_time(a)} vs {fmt_time(b)} = {a / b:.2f}x"
                return compute
            t.add(f"RSA {bits} {method} vs OpenSSL", "<= 1.1x", rsa(), 1.1, reason=REASONS["generic"])

    for bench, method in (("Threads_Encrypt", "encrypt"), ("Threads_EncryptWithRSAPubKey", "encryptWithRSAPubKey")):
        def threads(bench=bench):
            def compute():
                one = t.value(f"{bench}/threads:1", "items_per_second")
                eight = t.value(f"{bench}/threads:8", "items_per_second")
                text = f"{eight / 1e3:.0f}k/s vs {one / 1e3:.0f}k/s = {eight / one:.2f}x"
                if cores < 8:
                    return None, text + f" (only {cores} cores)"
                return eight / one, text
            return compute
        t.add(f"8 threads vs 1, {method}, aggregate throughput", ">= 5x", threads(), 5.0, at_most=False,
              reason=REASONS["threads"] if bench == "Threads_Encrypt" else REASONS["rsa_threads"])

    try:
        one = t.value("Threads_RefOpenSslOaepEncrypt/threads:1", "items_per_second")
        eight = t.value("Threads_RefOpenSslOaepEncrypt/threads:8", "items_per_second")
        t.rows.append(("8 threads vs 1, OpenSSL OAEP encryption directly (for comparison)",
                       f"{eight / 1e3:.0f}k/s vs {one / 1e3:.0f}k/s = {eight / one:.2f}x", "-", "info", ""))
    except KeyError:
        pass

    for bench, what, reason in (("Memory_EncryptWithKey128", "encryptWithKey_128 of 1 MiB", "generic"),
                                ("Memory_DecryptWithKey128", "decryptWithKey_128 of 1 MiB cipher text", "generic"),
                                ("Memory_Encrypt", "encrypt of 1 MiB", "generic"),
                                ("Memory_Decrypt", "decrypt of 1 MiB cipher text", "generic")):
        def memory(bench=bench):
            def compute():
                peak = t.value(bench, "peak_heap_bytes")
                result = t.value(bench, "result_bytes")
                return peak / result, f"{fmt_bytes(peak)} for {fmt_bytes(result)} = {peak / result:.2f}x"
            return compute
        t.add(f"peak heap, {what}, vs result size", "<= 1.5x", memory(), 1.5, reason=REASONS[reason])
    return t


def markdown_table(headers, rows):
    out = ["| " + " | ".join(headers) + " |", "|" + "|".join("---" for _ in headers) + "|"]
    for r in rows:
        out.append("| " + " | ".join(str(c) for c in r) + " |")
    return "\n".join(out)


def text_table(headers, rows):
    widths = [max(len(str(r[i])) for r in [headers] + rows) for i in range(len(headers))]
    lines = ["  ".join(str(h).ljust(w) for h, w in zip(headers, widths))]
    lines.append("  ".join("-" * w for w in widths))
    for r in rows:
        lines.append("  ".join(str(c).ljust(w) for c, w in zip(r, widths)))
    return "\n".join(lines)


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def machine_rows(contexts):
    c = contexts[0] if contexts else {}
    caches = ", ".join(f"L{x['level']} {x['type']} {x['size'] // 1024} KiB" + (f" x{x['num_sharing']}" if x.get("num_sharing", 1) > 1 else "")
                       for x in c.get("caches", []))
    loads = [", ".join(f"{v:.2f}" for v in ctx.get("load_avg", [])) for ctx in contexts]
    return [
        ("date", c.get("date", "")),
        ("CPU", f"{cpu_model()}, {c.get('num_cpus', '?')} CPUs at {c.get('mhz_per_cpu', '?')} MHz"
                + (" (frequency scaling on)" if c.get("cpu_scaling_enabled") else "")),
        ("caches", caches),
        ("kernel", f"{platform.system()} {platform.release()}"),
        ("compiler", c.get("compiler", "")),
        ("OpenSSL", c.get("openssl", "")),
        ("libsodium", c.get("libsodium", "")),
        ("load average at start of each run", "; ".join(loads)),
    ]


def detail_sections(results, cores):
    def get(name, field="real_ns"):
        e = results.get(name)
        if e is None or "error" in e:
            return None
        return e.get(field)

    sections = []
    rows = []
    for name, label in (("Default", "encrypt + decrypt (default key)"),
                        ("Dynamic", "encryptEx + decryptEx (dynamic key)"),
                        ("Key128", "encryptWithKey_128 + decryptWithKey_128"),
                        ("RefSodiumSecretbox", "libsodium crypto_secretbox_easy + open_easy"),
                        ("RefOpenSslGcmOneShot", "OpenSSL AES-128-GCM one-shot, fresh context")):
        v = get("ShortSecret_" + name)
        rows.append((label, fmt_time(v) if v else "-"))
    sections.append(("Short secrets (24-byte password, one round trip)", ["what", "time"], rows))

    rows = []
    for direction in ("Encrypt", "Decrypt"):
        for size in (1024, 65536, 1048576):
            cells = [f"{direction.lower()} {size_label(size)}"]
            for kind in ("Ours", "RefLoop", "RefLimit"):
                v = get(f"Bulk_{direction}_{kind}/{size}", "bytes_per_second")
                cells.append(f"{v / 1e6:.0f} MB/s" if v else "-")
            rows.append(tuple(cells))
    sections.append(("Bulk throughput (input bytes per second; decryption input is cipher text)",
                     ["input", "ours", "per-block loop", "bulk limit"], rows))

    rows = []
    for name, label in (("FirstDynamicUse", "first dynamic-key use (setCryptoBoolean(false) + encryptEx)"),
                        ("PassphraseEncrypt", "encryptEx(secret, passphrase, 0)"),
                        ("PassphraseDecrypt", "decryptEx(text, passphrase, 0)"),
                        ("RefPbkdf2", "bare PKCS5_PBKDF2_HMAC, SHA-256, 2048 iterations")):
        v = get("Keys_" + name)
        rows.append((label, fmt_time(v) if v else "-"))
    sections.append(("Keys", ["what", "time"], rows))

    rows = []
    counts = sorted({int(m.group(1)) for n in results for m in [re.search(r"^Threads_\w+/threads:(\d+)$", n)] if m})
    for bench, label in (("Threads_Encrypt", "encrypt"), ("Threads_EncryptEx", "encryptEx"),
                         ("Threads_EncryptWithRSAPubKey", "encryptWithRSAPubKey"),
                         ("Threads_RefOpenSslOaepEncrypt", "OpenSSL OAEP encryption directly")):
        cells = [label]
        for n in counts:
            v = get(f"{bench}/threads:{n}", "items_per_second")
            cells.append(f"{v / 1e3:.0f}k/s" if v else "-")
        rows.append(tuple(cells))
    sections.append((f"Threads (aggregate calls per second; {cores} cores)", ["call"] + [f"{n} threads" for n in counts], rows))
    return sections, counts


def draw_plot(results, counts, plot_path):
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        print("gnuplot not found: no plot drawn", file=sys.stderr)
        return False
    with tempfile.TemporaryDirectory() as tmp:
        bulk = os.path.join(tmp, "bulk.dat")
        with open(bulk, "w", encoding="utf-8") as f:
            f.write("# size enc_ours enc_loop enc_limit dec_ours dec_loop dec_limit (MB/s)\n")
            for size in (1024, 65536, 1048576):
                vals = []
                for direction in ("Encrypt", "Decrypt"):
                    for kind in ("Ours", "RefLoop", "RefLimit"):
                        e = results.get(f"Bulk_{direction}_{kind}/{size}", {})
                        vals.append(f"{e.get('bytes_per_second', 0) / 1e6:.3f}" if e and "error" not in e else "NaN")
                f.write(f"{size} " + " ".join(vals) + "\n")
        threads = os.path.join(tmp, "threads.dat")
        with open(threads, "w", encoding="utf-8") as f:
            f.write("# threads encrypt encryptEx encryptWithRSAPubKey (calls/s)\n")
            for n in counts:
                vals = []
                for bench in ("Threads_Encrypt", "Threads_EncryptEx", "Threads_EncryptWithRSAPubKey",
                              "Threads_RefOpenSslOaepEncrypt"):
                    e = results.get(f"{bench}/threads:{n}", {})
                    vals.append(f"{e.get('items_per_second', 0):.1f}" if e and "error" not in e else "NaN")
                f.write(f"{n} " + " ".join(vals) + "\n")
        script = f"""
set terminal pngcairo size 1400,640 font "Sans,10"
set output '{plot_path}'
set multiplot layout 1,2
set title 'Bulk throughput against input size'
set logscale x 2
set xtics ("1 KiB" 1024, "64 KiB" 65536, "1 MiB" 1048576)
set xlabel 'input size (decryption: of the cipher text)'
set ylabel 'MB/s of input'
set yrange [0:*]
set key below maxrows 3
set grid
plot '{bulk}' using 1:2 with linespoints lw 2 lc 1 pt 7 title 'encryptWithKey\\_128 (ours)', \\
     '' using 1:3 with linespoints lw 1 lc 2 pt 7 dt 2 title 'encrypt: per-block loop on OpenSSL', \\
     '' using 1:4 with linespoints lw 1 lc 3 pt 7 dt 3 title 'encrypt: bulk limit (one ECB call)', \\
     '' using 1:5 with linespoints lw 2 lc 1 pt 5 title 'decryptWithKey\\_128 (ours)', \\
     '' using 1:6 with linespoints lw 1 lc 2 pt 5 dt 2 title 'decrypt: per-block loop on OpenSSL', \\
     '' using 1:7 with linespoints lw 1 lc 3 pt 5 dt 3 title 'decrypt: bulk limit (one ECB call)'
set title 'Aggregate throughput against threads'
unset logscale x
set logscale y 10
set xlabel 'threads'
set ylabel 'calls per second, all threads (log)'
set yrange [*:*]
set key below maxrows 3
set xtics ({", ".join(str(n) for n in counts)})
plot '{threads}' using 1:2 with linespoints lw 2 title 'encrypt', \\
     '' using 1:3 with linespoints lw 2 title 'encryptEx', \\
     '' using 1:4 with linespoints lw 2 title 'encryptWithRSAPubKey', \\
     '' using 1:5 with linespoints lw 1 dt 2 title 'OpenSSL OAEP encryption directly'
unset multiplot
"""
        run = subprocess.run([gnuplot], input=script, text=True, capture_output=True)
        if run.returncode != 0:
            print("gnuplot failed:\n" + run.stderr, file=sys.stderr)
            return False
    return True


METHOD = """## How it is measured

- One benchmark binary, `bench/kest_bench` (Google Benchmark), links the shipped
  `libKestCipher.so` and runs each of our calls next to its reference in the same process and
  run. Repetitions of all benchmarks are interleaved in random order (so drifting load on a
  shared machine hits ours and the references alike); every figure is the median of 9
  repetitions of at least 0.1 s each and every ratio divides two medians of the same run. `bench/report.py` turns the JSON into this page.
- The binary makes a temporary installation (`crypto.cfg` with `cryptopassphrase_encrypted`,
  `rsakey.cfg`, an encrypted PKCS #8 `rsakey.pem`) and removes it at exit. The RSA key store
  loads once per process, so the 3072-bit figures come from a second run of the same binary
  (`--rsa_bits=3072`, RSA benchmarks only); each RSA ratio is still taken within one run.
- **Short secrets**: one encryption and one decryption of a 24-byte password. The references
  draw a fresh random nonce per encryption (`randombytes_buf`, `RAND_bytes`), as secretbox and
  GCM require; the GCM reference builds and frees a context per call.
- **Bulk**: sizes are input sizes: plaintext for encryption, cipher text for decryption
  (`decryptWithKey_128` takes at most 1 MiB of cipher text, i.e. 512 KiB of plaintext). Both
  references produce the same cipher text format (checked against the library before timing)
  and hand out a new array, as the library does; their OpenSSL contexts are made once.
- **First dynamic-key use**: `setCryptoBoolean(false)` before each timed `encryptEx` makes that
  call load the key exactly as the first call of a process does (read `crypto.cfg`, decrypt the
  stored passphrase, PBKDF2). A forked child was not used: it would add process creation to the
  clock and would inherit the parent's loaded key.
- **RSA**: the references do the same steps directly: per call PKCS #8 decryption of the parsed
  PEM, key extraction and OAEP decryption (`decryptWithRSAPrivateKey`; `encryptAESWithPubKey`
  then encrypts with the unwrapped key); OAEP encryption with a loaded public key
  (`encryptWithRSAPubKey`); `i2d_PUBKEY` of the loaded key into a new buffer (`getRSAPublicKey`,
  which the library serves from the DER it prepared at load).
- **Threads**: aggregate calls per second of wall-clock time over all threads (`UseRealTime`).
- **Memory**: a counting global `operator new` in the benchmark binary records the peak heap
  held above the level before the call; the input is made before counting starts.
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("runs", nargs="+")
    parser.add_argument("--doc")
    parser.add_argument("--plot")
    args = parser.parse_args()

    results, contexts = load_runs(args.runs)
    cores = int(contexts[0].get("hardware_concurrency", contexts[0].get("num_cpus", 0))) if contexts else 0
    rsa_sizes = sorted({int(m.group(1)) for n in results for m in [re.match(r"^Rsa(\d+)_", n)] if m})
    table = build_table(results, cores, rsa_sizes)
    headers = ["what", "measured", "target", "result", "reason"]
    rows = [r if r[3] != "PASS" else r[:4] + ("",) for r in table.rows]
    print(text_table(headers, rows))
    passed = sum(1 for r in table.rows if r[3] == "PASS")
    failed = sum(1 for r in table.rows if r[3] == "FAIL")
    print(f"\n{passed} PASS, {failed} FAIL")

    sections, counts = detail_sections(results, cores)
    plotted = False
    if args.plot:
        os.makedirs(os.path.dirname(os.path.abspath(args.plot)), exist_ok=True)
        plotted = draw_plot(results, counts, os.path.abspath(args.plot))
    if args.doc:
        os.makedirs(os.path.dirname(os.path.abspath(args.doc)), exist_ok=True)
        doc = ["# Performance", "",
               "Figures of `make bench`, written by `bench/report.py` from one run on the machine "
               "below. Rerun `make bench` to measure your own machine; figures move by several per "
               "cent between runs on a shared machine, so a ratio close to its target can flip.", "",
               "## Targets", "",
               f"{passed} PASS, {failed} FAIL.", "",
               markdown_table(headers, rows), ""]
        if plotted:
            doc += ["![Throughput against input size and against threads](performance.png)", ""]
        for title, hdr, body in sections:
            doc += [f"## {title}", "", markdown_table(hdr, body), ""]
        doc += ["## Machine", "", markdown_table(["", ""], machine_rows(contexts)), ""]
        doc += [METHOD.rstrip(), ""]
        doc += ["## How to reproduce", "",
                "```sh",
                "make bench   # installs what is missing, builds build/bench in Release, runs, writes this page",
                "```", "",
                "By hand:", "",
                "```sh",
                "cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DKEST_BUILD_BENCH=ON",
                "cmake --build build/bench --target kest_bench",
                "FLAGS='--benchmark_min_time=0.1 --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true'",
                "build/bench/bench/kest_bench $FLAGS --benchmark_out=main.json --benchmark_out_format=json",
                "build/bench/bench/kest_bench --rsa_bits=3072 --benchmark_filter=^Rsa $FLAGS \\",
                "    --benchmark_out=rsa3072.json --benchmark_out_format=json",
                "python3 bench/report.py main.json rsa3072.json --doc docs/PERFORMANCE.md --plot docs/performance.png",
                "```", ""]
        extra = os.path.join(os.path.dirname(os.path.abspath(__file__)), "performance_notes.md")
        if os.path.exists(extra):
            with open(extra, encoding="utf-8") as f:
                doc += [f.read().rstrip(), ""]
        with open(args.doc, "w", encoding="utf-8") as f:
            f.write("\n".join(doc))
        print(f"wrote {args.doc}" + (f" and {args.plot}" if plotted else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
