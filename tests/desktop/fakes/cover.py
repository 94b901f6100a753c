#!/usr/bin/python3
"""A window laid over part of the screen for a moment and taken away again, as a closing window
or a tooltip is: no window manager frames it and it takes no focus.

Usage: cover.py X Y WIDTH HEIGHT MILLISECONDS
It prints "shown" once the window is on the screen and "gone" once it has left it."""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

x, y, width, height, shown_for = (int(v) for v in sys.argv[1:6])
window = Gtk.Window(type=Gtk.WindowType.POPUP)
window.move(x, y)
window.set_default_size(width, height)
css = Gtk.CssProvider()
css.load_from_data(b"window { background: #e01a1a; }")
window.get_style_context().add_provider(css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)


def take_away():
    window.destroy()
    Gdk.Display.get_default().sync()
    print("gone", flush=True)
    Gtk.main_quit()
    return False


def mapped(*_):
    Gdk.Display.get_default().sync()
    print("shown", flush=True)
    GLib.timeout_add(shown_for, take_away)
    return False


window.connect("map-event", mapped)
window.show_all()
Gtk.main()
