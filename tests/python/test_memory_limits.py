"""Free memory as the process's own limits leave it, seen by the engine's checks and orvanta._memory."""

import json
import os
import re
import subprocess
import sys
import textwrap

import pytest


def run_child(code, timeout=120):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_available_memory_honours_the_address_space_limit():
    out = run_child("""
        import resource
        import orvanta._memory as m
        def vm(key):
            for line in open("/proc/self/status"):
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        free = m.available()
        limit = vm("VmSize") + (256 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
        room = m.available()
        print(free, room, limit - vm("VmSize"))
    """)
    free, room, left = map(int, out.split())
    assert room <= left + (1 << 20) and room <= free
    assert room > (128 << 20)


def test_geojson_with_a_property_per_feature_is_refused_under_an_address_space_limit(tmp_path):
    # 20,000 features, each with a property name of its own: 1.8 MB naming 400 million cells.
    path = tmp_path / "names.geojson"
    features = [{"type": "Feature", "geometry": {"type": "Point", "coordinates": [i, 0]},
                 "properties": {f"p{i}": 1}} for i in range(20000)]
    path.write_text(json.dumps({"type": "FeatureCollection", "features": features}))
    assert 1_500_000 < path.stat().st_size < 2_500_000
    out = run_child(f"""
        import resource
        import orvanta as o
        def vm(key):
            for line in open("/proc/self/status"):
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm("VmSize") + (1 << 30), resource.RLIM_INFINITY))
        try:
            o.read_geojson({str(path)!r})
        except Exception as e:
            print(type(e).__name__, e)
    """, timeout=60)
    assert out.strip() == "InvalidInput GeoJSON: properties too large for the available memory"


READ_UNDER_LIMIT = """
    import resource
    import orvanta as o
    import orvanta._memory as memory
    def vm(key):
        for line in open("/proc/self/status"):
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm("VmSize") + (256 << 20), resource.RLIM_INFINITY))
    if {guess_high}:
        memory.available = lambda: 1 << 62
    for path in {paths!r}:
        try:
            (o.read_vtk if ".vt" in path else o.read_mesh)(path)
            print("read")
        except Exception as e:
            print(type(e).__name__, e)
"""


def test_mesh_and_vtk_files_beyond_the_free_memory_are_refused_as_invalid_input(tmp_path):
    # Sparse files of 4 GiB, far beyond the 256 MiB an address-space limit leaves: refused from their
    # size, in the one class of every size checked against the free memory.
    heads = {"m.obj": b"v 0 0 0\n", "m.stl": b"solid x\n", "m.ply": b"ply\n",
             "p.vtu": b'<VTKFile type="UnstructuredGrid">', "g.vti": b'<VTKFile type="ImageData">'}
    paths = []
    for name, head in heads.items():
        path = tmp_path / name
        path.write_bytes(head)
        os.truncate(path, 4 << 30)
        paths.append(str(path))
    out = run_child(READ_UNDER_LIMIT.format(guess_high=False, paths=paths)).splitlines()
    assert out == ["InvalidInput invalid mesh file: file too large for the available memory"] * 3 + [
        f"InvalidInput VTK: {p}: file too large for the available memory" for p in paths[3:]]


# The sanitizer's operator new ends the process on an allocation that fails instead of throwing.
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer aborts on a failed allocation")
def test_a_vtk_read_that_outgrows_the_free_memory_is_refused_as_invalid_input(tmp_path):
    # The probe's figure is only a guess at what a read will find: here it guesses far too high, and
    # a grid of 4e8 nodes (9.6 GB of positions) meets the limit while it is built.
    path = tmp_path / "g.vti"
    path.write_text('<VTKFile type="ImageData"><ImageData WholeExtent="0 1999 0 1999 0 99"><Piece/>'
                    "</ImageData></VTKFile>")
    out = run_child(READ_UNDER_LIMIT.format(guess_high=True, paths=[str(path)]))
    assert out.strip() == f"InvalidInput VTK: {path}: file too large for the available memory"


