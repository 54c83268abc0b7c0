"""What the benchmark tests share: run a benchmark shrunk to seconds, and
read back the rows one subject measured, failing when one is missing or
failed (-1)."""
import subprocess
import sys


def run_and_read(argv, results, subject, expected):
    """Runs `argv`, which writes `results`; the values of `subject` by
    metric, every one of `expected` present and not -1 (else the test
    fails, with the run's output)."""
    name = argv[0].rsplit("/", 1)[-1]
    run = subprocess.run(argv, capture_output=True, text=True, timeout=540)
    if run.returncode != 0:
        sys.exit(f"{name} failed ({run.returncode}):\n{run.stdout}\n{run.stderr}")
    measured = {}
    for line in open(results):
        metric, who, _, value = line.rstrip("\n").split("\t")
        if who == subject:
            measured[metric] = float(value)
    missing = [m for m in expected if m not in measured]
    failed = [m for m in expected if measured.get(m, 0) < 0]
    if missing or failed:
        sys.exit(f"not measured: {missing}; failed: {failed}\n{run.stdout}")
    return measured
