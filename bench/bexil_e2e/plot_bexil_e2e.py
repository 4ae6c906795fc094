#!/usr/bin/env python3
"""Draws a bench_bexil_e2e table: per row the stream, message and datagram
latency (p50 bar, p95 whisker) and the bulk goodput."""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(src, dst):
    with open(src, newline="") as f:
        rows = list(csv.DictReader(f))
    if not rows:
        sys.exit("empty table: " + src)
    names = [r["row"] for r in rows]
    x = range(len(rows))
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(max(8, 0.9 * len(rows)), 8), sharex=True,
                                      gridspec_kw={"height_ratios": [3, 1.5]})
    width = 0.27
    for k, (kind, label) in enumerate([("stream", "stream record"), ("msg", "message"), ("dgram", "datagram")]):
        p50 = [float(r[kind + "_p50"]) for r in rows]
        p95 = [float(r[kind + "_p95"]) for r in rows]
        pos = [i + (k - 1) * width for i in x]
        top.bar(pos, p50, width, label=label + " p50")
        top.errorbar(pos, p95, fmt="k_", markersize=8, linestyle="none")
    top.set_ylabel("one-way latency ms (bar p50, mark p95)")
    top.set_yscale("log")
    top.legend(loc="upper left")
    top.grid(axis="y", alpha=0.3)
    bottom.bar(list(x), [float(r["goodput"]) for r in rows], 0.6, color="tab:gray")
    bottom.set_ylabel("bulk goodput Mbit/s")
    bottom.set_xticks(list(x))
    bottom.set_xticklabels(names, rotation=45, ha="right")
    bottom.grid(axis="y", alpha=0.3)
    fig.tight_layout()
    fig.savefig(dst, dpi=100)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: plot_bexil_e2e.py rows.csv out.png")
    main(sys.argv[1], sys.argv[2])
