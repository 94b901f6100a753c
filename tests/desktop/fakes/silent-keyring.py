#!/usr/bin/python3
"""A Secret Service on the test's private session bus that takes every call and answers none,
as a keyring waiting on an unlock prompt nobody sees. It prints "ready" once it owns the
service's name, then "asked {member}" for each call it keeps waiting."""
import sys

from gi.repository import Gio, GLib

kept = []


def swallow(connection, message, incoming):
    if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
        kept.append(message)
        print("asked", message.get_member(), flush=True)
        return None
    return message


def acquired(*_):
    print("ready", flush=True)


def lost(*_):
    print("name lost", file=sys.stderr, flush=True)
    sys.exit(1)


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.add_filter(swallow)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.secrets", Gio.BusNameOwnerFlags.NONE, acquired, lost)
GLib.MainLoop().run()
