#!/usr/bin/env python3
"""Ratio table of bench_quiche_packet: each kit row against its bare anchor.

Usage: bench_quiche_packet --benchmark_repetitions=10 \
         --benchmark_enable_random_interleaving=true --benchmark_format=json > out.json
       ratios.py out.json
The fastest repetition of each row is taken (least disturbed by other load).
"""
import json
import sys

GOAL = 1.15


def main():
    data = json.load(open(sys.argv[1]))
    best = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"] if "run_name" in b else b["name"]
        t = b["cpu_time"]
        best[name] = min(best.get(name, t), t)
    print("| row | ns | anchor | ns | ratio | goal |")
    print("|---|---|---|---|---|---|")
    for suite in ("Aes128Gcm", "Aes256Gcm", "Chacha20"):
        for kit, bare in (("Protect", "BareSeal"), ("Unprotect", "BareOpen")):
            k, a = best["BM_%s_%s" % (kit, suite)], best["BM_%s_%s" % (bare, suite)]
            print("| BM_%s_%s | %.0f | BM_%s_%s | %.0f | %.3f | %s |" % (
                kit, suite, k, bare, suite, a, k / a, "met" if k / a <= GOAL else "missed"))
        print("| BM_HeaderMask_%s | %.0f | | | | |" % (suite, best["BM_HeaderMask_" + suite]))
    for row in ("BM_ParseTenStreamFrames", "BM_ParseAck32Ranges"):
        print("| %s | %.0f | | | | |" % (row, best[row]))


if __name__ == "__main__":
    main()
