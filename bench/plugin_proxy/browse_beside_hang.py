#!/usr/bin/env python3
"""Browse latency alone and while 32 clients (another process) ask a hung plug-in for its
page once a second each, as browser tabs left open on it would.
usage: browse_beside_hang.py <server URL> <tracks>"""
import multiprocessing
import sys
import threading
import time
import urllib.error
import urllib.request

base, want = sys.argv[1], int(sys.argv[2])
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"


def browse(oid, start=0, count=100):
    body = (f'<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">'
            f'<s:Body><u:Browse xmlns:u="{CDS}"><ObjectID>{oid}</ObjectID>'
            f'<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>{start}</StartingIndex>'
            f'<RequestedCount>{count}</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>')
    req = urllib.request.Request(base + "/ctl/ContentDirectory", body.encode(),
                                 {"Content-Type": 'text/xml; charset="utf-8"', "SOAPACTION": f'"{CDS}#Browse"'})
    t0 = time.perf_counter()
    text = urllib.request.urlopen(req, timeout=120).read().decode("utf-8", "replace")
    return (time.perf_counter() - t0) * 1000, text


def ready():
    deadline = time.time() + 120
    last = ""
    while time.time() < deadline:
        try:
            last = browse("0")[1]
            if "childCount" in last:
                return
        except Exception as e:
            last = str(e)
        time.sleep(0.5)
    sys.exit("server not ready: " + last[:300])


def round_trips(count):
    runs = sorted(browse("0", 0, 100)[0] for _ in range(count))
    return runs[len(runs) // 2], runs[int(len(runs) * 0.99) - 1]


def tab(turned_away):
    while True:
        try:
            urllib.request.urlopen(base + "/plugins/hang/", timeout=130).read()
        except urllib.error.HTTPError as e:
            if e.code == 503:
                with turned_away.get_lock():
                    turned_away.value += 1
        except Exception:
            pass
        time.sleep(1)


def tabs(turned_away):
    for _ in range(32):
        threading.Thread(target=tab, args=(turned_away,), daemon=True).start()
    while True:
        time.sleep(60)


if __name__ == "__main__":
    ready()
    time.sleep(1)  # let the scan settle
    idle = round_trips(500)
    turned_away = multiprocessing.Value("i", 0)
    others = multiprocessing.Process(target=tabs, args=(turned_away,), daemon=True)
    others.start()
    time.sleep(2)
    busy = round_trips(500)
    others.terminate()
    print(f"Browse of the root, 100 items, alone: median {idle[0]:.2f} ms, p99 {idle[1]:.2f} ms")
    print(f"Browse beside 32 tabs on a hung plug-in: median {busy[0]:.2f} ms, p99 {busy[1]:.2f} ms "
          f"({busy[0] / idle[0]:.2f}x the median alone; {turned_away.value} plug-in requests turned away busy)")
