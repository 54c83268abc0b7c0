#!/usr/bin/env python3
"""Turns the measurements of forwarding_bench (metric, subject, round, value
per line) into docs/benchmarks.md and its chart.

usage: report.py RESULTS.tsv REPORT.md CHART.png COMMAND
"""
import collections
import datetime
import os
import platform
import statistics
import subprocess
import sys
import tempfile

results_path, report_path, chart_path, command = sys.argv[1:5]

values = collections.defaultdict(list)
stalled = collections.defaultdict(set)  # rounds in which a measurement found the relay stalled
transfer_mib = 1024
for line in open(results_path):
    metric, subject, round_, value = line.split("\t")
    if metric == "transfer_MiB":
        transfer_mib = int(float(value))
    elif float(value) >= 0:
        values[(metric, subject)].append(float(value))
    else:
        stalled[subject].add(round_)

subjects = [s for s in ["none", "ours", "before", "socat", "iproxy"]
            if any(key[1] == s for key in values)]
labels = {"none": "no proxy", "ours": "muxbridge", "before": "muxbridge before",
          "socat": "socat -b131072", "iproxy": "iproxy"}


def median(metric, subject):
    sample = values.get((metric, subject))
    return statistics.median(sample) if sample else None


def cell(metric, subject, digits):
    sample = values.get((metric, subject))
    if not sample:
        return "-"
    return f"{statistics.median(sample):.{digits}f} [{min(sample):.{digits}f}-{max(sample):.{digits}f}]"


def ratio(metric, a, b, invert=False):
    x, y = median(metric, a), median(metric, b)
    if x is None or y is None or x == 0 or y == 0:
        return "-"
    return f"{(y / x) if invert else (x / y):.2f}"


def table(rows, columns, digits):
    out = ["| | " + " | ".join(labels[c] for c in columns) + " |",
           "|---|" + "---|" * len(columns)]
    for metric, title in rows:
        out.append(f"| {title} | " + " | ".join(cell(metric, c, digits) for c in columns) + " |")
    return "\n".join(out)


def machine():
    cpu = "unknown CPU"
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    return f"{cpu}, {os.cpu_count()} cores, Linux {platform.release()}"


throughput = [("up_MBps", "upload, MB/s"), ("down_MBps", "download, MB/s"),
              ("both_MBps", "both at once, MB/s each way")]
latency = [("rtt_p50_us", "1-byte round trip p50, µs"), ("rtt_p99_us", "1-byte round trip p99, µs"),
           ("setup_p50_us", "connection set-up p50, µs"), ("setup_p99_us", "connection set-up p99, µs"),
           ("setup_lost", "set-ups not answered within 1 s"),
           ("eos_p50_us", "end-of-stream delay p50, µs"), ("eos_p99_us", "end-of-stream delay p99, µs")]
costs = [("idle_listener_pct", "idle, listener only, % of a core"),
         ("idle_1_proxies_pct", "idle, listener and 1 proxy, % of a core"),
         ("idle_10_proxies_pct", "idle, listener and 10 proxies, % of a core"),
         ("idle_100_proxies_pct", "idle, listener and 100 proxies, % of a core"),
         ("memory_per_connection_KiB", "memory per live connection, KiB")]
cost_subjects = [s for s in ["ours", "before"] if s in subjects]

targets = []
for metric, title in throughput:
    targets.append(f"| {title}: muxbridge / iproxy (target ≥ 1.5) | {ratio(metric, 'ours', 'iproxy')} |")
    targets.append(f"| {title}: muxbridge / socat (target ≥ 1.0) | {ratio(metric, 'ours', 'socat')} |")
targets.append(f"| upload: muxbridge / no proxy (target ≥ 0.5) | {ratio('up_MBps', 'ours', 'none')} |")
for metric, title in throughput:
    targets.append(f"| {title}: no proxy / muxbridge (≥ 2: the services are not the bottleneck) | "
                   f"{ratio(metric, 'none', 'ours')} |")
