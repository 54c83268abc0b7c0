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

sys.dont_write_bytecode = True  # nothing left in the source tree
from bench_rows import run_and_read  # noqa: E402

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
    run_and_read(
        [bench, "--simulator", simulator, "--cli", cli, "--library", library,
         "--output", results, "--logs", folder, "--subjects", "none,ours,share", "--rounds", "1",
         "--bytes", str(1 << 20), "--connections", "50", "--idle-seconds", "1",
         "--repeats", "2"],
        results, "ours", EXPECTED)
    # iproxy may stall now and then (-1): the rows through the share need
    # only be there.
    shared = {line.split("\t")[0] for line in open(results) if line.split("\t")[1] == "share"}
    unshared = [m for m in ["up_MBps", "down_MBps", "setup_p50_us"] if m not in shared]
    if unshared:
        sys.exit(f"not measured through the share: {unshared}")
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
