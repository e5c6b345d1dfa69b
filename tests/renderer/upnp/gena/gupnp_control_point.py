#!/usr/bin/python3
# A control point on GUPnP (a UPnP stack written elsewhere): finds the renderer on the
# given interface, subscribes to RenderingControl, AVTransport and ConnectionManager (and
# to the OpenHome Time service when the renderer has it), sets and reads the volume, plays
# the given media URL (none for "-"), pauses, sets the volume while paused, plays on and
# stops, and prints every event it is sent.
# Exit code 0 when each step worked; the lines on stdout say what was seen.
import sys

import gi

gi.require_version("GUPnP", "1.6")
gi.require_version("GSSDP", "1.6")
from gi.repository import GLib, GObject, GSSDP, GUPnP  # noqa: E402

RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1"
RCS = "urn:schemas-upnp-org:service:RenderingControl:1"
AVT = "urn:schemas-upnp-org:service:AVTransport:1"
CM = "urn:schemas-upnp-org:service:ConnectionManager:1"
TIME = "urn:av-openhome-org:service:Time:1"

iface, udn, media = sys.argv[1], sys.argv[2], sys.argv[3]
loop = GLib.MainLoop()
state = {"rcs": None, "avt": None, "cm": None, "time": None, "events": [], "failed": None}


def value(v):
    g = GObject.Value()
    if isinstance(v, int):
        g.init(GObject.TYPE_UINT)
        g.set_uint(v)
    else:
        g.init(GObject.TYPE_STRING)
        g.set_string(v)
    return g


def call(proxy, name, args, outs=()):
    action = GUPnP.ServiceProxyAction.new_from_list(name, list(args.keys()),
                                                    [value(v) for v in args.values()])
    proxy.call_action(action, None)
    if not outs:
        action.get_result_list([], [])
        return {}
    _, got = action.get_result_list(list(outs), [GObject.TYPE_STRING] * len(outs))
    return dict(zip(outs, got))


def on_event(proxy, variable, val, service):
    state["events"].append((service, val))
    print("EVENT %s %s" % (service, val), flush=True)


def subscribe(proxy, service, variables=(("LastChange", GObject.TYPE_STRING),)):
    for name, kind in variables:
        proxy.add_notify(name, kind, on_event, "%s %s" % (service, name) if len(variables) > 1 else service)
    proxy.set_subscribed(True)


def transport_states():
    # The TransportState of each AVTransport event, repeats folded.
    seen = []
    for s, v in state["events"]:
        if s != "AVT" or 'TransportState val="' not in v:
            continue
        now = v.split('TransportState val="', 1)[1].split('"', 1)[0]
        if not seen or seen[-1] != now:
            seen.append(now)
    return seen


def wait_for(pred, seconds):
    end = GLib.get_monotonic_time() + int(seconds * 1e6)
    ctx = loop.get_context()
    while not pred() and GLib.get_monotonic_time() < end:
        ctx.iteration(False)
        GLib.usleep(10000)
    return pred()


