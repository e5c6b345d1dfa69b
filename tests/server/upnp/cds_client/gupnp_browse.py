#!/usr/bin/python3
"""Browses a media server with GUPnP (an independent UPnP stack): finds it by SSDP on one
interface, lists the root, the folder view and a tag view down to tracks, searches, and
subscribes to ContentDirectory events. Prints one line per step; exit 0 when all hold.
usage: gupnp_browse.py <interface> <udn> <timeout-seconds>"""
import sys
import xml.etree.ElementTree as ET

import gi
gi.require_version("GUPnP", "1.6")
gi.require_version("GSSDP", "1.6")
from gi.repository import GLib, GObject, GUPnP

NS = {"d": "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/",
      "dc": "http://purl.org/dc/elements/1.1/",
      "upnp": "urn:schemas-upnp-org:metadata-1-0/upnp/"}
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"

iface, udn, timeout = sys.argv[1], sys.argv[2], int(sys.argv[3])
loop = GLib.MainLoop()
found = {}


def on_proxy(cp, proxy):
    if proxy.get_udn() == udn and "service" not in found:
        found["service"] = proxy.get_service(CDS)
        loop.quit()


ctx = GUPnP.Context.new(iface, 0)
cp = GUPnP.ControlPoint.new(ctx, "urn:schemas-upnp-org:device:MediaServer:1")
cp.connect("device-proxy-available", on_proxy)
cp.set_active(True)
GLib.timeout_add_seconds(timeout, loop.quit)
loop.run()
if "service" not in found:
    print("FAIL no media server with", udn, "found on", iface)
    sys.exit(1)
service = found["service"]


def call(action, **args):
    names = list(args.keys())
    values = [str(v) for v in args.values()]
    a = GUPnP.ServiceProxyAction.new_plain(action, names, values) if hasattr(GUPnP.ServiceProxyAction, "new_plain") \
        else GUPnP.ServiceProxyAction.new_from_list(action, names, values)
    service.call_action(a, None)
    ok, out_values = a.get_result_list(["Result", "NumberReturned", "TotalMatches", "UpdateID"],
                                       [GObject.TYPE_STRING, GObject.TYPE_UINT, GObject.TYPE_UINT, GObject.TYPE_UINT])
    assert ok, action
    return dict(zip(["Result", "NumberReturned", "TotalMatches", "UpdateID"], out_values))


def browse(object_id, flag="BrowseDirectChildren"):
    r = call("Browse", ObjectID=object_id, BrowseFlag=flag, Filter="*", StartingIndex=0, RequestedCount=0,
             SortCriteria="")
    didl = ET.fromstring(r["Result"])
    objs = [(e.get("id"), e.findtext("dc:title", namespaces=NS), e.tag.split("}")[1],
             e.findtext("d:res", namespaces=NS)) for e in didl]
    print("Browse", object_id, "->", r["NumberReturned"], "of", r["TotalMatches"], [o[1] for o in objs])
    assert r["NumberReturned"] == len(objs) == r["TotalMatches"]
    return objs


root = browse("0")
assert [o[0] for o in root][:2] == ["F", "A"], root
folders = browse("F")
first_folder = browse(folders[0][0])
assert all(o[2] == "item" and o[3].startswith("http://") for o in first_folder)
artists = browse("R")
albums_of_artist = browse(artists[0][0])
tracks = browse(albums_of_artist[0][0])
assert tracks and all(o[2] == "item" for o in tracks)
r = call("Search", ContainerID="0", SearchCriteria='dc:title contains "song"', Filter="*", StartingIndex=0,
         RequestedCount=0, SortCriteria="")
print("Search song ->", r["TotalMatches"])

events = {}


def on_event(proxy, variable, value):
    events[variable] = value.get_uint() if hasattr(value, "get_uint") else value
    loop.quit()


service.add_notify("SystemUpdateID", GObject.TYPE_UINT, on_event)
# The initial event follows the SUBSCRIBE answer at once; a busy control point may take
# the event first, refuse it for a SID it does not know yet and never see it. A fresh
# subscription gets a fresh initial event.
for attempt in range(3):
    service.set_subscribed(True)
    source = GLib.timeout_add_seconds(max(1, timeout // 3), loop.quit)
    loop.run()
    if "SystemUpdateID" in events:
        GLib.source_remove(source)  # still pending: the event ended the wait
        break
    print("no initial event on subscription", attempt + 1)
    service.set_subscribed(False)
assert "SystemUpdateID" in events, "no event"
print("Event SystemUpdateID", events["SystemUpdateID"])
print("TRACK", tracks[0][3])
sys.exit(0)
