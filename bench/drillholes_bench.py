"""Drill holes: desurvey, composites, runs, checks and merging against vectorised numpy and pandas.

Five measurements in one run, each the median of a few repeats:

- `Drillholes(...)` of H holes with S surveys each (minimum curvature) against the same formulas
  vectorised over every segment in numpy (cumulative sums per hole);
- `composite(L, ["AU"])` over N contiguous intervals against numpy: the interval boundaries and the
  multiples of L cut into pieces with searchsorted, metal and length summed per composite by bincount;
- `runs("AU", cutoff=...)` over N samples against pandas: run ids from flag changes, groupby sums;
- `check_drillholes` of an N-row interval table against pandas `duplicated` / `groupby().shift()`;
- `merge_intervals` of two N-row tables against numpy: the union of boundaries per hole by one
  lexsort, covering rows by searchsorted.

Inputs are Arrow tables built once outside the timing. The references compute the main result only (no residual rules, no dilution, fewer checks), so the
ratios favour the peers. The script runs itself on one core and on all cores.

    .venv/bin/python bench/drillholes_bench.py                # N = 2,000,000 (checks 1,000,000)
    .venv/bin/python bench/drillholes_bench.py --n 200000     # smaller
"""
import argparse
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import all_threads, child_pinned, median_time  # noqa: E402


def interval_table(n, per_hole, rng, col="AU"):
    holes = n // per_hole
    ids = np.repeat(np.array([f"DH{k:06d}" for k in range(holes)], dtype=object), per_hole)
    length = rng.uniform(0.5, 2.0, holes * per_hole)
    to2 = np.cumsum(length.reshape(holes, per_hole), axis=1)
    to = to2.ravel()
    frm = np.concatenate([np.zeros((holes, 1)), to2[:, :-1]], axis=1).ravel()
    return {"HOLE_ID": ids, "FROM": frm, "TO": to, col: rng.lognormal(size=holes * per_hole)}, holes


def numpy_desurvey(depth, az, inc, holes, stations):
    """Minimum curvature over every segment at once; stations per hole are already sorted."""
    d = depth.reshape(holes, stations)
    a = np.radians(az).reshape(holes, stations)
    i = np.radians(inc).reshape(holes, stations)
    d = np.concatenate([np.zeros((holes, 1)), d], axis=1)
    a = np.concatenate([a[:, :1], a], axis=1)
    i = np.concatenate([i[:, :1], i], axis=1)
    dmd = np.diff(d, axis=1)
    i1, i2, a1, a2 = i[:, :-1], i[:, 1:], a[:, :-1], a[:, 1:]
    cb = np.clip(np.cos(i2 - i1) - np.sin(i1) * np.sin(i2) * (1 - np.cos(a2 - a1)), -1, 1)
    b = np.arccos(cb)
    rf = np.where(b < 1e-9, 1.0, np.tan(b / 2) * 2 / np.where(b < 1e-9, 1.0, b))
    w = dmd / 2 * rf
    e = w * (np.sin(i1) * np.sin(a1) + np.sin(i2) * np.sin(a2))
    nn = w * (np.sin(i1) * np.cos(a1) + np.sin(i2) * np.cos(a2))
    z = -w * (np.cos(i1) + np.cos(i2))
    return np.cumsum(e, axis=1), np.cumsum(nn, axis=1), np.cumsum(z, axis=1)


def numpy_composite(iv, length):
    """Fixed-length composites from each hole's top for contiguous intervals (one domain)."""
    ids, frm, to, au = iv["HOLE_ID"], iv["FROM"], iv["TO"], iv["AU"]
    codes = np.unique(ids, return_inverse=True)[1]
    top = np.zeros(codes.max() + 1)
    hole_end = np.zeros(codes.max() + 1)
    np.maximum.at(hole_end, codes, to)
    cuts_per = np.ceil(hole_end / length).astype(np.int64)
    cut_hole = np.repeat(np.arange(len(cuts_per)), cuts_per)
    cut_at = (np.arange(cut_hole.size) - np.repeat(np.cumsum(cuts_per) - cuts_per, cuts_per)) * length + top[cut_hole]
    # Pieces: every interval split at the multiples of `length` inside it.
    key_b = np.concatenate([codes * 1e9 + frm, cut_hole * 1e9 + cut_at, codes * 1e9 + to])
    key_b = np.unique(key_b)
    starts = key_b[:-1]
    mids = (key_b[:-1] + key_b[1:]) / 2
    row = np.searchsorted(codes * 1e9 + frm, mids, side="right") - 1
    ok = (row >= 0) & (mids < codes[row] * 1e9 + to[row])
    piece = (key_b[1:] - starts)[ok]
    comp = np.floor((mids[ok] - codes[row[ok]] * 1e9) / length).astype(np.int64) + np.repeat(0, ok.sum())
    gid = codes[row[ok]] * (cuts_per.max() + 1) + comp
    uniq, inv = np.unique(gid, return_inverse=True)
    metal = np.bincount(inv, piece * au[row[ok]])
    sampled = np.bincount(inv, piece)
    return metal / sampled, sampled


