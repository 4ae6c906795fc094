#!/usr/bin/env python3
"""Draws a zidiri_recovery_bench trace: residual loss by redundancy depth per
loss condition (with the analytic p^(d+1) for random loss), and the adaptive
runs' send depth and codec bit rate over time around the loss step."""
import csv
import sys
from collections import OrderedDict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(src, dst):
    table = OrderedDict()
    adaptive = OrderedDict()
    with open(src, newline="") as f:
        for row in csv.DictReader(f):
            if row["kind"] == "row":
                table.setdefault(row["name"], []).append(row)
            else:
                adaptive.setdefault(row["name"], []).append(row)
    if not table and not adaptive:
        sys.exit("empty trace: " + src)
    fig, axes = plt.subplots(1 + len(adaptive), 1, figsize=(11, 4 + 3 * len(adaptive)))
    top = axes[0]
    for name, rows in table.items():
        d = [int(r["depth"]) for r in rows]
        res = [max(float(r["residual"]), 1e-4) for r in rows]
        top.semilogy(d, res, "o-", label=name)
        if name.startswith("bernoulli"):
            top.semilogy(d, [max(float(r["analytic"]), 1e-4) for r in rows], "k:", lw=0.8)
    top.set_xlabel("redundancy depth (0: plain RTP)")
    top.set_ylabel("residual loss %")
    top.set_xticks([0, 1, 2, 3])
    top.grid(True, which="both", alpha=0.3)
    top.legend(fontsize=8, ncol=2)
    top.set_title("residual loss by depth (dotted: analytic p^(d+1))")
    for ax, (name, rows) in zip(axes[1:], adaptive.items()):
        t = [float(r["time_s"]) for r in rows]
        ax.step(t, [int(r["depth"]) for r in rows], "b-", where="post", label="RedDph")
        ax.set_ylabel("depth", color="b")
        ax2 = ax.twinx()
        ax2.step(t, [float(r["bitrate"]) / 1000 for r in rows], "r-", where="post", label="codec kbit/s")
        ax2.set_ylabel("codec kbit/s", color="r")
        ax.set_title(name)
        ax.set_xlabel("s")
        ax.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(dst, dpi=90)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: plot_zidiri_recovery.py trace.csv out.png")
    main(sys.argv[1], sys.argv[2])
