#!/usr/bin/env python3
"""Turns flt_bench JSON output (with repetitions) into a markdown table.

Usage: flt_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
         --benchmark_out=out.json --benchmark_out_format=json
       flt_table.py out.json
"""
import json
import sys


def main(path):
    doc = json.load(open(path))
    med = {}
    for b in doc["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        med[b["run_name"]] = b

    def get(kind, *args):
        return med.get(kind + "/" + "/".join(str(a) for a in args))

    def mbs(b):
        return b["bytes_per_second"] / 1e6 if b else None

    def us(b):
        return b["real_time"] if b else None

    def f(x, fmt="{:.0f}"):
        return fmt.format(x) if x is not None else "n/a"

    jobs = [(10, 4), (32, 8), (100, 20), (128, 28), (300, 60), (1000, 200)]
    print("| k, m | block | field | encode ref MB/s | encode SSSE3 MB/s | ISA-L encode MB/s | SSSE3 / ISA-L encode "
          "| decode ref MB/s (µs) | decode SSSE3 MB/s (µs) | ISA-L decode MB/s (µs) | ISA-L / SSSE3 decode time |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for k, m in jobs:
        for ln in (1200, 65536):
            er, es = get("BM_FltEncode", k, m, ln, 0), get("BM_FltEncode", k, m, ln, 4)
            dr, ds = get("BM_FltDecode", k, m, ln, 0), get("BM_FltDecode", k, m, ln, 4)
            ie, idd = get("BM_IsalEncode", k, m, ln), get("BM_IsalDecode", k, m, ln)
            d = 1 << (min(k, m) - 1).bit_length()
            n = 1 << (max(k, m) + d - 1).bit_length()
            field = "GF(2^16)" if n > 256 else "GF(2^8)"
            ratio_e = f(mbs(es) / mbs(ie), "{:.2f}") if es and ie else "n/a"
            ratio_d = f(us(idd) / us(ds), "{:.1f}x") if ds and idd else "n/a"
            print(f"| {k}, {m} | {ln} | {field} | {f(mbs(er))} | {f(mbs(es))} | {f(mbs(ie))} | {ratio_e} "
                  f"| {f(mbs(dr))} ({f(us(dr), '{:.1f}')}) | {f(mbs(ds))} ({f(us(ds), '{:.1f}')}) "
                  f"| {f(mbs(idd))} ({f(us(idd), '{:.1f}')}) | {ratio_d} |")
    print()
    print("| set-up | µs |")
    print("|---|---|")
    for v in (1, 2):
        for s in (0, 4):
            b = get("BM_FltInit", v, s)
            print(f"| FLTInit + FLTFree, version {v}, {'SSSE3' if s else 'reference'} kernels | {f(us(b), '{:.0f}')} |")
    for k, m in jobs[:4]:
        b = get("BM_IsalInitTables", k, m)
        print(f"| ISA-L ec_init_tables k={k} m={m} | {f(us(b), '{:.1f}')} |")
    print()
    print("load average during the run:", doc["context"].get("load_avg"))


if __name__ == "__main__":
    main(sys.argv[1])
