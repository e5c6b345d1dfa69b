#!/usr/bin/env python3
"""Plays one album of the demo's media server on the demo's renderer, gapless.

A small UPnP AV control point run inside the demo's network namespace: it finds both
devices by M-SEARCH, searches the media server for the album's tracks, puts the renderer's
volume at 100 (any other volume is a gain, and the capture would not be bit-perfect), then
plays the first track and queues each next one with SetNextAVTransportURI. It returns once
the last track has ended, and fails plainly when that does not happen before the deadline.

  play_album.py [--album "Test Tones"] [--deadline SECONDS]
"""
import argparse
import re
import socket
import sys
import time
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

SSDP = ("239.255.255.250", 1900)
RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1"
SERVER = "urn:schemas-upnp-org:device:MediaServer:1"
DEV = "{urn:schemas-upnp-org:device-1-0}"
DIDL = "{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}"
DC = "{http://purl.org/dc/elements/1.1/}"
UPNP = "{urn:schemas-upnp-org:metadata-1-0/upnp/}"


class Failure(Exception):
    pass


def say(text):
    print(f"play: {text}", flush=True)


def discover(wanted, deadline):
    """Description URLs of the wanted device types, searching again until all answer."""
    found = {}
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
    try:
        while len(found) < len(wanted) and time.monotonic() < deadline:
            for st in wanted:
                if st in found:
                    continue
                msg = (f"M-SEARCH * HTTP/1.1\r\nHOST: {SSDP[0]}:{SSDP[1]}\r\n"
                       f"MAN: \"ssdp:discover\"\r\nMX: 1\r\nST: {st}\r\n\r\n")
                sock.sendto(msg.encode(), SSDP)
            end = min(deadline, time.monotonic() + 2)
            while time.monotonic() < end and len(found) < len(wanted):
                sock.settimeout(max(0.05, end - time.monotonic()))
                try:
                    data, _ = sock.recvfrom(65536)
                except socket.timeout:
                    break
                headers = {}
                for line in data.decode("latin-1").split("\r\n")[1:]:
                    name, sep, value = line.partition(":")
                    if sep:
                        headers[name.strip().lower()] = value.strip()
                st = headers.get("st")
                if st in wanted and "location" in headers:
                    found.setdefault(st, headers["location"])
    finally:
        sock.close()
    missing = [st.split(":")[-2] for st in wanted if st not in found]
    if missing:
        raise Failure(f"no answer to M-SEARCH from: {', '.join(missing)}")
    return found


def fetch(url, timeout=10):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read()


def device(location):
    """Friendly name and {service kind: control URL} of the device described at location."""
    root = ET.fromstring(fetch(location))
    base = root.findtext(f"{DEV}URLBase") or location
    dev = root.find(f"{DEV}device")
    controls = {}
    for svc in root.iter(f"{DEV}service"):
        kind = svc.findtext(f"{DEV}serviceType", "").split(":")[-2]
        controls[kind] = (svc.findtext(f"{DEV}serviceType"),
                          urllib.parse.urljoin(base, svc.findtext(f"{DEV}controlURL", "")))
    return dev.findtext(f"{DEV}friendlyName", "?"), controls


