#!/usr/bin/env python3
"""Puts the measurements of serve_bench (metric, subject, round, value per
line) into docs/benchmarks.md as its section "Serving a farm", replacing
that section when the report has one already and keeping the rest.

usage: serve_report.py RESULTS.tsv REPORT.md COMMAND
"""
import re
import sys

results_path, report_path, command = sys.argv[1:4]

values = {}
for line in open(results_path):
    metric, subject, _, value = line.rstrip("\n").split("\t")
    values[(metric, subject)] = float(value)


def get(metric, subject="all"):
    return values.get((metric, subject))


def show(value, digits=1):
    if value is None or value < 0:
        return "-"
    return f"{value:,.{digits}f}"


def ratio(a, b, digits=2):
    if a is None or b is None or b <= 0 or a < 0:
        return "-"
    return f"{a / b:.{digits}f}"


devices, ports = int(get("farm_devices") or 0), int(get("farm_ports") or 0)
connections, in_a_row = int(get("connections") or 0), int(get("in_a_row") or 0)
rows = [
    (f"{devices} × {ports} forwards idle: threads", "farm_threads", 0, "≤ 8"),
    ("idle: wake-ups a second", "farm_wakeups", 1, "0"),
    ("idle: resident memory, MiB", "farm_rss_MiB", 1, "≤ 16"),
    ("idle: proportional memory (PSS), MiB", "farm_pss_MiB", 1, ""),
    ("idle: descriptors", "farm_descriptors", 0, ""),
    ("every port listening after start, ms", "farm_listening_ms", 1, "≤ 100"),
    (f"{connections:,} connections open: failures", "open_failures", 0, "0"),
    ("open connections held", "open_connections", 0, f"{connections:,}"),
    ("resident memory per open connection, KiB", "open_KiB_per_connection", 2, "≤ 8"),
    (f"threads with {connections:,} open", "open_threads", 0, ""),
    ("set-up p50 / p99 with none open, µs", ("open_setup_alone_p50_us", "open_setup_alone_p99_us"), 0, ""),
    ("set-up p50 with 1,000 open, µs", "open_setup_p50_us", 0, ""),
    ("set-up p99 with 1,000 open, µs", "open_setup_p99_us", 0, "≤ 1,000"),
    ("round trip p50, one forward alone, µs", "open_rtt_alone_us", 0, ""),
    (f"round trip p50 with {connections:,} open, µs", "open_rtt_busy_us", 0, "≤ 1.1 × alone"),
    (f"{in_a_row:,} in a row: failures (of those made; 100 end the row)", "row_failures", 0, "0"),
    ("connections made in a row", "row_done", 0, f"{in_a_row:,}"),
    ("descriptors after the first tenth / after all", ("row_descriptors_first", "row_descriptors_last"), 0, "flat"),
    ("threads after the first tenth / after all", ("row_threads_first", "row_threads_last"), 0, "flat"),
    ("resident MiB after the first tenth / after all", ("row_rss_MiB_first", "row_rss_MiB_last"), 1, "flat"),
    ("ctl add until the port echoes, ms (a control connection, a client)", "ctl_add_ms", 2, "< 10"),
    ("a detach until its tunnel ends, ms (through the simulator's control)", "detach_ms", 2, "< 50"),
    ("another device's tunnel kept through the detach", "detach_others_kept", 0, "1"),
    (f"one download of {int(get('download_MiB') or 0)} MiB, MB/s (no proxy: "
     f"{show(get('download_MBps', 'none'), 0)})", "download_MBps", 0, "≥ ½ no proxy"),
]

lines = ["## Serving a farm", "",
         f"`muxbridge serve` against Debian's `iproxy` run as one process per device, "
         f"{devices} simulated devices with {ports} device ports each ({devices * ports} "
         f"forwards; all but the last port echo, the last is a source). Measured by "
         f"`{command}` (bench/serve_bench.cc): one process of serve, {devices} of iproxy, "
         "their sums; idle over "
         f"{int(get('idle_seconds') or 0)} s once every port listened; memory per connection "
         "is the growth of resident memory over the connections held, each having carried a "
         "byte each way; set-up is a connect until its first byte echoed."
         + (f" {int(get('connections_asked')):,} connections were asked for; "
            f"{connections:,} fit in one process under this machine's hard limit of "
            f"{int(get('descriptor_limit')):,} descriptors (each takes two in serve: the "
            "client's and the tunnel's), which the run could not raise."
            if (get("connections_asked") or 0) > connections else ""), "",
         "| measure | target | serve | iproxy, one per device |", "|---|---|---|---|"]
for title, metric, digits, goal in rows:
    if isinstance(metric, tuple):
        cells = [f"{show(get(metric[0], s), digits)} / {show(get(metric[1], s), digits)}"
                 for s in ("serve", "iproxy")]
    else:
        cells = [show(get(metric, s), digits) for s in ("serve", "iproxy")]
    lines.append(f"| {title} | {goal} | {cells[0]} | {cells[1]} |")
lines += ["", "| ratio | target | serve |", "|---|---|---|",
          f"| round trip with {connections:,} open / one forward alone | ≤ 1.1 | "
          f"{ratio(get('open_rtt_busy_us', 'serve'), get('open_rtt_alone_us', 'serve'))} |",
          f"| download / no proxy | ≥ 0.5 | "
          f"{ratio(get('download_MBps', 'serve'), get('download_MBps', 'none'))} |", ""]
section = "\n".join(lines)

report = open(report_path).read()
pattern = re.compile(r"^## Serving a farm\n.*?(?=^## |\Z)", re.S | re.M)
if pattern.search(report):
    report = pattern.sub(lambda _: section + "\n", report)
else:
    anchor = report.find("## Against the targets")
    report = (report[:anchor] + section + "\n" + report[anchor:] if anchor >= 0
              else report.rstrip("\n") + "\n\n" + section)
open(report_path, "w").write(report)
