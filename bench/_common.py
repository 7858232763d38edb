"""Helpers shared by the side-by-side benchmark scripts: timing, thread pinning, the engine programs."""
import json
import re
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def median_time(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def interleaved_medians(sides, repeat, measure, keys=("seconds", "cpu", "peak_mb")):
    """`repeat` rounds of measure(side), each side once a round so that no side meets a quieter machine;
    returns ({side: {key: median}}, {side: [runs]})."""
    runs = {side: [] for side in sides}
    for _ in range(repeat):
        for side in sides:
            runs[side].append(measure(side))
    return {side: {k: statistics.median(r[k] for r in runs[side]) for k in keys} for side in sides}, runs


def all_threads():
    return len(os.sched_getaffinity(0))


def engine_program(name):
    build = Path(os.environ.get("ORVANTA_BUILD_DIR", ROOT / "build"))
    path = build / "bench" / name
    if not path.exists():
        sys.exit(f"{path} is missing: run ./dev bench, or configure with -DORVANTA_BENCH=ON and build it")
    return path


def short_name(run_name):
    """The run name without Google Benchmark's run options, e.g. BM_Predict/octant:0/threads:8."""
    return re.sub(r"/(iterations:\d+|repeats:\d+|real_time)", "", run_name)


def run_engine(name, *args):
    """Runs an engine benchmark program; returns {short run name: median row} of its JSON output."""
    out = subprocess.run([str(engine_program(name)), "--benchmark_format=json", *args], check=True,
                         capture_output=True, text=True).stdout
    rows = json.loads(out)["benchmarks"]
    medians = {short_name(r["run_name"]): r for r in rows if r.get("aggregate_name") == "median"}
    if not medians:  # a single repetition reports no aggregates
        medians = {short_name(r["run_name"]): r for r in rows if r.get("run_type") == "iteration"}
    return medians


def installed(module):
    """Whether a peer package can be imported; the scripts skip a missing peer rather than fail."""
    import importlib.util

    return importlib.util.find_spec(module) is not None


MISSING = "not installed (.venv/bin/pip install -r requirements-bench.txt)"


def child_pinned(threads):
    """subprocess.run arguments that start a child on `threads` cores from its first instruction (pinning
    later binds only the calling thread, not the BLAS or OpenMP threads started at import)."""
    cores = sorted(os.sched_getaffinity(0))[:threads]
    env = dict(os.environ)
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[var] = str(threads)
    return {"preexec_fn": lambda: os.sched_setaffinity(0, cores), "env": env}


def run_worker(script, threads, *args):
    """Runs `script --worker THREADS args` on that many cores; returns the JSON it prints last."""
    out = subprocess.run([sys.executable, str(script), "--worker", str(threads), *map(str, args)], check=True,
                         capture_output=True, text=True, **child_pinned(threads)).stdout
    return json.loads(out.strip().splitlines()[-1])


def status_kb(key):
    """A /proc/self/status entry in kB. ru_maxrss would carry a parent's peak across exec; VmHWM
    belongs to this process image."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def twice_measured(run, answer=lambda out: out):
    """Runs `run` twice in this process: the first run's peak resident growth in MB (the peak restarted
    from the current size, so that it is the run's own) and `answer` of its result as `check`, the
    second run's wall and CPU seconds (lazy imports and first-call set-up count for nobody). Each
    result is let go before the next run."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    base = status_kb("VmRSS")
    out = run()
    peak = status_kb("VmHWM")
    check = answer(out)
    del out
    start, cpu = time.perf_counter(), time.process_time()
    out = run()
    seconds, cpu = time.perf_counter() - start, time.process_time() - cpu
    del out
    return {"seconds": seconds, "cpu": cpu, "peak_mb": max(0, peak - base) / 1024, "check": check}
