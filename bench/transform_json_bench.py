"""`NormalScore.to_json` / `from_json` of a fitted transform against Python's `json` on the same lists.

A `NormalScore` fitted to n samples carries three lists of n numbers (the scores of the samples, the
table's values and its scores). The peer is `json.dumps` / `json.loads` of a dict holding the same three
lists as Python floats. Ratios are ours / json's time (below 1: ours faster). The cost per number
(time / 3n) is printed for each size; the peak memory of each side is measured in a fresh child
process as the growth of its peak resident size, next to the size of the text.

    .venv/bin/python bench/transform_json_bench.py                      # 10^6 samples
    .venv/bin/python bench/transform_json_bench.py --sizes 100000 1000000 10000000
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _common import median_time  # noqa: E402


def fitted(n):
    import orvanta as o

    values = np.random.default_rng(3).lognormal(size=n)
    return o.NormalScore().fit(values)


def peer_doc(model):
    doc = json.loads(model.to_json())
    return {"scores": doc["fitted"]["scores"], "values": doc["fitted"]["table"]["values"],
            "table_scores": doc["fitted"]["table"]["scores"]}


def peak_growth(path, side):
    """Peak resident growth (bytes) of reading the text at `path` and writing it again, in a fresh process."""
    code = f"""
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
import json
text = open({str(path)!r}).read()
import orvanta as o
open("/proc/self/clear_refs", "w").write("5")  # resets the peak to the current size
before = status("VmRSS:")
if {side!r} == "ours":
    o.NormalScore.from_json(text).to_json()
else:
    json.dumps(json.loads(text))
print(status("VmHWM:") - before)
"""
    return int(subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[1_000_000])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--memory", action=argparse.BooleanOptionalAction, default=True)
    args = parser.parse_args()
    import orvanta as o

    print(f"{'n':>10} {'op':>10} {'ours s':>9} {'json s':>9} {'ratio':>6} {'ours ns/number':>15}")
    for n in args.sizes:
        model = fitted(n)
        doc = peer_doc(model)
        text = model.to_json()
        peer_text = json.dumps(doc)
        numbers = 3 * n
        rows = [
            ("write", median_time(model.to_json, args.repeat), median_time(lambda: json.dumps(doc), args.repeat)),
            ("read", median_time(lambda: o.NormalScore.from_json(text), args.repeat),
             median_time(lambda: json.loads(peer_text), args.repeat)),
        ]
        for op, ours, peer in rows:
            print(f"{n:>10} {op:>10} {ours:>9.4f} {peer:>9.4f} {ours / peer:>6.2f} {ours / numbers * 1e9:>15.1f}")
        if args.memory:
            with tempfile.TemporaryDirectory() as tmp:
                ours_path, peer_path = Path(tmp) / "ours.json", Path(tmp) / "json.json"
                ours_path.write_text(text)
                peer_path.write_text(peer_text)
                ours_peak, json_peak = peak_growth(ours_path, "ours"), peak_growth(peer_path, "json")
            print(f"{n:>10} {'peak':>10} text {len(text) / 1e6:.1f} MB; read+write peak growth ours "
                  f"{ours_peak / 1e6:.1f} MB ({ours_peak / len(text):.2f}x the text), "
                  f"json {json_peak / 1e6:.1f} MB ({json_peak / len(peer_text):.2f}x)")


if __name__ == "__main__":
    main()
