"""Free memory as the process's own limits leave it, seen by the engine's checks and orvanta._memory."""

import json
import subprocess
import sys
import textwrap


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
