#!/usr/bin/python3
"""A media player for the tests, on the session bus: it implements the two MPRIS interfaces the
program reads (identity, playback status and metadata). With --hang it takes its name and never
answers anything, like a player stuck in a long task.

Usage: mpris-player.py NAME [--hang] [--status S] [--title T] [--artist A]... [--identity I]
It prints "ready" once its name is on the bus. A line "status S" on its input changes its
playback status and says so on the bus, as a player does when it is paused or played."""
import argparse
import sys
import time

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.mpris.MediaPlayer2">
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Metadata" type="a{sv}" access="read"/>
  </interface>
</node>
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("name")
    parser.add_argument("--hang", action="store_true")
    parser.add_argument("--status", default="Playing")
    parser.add_argument("--title", default="")
    parser.add_argument("--artist", action="append", default=[])
    parser.add_argument("--identity", default="")
    options = parser.parse_args()

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    name = "org.mpris.MediaPlayer2." + options.name
    if options.hang:
        # Owns the name, then never reads the bus again: calls to it wait for ever.
        bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "RequestName", GLib.Variant("(su)", (name, 4)), None,
                      Gio.DBusCallFlags.NONE, -1, None)
        print("ready", flush=True)
        bus.set_exit_on_close(False)
        while True:
            time.sleep(3600)

    node = Gio.DBusNodeInfo.new_for_xml(XML)

    def get_property(_conn, _sender, _path, interface, prop):
        if prop == "Identity":
            return GLib.Variant("s", options.identity)
        if prop == "DesktopEntry":
            return GLib.Variant("s", "")
        if prop == "PlaybackStatus":
            return GLib.Variant("s", options.status)
        if prop == "Metadata":
            return GLib.Variant("a{sv}", {
                "xesam:title": GLib.Variant("s", options.title),
                "xesam:artist": GLib.Variant("as", options.artist),
            })
        return None

    for interface in node.interfaces:
        bus.register_object("/org/mpris/MediaPlayer2", interface, None, get_property, None)

    def command(source, condition):
        line = source.readline() if condition & GLib.IO_IN else ""
        if not line:
            return False  # input closed
        words = line.split(maxsplit=1)
        if len(words) == 2 and words[0] == "status":
            options.status = words[1].strip()
            changed = {"PlaybackStatus": GLib.Variant("s", options.status)}
            bus.emit_signal(None, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties",
                            "PropertiesChanged",
                            GLib.Variant("(sa{sv}as)", ("org.mpris.MediaPlayer2.Player", changed, [])))
            bus.flush_sync(None)
            print("changed", flush=True)
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
    Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE,
                                   lambda *_: print("ready", flush=True), None)
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())