# The sanitizer's own mappings and its failed allocations do not survive an address-space limit.
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer aborts on a failed allocation")
def test_reads_under_an_address_space_limit_never_fail_to_start_threads(tmp_path):
    # Each reader in a fresh process whose address space has a few MB to a few GB left: the result is the
    # same as without the limit, or the lack of memory is reported as such; never a failure to start a
    # thread, never an abort. The pool starts no thread it may not have room for.
    import numpy as np
    import orvanta as o
    rng = np.random.default_rng(5)
    n = 200
    x, y = np.meshgrid(np.arange(n, dtype=float), np.arange(n, dtype=float))
    a = (np.arange(n - 1)[:, None] * n + np.arange(n - 1)[None, :]).ravel()
    mesh = o.Mesh(np.c_[x.ravel(), y.ravel(), np.sin(x.ravel())],
                  np.r_[np.c_[a, a + 1, a + n], np.c_[a + 1, a + n + 1, a + n]])
    points = o.PointSet(rng.uniform(0, 1000, (50_000, 3)), {"au": rng.uniform(0, 1, 50_000)}, crs="EPSG:32633")
    model = o.BlockModel((0.0, 0.0, -400.0), (10.0, 10.0, 4.0), (60, 60, 100),
                         attributes={"v": rng.uniform(0, 1, 360_000)})
    o.write_mesh(tmp_path / "m.obj", mesh)
    o.write_vtk(tmp_path / "m.vtu", mesh)
    o.write_csv(tmp_path / "p.csv", points)
    o.write_parquet(tmp_path / "p.parquet", points)
    o.write_shapefile(tmp_path / "p.shp", points)
    o.write_geotiff(tmp_path / "r.tif", o.BlockModel((0.0, 0.0, 0.0), (10.0, 10.0, 1.0), (600, 600, 1),
                                                    attributes={"g": rng.uniform(0, 1, 360_000)}))
    o.write_segy(tmp_path / "c.sgy", model, "v")
    child = f"""
        import hashlib, json, resource, sys
        import numpy as np, pyarrow as pa
        import pyarrow.compute  # the digest's own module, loaded before the limit rather than measured under it
        import orvanta as o
        folder = {str(tmp_path)!r}
        def digest(r):
            h = hashlib.sha1()
            if isinstance(r, o.Mesh):
                h.update(np.ascontiguousarray(r.coords).tobytes()); h.update(np.ascontiguousarray(r.triangles).tobytes())
            else:
                if hasattr(r, "coords"):
                    h.update(np.ascontiguousarray(r.coords).tobytes())
                for c in pa.table(r.attributes if hasattr(r, "attributes") else r).columns:
                    h.update(repr(c.to_pylist()[:: 997]).encode()); h.update(str(len(c)).encode())
            return h.hexdigest()
        reads = {{"obj": lambda: o.read_mesh(folder + "/m.obj"), "vtu": lambda: o.read_vtk(folder + "/m.vtu"),
                 "csv": lambda: o.read_csv(folder + "/p.csv"), "parquet": lambda: o.read_parquet(folder + "/p.parquet"),
                 "shp": lambda: o.read_shapefile(folder + "/p.shp"), "tif": lambda: o.read_geotiff(folder + "/r.tif"),
                 "sgy": lambda: o.read_segy(folder + "/c.sgy")}}
        extra = int(sys.argv[1])
        if extra:
            vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
            resource.setrlimit(resource.RLIMIT_AS, (vm + (extra << 20),) * 2)
        out = {{}}
        for name, read in reads.items():
            try:
                out[name] = "ok " + digest(read())
            except MemoryError:
                out[name] = "MemoryError"
            except o.InvalidInput as e:
                out[name] = "InvalidInput " + str(e)
            except BaseException as e:
                out[name] = type(e).__name__ + " " + str(e)
        print(json.dumps(out))
    """
    def run(extra):
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(child), str(extra)], capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 0, (extra, done.returncode, done.stderr[-2000:])
        return json.loads(done.stdout)
    reference = run(0)
    assert all(v.startswith("ok ") for v in reference.values()), reference
    for extra in (8, 12, 16, 24, 32, 48, 64, 96, 160, 3000):
        for name, outcome in run(extra).items():
            assert (outcome == reference[name] or outcome == "MemoryError"
                    or re.fullmatch(r"InvalidInput .*(too large|does not fit).* memory.*", outcome)), \
                (extra, name, outcome)


