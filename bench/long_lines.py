#!/usr/bin/env python3
"""Time and memory klevarin takes to read one very long input line, for doubling lengths.

Runs the program against the local fake service with a saved key and gives it, at the level
prompt, one line of 4, 8 and 16 MiB, which it reads whole (an unknown level: the first is
taken, and input ends at the answer prompt), and one of 32 MiB, which it drops as it arrives
(past 16 MiB; input then ends at the level prompt asked again). The time above a run with a
one-byte line is the cost of reading the line; a reader that is linear in the line's length
doubles it when the line doubles, a quadratic one quadruples it. `wc -l` reading the same file
runs beside it as a reference linear reader. The peak resident size of each run is printed
beside it, with its ratio to the line's length; the target is a peak below 64 MiB for a 16 MiB
line. Prints figures and ratios; it asserts nothing, since the machines it runs on are shared
and noisy.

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
    sizes_mb = [int(a) for a in sys.argv[3:]] or [4, 8, 16, 32]
    work = tempfile.mkdtemp(prefix="klevarin-bench-")
    try:
        with fake_openai.FakeOpenAI() as fake:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work,
                   "LANG": "C.UTF-8", "SSL_CERT_FILE": fake.ca_cert,
                   "OPENAI_BASE_URL": fake.base_url, "OPENAI_API_KEY": fake_openai.VALID_KEY}
            line_file = os.path.join(work, "line.txt")

            peaks = []

            def program_reads_line():
                fake.script(QUESTION)
                with open(line_file, "rb") as stdin:
                    proc = subprocess.Popen([binary], stdin=stdin, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL, env=env)
                    _, _, usage = os.wait4(proc.pid, 0)
                    proc.returncode = 0
                    peaks.append(usage.ru_maxrss / 1024)  # KiB to MiB

            def wc_reads_line():
                with open(line_file, "rb") as stdin:
                    subprocess.run(["wc", "-l"], stdin=stdin, stdout=subprocess.DEVNULL,
                                   check=False)

            write_line_file(line_file, 1)
            program_reads_line()  # warm the page cache
            baseline = median_seconds(program_reads_line, runs)
            rows = []
            base_peak = max(peaks)
            for mb in sizes_mb:
                write_line_file(line_file, mb << 20)
                del peaks[:]
                program = median_seconds(program_reads_line, runs)
                reference = median_seconds(wc_reads_line, runs)
                rows.append((mb, program, max(program - baseline, 1e-6), reference, max(peaks)))

        print("runs: %d (medians); a run with a one-byte line: %.1f ms, peak %.1f MiB"
              % (runs, baseline * 1000, base_peak))
        print("line      klevarin   reading the line   wc -l     peak (ratio to line)  "
              "doubling ratio (line reading)")
        previous = None
        for mb, program, reading, reference, peak in rows:
            ratio = ""
            if previous is not None and mb == 2 * previous[0]:
                ratio = "%.2f (linear: 2, quadratic: 4)" % (reading / previous[1])
            print("%3d MiB  %8.1f ms  %12.1f ms  %7.1f ms  %6.1f MiB (%.2f)     %s"
                  % (mb, program * 1000, reading * 1000, reference * 1000, peak, peak / mb, ratio))
            previous = (mb, reading)
        print("target: a 16 MiB line read whole with a peak below 64 MiB")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