def run_steps():
    try:
        rcs, avt = state["rcs"], state["avt"]
        subscribe(rcs, "RCS")
        subscribe(avt, "AVT")
        subscribe(state["cm"], "CM", (("SinkProtocolInfo", GObject.TYPE_STRING),
                                      ("SourceProtocolInfo", GObject.TYPE_STRING),
                                      ("CurrentConnectionIDs", GObject.TYPE_STRING)))
        if state["time"]:
            subscribe(state["time"], "TIME", (("Seconds", GObject.TYPE_UINT), ("Duration", GObject.TYPE_UINT)))
        if not wait_for(lambda: {s for s, _ in state["events"]} >= {"RCS", "AVT", "CM SinkProtocolInfo"}, 5):
            raise RuntimeError("no initial events")
        sink = call(state["cm"], "GetProtocolInfo", {}, ["Source", "Sink"])["Sink"]
        evented = [v for s, v in state["events"] if s == "CM SinkProtocolInfo"][0]
        print("CM SINK %s" % ("MATCHES" if sink == evented and sink else "DIFFERS"), flush=True)
        call(rcs, "SetVolume", {"InstanceID": 0, "Channel": "Master", "DesiredVolume": "35"})
        got = call(rcs, "GetVolume", {"InstanceID": 0, "Channel": "Master"}, ["CurrentVolume"])
        print("VOLUME %s" % got["CurrentVolume"], flush=True)
        if not wait_for(lambda: any(s == "RCS" and 'Volume channel="Master" val="35"' in v
                                    for s, v in state["events"]), 5):
            raise RuntimeError("no volume event")
        if media == "-":
            print("DONE", flush=True)
            loop.quit()
            return False

        def transport_event(text):
            return lambda: any(s == "AVT" and text in v for s, v in state["events"][mark:])

        mark = len(state["events"])
        call(avt, "SetAVTransportURI", {"InstanceID": 0, "CurrentURI": media, "CurrentURIMetaData": ""})
        call(avt, "Play", {"InstanceID": 0, "Speed": "1"})
        if not wait_for(transport_event('TransportState val="PLAYING"'), 10):
            raise RuntimeError("no PLAYING event after Play")
        if state["time"]:
            # Seconds as it is evented while the track plays.
            wait_for(lambda: len({v for s, v in state["events"] if s == "TIME Seconds"}) >= 4, 8)
            seconds = [v for s, v in state["events"] if s == "TIME Seconds"]
            print("SECONDS %s" % " ".join(str(v) for v in seconds), flush=True)
        mark = len(state["events"])
        call(avt, "Pause", {"InstanceID": 0})
        if not wait_for(transport_event('TransportState val="PAUSED_PLAYBACK"'), 10):
            raise RuntimeError("no PAUSED_PLAYBACK event after Pause")
        mark = len(state["events"])
        call(rcs, "SetVolume", {"InstanceID": 0, "Channel": "Master", "DesiredVolume": "36"})
        if not wait_for(lambda: any(s == "RCS" and 'Volume channel="Master" val="36"' in v
                                    for s, v in state["events"][mark:]), 5):
            raise RuntimeError("no volume event while paused")
        mark = len(state["events"])
        call(avt, "Play", {"InstanceID": 0, "Speed": "1"})
        if not wait_for(transport_event('TransportState val="PLAYING"'), 10):
            raise RuntimeError("no PLAYING event after the second Play")
        mark = len(state["events"])
        call(avt, "Stop", {"InstanceID": 0})
        if not wait_for(transport_event('TransportState val="STOPPED"'), 10):
            raise RuntimeError("no STOPPED event after Stop")
        print("STATES %s" % ",".join(transport_states()), flush=True)
        print("DONE", flush=True)
    except Exception as e:  # reported through the exit code
        state["failed"] = str(e)
        print("FAILED %s" % e, flush=True)
    loop.quit()
    return False


def on_device(cp, proxy):
    if proxy.get_udn() != udn or state["rcs"]:
        return
    print("FOUND %s %s" % (proxy.get_udn(), proxy.get_location()), flush=True)
    state["rcs"] = proxy.get_service(RCS)
    state["avt"] = proxy.get_service(AVT)
    state["cm"] = proxy.get_service(CM)
    state["time"] = proxy.get_service(TIME)
    GLib.idle_add(run_steps)


context = GUPnP.Context.new_full(iface, None, 0, GSSDP.UDAVersion.VERSION_1_0)
cp = GUPnP.ControlPoint.new(context, RENDERER)
cp.connect("device-proxy-available", on_device)
cp.set_active(True)
GLib.timeout_add_seconds(40, lambda: (state.update(failed=state["failed"] or "timed out"), loop.quit()))
loop.run()
sys.exit(0 if state["failed"] is None else 1)