def pandas_runs(iv, cutoff):
    import pandas as pd

    df = pd.DataFrame(iv)
    ore = df.AU >= cutoff
    run = ((ore != ore.shift()) | (df.HOLE_ID != df.HOLE_ID.shift())).cumsum()
    df["len"] = df.TO - df.FROM
    df["metal"] = df.AU * df.len
    g = df.groupby(run).agg(hole=("HOLE_ID", "first"), frm=("FROM", "first"), to=("TO", "last"), length=("len", "sum"),
                            metal=("metal", "sum"))
    g["grade"] = g.metal / g.length
    return g


def pandas_checks(iv):
    import pandas as pd

    df = pd.DataFrame(iv)
    out = pd.DataFrame(index=df.index)
    out["missing"] = df.HOLE_ID.isna() | ~np.isfinite(df.FROM) | ~np.isfinite(df.TO)
    out["inverted"] = df.FROM >= df.TO
    out["out_of_range"] = df.FROM < 0
    out["duplicate"] = df.duplicated(["HOLE_ID", "FROM"])
    srt = df.sort_values(["HOLE_ID", "FROM", "TO"], kind="stable")
    prev = srt.groupby("HOLE_ID").TO.shift()
    out["overlap"] = (prev - 1e-6 > srt.FROM).reindex(df.index)
    out["gap"] = (srt.FROM > prev + 1e-6).reindex(df.index)
    out["sentinel"] = df.AU.isin([-99.0, -999.0, -9999.0])
    return out


def numpy_merge(left, right):
    """Per hole, the union of both tables' boundaries; covering rows by searchsorted on the keys."""
    lcodes, rcodes = (np.searchsorted(np.unique(left["HOLE_ID"]), t["HOLE_ID"]) for t in (left, right))
    lk_f, lk_t = lcodes * 1e9 + left["FROM"], lcodes * 1e9 + left["TO"]
    rk_f, rk_t = rcodes * 1e9 + right["FROM"], rcodes * 1e9 + right["TO"]
    bounds = np.unique(np.concatenate([lk_f, lk_t, rk_f, rk_t]))
    mids = (bounds[:-1] + bounds[1:]) / 2
    lo = np.argsort(lk_f, kind="stable")
    ro = np.argsort(rk_f, kind="stable")
    li = np.searchsorted(lk_f[lo], mids, side="right") - 1
    ri = np.searchsorted(rk_f[ro], mids, side="right") - 1
    lrow = np.where((li >= 0) & (mids < lk_t[lo][np.maximum(li, 0)]), lo[np.maximum(li, 0)], -1)
    rrow = np.where((ri >= 0) & (mids < rk_t[ro][np.maximum(ri, 0)]), ro[np.maximum(ri, 0)], -1)
    keep = (lrow >= 0) | (rrow >= 0)
    au = np.where(lrow >= 0, left["AU"][lrow], np.nan)[keep]
    cu = np.where(rrow >= 0, right["CU"][rrow], np.nan)[keep]
    return bounds[:-1][keep], au, cu


