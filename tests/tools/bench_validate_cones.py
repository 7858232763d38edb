"""Validate time per face of flat cone hulls with rim points pushed out, against a sphere hull of as many
faces: paired rounds, medians. Run pinned to one core: taskset -c 5 python tests/tools/bench_validate_cones.py

  --digest FILE   also write each mesh's problem rows (a hash per mesh) to FILE, to compare two builds
                  (best in a run of its own: it slows the timings of the meshes after it)
  --only NAME     run the cases whose name holds NAME
"""
import argparse
import hashlib
import sys
import time

import numpy as np

import orvanta
from orvanta import Mesh

SURVEY = np.array([512345.6, 7012345.8, 1234.5])


def cube(lo, hi):
    v = np.array([[x, y, z] for z in (0.0, 1.0) for y in (0.0, 1.0) for x in (0.0, 1.0)])
    f = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                  [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]])
    return v * (np.array(hi) - np.array(lo)) + np.array(lo), f


def with_far_box(m, at):
    cv, cf = cube((0, 0, 0), (1, 1, 1))
    return Mesh(np.vstack([m.coords, cv + at + 5000]), np.vstack([m.triangles, cf + len(m.coords)]))


def clouds():
    from scipy.spatial.transform import Rotation
    r = np.random.default_rng(6201)
    a = r.uniform(0, 2 * np.pi, 10000)
    s, b, sd = r.uniform(0, 1, 5000), r.uniform(0, 2 * np.pi, 5000), r.choice([-1.0, 1.0], 5000)
    rim = np.column_stack([500 * np.cos(a), 500 * np.sin(a), np.zeros(10000)])
    inner = np.column_stack([500 * s * np.cos(b), 500 * s * np.sin(b), sd * 1e-3 * (1 - s)])
    rot = Rotation.random(random_state=6201)
    double = orvanta.convex_hull(rot.apply(np.vstack([rim, inner, [[0, 0, 1e-3], [0, 0, -1e-3]]])) + SURVEY)
    up = inner[:, 2] >= 0
    single = orvanta.convex_hull(rot.apply(np.vstack([rim, inner[up], [[0, 0, 1e-3]]])) + SURVEY)
    p = r.normal(size=(len(double.triangles) // 2 + 2, 3))
    sphere = orvanta.convex_hull(500 * p / np.linalg.norm(p, axis=1)[:, None] + SURVEY)
    return double, single, sphere


def pushed(m, count, seed):
    # The `count` vertices farthest from the centre pushed out by 10-30 %.
    v = np.array(m.coords)
    d = np.linalg.norm(v - SURVEY, axis=1)
    far = np.argsort(-d, kind="stable")[:count]
    f = np.random.default_rng(seed).uniform(1.1, 1.3, count)
    v[far] = SURVEY + f[:, None] * (v[far] - SURVEY)
    return Mesh(v, m.triangles)


def moved(m, offset):
    return Mesh(np.array(m.coords) + offset, m.triangles)


def cases():
    double, single, sphere = clouds()
    out = []
    for at_name, shift in (("origin", -SURVEY), ("survey", 0.0 * SURVEY)):
        sph = with_far_box(moved(sphere, shift), SURVEY + shift)
        out.append((f"double cone hull, {at_name}", with_far_box(moved(double, shift), SURVEY + shift), sph))
        for count in (1, 5, 20, 200):
            m = moved(pushed(double, count, 7 + count), shift)
            out.append((f"double cone, {count} pushed out, {at_name}", with_far_box(m, SURVEY + shift), sph))
        out.append((f"single cone, {at_name}", with_far_box(moved(single, shift), SURVEY + shift), sph))
        for count in (1, 20):
            m = moved(pushed(single, count, 3 + count), shift)
            out.append((f"single cone, {count} pushed out, {at_name}", with_far_box(m, SURVEY + shift), sph))
    return out


def seconds_per_face(m):
    t = time.perf_counter()
    m.validate()
    return (time.perf_counter() - t) / len(m.triangles)


def digest(m):
    rows = m.validate().problems.to_pyarrow().to_pylist()
    return hashlib.sha256(repr(rows).encode()).hexdigest()[:16], len(rows)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--digest")
    ap.add_argument("--only")
    args = ap.parse_args()
    lines = []
    for name, m, sphere in cases():
        if args.only and args.only not in name:
            continue
        rounds = [(seconds_per_face(m), seconds_per_face(sphere)) for _ in range(args.rounds)]
        ratio = np.median([a for a, _ in rounds]) / np.median([b for _, b in rounds])
        print(f"{name:42s} faces {len(m.triangles):6d}  {1e6 * np.median([a for a, _ in rounds]):7.2f} us/face"
              f"  ratio {ratio:6.2f}", flush=True)
        # After the timings: reading the rows out slows the validations that follow it.
        if args.digest:
            h, n = digest(m)
            lines.append(f"{name}\t{n}\t{h}")
    if args.digest:
        with open(args.digest, "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    sys.exit(main())
