#!/usr/bin/python3
"""Pairs the rows of carrier_srtp_bench (JSON output) that differ only in
wrapper/direct or parser/bare and prints their time ratio.

    carrier_srtp_bench --benchmark_format=json --benchmark_repetitions=5 > out.json
    pair_rows.py out.json [--stat median|min] [--plot scaling.png]

With --plot it also draws packets per second over the thread count, wrapper
beside direct, for RTP and RTCP at both sizes.
"""
import json
import sys

PAIRS = (("wrapper", "direct"), ("parser", "bare"))


def plot(rows, path):
    import re
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(2, 2, figsize=(10, 7), sharex=True)
    for ax, (kind, size) in zip(axes.flat, [("rtp", 200), ("rtp", 1200), ("rtcp", 200), ("rtcp", 1200)]):
        for variant, style in (("wrapper", "o-"), ("direct", "s--")):
            points = []
            for name, r in rows.items():
                m = re.match(rf"srtp_{kind}_{variant}/{size}/.*threads:(\d+)$", name)
                if m:
                    points.append((int(m.group(1)), r.get("items_per_second", 0) / 1000))
            points.sort()
            if points:
                ax.plot([p[0] for p in points], [p[1] for p in points], style, label=variant)
        ax.set_title(f"{kind.upper()} {size} B: protect + unprotect")
        ax.set_xlabel("threads")
        ax.set_ylabel("thousand packets/s")
        ax.set_xscale("log", base=2)
        ax.grid(True, alpha=0.3)
        ax.legend()
    fig.tight_layout()
    fig.savefig(path)


def main(path, plot_path=None, stat="median"):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    # Medians when repetitions were asked for, plain rows otherwise.
    rows = {}
    for r in runs:
        if r.get("run_type") == "aggregate" and r.get("aggregate_name") != stat:
            continue
        name = r["run_name"] if "run_name" in r else r["name"]
        if r.get("run_type") == "aggregate" or name not in rows:
            rows[name] = r
    print(f"{'pair':46} {'real ns':>9} {'anchor':>9} {'ratio':>6} {'cpu ns':>9} {'anchor':>9} {'ratio':>6}"
          f" {'kpkt/s':>8} {'anchor':>8}")
    for name, r in rows.items():
        for mine, anchor in PAIRS:
            if f"_{mine}" in name:
                other = name.replace(f"_{mine}", f"_{anchor}")
                if other in rows:
                    a = rows[other]
                    ratio = r["real_time"] / a["real_time"]
                    cpu = r["cpu_time"] / a["cpu_time"]
                    rate = r.get("items_per_second", 0) / 1000
                    arate = a.get("items_per_second", 0) / 1000
                    print(f"{name:46} {r['real_time']:9.1f} {a['real_time']:9.1f} {ratio:6.3f} "
                          f"{r['cpu_time']:9.1f} {a['cpu_time']:9.1f} {cpu:6.3f} {rate:8.1f} {arate:8.1f}")
    if plot_path:
        plot(rows, plot_path)


if __name__ == "__main__":
    args = sys.argv[1:]
    options = {"--plot": None, "--stat": "median"}
    for key in list(options):
        if key in args:
            i = args.index(key)
            options[key] = args[i + 1]
            del args[i:i + 2]
    main(args[0], options["--plot"], options["--stat"])