def test_random_path_runs_refuse_their_options_before_the_memory_of_their_paths():
    # 3 million point targets: two paths side by side need more than the room left. A bad option is
    # what the run refuses first, as it did before the paths' memory was checked once for the run.
    out = run_child("""
        import resource
        import numpy as np
        import orvanta as o
        def vm(key):
            for line in open("/proc/self/status"):
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        rng = np.random.default_rng(3)
        xy = rng.uniform(0, 50, (30, 2))
        v = np.sin(xy[:, 0] / 9) + xy[:, 1] / 10
        vario = o.Variogram([o.Structure("spherical", 1.0, 30.0)])
        targets = np.random.default_rng(1).uniform(0, 50, (3_000_000, 2))
        simulators = {"SGS": o.SGS(vario, o.Search(40.0)).fit(xy, v), "DSS": o.DSS(vario, o.Search(40.0)).fit(xy, v)}
        resource.setrlimit(resource.RLIMIT_AS, (vm("VmSize") + (400 << 20), resource.RLIM_INFINITY))
        for name, sim in simulators.items():
            for options in ({}, {"quantiles": [2.0]}, {"keep": [5]}):
                try:
                    sim.simulate(targets, n=2, seed=1, **options)
                    print(name, "ran")
                except Exception as e:
                    print(name, type(e).__name__, e)
    """, timeout=300)
    lines = out.strip().splitlines()
    assert len(lines) == 6, out
    for name, (plain, quantiles, keep) in zip(("SGS", "DSS"), zip(*[iter(lines)] * 3)):
        assert plain.startswith(f"{name} InvalidInput invalid parameters: a random path of 3000000 nodes"), plain
        assert quantiles == f"{name} InvalidInput invalid parameters: quantiles must be in [0, 1]"
        assert keep == f"{name} InvalidInput invalid parameters: keep lists realization 5, but there are 2; indices start at 0"


# The checked need of a run per node, read from the refusal of a run far too large, then runs a little
# inside and a little outside the checked budget under an address-space limit: the first runs, the
# second is refused at once, before any realization starts.
PATHS_UNDER_LIMIT = """
    import re, resource, time
    import numpy as np
    import orvanta as o
    from orvanta.errors import InvalidInput
    def vm():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    rng = np.random.default_rng(3)
    xyz = rng.uniform(0, 1000, (300, 3))
    v = rng.normal(size=300)
    vario = o.Variogram([o.Structure("spherical", 1.0, 150.0)])
    search = o.Search(60.0, max_samples=8)
    sims = {"SGS": o.SGS(vario, search).fit(xyz, v), "DSS": o.DSS(vario, search).fit(xyz, v),
            "MultivariateSimulation": o.MultivariateSimulation(o.PCA(), [o.SGS(vario, search)] * 2).fit(
                xyz, np.column_stack([v, 0.6 * v + rng.normal(size=300)]))}
    for sim in sims.values():
        sim.simulate(rng.uniform(0, 1000, (2000, 3)), n=8, seed=1)  # workers started
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    def run(sim, nodes, room):
        targets = np.random.default_rng(1).uniform(0, 1000, (nodes, 3))
        resource.setrlimit(resource.RLIMIT_AS, (vm() + room, hard))
        start = time.perf_counter()
        try:
            sim.simulate(targets, n=2, seed=1)
            out = "ran"
        except (InvalidInput, MemoryError) as e:
            out = type(e).__name__ + " " + str(e)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        return out, time.perf_counter() - start
    room = 120 << 20
    budget = 0.7 * room
    for name, sim in sims.items():
        probe, _ = run(sim, 100_000, 40 << 20)
        need = re.match(r"InvalidInput invalid parameters: a random path of 100000 nodes in each of 2 "
                        r"realizations at once needs about ([0-9.]+) MB", probe)
        print(name, "probe", probe if need is None else "refused")
        if need is None:
            continue
        each = float(need.group(1)) * 1e6 / 200_000  # bytes a node in one realization
        # Inside: the targets' coordinates (24 bytes a node) are copied before the check.
        inside = int(0.85 * budget / (2 * each + 24))
        outside = int(1.1 * budget / (2 * each))
        print(name, "inside", run(sim, inside, room)[0])
        out, seconds = run(sim, outside, room)
        print(name, "outside", out, seconds < 2)
"""


@pytest.mark.serial
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the address-space limit as Linux counts it")
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="two realizations side by side")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's shadow memory")
def test_a_random_path_run_inside_its_checked_budget_runs_and_one_outside_is_refused_at_once():
    lines = run_child(PATHS_UNDER_LIMIT, timeout=300).strip().splitlines()
    for name in ("SGS", "DSS", "MultivariateSimulation"):
        probe, inside, outside = [line for line in lines if line.startswith(name + " ")]
        assert probe == f"{name} probe refused", probe
        assert inside == f"{name} inside ran", inside
        assert re.fullmatch(rf"{name} outside InvalidInput invalid parameters: a random path of \d+ nodes in each "
                            r"of 2 realizations at once needs about .* True", outside), outside


