"""Free-memory probe used to size memory-hungry runs.

The figure is the engine's: the least of the kernel's MemAvailable, the room left under the
address-space and data-segment limits, and the room left in the process's memory cgroup and the
cgroups above it.
"""
import os
import resource


def _kib_field(text, key):
    for line in text.splitlines():
        name, sep, rest = line.partition(":")
        if sep and name == key:
            words = rest.split()
            return int(words[0]) * 1024 if words and words[0].isdigit() else None
    return None


def _read(path):
    try:
        with open(path, encoding="ascii", errors="replace") as f:
            return f.read()
    except OSError:
        return None


def _cgroup_bytes(folder, name):
    text = _read(os.path.join(folder, name))
    if text is None:
        return None
    text = text.strip()
    return int(text) if text.isdigit() else None  # "max": no limit


def _room(limit, used):
    if limit is None:
        return None
    return max(limit - (used or 0), 0)


def _least(*figures):
    known = [f for f in figures if f is not None]
    return min(known) if known else None


def _cgroup_path(text, v2):
    for line in text.splitlines():
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        if (v2 and parts[0] == "0" and parts[1] == "") or (not v2 and "memory" in parts[1].split(",")):
            return parts[2]
    return None


def _stat_field(text, key):
    for line in text.splitlines():
        words = line.split()
        if len(words) == 2 and words[0] == key and words[1].isdigit():
            return int(words[1])
    return None


def _cgroup_used(folder, usage_file, cache_key):
    # The inactive file cache is dropped by the kernel before it refuses memory.
    used = _cgroup_bytes(folder, usage_file)
    stat = _read(os.path.join(folder, "memory.stat"))
    cache = _stat_field(stat, cache_key) if stat else None
    return used if used is None or cache is None else used - min(used, cache)


def _cgroup_room(mount, path, limit_file, usage_file, cache_key):
    # A parent's limit binds its children too: the cgroup and each one above it, up to the mount.
    folder = (mount + path).rstrip("/")
    out = None
    while True:
        limit = _cgroup_bytes(folder, limit_file)
        if limit is not None:
            out = _least(out, _room(limit, _cgroup_used(folder, usage_file, cache_key)))
        if len(folder) <= len(mount):
            return out
        folder = folder[: folder.rfind("/")].rstrip("/")


def _limit_room(which, used):
    soft = resource.getrlimit(which)[0]
    return None if soft == resource.RLIM_INFINITY else _room(soft, used)


def available():
    """Memory in bytes this process can still take."""
    meminfo = _read("/proc/meminfo")
    out = _kib_field(meminfo, "MemAvailable") if meminfo else None
    status = _read("/proc/self/status") or ""
    out = _least(out, _limit_room(resource.RLIMIT_AS, _kib_field(status, "VmSize")),
                 _limit_room(resource.RLIMIT_DATA, _kib_field(status, "VmData")))
    groups = _read("/proc/self/cgroup")
    if groups:
        v2 = _cgroup_path(groups, True)
        if v2 is not None:
            out = _least(out, _cgroup_room("/sys/fs/cgroup", v2, "memory.max", "memory.current", "inactive_file"),
                         _cgroup_room("/sys/fs/cgroup/unified", v2, "memory.max", "memory.current", "inactive_file"))
        v1 = _cgroup_path(groups, False)
        if v1 is not None:
            out = _least(out, _cgroup_room("/sys/fs/cgroup/memory", v1, "memory.limit_in_bytes",
                                           "memory.usage_in_bytes", "total_inactive_file"))
    if out is not None:
        return out
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return 0