def soap(service, action, **args):
    service_type, url = service
    body = "".join(f"<{k}>{escape(str(v))}</{k}>" for k, v in args.items())
    envelope = ('<?xml version="1.0" encoding="utf-8"?>'
                '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                f'<u:{action} xmlns:u="{service_type}">{body}</u:{action}></s:Body></s:Envelope>')
    req = urllib.request.Request(url, data=envelope.encode(), method="POST", headers={
        "Content-Type": 'text/xml; charset="utf-8"',
        "SOAPACTION": f'"{service_type}#{action}"'})
    try:
        reply = fetch(req, timeout=20)
    except urllib.error.HTTPError as e:
        detail = e.read().decode("utf-8", "replace")
        code = re.search(r"<errorCode>(\d+)</errorCode>", detail)
        raise Failure(f"{action} refused (HTTP {e.code}"
                      f"{', UPnP error ' + code.group(1) if code else ''})") from None
    except OSError as e:
        raise Failure(f"{action} got no answer: {e}") from None
    out = {}
    for el in ET.fromstring(reply).iter():
        if el.tag.endswith(f"{action}Response"):
            for child in el:
                out[child.tag.split("}")[-1]] = child.text or ""
    return out


def album_tracks(cds, album):
    """(track number, title, URL, item metadata) of the album's tracks, in track order."""
    reply = soap(cds, "Search", ContainerID="0",
                 SearchCriteria=f'upnp:class derivedfrom "object.item.audioItem" and '
                                f'upnp:album contains "{album}"',
                 Filter="*", StartingIndex=0, RequestedCount=0, SortCriteria="")
    result = reply.get("Result", "")
    # The metadata sent with a URI is the item as the server wrote it, under its own root.
    opening = re.match(r"\s*(<\?xml[^>]*>)?\s*(<DIDL-Lite[^>]*>)", result)
    raw_items = re.findall(r"<item\b.*?</item>", result, re.S)
    tracks, seen = [], set()
    for raw, item in zip(raw_items, ET.fromstring(result).findall(f"{DIDL}item")):
        url = item.findtext(f"{DIDL}res")
        # "contains" also finds longer album names; only the album's own tracks play.
        if item.findtext(f"{UPNP}album") != album or not url or url in seen:
            continue
        seen.add(url)
        number = int(item.findtext(f"{UPNP}originalTrackNumber") or 0)
        meta = (opening.group(2) if opening else "<DIDL-Lite>") + raw + "</DIDL-Lite>"
        tracks.append((number, item.findtext(f"{DC}title", "?"), url, meta))
    if not tracks:
        raise Failure(f'the media server has no tracks of the album "{album}"')
    return sorted(tracks)


def play(avt, tracks, deadline):
    """Plays the tracks in a row, each queued as the next one while the one before plays."""
    first = tracks[0]
    soap(avt, "SetAVTransportURI", InstanceID=0, CurrentURI=first[2], CurrentURIMetaData=first[3])
    soap(avt, "Play", InstanceID=0, Speed=1)
    say(f"playing {first[0]}. {first[1]}")
    playing, queued, started = 0, 0, False
    while time.monotonic() < deadline:
        if queued == playing and playing + 1 < len(tracks):
            nxt = tracks[playing + 1]
            soap(avt, "SetNextAVTransportURI", InstanceID=0, NextURI=nxt[2], NextURIMetaData=nxt[3])
            queued = playing + 1
        state = soap(avt, "GetTransportInfo", InstanceID=0).get("CurrentTransportState")
        uri = soap(avt, "GetPositionInfo", InstanceID=0).get("TrackURI")
        if state == "PLAYING":
            started = True
        if queued > playing and uri == tracks[queued][2]:
            playing = queued
            say(f"playing {tracks[playing][0]}. {tracks[playing][1]} (queued, gapless)")
        if started and state in ("STOPPED", "NO_MEDIA_PRESENT"):
            if playing + 1 < len(tracks):
                raise Failure(f"the renderer stopped after track {tracks[playing][0]} "
                              f"instead of going on to the next one")
            say("the last track has ended")
            return
        time.sleep(0.25)
    raise Failure("the album had not finished playing by the deadline")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--album", default="Test Tones")
    parser.add_argument("--deadline", type=float, default=180,
                        help="seconds for the whole play, discovery included")
    args = parser.parse_args()
    deadline = time.monotonic() + args.deadline
    try:
        where = discover([RENDERER, SERVER], deadline)
        renderer_name, renderer = device(where[RENDERER])
        server_name, server = device(where[SERVER])
        say(f'renderer "{renderer_name}", media server "{server_name}"')
        for kind, services in (("AVTransport", renderer), ("ContentDirectory", server)):
            if kind not in services:
                raise Failure(f"no {kind} service in the description")
        tracks = album_tracks(server["ContentDirectory"], args.album)
        say(f'"{args.album}": {len(tracks)} tracks')
        if "RenderingControl" in renderer:
            soap(renderer["RenderingControl"], "SetVolume", InstanceID=0, Channel="Master",
                 DesiredVolume=100)
        play(renderer["AVTransport"], tracks, deadline)
    except Failure as e:
        print(f"play: FAIL: {e}", file=sys.stderr, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
