#!/usr/bin/python3
"""Browse round trips of a running server before and while a full rescan runs, the rescan
asked for as the setup page asks for it. usage: browse_during_rescan.py <base URL> <children>
Prints the median, 95th percentile and worst of pages of 100 at spread indexes."""
import json
import os
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soap_latency as cds  # noqa: E402

base, want = sys.argv[1], int(sys.argv[2])
cds.url, cds.want = base + "/ctl/ContentDirectory", want


def status():
    return json.load(urllib.request.urlopen(base + "/api/status", timeout=10))


def pages(folder, until):
    starts = [0, want // 4, want // 2, want - 100]
    times = []
    while until(len(times)):
        times.append(cds.browse(folder, starts[len(times) % len(starts)], 100)[0])
    return times


def summary(label, times):
    t = sorted(times)
    print(f"{label}: {len(t)} pages of 100 of {want}: median {t[len(t) // 2]:.2f} ms, "
          f"p95 {t[int(len(t) * 0.95)]:.2f} ms, worst {t[-1]:.2f} ms")


big = cds.find_big("0", 2)
if not big:
    sys.exit(f"no container with {want} children")
summary("idle", pages(big, lambda n: n < 400))
req = urllib.request.Request(base + "/api/rescan?full=1", b"", {"X-Setup": "1"})
t0 = time.monotonic()
urllib.request.urlopen(req, timeout=10).read()
during = pages(big, lambda n: n < 20 or status()["scanning"])
scan_s = time.monotonic() - t0
summary(f"during a full rescan ({scan_s:.1f} s, {status()['lastScanRead']} files read)", during)
