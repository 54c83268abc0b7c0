#!/usr/bin/env python3
"""Runs serve_bench shrunk to seconds (a few devices, 1,100 connections held,
a few hundred in a row) for serve and iproxy, checks that every row of
serve was measured (no -1) with no connection lost, and that
serve_report.py puts its section into a report, in place of an older one.

usage: serve_benchmark_test.py BENCH SIMULATOR CLI REPORT_PY
"""
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing left in the source tree
from bench_rows import run_and_read  # noqa: E402

bench, simulator, cli, report = sys.argv[1:5]

EXPECTED = ["farm_listening_ms", "farm_threads", "farm_wakeups", "farm_rss_MiB",
            "farm_pss_MiB", "farm_descriptors", "download_MBps", "open_failures",
            "open_connections", "open_KiB_per_connection", "open_threads",
            "open_setup_alone_p50_us", "open_setup_alone_p99_us", "open_setup_p50_us",
            "open_setup_p99_us", "open_rtt_alone_us",
            "open_rtt_busy_us", "row_descriptors_first", "row_descriptors_last",
            "row_threads_first", "row_threads_last", "row_rss_MiB_first",
            "row_rss_MiB_last", "row_failures", "row_done", "ctl_add_ms", "detach_ms",
            "detach_others_kept"]

with tempfile.TemporaryDirectory() as folder:
    results = os.path.join(folder, "results.tsv")
    measured = run_and_read(
        [bench, "--simulator", simulator, "--cli", cli, "--output", results, "--logs", folder,
         "--devices", "3", "--ports", "3", "--connections", "1100", "--in-a-row", "300",
         "--idle-seconds", "1", "--bytes", str(8 << 20), "--subjects", "serve,iproxy"],
        results, "serve", EXPECTED)
    lost = {m: measured[m] for m in ["open_failures", "row_failures"] if measured[m] != 0}
    if lost or measured["open_connections"] != 1100 or measured["row_done"] != 300:
        sys.exit(f"serve lost connections: {lost}, {measured}")
    markdown = os.path.join(folder, "report.md")
    with open(markdown, "w") as out:
        out.write("# Forwarding benchmarks\n\n## Serving a farm\n\nold\n\n## Against the targets\n")
    subprocess.run(["python3", report, results, markdown, "test"], check=True)
    text = open(markdown).read()
    if text.count("## Serving a farm") != 1 or "\nold\n" in text or "## Against the targets" not in text:
        sys.exit(f"the section was not put in place of the old one:\n{text}")
    if "| idle: wake-ups a second | 0 |" not in text:
        sys.exit(f"the section lacks its rows:\n{text}")
print("the serve benchmark measured every row and wrote its section")
