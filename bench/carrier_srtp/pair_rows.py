#!/usr/bin/env python3
"""Pairs the rows of carrier_srtp_bench (JSON output) that differ only in
wrapper/direct or parser/bare and prints their time ratio.

    carrier_srtp_bench --benchmark_format=json --benchmark_repetitions=5 > out.json
    pair_rows.py out.json
"""
import json
import sys

PAIRS = (("wrapper", "direct"), ("parser", "bare"))


def main(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    # Medians when repetitions were asked for, plain rows otherwise.
    rows = {}
    for r in runs:
        if r.get("run_type") == "aggregate" and r.get("aggregate_name") != "median":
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


if __name__ == "__main__":
    main(sys.argv[1])