def run(n, holes_desurvey, stations, repeat):
    import orvanta as o
    import pyarrow as pa

    def arrow(t):
        # Tables reach us as Arrow tables, converted once outside the timing.
        return pa.table({k: pa.array(v) for k, v in t.items()})

    rng = np.random.default_rng(11)
    threads = len(os.sched_getaffinity(0))
    rows = []

    # Desurvey.
    hd = holes_desurvey
    ids = np.array([f"H{k:06d}" for k in range(hd)], dtype=object)
    depth = np.cumsum(rng.uniform(5, 20, (hd, stations)), axis=1).ravel()
    az = (np.cumsum(rng.normal(0, 3, (hd, stations)), axis=1) + rng.uniform(0, 360, (hd, 1))).ravel() % 360
    inc = np.clip(30 + np.cumsum(rng.normal(0, 1, (hd, stations)), axis=1), 0, 80).ravel()
    collar = {"HOLE_ID": ids, "X": np.zeros(hd), "Y": np.zeros(hd), "Z": np.zeros(hd)}
    survey = {"HOLE_ID": np.repeat(ids, stations), "DEPTH": depth, "AZIMUTH": az, "INC": inc}

    collar_t, survey_t = arrow(collar), arrow(survey)

    def ours_desurvey():
        return o.Drillholes(collar_t, survey_t, inclination="INC")

    e, nn, z = numpy_desurvey(depth, az, inc, hd, stations)
    p = ours_desurvey().paths()
    diff = np.abs(p["x"].reshape(hd, stations + 1)[:, 1:] - e).max()
    rows.append(("desurvey", "numpy", hd * stations, median_time(ours_desurvey, repeat),
                 median_time(lambda: numpy_desurvey(depth, az, inc, hd, stations), repeat), f"max |dx| {diff:.1e}"))

    # Composites.
    iv, holes = interval_table(n, 50, rng)
    c = {"HOLE_ID": np.unique(iv["HOLE_ID"]), "X": np.zeros(holes), "Y": np.zeros(holes), "Z": np.zeros(holes)}
    dh = o.Drillholes(c, {"HOLE_ID": [], "DEPTH": [], "AZIMUTH": [], "DIP": []}, arrow(iv))
    comp = dh.composite(4.0, ["AU"])
    ref_grade, ref_len = numpy_composite(iv, 4.0)
    metal_diff = abs((comp["AU"] * comp["AU_length"]).sum() - (ref_grade * ref_len).sum()) / (ref_grade * ref_len).sum()
    rows.append(("composite", "numpy", n, median_time(lambda: dh.composite(4.0, ["AU"]), repeat),
                 median_time(lambda: numpy_composite(iv, 4.0), repeat),
                 f"{len(comp)} vs {ref_grade.size} composites, metal rel diff {metal_diff:.1e}"))

    # Runs.
    r = dh.runs("AU", cutoff=1.0).to_pandas()
    ref = pandas_runs(iv, 1.0)
    rows.append(("runs", "pandas", n, median_time(lambda: dh.runs("AU", cutoff=1.0), repeat),
                 median_time(lambda: pandas_runs(iv, 1.0), repeat), f"{len(r)} vs {len(ref)} runs"))

    # Checks on half as many rows.
    half = {k: v[: n // 2] for k, v in iv.items()}
    cc = {"HOLE_ID": np.unique(half["HOLE_ID"]), "X": np.zeros(holes), "Y": np.zeros(holes), "Z": np.zeros(holes)}
    cc = {k: v[: len(cc["HOLE_ID"])] for k, v in cc.items()}
    half_t = arrow(half)
    flags = o.check_drillholes(cc, None, half_t)[0]["intervals"].to_pandas()
    ref_flags = pandas_checks(half)
    same = int((flags.overlap.to_numpy() == ref_flags.overlap.to_numpy()).sum())
    rows.append(("check_drillholes", "pandas", n // 2, median_time(lambda: o.check_drillholes(cc, None, half_t), repeat),
                 median_time(lambda: pandas_checks(half), repeat), f"{same} of {n // 2} overlap flags agree"))

    # Merging.
    left, _ = interval_table(n, 50, rng)
    right, _ = interval_table(n, 50, rng, col="CU")
    left_t, right_t = arrow(left), arrow(right)
    merged = o.merge_intervals(left_t, right_t)
    ref_from, _, _ = numpy_merge(left, right)
    rows.append(("merge_intervals", "numpy", n, median_time(lambda: o.merge_intervals(left_t, right_t), repeat),
                 median_time(lambda: numpy_merge(left, right), repeat), f"{len(merged)} vs {ref_from.size} pieces"))

    print(f"threads: {threads}; desurvey {hd} holes x {stations} surveys; N = {n}; median of {repeat}")
    print(f"  {'operation':<18}{'items':>10}{'ours ms':>10}{'peer':>8}{'peer ms':>10}{'speed-up':>10}  check")
    for name, peer, items, ours, theirs, note in rows:
        print(f"  {name:<18}{items:>10}{ours * 1e3:>10.1f}{peer:>8}{theirs * 1e3:>10.1f}{theirs / ours:>9.2f}x  {note}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=2_000_000, help="intervals and samples (default 2,000,000)")
    parser.add_argument("--holes", type=int, default=20_000, help="holes to desurvey (default 20,000)")
    parser.add_argument("--stations", type=int, default=30, help="surveys per hole (default 30)")
    parser.add_argument("--repeat", type=int, default=3, help="repeats, median reported (default 3)")
    parser.add_argument("--threads", type=int, default=0, help="only this many cores (default: 1, then all)")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        run(args.n, args.holes, args.stations, args.repeat)
        return
    for threads in [args.threads] if args.threads else [1, all_threads()]:
        subprocess.run([sys.executable, __file__, "--n", str(args.n), "--holes", str(args.holes), "--stations",
                        str(args.stations), "--repeat", str(args.repeat), "--worker"], check=True,
                       **child_pinned(threads))


if __name__ == "__main__":
    main()
