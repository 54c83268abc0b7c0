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
idle_seconds = 10
stop_repeats = 20
for line in open(results_path):
    metric, subject, round_, value = line.split("\t")
    if metric == "transfer_MiB":
        transfer_mib = int(float(value))
    elif metric == "idle_seconds":
        idle_seconds = int(float(value))
    elif metric == "stop_repeats":
        stop_repeats = int(float(value))
    elif float(value) >= 0:
        values[(metric, subject)].append(float(value))
    else:
        stalled[subject].add(round_)

subjects = [s for s in ["none", "ours", "before", "socat", "iproxy", "share"]
            if any(key[1] == s for key in values)]
labels = {"none": "no proxy", "ours": "muxbridge", "before": "muxbridge before",
          "socat": "socat -b131072", "iproxy": "iproxy", "share": "iproxy through share"}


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
    if invert:
        x, y = y, x
    if x is None or y is None or x == 0:
        return "-"
    if y == 0:
        return f"∞ ({x:g} against 0)"
    return f"{x / y:.2f}"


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
concurrency = [("parallel_ms", "8 clients at once, each answered after 100 ms, ms"),
               ("parallel_lost", "batches of 8 (of 20) with a client not answered"),
               ("many_MBps", "64 downloads of 16 MiB at once, MB/s in all")]
idle = []
for what, title in [("listener", "listener only"), ("1_proxies", "1 proxy"),
                    ("10_proxies", "10 proxies"), ("100_proxies", "100 proxies"),
                    ("100_connections", "100 proxies, each with an open idle connection")]:
    idle.append((f"idle_{what}_wakeups", f"idle, {title}: wake-ups per second"))
    idle.append((f"idle_{what}_pct", f"idle, {title}: % of a core"))
memory = [("memory_per_connection_KiB", "resident memory per live connection, KiB"),
          ("kernel_per_connection_KiB", "kernel socket queues per live connection, KiB"),
          ("sockets_per_connection", "sockets per live connection"),
          ("pipes_per_connection", "pipes per live connection")]
stops = [("stop_proxy_us", "StopIosProxy, idle proxy, µs"),
         ("stop_proxy_connection_us", "StopIosProxy, proxy with an open connection, µs"),
         ("stop_listener_us", "StopUsbmuxdListenThread, µs"),
         ("shutdown_us", "Shutdown (listener and a proxy), µs")]
cost_subjects = [s for s in ["ours", "before", "iproxy"] if s in subjects]
stop_subjects = [s for s in ["ours", "before"] if s in subjects]


def target(title, value):
    targets.append(f"| {title} | {value} |")


targets = []
for metric, title in throughput:
    target(f"{title}: muxbridge / iproxy (target ≥ 1.5)", ratio(metric, 'ours', 'iproxy'))
    target(f"{title}: muxbridge / socat (target ≥ 1.0)", ratio(metric, 'ours', 'socat'))
target("upload: muxbridge / no proxy (target ≥ 0.5)", ratio('up_MBps', 'ours', 'none'))
if "share" in subjects:
    for metric, title in throughput:
        target(f"{title}: iproxy through share / iproxy (target ≥ 0.9)",
               ratio(metric, 'share', 'iproxy'))
    target("set-up p50: iproxy / iproxy through share (target ≥ 0.9)",
           ratio('setup_p50_us', 'share', 'iproxy', True))
for metric, title in throughput:
    target(f"{title}: no proxy / muxbridge (≥ 2: the services are not the bottleneck)",
           ratio(metric, 'none', 'ours'))
target("round trip p50: socat / muxbridge (target ≥ 1.0)", ratio('rtt_p50_us', 'ours', 'socat', True))
eos = median("eos_p99_us", "ours")
target("end-of-stream delay p99 (target < 1000 µs)", f"{eos:.0f} µs" if eos else "-")
target("8 clients at once: muxbridge / no proxy (target ≤ 1.1)", ratio('parallel_ms', 'ours', 'none'))
target("8 clients at once: muxbridge / iproxy (target ≤ 1.0)", ratio('parallel_ms', 'ours', 'iproxy'))
target("64 downloads at once: muxbridge / iproxy (target ≥ 1.0)", ratio('many_MBps', 'ours', 'iproxy'))
worst = max((median(m, 'ours') or 0 for m, _ in idle if m.endswith("_wakeups")), default=0)
target("most idle wake-ups per second of muxbridge (target ≤ 1)", f"{worst:.1f}")
target("resident memory per connection: iproxy / muxbridge (target ≥ 1.0)",
       ratio('memory_per_connection_KiB', 'ours', 'iproxy', True))
