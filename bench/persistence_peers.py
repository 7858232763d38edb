"""Saving and restoring large models against Python's `json` on the same lists.

Two cases, each at several sizes so that the cost per number shows whether it stays flat:

- `SNESIM._state` / `_from_state` of a simulator built on a categorical training image of n cells
  (stripes three cells wide on a square grid). The peer is `json.dumps` / `json.loads` of a dict
  holding the image's dimensions and its n codes as Python ints. Our restore rebuilds the image and
  the model with the constructor's checks; the peer only parses.
- `NormalScore.to_json` / `from_json` of a transform fitted to n samples, which carries three lists of
  n numbers (the scores of the samples, the table's values and its scores). The peer is `json.dumps` /
  `json.loads` of a dict holding the same three lists as Python floats.

Ratios are ours / json's time (below 1: ours faster). The peak memory of each side is measured in a
fresh child process as the growth of its peak resident size over reading the text and writing it
again, next to the size of the text.

    .venv/bin/python bench/persistence_peers.py      # SNESIM 10^5 to 10^7 cells, NormalScore 10^5 and 10^6
    .venv/bin/python bench/persistence_peers.py --snesim --normal-score 100000 1000000 10000000  # 2.5 GB peak
"""
import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _common import median_time  # noqa: E402



def snesim(n):
    import orvanta as o

    nx = int(round(n ** 0.5))
    ny = n // nx
    codes = ((np.arange(nx) // 3) % 2)[None, :].repeat(ny, axis=0).astype(float)
    image = o.BlockModel((0, 0, 0), (1, 1, 1), (nx, ny, 1)).with_column("f", codes.ravel())
    return o.SNESIM(image, "f", template_size=8, n_levels=1)


def normal_score(n):
    import orvanta as o

    return o.NormalScore().fit(np.random.default_rng(3).lognormal(size=n))


def snesim_peer(text):
    doc = json.loads(text)
    return {"ti_dims": doc["ti_dims"], "ti_codes": doc["ti_codes"]}


def normal_score_peer(text):
    doc = json.loads(text)
    return {"scores": doc["fitted"]["scores"], "values": doc["fitted"]["table"]["values"],
            "table_scores": doc["fitted"]["table"]["scores"]}


# What a child process runs on the text in `text` once its peak is reset.
ROUND_TRIPS = {
    ("snesim", "ours"): "o.SNESIM._from_state(text, None)._state()",
    ("normal_score", "ours"): "o.NormalScore.from_json(text).to_json()",
    ("snesim", "json"): "json.dumps(json.loads(text))",
    ("normal_score", "json"): "json.dumps(json.loads(text))",
}


def peak_growth(path, case, side):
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
{ROUND_TRIPS[(case, side)]}
print(status("VmHWM:") - before)
"""
    return int(subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout)


def run_case(case, n, repeat, memory):
    import orvanta as o

    model = snesim(n) if case == "snesim" else normal_score(n)
    if case == "snesim":
        text = model._state()[0]
        write = model._state
        read = lambda: o.SNESIM._from_state(text, None)  # noqa: E731
        doc = snesim_peer(text)
        numbers = len(doc["ti_codes"])
    else:
        text = model.to_json()
        write = model.to_json
        read = lambda: o.NormalScore.from_json(text)  # noqa: E731
        doc = normal_score_peer(text)
        numbers = 3 * n
    peer_text = json.dumps(doc)
    rows = [
        ("write", median_time(write, repeat), median_time(lambda: json.dumps(doc), repeat)),
        ("read", median_time(read, repeat), median_time(lambda: json.loads(peer_text), repeat)),
    ]
    for op, ours, peer in rows:
        print(f"{case:>12} {n:>10} {op:>6} {ours:>9.4f} {peer:>9.4f} {ours / peer:>6.2f} (json) "
              f"{ours / numbers * 1e9:>8.1f} {peer / numbers * 1e9:>8.1f}")
    if memory:
        del model, doc
        with tempfile.TemporaryDirectory() as tmp:
            ours_path, peer_path = Path(tmp) / "ours.json", Path(tmp) / "json.json"
            ours_path.write_text(text)
            peer_path.write_text(peer_text)
            ours_peak, json_peak = peak_growth(ours_path, case, "ours"), peak_growth(peer_path, case, "json")
        print(f"{case:>12} {n:>10} {'peak':>6} text {len(text) / 1e6:.1f} MB; read+write peak growth ours "
              f"{ours_peak / 1e6:.1f} MB ({ours_peak / len(text):.2f}x the text), "
              f"json {json_peak / 1e6:.1f} MB ({json_peak / len(peer_text):.2f}x)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--snesim", type=int, nargs="*", default=[100_000, 1_000_000, 10_000_000],
                        help="training image cells")
    parser.add_argument("--normal-score", type=int, nargs="*", default=[100_000, 1_000_000], help="fitted samples")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--memory", action=argparse.BooleanOptionalAction, default=True)
    args = parser.parse_args()

    print(f"{'case':>12} {'n':>10} {'op':>6} {'ours s':>9} {'json s':>9} {'ratio':>13} "
          f"{'ns/number':>8} {'json':>8}")
    for n in args.snesim:
        run_case("snesim", n, args.repeat, args.memory)
    for n in args.normal_score:
        run_case("normal_score", n, args.repeat, args.memory)


if __name__ == "__main__":
    main()