def test_multivariate_runs_refuse_their_options_before_the_memory_of_their_summaries():
    # A trillion realizations: their summaries need more than any memory. A bad option is what the run
    # refuses first, as the other runs do.
    out = run_child("""
        import numpy as np
        import orvanta as o
        rng = np.random.default_rng(3)
        xyz = rng.uniform(0, 100, (30, 3))
        v = rng.normal(size=30)
        vario = o.Variogram([o.Structure("spherical", 1.0, 30.0)])
        sim = o.MultivariateSimulation(o.PCA(), [o.SGS(vario, o.Search(40.0))] * 2).fit(
            xyz, np.column_stack([v, 0.6 * v + rng.normal(size=30)]))
        targets = rng.uniform(0, 100, (50, 3))
        for options in ({"quantiles": [0.5]}, {"quantiles": [2.0]}, {"keep": [10**13]}):
            try:
                sim.simulate(targets, n=10**12, seed=1, **options)
                print("ran")
            except Exception as e:
                print(type(e).__name__, e)
    """)
    plain, quantiles, keep = out.strip().splitlines()
    # The figures in the words of every other memory refusal.
    assert re.fullmatch(r"InvalidInput simulate of 1000000000000 realizations needs about [0-9.]+ GB, above the "
                        r"[0-9.]+ [MG]B of free memory", plain), plain
    assert quantiles == "InvalidInput invalid parameters: quantiles must be in [0, 1]"
    assert keep == ("InvalidInput invalid parameters: keep lists realization 10000000000000, but there are "
                    "1000000000000; indices start at 0")


def test_dense_implicit_systems_beyond_the_free_memory_say_by_how_much():
    # 2,500 points: a dense system of about 100 MB against some 40 MB of room. The figures tell the
    # need above the room, in the units that show it.
    out = run_child("""
        import resource
        import numpy as np
        import orvanta as o
        def vm(key):
            for line in open("/proc/self/status"):
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        xyz = np.random.default_rng(4).uniform(0, 100, (2500, 3))
        values = np.sin(xyz[:, 0] / 9)
        models = {"rbf": o.ImplicitModel(kernel="thin-plate", patch=0),
                  "kriging": o.ImplicitModel(engine="kriging",
                                             variogram=o.Variogram([o.Structure("gaussian", 1.0, 30.0)]))}
        resource.setrlimit(resource.RLIMIT_AS, (vm("VmSize") + (60 << 20), resource.RLIM_INFINITY))
        for name, model in models.items():
            try:
                model.fit(xyz, values)
                print(name, "fitted")
            except Exception as e:
                print(name, type(e).__name__, e)
    """)
    lines = out.strip().splitlines()
    assert len(lines) == 2, out
    for line in lines:
        found = re.search(r"needs about ([0-9.]+) MB, above the ([0-9.]+) MB of free memory", line)
        assert found, line
        assert float(found[1]) > float(found[2]) > 0, line


