"""Figures from a live benchmark's work folder: phases, viewer traces, marker flips, memory samples.

Every time is CLOCK_MONOTONIC seconds (the scripts' marks, the viewers' --trace t0/t1, the marker's
flip times and the memory samples)."""
import json
import os

# The marker window of the workload (bench/live/common.sh).
MARKER_X, MARKER_Y, MARKER_SIZE = 1860, 10, 40


def phases(work):
    """{phase: (start, end)} from phases.txt."""
    edges = {}
    for line in open(os.path.join(work, "phases.txt")):
        name, edge, t = line.split()
        edges.setdefault(name, {})[edge] = float(t)
    return {name: (e["start"], e["end"]) for name, e in edges.items() if "start" in e and "end" in e}


def trace(work, viewer):
    path = os.path.join(work, f"{viewer}.jsonl")
    if not os.path.exists(path):
        return []
    updates = []
    for line in open(path):
        try:
            updates.append(json.loads(line))
        except ValueError:
            pass  # a line cut short by a killed viewer
    return updates


def rate(updates, span):
    """Updates per second decoded within the span."""
    t0, t1 = span
    return sum(1 for u in updates if t0 <= u["t1"] <= t1) / (t1 - t0)


def refreshes(updates, span, gap=0.010):
    """Pictures per second shown within the span, counting only those shown more than `gap` seconds
    after the one before (a lagging viewer that gets several updates in one answer shows them
    within milliseconds: one refresh to the eye)."""
    t0, t1 = span
    n = 0
    last = None
    for u in updates:
        if last is None or u["t1"] - last > gap:
            if t0 <= u["t1"] <= t1:
                n += 1
        last = u["t1"]
    return n / (t1 - t0)


def pct(values, p):
    v = sorted(values)
    if not v:
        return float("nan")
    k = (len(v) - 1) * p / 100
    lo = int(k)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


def marks(work):
    path = os.path.join(work, "marker.txt")
    return [float(x) for x in open(path) if x.strip()] if os.path.exists(path) else []


def _touches_marker(rects):
    return any(x < MARKER_X + MARKER_SIZE and MARKER_X < x + w and y < MARKER_Y + MARKER_SIZE and MARKER_Y < y + h
               for x, y, w, h in rects)


def change_latencies(flips, updates, span):
    """Milliseconds from each marker flip in the span to the decoded update showing it: the first
    later update whose changed rectangles touch the marker, when it came before the next flip. A flip
    whose first such update came after the next flip is left out: that update may show either flip,
    or neither (two flips between a viewer's pictures cancel out, and a full picture that replaced
    dropped updates then leaves the marker alone). Each flip is matched on its own, so one flip left
    out never shifts the matches after it. The figures therefore reach up to one flip interval; a
    viewer further behind shows in picture_lag. Only flips after the viewer's first update count."""
    if not updates:
        return []
    flips = [t for t in flips if t >= updates[0]["t0"]]
    shown = [u["t1"] for u in updates if _touches_marker(u["rects"])]
    result = []
    j = 0
    for i, t in enumerate(flips):
        while j < len(shown) and shown[j] < t:
            j += 1
        if j == len(shown):
            break
        if i + 1 < len(flips) and shown[j] >= flips[i + 1]:
            continue
        if span[0] <= t <= span[1]:
            result.append((shown[j] - t) * 1000)
    return result


def rss(work):
    """[(seconds, kB)] of the presenter's resident memory."""
    path = os.path.join(work, "rss.txt")
    samples = []
    if os.path.exists(path):
        for line in open(path):
            f = line.split()
            if len(f) == 2 and f[1] != "0":
                samples.append((float(f[0]), int(f[1])))
    return samples


def within(samples, span):
    return [kb for t, kb in samples if span[0] <= t <= span[1]]


def verdict(ok):
    return "met" if ok else "NOT met"


def lag_behind_first(traces, span):
    """{viewer: [ms]}: for each update a viewer decoded in the span that another viewer also got (the
    same bytes and changed rectangles, met once in each trace), how much later it arrived here than
    at the first viewer to get it. Updates a slow viewer had replaced by a later full picture have no
    match and are left out."""
    def unique(updates):
        seen = {}
        for u in updates:
            key = (u["bytes"], tuple(tuple(r) for r in u["rects"]))
            seen[key] = None if key in seen else u
        return {k: u for k, u in seen.items() if u is not None}
    keyed = {v: unique(t) for v, t in traces.items()}
    first = {}
    for v, updates in keyed.items():
        for k, u in updates.items():
            first[k] = min(first.get(k, u["t0"]), u["t0"])
    result = {}
    for v, updates in keyed.items():
        result[v] = [(u["t0"] - first[k]) * 1000 for k, u in updates.items()
                     if span[0] <= u["t1"] <= span[1] and sum(k in other for other in keyed.values()) > 1]
    return result


def picture_lag(traces, span):
    """{viewer: [ms]}: for each picture a viewer showed in the span (the hash of its whole decoded
    picture, "pic" in the trace) that another viewer showed too, how much later it showed it than
    the first viewer to show it. Unlike lag_behind_first this sees full pictures as well: one that
    replaced a slow viewer's dropped updates equals the picture the others reached when it was taken.
    Each viewer's first showing of a picture counts (a screen that comes back counts once)."""
    first_here = {}
    for v, updates in traces.items():
        seen = {}
        for u in updates:
            if "pic" in u and u["pic"] not in seen:
                seen[u["pic"]] = u["t1"]
        first_here[v] = seen
    first = {}
    for seen in first_here.values():
        for pic, t in seen.items():
            first[pic] = min(first.get(pic, t), t)
    shown_by = {}
    for seen in first_here.values():
        for pic in seen:
            shown_by[pic] = shown_by.get(pic, 0) + 1
    return {v: [(t - first[pic]) * 1000 for pic, t in seen.items() if span[0] <= t <= span[1] and shown_by[pic] > 1]
            for v, seen in first_here.items()}
