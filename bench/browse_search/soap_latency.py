#!/usr/bin/python3
"""Round-trip latency of ContentDirectory Browse and Search on a running server, seen
from a client on the same machine. usage: soap_latency.py <control URL> <label> <count>
Finds the first container with <count> children below the root (two levels down)."""
import re
import sys
import time
import urllib.request
from html import unescape

url, want = None, 0  # set by main, or by a script that imports this one
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"


def soap(action, args):
    body = "".join(f"<{k}>{v}</{k}>" for k, v in args)
    env = (f'<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
           f's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:{action} xmlns:u="{CDS}">'
           f'{body}</u:{action}></s:Body></s:Envelope>')
    req = urllib.request.Request(url, env.encode(), {"Content-Type": 'text/xml; charset="utf-8"',
                                                     "SOAPACTION": f'"{CDS}#{action}"'})
    t0 = time.perf_counter()
    text = urllib.request.urlopen(req, timeout=120).read().decode("utf-8", "replace")
    ms = (time.perf_counter() - t0) * 1000
    get = lambda n: (re.search(f"<{n}>(.*?)</{n}>", text, re.S) or [None, ""])[1]
    return ms, unescape(get("Result")), int(get("NumberReturned") or 0), int(get("TotalMatches") or 0)


def browse(oid, start=0, count=0):
    return soap("Browse", [("ObjectID", oid), ("BrowseFlag", "BrowseDirectChildren"), ("Filter", "*"),
                           ("StartingIndex", start), ("RequestedCount", count), ("SortCriteria", "")])


def containers(didl):
    return re.findall(r'<container id="([^"]*)"[^>]*childCount="(\d+)"', didl)


def find_big(oid, depth):
    for cid, n in containers(browse(oid)[1]):
        if int(n) == want:
            return cid
        if depth > 0:
            found = find_big(cid, depth - 1)
            if found:
                return found
    return None


def main():
    global url, want
    url, label, want = sys.argv[1], sys.argv[2], int(sys.argv[3])
    big = find_big("0", 2)
    if not big:
        print(label, "no container with", want, "children")
        sys.exit(1)
    for start in (0, want // 2, want - 100):
        runs = sorted(browse(big, start, 100)[0] for _ in range(5))
        print(f"{label}: Browse {want} children, 100 from {start}: {runs[2]:.1f} ms")
    ms, _, ret, total = browse(big, 0, 0)
    print(f"{label}: Browse {want} children, RequestedCount 0: {ms:.1f} ms, {ret} of {total} returned")
    runs = []
    for _ in range(3):
        ms, _, ret, total = soap("Search", [("ContainerID", "0"), ("SearchCriteria", 'dc:title contains "tone"'),
                                            ("Filter", "*"), ("StartingIndex", 0), ("RequestedCount", 50),
                                            ("SortCriteria", "")])
        runs.append(ms)
    print(f"{label}: Search {want} tracks, text, page of 50: {sorted(runs)[1]:.1f} ms ({total} matches)")


if __name__ == "__main__":
    main()