# Outputs sized by a user's count, a broadcast view or a count of targets, with some 60 MB of room: each is
# refused in words, the need above the free memory, before any of the work.
REFUSED_UNDER_LIMIT = """
    import resource
    import numpy as np
    import orvanta as o
    from orvanta._orvanta import _Estimator
    def vm():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    rng = np.random.default_rng(3)
    xyz = rng.uniform(0, 1000, (300, 3))
    v = rng.normal(size=300)
    vario = o.Variogram([o.Structure("spherical", 1.0, 150.0)])
    kd = o.KernelDensity().fit(v)
    gm = o.GaussianMixture(components=1).fit(np.column_stack([v, v + rng.normal(size=300)]))
    uc = o.UniformConditioning(o.HermiteAnamorphosis().fit(rng.lognormal(0.0, 0.6, 400)), 0.5, r_panel=0.3)
    kriging = _Estimator("ordinary", o.Search(200.0, max_samples=8), vario).fit(xyz, v)
    cokriging = o.Cokriging(o.Coregionalization([[0.1, 0.0], [0.0, 0.1]], structures=[("spherical", 150.0,
                            [[1.0, 0.5], [0.5, 1.0]])]), o.Search(200.0, max_samples=8))
    cokriging.fit(np.vstack([xyz, xyz + 1.0]), np.r_[v, 2 * v], np.repeat([0, 1], 300))
    dual = o.DualKriging(vario).fit(xyz, v)
    bands = o.TurningBands(vario, search=o.Search(60.0, max_samples=8)).fit(xyz, v)
    for run in (kriging, cokriging, dual):
        run.predict(xyz[:10])
    bands.simulate(xyz[:10], n=2, seed=1)
    more = np.random.default_rng(1).uniform(0, 1000, (2_200_000, 3))
    many = more[:2_000_000]
    nodes = many[:1_000_000]
    calls = {
        "KernelDensity.sample": lambda: kd.sample(2**31),
        "GaussianMixture.sample": lambda: gm.sample(2**31),
        "localized_grades": lambda: uc.localized_grades(1.0, 2**31),
        "normal_cdf": lambda: o.normal_cdf(np.broadcast_to(0.5, (2**31,))),
        "predict": lambda: kriging.predict(many),
        "cokriging": lambda: cokriging.predict(many, return_variance=True),
        "DualKriging": lambda: dual.predict(more),
        "TurningBands": lambda: bands.simulate(nodes, n=2, seed=1),
    }
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    for name, call in calls.items():
        resource.setrlimit(resource.RLIMIT_AS, (vm() + (60 << 20), hard))
        try:
            call()
            print(name, "ran")
        except Exception as e:
            print(name, type(e).__name__, e)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the address-space limit as Linux counts it")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's shadow memory")
def test_outputs_sized_by_counts_and_targets_are_refused_in_words_under_an_address_space_limit():
    lines = dict(line.split(" ", 1) for line in run_child(REFUSED_UNDER_LIMIT, timeout=300).strip().splitlines())
    free = r"above the [0-9.]+ MB of free memory"
    expected = {
        "KernelDensity.sample": rf"n is too large: 2147483648 values need about 17\.2 GB, {free}",
        "GaussianMixture.sample": rf"n is too large: 6442450944 values need about 51\.5 GB, {free}",
        "localized_grades": rf"n_smu is too large: 2147483648 values need about 17\.2 GB, {free}",
        "normal_cdf": rf"an array of 2147483648 values needs about 17\.2 GB, {free}",
        "predict": rf"a prediction at 2000000 targets needs about 32\.0 MB, {free}",
        "cokriging": rf"a prediction at 2000000 targets needs about 64\.0 MB, {free}",
        "DualKriging": rf"a prediction at 2200000 targets needs about 17\.6 MB, {free}",
        "TurningBands": r"invalid parameters: a turning-bands run of 1000000 nodes needs about 32\.0 MB, "
                        r"above the [0-9.]+ MB budget",
    }
    assert lines.keys() == expected.keys(), lines
    for name, words in expected.items():
        assert re.fullmatch("InvalidInput " + words, lines[name]), (name, lines[name])


# The checked need of a turning-bands run, read from the refusal of a run far too large, then runs a
# little inside and a little outside it under an address-space limit: the first runs, one realization
# at a time where two do not fit, and the second is refused at once, before any band is drawn.
BANDS_UNDER_LIMIT = """
    import re, resource, time
    import numpy as np
    import orvanta as o
    from orvanta.errors import InvalidInput
    def vm():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    rng = np.random.default_rng(3)
    xyz = rng.uniform(0, 1000, (300, 3))
    v = rng.normal(size=300)
    sim = o.TurningBands(o.Variogram([o.Structure("spherical", 1.0, 150.0)]),
                         search=o.Search(60.0, max_samples=8)).fit(xyz, v)
    sim.simulate(rng.uniform(0, 1000, (2000, 3)), n=8, seed=1)  # workers started
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    def run(nodes, room):
        targets = np.random.default_rng(1).uniform(0, 1000, (nodes, 3))
        resource.setrlimit(resource.RLIMIT_AS, (vm() + room, hard))
        start = time.perf_counter()
        try:
            sim.simulate(targets, n=2, seed=1)
            out = "ran"
        except (InvalidInput, MemoryError) as e:
            out = type(e).__name__ + " " + str(e)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        return out, time.perf_counter() - start
    probe, _ = run(2_000_000, 80 << 20)
    need = re.match(r"InvalidInput invalid parameters: a turning-bands run of 2000000 nodes needs about "
                    r"([0-9.]+) MB, above the [0-9.]+ MB budget$", probe)
    print("probe", probe if need is None else "refused")
    each = float(need.group(1)) * 1e6 / 2_000_000  # bytes a node, one realization at a time
    room = 120 << 20
    budget = 0.7 * room
    # Inside: the targets' coordinates (24 bytes a node) are copied before the check.
    print("inside", run(int(0.85 * budget / (each + 24)), room)[0])
    out, seconds = run(int(1.1 * budget / each), room)
    print("outside", out, seconds < 2)
