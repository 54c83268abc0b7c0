#!/usr/bin/env python3
"""Runs forwarding_bench for one short round of no proxy, ours and iproxy
through a share, checks that every row of ours was measured (no -1:
nothing stalled or failed to start) and every traffic row of the share's,
and that report.py turns the results into a report and a chart.

usage: benchmark_test.py BENCH SIMULATOR CLI LIBRARY REPORT_PY
"""
import os
import subprocess
import sys
import tempfile

bench, simulator, cli, library, report = sys.argv[1:6]

# Every metric a round records for ours, traffic and costs alike.
EXPECTED = (
    ["up_MBps", "down_MBps", "both_MBps", "rtt_p50_us", "rtt_p99_us", "setup_lost",
     "setup_p50_us", "setup_p99_us", "eos_p50_us", "eos_p99_us", "parallel_lost",
     "parallel_ms", "many_MBps", "memory_per_connection_KiB", "kernel_per_connection_KiB",
     "sockets_per_connection", "pipes_per_connection", "stop_proxy_us",
     "stop_proxy_connection_us", "stop_listener_us", "shutdown_us"]
    + [f"idle_{what}_{unit}" for what in
       ["listener", "1_proxies", "10_proxies", "100_proxies", "100_connections"]
       for unit in ["wakeups", "pct"]])

with tempfile.TemporaryDirectory() as folder:
    results = os.path.join(folder, "results.tsv")
    run = subprocess.run(
        [bench, "--simulator", simulator, "--cli", cli, "--library", library,
         "--output", results, "--logs", folder, "--subjects", "none,ours,share", "--rounds", "1",
         "--bytes", str(1 << 20), "--connections", "50", "--idle-seconds", "1",
         "--repeats", "2"],
        capture_output=True, text=True, timeout=540)
    if run.returncode != 0:
        sys.exit(f"forwarding_bench failed ({run.returncode}):\n{run.stdout}\n{run.stderr}")
    measured = {}
    shared = set()
    for line in open(results):
        metric, subject, _, value = line.rstrip("\n").split("\t")
        if subject == "ours":
            measured[metric] = float(value)
        if subject == "share":
            shared.add(metric)
    # iproxy may stall now and then (-1): the rows need only be there.
    unshared = [m for m in ["up_MBps", "down_MBps", "setup_p50_us"] if m not in shared]
    if unshared:
        sys.exit(f"not measured through the share: {unshared}\n{run.stdout}")
    missing = [m for m in EXPECTED if m not in measured]
    failed = [m for m in EXPECTED if measured.get(m, 0) < 0]
    if missing or failed:
        sys.exit(f"not measured: {missing}; failed: {failed}\n{run.stdout}")
    markdown = os.path.join(folder, "report.md")
    chart = os.path.join(folder, "report.png")
    subprocess.run(["python3", report, results, markdown, chart, "test"], check=True)
    text = open(markdown).read()
    for heading in ["## Throughput", "## Clients at once", "## Idle costs",
                    "## Memory per live connection", "## Stop times", "## Against the targets"]:
        if heading not in text:
            sys.exit(f"the report lacks {heading!r}")
    if os.path.getsize(chart) == 0:
        sys.exit("the chart is empty")
print("the benchmark measured every row and wrote its report")
