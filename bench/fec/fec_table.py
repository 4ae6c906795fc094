#!/usr/bin/env python3
"""Turns fec_bench JSON output (with repetitions) into the ratio table.

Usage: fec_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
         --benchmark_out=out.json --benchmark_out_format=json
       fec_table.py out.json
Times are CPU times (the machine is shared; wall times swing with its load).
Goals: from (32, 8) up the FEC layer adds at most 50 % to the bare codec
(layer / flt <= 1.5) for encode and decode; decode at least 10 times faster
than ISA-L (isal / fec >= 10).
"""
import json
import sys


def main(path):
    doc = json.load(open(path))
    med = {}
    for b in doc["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if "error_occurred" in b and b["error_occurred"]:
            continue
        med[b["run_name"]] = b

    def us(kind, t, k, m):
        b = med.get(f"{kind}/{t}/{k}/{m}")
        return b["cpu_time"] if b else None

    def f(x, fmt="{:.1f}"):
        return fmt.format(x) if x is not None else "n/a"

    def ratio(a, b, fmt="{:.2f}"):
        return fmt.format(a / b) if a and b else "n/a"

    shapes = [(1, 10, 4), (1, 32, 8), (1, 100, 20), (2, 300, 60)]
    print("| type, k, m | encode fec µs | flt µs | isal µs | fec / flt | isal / fec "
          "| decode fec µs | flt µs | isal µs | fec / flt | isal / fec |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for t, k, m in shapes:
        ef, el, ei = us("BM_FecEncode", t, k, m), us("BM_FltEncode", t, k, m), us("BM_IsalEncode", t, k, m)
        df, dl, di = us("BM_FecDecode", t, k, m), us("BM_FltDecode", t, k, m), us("BM_IsalDecode", t, k, m)
        print(f"| {t}, {k}, {m} | {f(ef)} | {f(el)} | {f(ei)} | {ratio(ef, el)} | {ratio(ei, ef)} "
              f"| {f(df)} | {f(dl)} | {f(di)} | {ratio(df, dl)} | {ratio(di, df, '{:.1f}')} |")
    print()
    print("| 200 KB key frame, 10 % loss, send side | µs (wall) | µs (CPU) | data packets | FEC packets | goal |")
    print("|---|---|---|---|---|---|")
    for t in (1, 2):
        b = med.get(f"BM_KeyFrameSend/{t}")
        if b:
            print(f"| FEC type {t} | {f(b['real_time'])} | {f(b['cpu_time'])} | {b['data_pkts']:.0f} "
                  f"| {b['fec_pkts']:.0f} | {'< 1000' if t == 1 else '-'} |")
    print()
    print("load average during the run:", doc["context"].get("load_avg"))


if __name__ == "__main__":
    main(sys.argv[1])