"""


@pytest.mark.serial
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the address-space limit as Linux counts it")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's shadow memory")
def test_a_turning_bands_run_inside_its_checked_budget_runs_and_one_outside_is_refused_at_once():
    probe, inside, outside = run_child(BANDS_UNDER_LIMIT, timeout=300).strip().splitlines()
    assert probe == "probe refused", probe
    assert inside == "inside ran", inside
    assert re.fullmatch(r"outside InvalidInput invalid parameters: a turning-bands run of \d+ nodes needs about "
                        r"[0-9.]+ MB, above the [0-9.]+ MB budget True", outside), outside


# With the probe set low, what is read in place is taken as it is, and only a copy, a prediction's output
# or a run's working memory is measured against the free memory.
def test_the_probe_decides_copies_predictions_and_turning_bands_runs_and_no_in_place_read(monkeypatch):
    import numpy as np
    import orvanta as o
    import orvanta._memory
    from orvanta.errors import InvalidInput

    rng = np.random.default_rng(5)
    parts = rng.uniform(1.0, 2.0, (2_000_000, 3))  # 48 MB read in place
    norms = o.aitchison_norm(parts)
    inner = o.aitchison_inner_product(parts, parts[::-1].copy())
    monkeypatch.setattr(o._memory, "available", lambda: 30 << 20)
    np.testing.assert_array_equal(o.aitchison_norm(parts), norms)
    np.testing.assert_array_equal(o.aitchison_inner_product(parts, parts[::-1].copy()), inner)
    # Ordered by columns it is copied by rows first, as a copying reader copies any array.
    for call in (lambda: o.aitchison_norm(np.asfortranarray(parts)), lambda: o.total_variance(parts)):
        with pytest.raises(InvalidInput, match=r"^an array of 6000000 values needs about 48\.0 MB, above the "
                                               r"31\.4 MB of free memory$"):
            call()

    # A prediction's targets are measured before the drift's system is solved (here it cannot be: two
    # samples for a quadratic drift).
    vario = o.Variogram([o.Structure("spherical", 1.0, 150.0)])
    dual = o.DualKriging(vario, degree=2).fit([[0.0, 0, 0], [10.0, 0, 0]], [1.0, 2.0])
    with pytest.raises(InvalidInput, match=r"^a prediction at 5000000 targets needs about 40\.0 MB, above the "
                                           r"31\.4 MB of free memory$"):
        dual.predict(o.BlockModel((0, 0, 0), (1, 1, 1), (500, 100, 100)))


# A turning-bands run reads its budget from the probe, as every simulation does: 70 % of it. With room for
# one realization at a time its summary is the one it gives four at a time, to the bit; with less it is
# refused before any band is drawn.
def test_a_turning_bands_run_takes_its_budget_from_the_probe_and_answers_alike_whatever_it_takes_at_once(
        monkeypatch):
    import numpy as np
    import orvanta as o
    import orvanta._memory
    from orvanta.errors import InvalidInput

    rng = np.random.default_rng(3)
    xyz = rng.uniform(0, 1000, (200, 3))
    sim = o.TurningBands(o.Variogram([o.Structure("spherical", 1.0, 150.0)]),
                         search=o.Search(60.0, max_samples=4)).fit(xyz, rng.normal(size=200))
    nodes = rng.uniform(0, 1000, (600_000, 3))  # 33.6 MB a realization at a time, 9.6 MB more each
    whole = sim.simulate(nodes, n=4, seed=9, cutoffs=[0.0], keep=[3])
    monkeypatch.setattr(o._memory, "available", lambda: 50_000_000)  # a budget of 35 MB: one at a time
    one = sim.simulate(nodes, n=4, seed=9, cutoffs=[0.0], keep=[3])
    for name in ("mean", "variance", "probability_above", "realization_mean", "realizations"):
        np.testing.assert_array_equal(np.asarray(getattr(one, name)), np.asarray(getattr(whole, name)), name)
    monkeypatch.setattr(o._memory, "available", lambda: 45_000_000)
    with pytest.raises(InvalidInput, match=r"^invalid parameters: a turning-bands run of 600000 nodes needs about "
                                           r"[0-9.]+ MB, above the 31\.5 MB budget$"):
        sim.simulate(nodes, n=4, seed=9, cutoffs=[0.0], keep=[3])
