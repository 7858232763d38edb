"""Distances to class contacts of a block model against scipy's cKDTree, in one process.

`contact_distance` of a regular model of `--blocks` blocks in three classes against the same queries
made with scipy: for each class, one `cKDTree` over the centroids of the other classes, queried with
the centroids of that class (all cores on both sides). Prints both median times and their ratio.

    .venv/bin/python bench/block_classes_peers.py                  # 10^6 blocks
    .venv/bin/python bench/block_classes_peers.py --blocks 200000
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import median_time  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--blocks", type=int, default=1_000_000)
    p.add_argument("--repeat", type=int, default=3)
    a = p.parse_args()

    import orvanta as o
    from scipy.spatial import cKDTree

    side = round(a.blocks ** (1 / 3))
    model = o.BlockModel((0, 0, 0), (5, 5, 2.5), (side, side, side))
    xyz = np.asarray(model.coords)
    # Smooth classes so that contacts are surfaces, as in a real model.
    f = np.sin(xyz[:, 0] / 40) + np.cos(xyz[:, 1] / 55) + np.sin(xyz[:, 2] / 15)
    classes = np.digitize(f, [-0.5, 0.5])

    def peer():
        out = np.empty(len(xyz))
        for c in np.unique(classes):
            mine = classes == c
            out[mine] = cKDTree(xyz[~mine]).query(xyz[mine], workers=-1)[0]
        return out

    np.testing.assert_allclose(o.contact_distance(model, classes), peer(), rtol=0, atol=1e-9)
    ours_t = median_time(lambda: o.contact_distance(model, classes), a.repeat)
    peer_t = median_time(peer, a.repeat)
    print(f"contact_distance, {len(xyz)} blocks: orvanta {ours_t:.3f} s, scipy cKDTree {peer_t:.3f} s, "
          f"ratio {peer_t / ours_t:.2f}x")


if __name__ == "__main__":
    main()
