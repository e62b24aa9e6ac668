#!/usr/bin/env python3
"""Time klevarin takes to read one very long input line, for doubling lengths.

Runs the program against the local fake service with a saved key and gives it, at the level
prompt, one line of 8, 16 and 32 MB, which it refuses (past 64 KiB a line is dropped as it
arrives; then input ends at the level prompt asked again). The time above a
run with a one-byte line is the cost of reading the line; a reader that is linear in the
line's length doubles it when the line doubles, a quadratic one quadruples it. `wc -l` reading
the same file runs beside it as a reference linear reader. Prints figures and ratios; it
asserts nothing, since the machines it runs on are shared and noisy.

    python3 bench/long_lines.py build/klevarin [runs] [megabytes ...]
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import fake_openai  # noqa: E402
from startup import median_seconds  # noqa: E402  (the benchmark beside this one)

QUESTION = "問題\nDas ist ___ Schwester.\na) mein\nb) meine"


def write_line_file(path, size):
    with open(path, "wb") as f:
        chunk = b"x" * (1 << 20)
        for _ in range(size >> 20):
            f.write(chunk)
        f.write(b"x" * (size & ((1 << 20) - 1)) + b"\n")


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/klevarin")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    sizes_mb = [int(a) for a in sys.argv[3:]] or [8, 16, 32]
    work = tempfile.mkdtemp(prefix="klevarin-bench-")
    try:
        with fake_openai.FakeOpenAI() as fake:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work,
                   "LANG": "C.UTF-8", "SSL_CERT_FILE": fake.ca_cert,
                   "OPENAI_BASE_URL": fake.base_url, "OPENAI_API_KEY": fake_openai.VALID_KEY}
            line_file = os.path.join(work, "line.txt")

            def program_reads_line():
                fake.script(QUESTION)
                with open(line_file, "rb") as stdin:
                    subprocess.run([binary], stdin=stdin, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, env=env, check=False)

            def wc_reads_line():
                with open(line_file, "rb") as stdin:
                    subprocess.run(["wc", "-l"], stdin=stdin, stdout=subprocess.DEVNULL,
                                   check=False)

            write_line_file(line_file, 1)
            program_reads_line()  # warm the page cache
            baseline = median_seconds(program_reads_line, runs)
            rows = []
            for mb in sizes_mb:
                write_line_file(line_file, mb << 20)
                program = median_seconds(program_reads_line, runs)
                reference = median_seconds(wc_reads_line, runs)
                rows.append((mb, program, max(program - baseline, 1e-6), reference))

        print("runs: %d (medians); a run with a one-byte line: %.1f ms" % (runs, baseline * 1000))
        print("line     klevarin   reading the line   wc -l    doubling ratio (line reading)")
        previous = None
        for mb, program, reading, reference in rows:
            ratio = ""
            if previous is not None and mb == 2 * previous[0]:
                ratio = "%.2f (linear: 2, quadratic: 4)" % (reading / previous[1])
            print("%3d MB  %8.1f ms  %12.1f ms  %7.1f ms   %s"
                  % (mb, program * 1000, reading * 1000, reference * 1000, ratio))
            previous = (mb, reading)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