if "before" in subjects:
    target("set-up p50: before / muxbridge (target ≥ 1.0)", ratio('setup_p50_us', 'ours', 'before', True))
    target("idle, 100 proxies, % of a core: before / muxbridge (target ≥ 1.0)",
           ratio('idle_100_proxies_pct', 'ours', 'before', True))
    target("memory per connection: before / muxbridge (target > 1.0)",
           ratio('memory_per_connection_KiB', 'ours', 'before', True))
    target("StopIosProxy: before / muxbridge (target > 1.0)", ratio('stop_proxy_us', 'ours', 'before', True))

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
`muxbridge forward` of this build, "muxbridge before" the same
command of the comparison revision, "socat -b131072" relays
TCP to that plain Unix socket, "iproxy" is Debian's (libusbmuxd-tools),
through the simulated daemon, and "iproxy through share" the same iproxy
reaching the daemon through `muxbridge share --all` over TCP on loopback. Throughput moves {transfer_mib} MiB
(MB/s are 10^6 bytes a second; an upload is done when the simulator's sink,
having received every byte, answers with one); set-up is a connect and a first echoed byte,
one connection after another (one not answered within 1 s is counted as
not answered and left out of the times); the end-of-stream delay is the time from a
device's one-byte answer to the end of the stream at the client, the device
closing right after answering.

{stalls}
## Throughput

{table(throughput, subjects, 0)}

## Latency

{table(latency, subjects, 0)}

## Clients at once

Eight clients connect at once and each sends a request that the device
answers 100 ms later (20 batches a round; the cell is the median batch);
then 64 clients at once each download 16 MiB.

{table(concurrency, subjects, 0)}

## Idle costs

Wake-ups are the context switches of all the relay's threads (those of
`muxbridge watch`, the device listener alone, and of `muxbridge forward` with
1, 10 or 100 forwarded ports), per second over {idle_seconds} s in which nothing
happens, after a second to settle; the share of a core is their CPU time in
the same window. iproxy has no listener of its own, and forwards at most 16
ports a process, so its 100 ports are {-(-100 // 16)} processes, summed.

{table(idle, cost_subjects, 1)}

## Memory per live connection

100 connections, one per forwarded port, each having carried 1 MiB each
way (in 64 KiB pieces, each echoed before the next), then left open and
idle for a second: what the relay's processes hold more than before they
came. The kernel's part
is what the relay's sockets hold queued and allocated (`ss -m`: r, t, f,
w, o), and the sockets and pipes it keeps open for them; an empty pipe
holds no data pages.

{table(memory, cost_subjects, 1)}

## Stop times

From the call to its return, the library loaded with dlopen as a host
loads it, each proxy stopped once its last connection has ended
({stop_repeats} of each a round; the cell is the median of the rounds' medians).

{table(stops, stop_subjects, 0)}

## Against the targets

| ratio of medians | value |
|---|---|
{chr(10).join(targets)}

![throughput, latency, idle wake-ups and memory per connection](benchmarks.png)
"""
open(report_path, "w").write(report)

# The chart: throughput and latency medians, one bar per relay, then the
# idle wake-ups and memory per connection, under names short enough to sit
# side by side under their bars.
chart_names = {"up_MBps": "upload", "down_MBps": "download", "both_MBps": "both ways",
               "rtt_p50_us": "round trip", "setup_p50_us": "set-up", "eos_p50_us": "end of stream",
               "idle_100_proxies_wakeups": "100 idle proxies",
               "idle_100_connections_wakeups": "100 idle connections",
               "memory_per_connection_KiB": "resident",
               "kernel_per_connection_KiB": "kernel queues"}
with tempfile.TemporaryDirectory() as folder:
    def write(name, rows, columns):
        path = os.path.join(folder, name)
        with open(path, "w") as data:
            data.write("metric " + " ".join(f'"{labels[s]}"' for s in columns) + "\n")
            for metric, title in rows:
                data.write(f'"{chart_names[metric]}" ' +
                           " ".join(f"{median(metric, s) or 0:.1f}" for s in columns) + "\n")
        return path
    tput = write("throughput.dat", throughput, subjects)
    lat = write("latency.dat", [(m, t) for m, t in latency if "p50" in m], subjects)
    wake = write("idle.dat", [(m, t) for m, t in idle if m in chart_names], cost_subjects)
    mem = write("memory.dat", [(m, t) for m, t in memory if m in chart_names], cost_subjects)

    # One colour per relay in every panel.
    colours = {"none": "#9400d3", "ours": "#009e73", "before": "#56b4e9",
               "socat": "#e69f00", "iproxy": "#f0e442", "share": "#cc79a7"}

    def plot(path, columns):
        words = " ".join(colours[c] for c in columns)
        return (f'plot for [i=2:{len(columns) + 1}] "{path}" using i:xtic(1) '
                f'title columnheader(i) linecolor rgb word("{words}", i - 1)')
    script = f"""
set terminal pngcairo size 1100,900 font ",10"
set output "{chart_path}"
set multiplot layout 2,2
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set key outside bottom center horizontal
set grid ytics
set yrange [0:*]
set title "Throughput, MB/s (higher is better)"
{plot(tput, subjects)}
set title "Latency p50, µs, log scale (lower is better)"
set logscale y
set yrange [*:*]
{plot(lat, subjects)}
unset logscale y
set yrange [0:*]
set title "Idle wake-ups per second (lower is better)"
{plot(wake, cost_subjects)}
set title "Memory per live connection, KiB (lower is better)"
{plot(mem, cost_subjects)}
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script.encode(), check=True)