targets.append(f"| round trip p50: socat / muxbridge (target ≥ 1.0) | {ratio('rtt_p50_us', 'ours', 'socat', True)} |")
eos = median("eos_p99_us", "ours")
targets.append(f"| end-of-stream delay p99 (target < 1000 µs) | {eos:.0f} µs |" if eos else "| end-of-stream delay p99 | - |")
if "before" in subjects:
    targets.append(f"| set-up p50: before / muxbridge (target ≥ 1.0) | {ratio('setup_p50_us', 'ours', 'before', True)} |")
    targets.append(f"| idle, 100 proxies: before / muxbridge (target ≥ 1.0) | {ratio('idle_100_proxies_pct', 'ours', 'before', True)} |")
    targets.append(f"| memory per connection: before / muxbridge (target > 1.0) | {ratio('memory_per_connection_KiB', 'ours', 'before', True)} |")

rounds = max((len(v) for v in values.values()), default=0)
stalls = ""
if stalled:
    stalls = ("Measurements in which a relay stopped forwarding for 10 s are left out "
              "(the relay was then started afresh); rounds with such a stall: " +
              ", ".join(f"{labels[s]} {len(r)} of {rounds}" for s, r in sorted(stalled.items())) +
              ".\n")

report = f"""# Forwarding benchmarks

Measured {datetime.date.today().isoformat()} on {machine()}, by `{command}`,
{rounds} interleaved rounds; each cell is the median [min-max] of the rounds.
Regenerate with the same command (see the README).

Every relay carries the same traffic to the same simulated device services
(`muxbridge-sim`, a process of its own): "no proxy" is the client straight on
the simulator's plain Unix socket for the service (the limit), "muxbridge" is
`muxbridge forward` on this build's library, "muxbridge before" the same
command on the library of the comparison revision, "socat -b131072" relays
TCP to that plain Unix socket, "iproxy" is Debian's (libusbmuxd-tools),
through the simulated daemon. Throughput moves {transfer_mib} MiB
(MB/s are 10^6 bytes a second; an upload is done when the simulator's sink
has received every byte); set-up is a connect and a first echoed byte,
one connection after another (one not answered within 1 s is counted as
not answered and left out of the times); the end-of-stream delay is the time from a
device's one-byte answer to the end of the stream at the client, the device
closing right after answering.

{stalls}
## Throughput

{table(throughput, subjects, 0)}

## Latency

{table(latency, subjects, 0)}

## Costs

CPU of the library's threads in `muxbridge watch` (the listener only) and
`muxbridge forward` (the listener and 1, 10 or 100 proxies) over an idle
window, and the resident memory each live proxied connection adds after
carrying 1 MiB each way (100 connections, one per proxy). Memory the kernel
holds for a connection (socket buffers, the splice pipe) is not in it.

{table(costs, cost_subjects, 3)}

## Against the targets

| ratio of medians | value |
|---|---|
{chr(10).join(targets)}

![throughput and latency](benchmarks.png)
"""
open(report_path, "w").write(report)

# The chart: throughput and latency medians, one bar per relay, under names
# short enough to sit side by side under their bars.
chart_names = {"up_MBps": "upload", "down_MBps": "download", "both_MBps": "both ways",
               "rtt_p50_us": "round trip", "setup_p50_us": "set-up", "eos_p50_us": "end of stream"}
with tempfile.TemporaryDirectory() as folder:
    def write(name, rows):
        path = os.path.join(folder, name)
        with open(path, "w") as data:
            data.write("metric " + " ".join(f'"{labels[s]}"' for s in subjects) + "\n")
            for metric, title in rows:
                data.write(f'"{chart_names[metric]}" ' +
                           " ".join(f"{median(metric, s) or 0:.1f}" for s in subjects) + "\n")
        return path
    tput = write("throughput.dat", throughput)
    lat = write("latency.dat", [(m, t) for m, t in latency if "p50" in m])
    columns = len(subjects)
    script = f"""
set terminal pngcairo size 1100,500 font ",10"
set output "{chart_path}"
set multiplot layout 1,2
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set key outside bottom center horizontal
set grid ytics
set title "Throughput, MB/s (higher is better)"
plot for [i=2:{columns + 1}] "{tput}" using i:xtic(1) title columnheader(i)
set title "Latency p50, µs, log scale (lower is better)"
set logscale y
plot for [i=2:{columns + 1}] "{lat}" using i:xtic(1) title columnheader(i)
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script.encode(), check=True)
