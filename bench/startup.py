#!/usr/bin/env python3
"""Start-up time and memory of klevarin, measured side by side with reference costs.

Runs the program against the local fake service with a saved key until its first quiz prompt
(input ends there), and compares the wall time with the curl command making the same key check
(the same libcurl and OpenSSL start-up and handshake), when curl is installed, and with a bare
process start (/bin/true). Prints figures and ratios; it
asserts nothing, since the machines it runs on are shared and noisy.

    python3 bench/startup.py build/klevarin [runs]
"""

import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import fake_openai  # noqa: E402


def median_seconds(action, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/klevarin")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    work = tempfile.mkdtemp(prefix="klevarin-bench-")
    try:
        with fake_openai.FakeOpenAI() as fake:
            settings = os.path.join(work, ".config", "myapp")
            os.makedirs(settings, mode=0o700)
            with open(os.path.join(settings, ".env"), "w") as f:
                f.write("OPENAI_API_KEY=%s\n" % fake_openai.VALID_KEY)
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work,
                   "LANG": "C.UTF-8", "SSL_CERT_FILE": fake.ca_cert,
                   "OPENAI_BASE_URL": fake.base_url}

            def start_program():
                subprocess.run([binary], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=env, check=False)

            curl = shutil.which("curl")

            def one_request():
                subprocess.run([curl, "-s", "-o", "/dev/null", "--cacert", fake.ca_cert,
                                "-H", "Authorization: Bearer " + fake_openai.VALID_KEY,
                                fake.base_url + "/models"], check=False)

            def bare_process():
                subprocess.run(["/bin/true"], check=False)

            start_program()  # warm the page cache
            program = median_seconds(start_program, runs)
            request = median_seconds(one_request, runs) if curl else None
            process = median_seconds(bare_process, runs)
            peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss

        print("runs: %d (medians)" % runs)
        print("klevarin start to first prompt: %7.1f ms" % (program * 1000))
        print("bare process start (/bin/true): %7.1f ms" % (process * 1000))
        if request is not None:
            print("curl, the same key check:       %7.1f ms" % (request * 1000))
            print("ratio klevarin / curl:             %.2f" % (program / request))
        print("peak resident memory of a child: %d KiB" % peak_kib)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
