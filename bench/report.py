#!/usr/bin/env python3
"""Prints the benchmark table from the JSON files the benchmark programs wrote.

Usage: report.py DIR   (DIR holds bench_data_path.json, bench_supervision.json, ...)

Every figure is the median over the repetitions of its benchmark; the baseline of each figure
was measured in the same process (or, where the baseline is a fixed quantity such as one
second of wall time or the pauses the modem dialogue prescribes, is that quantity).
"""

import json
import os
import sys


def load(directory, program):
    path = os.path.join(directory, program + ".json")
    with open(path) as f:
        return json.load(f)["benchmarks"]


def entry(runs, run_name):
    """The median aggregate of a benchmark, or its only run when it ran once."""
    matches = [r for r in runs if r.get("run_name", r["name"]) == run_name]
    for r in matches:
        if r.get("aggregate_name") == "median":
            return r
    plain = [r for r in matches if r.get("run_type", "iteration") == "iteration"]
    if plain:
        return plain[0]
    raise KeyError(run_name)


def seconds(run, field):
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[run.get("time_unit", "ns")]
    return run[field] * unit


class Table:
    def __init__(self):
        self.rows = []

    def section(self, title):
        self.rows.append((title,))

    def add(self, figure, value, baseline, ratio, target, met, digits=2):
        def fmt(x):
            if isinstance(x, str):
                return x
            if abs(x) >= 100:
                return f"{x:,.0f}"
            return f"{x:.{digits}f}"

        def fmt_ratio(r):
            if r is None:
                return "-"
            return f"{r:.1e}" if r < 0.01 else f"{r:.3f}"

        self.rows.append((figure, fmt(value), fmt(baseline), fmt_ratio(ratio), target,
                          "-" if met is None else "yes" if met else "NO"))

    def print(self):
        header = ("figure", "value", "baseline", "ratio", "target", "met?")
        widths = [len(h) for h in header]
        for row in self.rows:
            if len(row) > 1:
                widths = [max(w, len(c)) for w, c in zip(widths, row)]
        line = "  ".join(h.ljust(w) for h, w in zip(header, widths))
        print(line)
        print("-" * len(line))
        for row in self.rows:
            if len(row) == 1:
                print(row[0])
                continue
            cells = [row[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(row[1:4], widths[1:4])]
            cells += [row[4].ljust(widths[4]), row[5]]
            print("  ".join(cells))


def repetitions(runs, run_name):
    """Every repetition of a benchmark (its single run when it ran once)."""
    return [r for r in runs if r.get("run_name", r["name"]) == run_name and
            r.get("run_type", "iteration") == "iteration"]


def failures(runs, run_name):
    """The error messages of the repetitions of a benchmark that could not do their work."""
    return [r.get("error_message", "error") for r in repetitions(runs, run_name)
            if r.get("error_occurred")]


def median_repetition(runs, run_name, key):
    """The repetition whose `key` is the median over the repetitions that did their work (the
    lower of the two middle ones when their number is even), and the smallest and largest `key`:
    a whole repetition, so that its other figures belong to the same measurement."""
    reps = sorted((r for r in repetitions(runs, run_name) if not r.get("error_occurred")),
                  key=lambda r: r[key])
    if not reps:
        raise KeyError(run_name)
    return reps[(len(reps) - 1) // 2], reps[0][key], reps[-1][key]


BACKENDS = (("tty", "pty, tty backend, vs raw pty"),
            ("rfc2217", "RFC 2217 over loopback TCP, vs raw TCP"))


# The kinds of data beside text: benchmark name suffix, label, target ratio. Rates are in payload
# bytes; on the network port the driver's line carries every 0xFF doubled.
BINARY = (("_random", "random bytes, 0xFF 1 in 256", 0.95),
          ("_modbus8", "Modbus RTU frames of 8 bytes", 0.95),
          ("_modbus256", "Modbus RTU frames of 256 bytes", 0.95),
          ("_allff", "all 0xFF (worst case)", 0.8))


def data_path(table, runs):
    table.section("1. Data path throughput, MB/s (driver vs raw write/read on the same kind of line)")
    table.section("   each block size: text, then binary data (payload bytes; the raw line carries "
                  "the same payload)")
    for backend, title in BACKENDS:
        table.section(f"  {title}")
        for direction, sizes in (("send", (1, 64, 4096, 65536)),
                                 ("receive", (1, 64, 4096, 65535))):
            for size in sizes:
                label = {1: "1 B", 64: "64 B", 4096: "4 KiB", 65536: "64 KiB",
                         65535: "64 KiB"}[size]
                if size == 65535:
                    label += " (65535)"
                for suffix, kind, target in (("", None, 0.95),) + BINARY:
                    name = (f"BM_Throughput/{backend}_{direction}{suffix}/{size}"
                            "/iterations:1/real_time")
                    figure = (f"    KORVA_{direction.capitalize()} {label}" if kind is None
                              else f"      {kind}")
                    # A repetition that failed (a call failed, or bytes differed from those
                    # sent) is named in the row and fails it.
                    failed = failures(runs, name)
                    note = f", {len(failed)} failed: {failed[0]}" if failed else ""
                    try:
                        run, low, high = median_repetition(runs, name, "ratio")
                    except KeyError:
                        table.add(f"{figure} (all failed: {failed[0]})", "-", "-", None,
                                  f">= {target:.2f}".rstrip("0"), False)
                        continue
                    ratio = run["ratio"]
                    table.add(f"{figure} (ratio {low:.2f}-{high:.2f}{note})", run["driver_MBps"],
                              run["raw_MBps"], ratio, f">= {target:.2f}".rstrip("0"),
                              ratio >= target and not failed, digits=3)

        if backend == "rfc2217":
            text = entry(runs, "BM_ReceiveCalls/text/iterations:1")["receive_calls_per_read"]
            for suffix, kind, _ in BINARY:
                calls = entry(runs, f"BM_ReceiveCalls/{suffix[1:]}/iterations:1")[
                    "receive_calls_per_read"]
                table.add(f"    recv calls per 4 KiB KORVA_Receive, {kind}, vs text", calls,
                          text, calls / text, "- (explains)", None)
            for size in (64, 256):
                run = entry(runs, f"BM_SegmentsPerFrame/{size}/iterations:1")
                driver, raw = run["driver_segments_per_frame"], run["raw_segments_per_frame"]
                table.add(f"    TCP segments per {size}-byte frame with 0xFF bytes, "
                          "KORVA_Send vs write", driver, raw, driver / raw, "1.00",
                          driver <= 1.0)

        for direction in ("send", "receive"):
            run = entry(runs, f"BM_CallCost/{backend}_{direction}/iterations:1")
            driver, raw = run["driver_ns"], run["raw_ns"]
            table.add(f"    CPU per 1 B {direction} that does not wait, ns", driver, raw,
                      driver / raw, "- (explains)", None, 0)

    table.section("2. Receive wake-up latency, us (KORVA_Receive vs raw poll+read)")
    for backend, title in BACKENDS:
        table.section(f"  {title}")
        wake = entry(runs, f"BM_WakeUp/{backend}/iterations:1/real_time")
        for name, key in (("median", "median"), ("99th percentile", "p99")):
            driver, raw = wake[f"driver_{key}_us"], wake[f"raw_{key}_us"]
            table.add(f"    wake-up {name}", driver, raw, driver / raw, "<= 1.2",
                      driver / raw <= 1.2, 1)
        # A receive that polled in 10 ms steps would put the median near 5000 us (ratio 0.5).
        median = wake["driver_median_us"]
        table.add("    wake-up median vs a 10 ms step", median, 10000.0, median / 10000.0,
                  "<= 0.1", median / 10000.0 <= 0.1, 1)


def cycle_cpu(runs, backend):
    return {n: seconds(entry(runs, f"BM_SupervisionCycle/{backend}/{n}"), "cpu_time")
            for n in (1, 8, 32)}


def supervision(table, runs):
    table.section("3. Supervision cost, CPU (simulated modems' own work counted in)")
    for backend, label in (("simulated", "simulated modems"), ("tty", "ptys, tty backend")):
        cycle = cycle_cpu(runs, backend)[32]
        table.add(f"  one cycle's work, 32 idle ports, {label}, us", cycle * 1e6, 1e6, cycle,
                  "<= 0.001", cycle <= 0.001, 1)
    idle = entry(runs, "BM_IdleDriver/iterations:1/repeats:1/real_time")
    window = idle["window_s"]
    for label, key in (("mean", "mean"), ("median second", "median"),
                       ("worst 10 s", "worst10s")):
        share = idle[f"{key}_core_fraction"]
        table.add(f"  idle driver, 32 ports on ptys with modem lines, {window:.0f} s, {label}, "
                  "CPU ms/min", share * 60000.0, 60000.0, share, "<= 0.001", share <= 0.001)
    # 32 reader threads and a writer share the cores with the cycle: the tail is the scheduler's.
    # What matters is that the cycle never waits for a read (the stall bound is a second).
    idle_cycle = entry(runs, "BM_CycleWithBusyLines/0/iterations:2000")
    busy_cycle = entry(runs, "BM_CycleWithBusyLines/1/iterations:2000")
    for label, key in (("median", "median_us"), ("99th percentile", "p99_us")):
        value, base = busy_cycle[key], idle_cycle[key]
        table.add(f"  cycle, 32 lines at full speed with a read waiting on each, {label}, us "
                  "(baseline: 32 idle ports)", value, base, value / base, "< 1 s stall",
                  value < 1e6, 1)
    reset = seconds(entry(runs, "BM_PeriodicReset/iterations:3"), "cpu_time")
    period = 602.0  # cycles of about one second between two resets
    table.add("  reset of 32 modems every 602 cycles, CPU ms", reset * 1e3, period * 1e3,
              reset / period, "<= 0.001", reset / period <= 0.001)


def scale(table, runs):
    table.section("6. Scale: one cycle's work against its one-second period, CPU us")
    for backend, label in (("simulated", "simulated"), ("tty", "tty")):
        cycles = cycle_cpu(runs, backend)
        for n in (1, 8, 32):
            table.add(f"  {n} port{'s' if n > 1 else ''}, {label}", cycles[n] * 1e6, 1e6,
                      cycles[n], "<= 0.001", cycles[n] <= 0.001, 1)
    for backend, label in (("tty", "tty"), ("simulated", "simulated")):
        cycles = cycle_cpu(runs, backend)
        per8, per32 = cycles[8] / 8, cycles[32] / 32
        # The simulated bank's own work per call grows with its number of modems.
        linear = backend == "tty"
        table.add(f"  per-port cost at 32 vs at 8 ports, {label}", per32 * 1e6, per8 * 1e6,
                  per32 / per8, "<= 1.1 (linear)" if linear else "- (sim grows)",
                  per32 / per8 <= 1.1 if linear else None, 2)


def allocations(table, runs):
    table.section("4. Heap allocations by the driver after cold start (full cycle)")
    for name, label in (("BM_DriverAllocations", ""),
                        ("BM_DriverAllocationsParallel", ", MODEM_INIT_PARALLEL")):
        run = entry(runs, f"{name}/iterations:1/real_time")
        for p in (1, 2):
            count = run[f"pass{p}_driver"]
            table.add(f"  pass {p}{label}: driver ({run[f'pass{p}_outside']:.0f} by modems/host "
                      "apart)", count, 0.0, None, "0", count == 0, 0)


def dialogue(table, runs):
    table.section("5. Bring-up and dial against the dialogue's pauses, driver ms (scale 0.1)")
    run = entry(runs, "BM_DialogueTimes/iterations:1/real_time")
    for label, key in (("cold start of 4 ports", "coldstart"), ("dial-out (KORVA_Connect)", "dial"),
                       ("hang-up (KORVA_Disconnect)", "disconnect")):
        value, required = run[f"{key}_ms"], run[f"{key}_required_ms"]
        table.add(f"  {label}", value, required, value / required, "<= 1.05",
                  value / required <= 1.05, 0)
    after = run["busy_after_result_ms"]
    table.add("  busy number: from BUSY to status 12 (dial time-out 60 s)", after, 2000.0,
              after / 2000.0, "<= 1.0", after <= 2000.0, 0)
    # MODEM_INIT_PARALLEL: 32 ports at once against one port alone, both measured in this run.
    run = entry(runs, "BM_ParallelColdStart/iterations:1/real_time")
    value, baseline = run["parallel32_ms"], run["sequential1_ms"]
    table.add("  cold start, 32 ports, parallel vs sequential (1 port)", value, baseline,
              value / baseline, "<= 1.2", value / baseline <= 1.2, 0)


def main():
    directory = sys.argv[1]
    table = Table()
    data_path(table, load(directory, "bench_data_path"))
    supervision(table, load(directory, "bench_supervision"))
    # Not built under the sanitizers.
    if os.path.exists(os.path.join(directory, "bench_allocation.json")):
        allocations(table, load(directory, "bench_allocation"))
    dialogue(table, load(directory, "bench_dial"))
    scale(table, load(directory, "bench_supervision"))
    table.print()


if __name__ == "__main__":
    main()
