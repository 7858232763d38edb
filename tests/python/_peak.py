"""Peak memory of work done in a child process, read from /proc.

A child script starts with `PRELUDE`, which defines `start()` (forget the high-water mark, return the
resident size now) and `grown(base)` (how far the resident size peaked above `base` since). `measured`
marks a test that runs one: alone (others' pages would count), and only where the figure means
something.
"""

import os
import subprocess
import sys

import pytest

PRELUDE = r"""
def _kb(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":")) * 1024
def start():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return _kb("VmRSS")
def grown(base):
    return _kb("VmHWM") - base
"""


def measured(test):
    test = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's shadow memory")(test)
    test = pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="peak memory read from /proc")(test)
    return pytest.mark.serial(test)


def run(script, *args):
    """The whole numbers the child script prints, in order."""
    out = subprocess.run([sys.executable, "-c", PRELUDE + script, *map(str, args)], capture_output=True, text=True, check=True)
    return [int(word) for word in out.stdout.split()]
