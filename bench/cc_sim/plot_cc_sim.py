#!/usr/bin/env python3
"""Draws a bench_cc_sim trace: per scenario, the capacity, the controller's
target and the delivered rates of both senders, over the queue delay."""
import csv
import sys
from collections import OrderedDict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(src, dst):
    runs = OrderedDict()
    with open(src, newline="") as f:
        for row in csv.DictReader(f):
            runs.setdefault(row["scenario"], {}).setdefault(row["sender"], []).append(row)
    if not runs:
        sys.exit("empty trace: " + src)
    fig, axes = plt.subplots(2 * len(runs), 1, figsize=(12, 4.2 * len(runs)), sharex=False,
                             gridspec_kw={"height_ratios": [3, 1.4] * len(runs)})
    for k, (name, senders) in enumerate(runs.items()):
        top, bottom = axes[2 * k], axes[2 * k + 1]
        ctl = senders.get("controller", [])
        ref = senders.get("reference", [])
        col = lambda rows, key: [float(r[key]) for r in rows]
        if ctl:
            t = col(ctl, "time_s")
            top.plot(t, [c / 1000 for c in col(ctl, "capacity_kbps")], "k-", lw=1.5, label="capacity")
            top.plot(t, [c / 1000 for c in col(ctl, "target_kbps")], "b-", lw=1, label="controller target")
            top.plot(t, [c / 1000 for c in col(ctl, "delivered_kbps")], "c-", lw=0.6, alpha=0.7,
                     label="controller delivered")
            limit = [c / 1000 if c >= 0 else float("nan") for c in col(ctl, "delay_limit_kbps")]
            top.plot(t, limit, "g:", lw=0.8, label="delay-based limit")
            bottom.plot(t, col(ctl, "queue_ms"), "b-", lw=0.8, label="queue, controller")
            over = [q if s == 2 else float("nan") for q, s in zip(col(ctl, "queue_ms"), col(ctl, "state"))]
            bottom.plot(t, over, "r.", ms=2, label="overuse")
        if ref:
            t = col(ref, "time_s")
            top.plot(t, [c / 1000 for c in col(ref, "delivered_kbps")], "m-", lw=0.6, alpha=0.6,
                     label="reference delivered")
            bottom.plot(t, col(ref, "queue_ms"), "m-", lw=0.6, alpha=0.6, label="queue, reference")
        top.set_title(name)
        top.set_ylabel("Mbit/s")
        top.legend(loc="upper right", fontsize=7, ncol=3)
        top.grid(alpha=0.3)
        bottom.set_ylabel("queue ms")
        bottom.set_xlabel("s")
        bottom.legend(loc="upper right", fontsize=7, ncol=3)
        bottom.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(dst, dpi=80)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: plot_cc_sim.py trace.csv out.png")
    main(sys.argv[1], sys.argv[2])
