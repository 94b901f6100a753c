#!/usr/bin/python3
"""Small stand-ins for a Linux desktop's services on the test's private session bus: a
StatusNotifierWatcher (the tray host's side) and a notification server. They record what the
program asks of them, and let the test act as the desktop: read the tray item, click its menu,
answer a toast. The test drives this over stdin/stdout, one JSON object a line each way.

  desktop-services.py [--watcher] [--notifications] [--caps actions,body-markup,...]
"""
import json
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>"""

NOTIFY_XML = """<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  <signal name="NotificationReplied"><arg type="u"/><arg type="s"/></signal>
</interface></node>"""

NOTIFY_PATH = "/org/freedesktop/Notifications"

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
# A second connection with a name of its own: signals from it are another process's.
stranger = Gio.DBusConnection.new_for_address_sync(
    Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None),
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None, None)

items = []  # [sender, service]
notifications = []
launcher = []  # counts seen on com.canonical.Unity.LauncherEntry
caps = ["actions", "body-markup"]
next_id = [1]
owned = []


def watcher_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        items.append([sender, service])
        conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "StatusNotifierItemRegistered", GLib.Variant("(s)", (service,)))
    invocation.return_value(None)


def watcher_property(conn, sender, path, iface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [s for _, s in items])
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def notify_call(conn, sender, path, iface, method, params, invocation):
    if method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (caps,)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("fake", "kindrell-tests", "1", "1.2")))
    elif method == "Notify":
        app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
        nid = replaces or next_id[0]
        if not replaces:
            next_id[0] += 1
        notifications.append({"at": GLib.get_real_time() // 1000, "sender": sender, "app": app, "replaces_id": replaces, "id": nid,
                              "summary": summary, "body": body, "actions": actions,
                              "hints": {k: v for k, v in hints.items()}})
        invocation.return_value(GLib.Variant("(u)", (nid,)))
    else:
        invocation.return_value(None)


def serve(xml, path, name, call, prop=None):
    info = Gio.DBusNodeInfo.new_for_xml(xml)
    bus.register_object(path, info.interfaces[0], call, prop, None)
    Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE,
                                   lambda *a: owned.append(name), None)


def on_launcher(conn, sender, path, iface, signal, params):
    uri, props = params.unpack()
    launcher.append({"uri": uri, "count": props.get("count"), "visible": props.get("count-visible")})


def plain(value):
    """A D-Bus value as JSON: pixmaps as [width, height, byte count]."""
    if isinstance(value, (list, tuple)):
        if len(value) == 3 and isinstance(value[0], int) and isinstance(value[2], (list, bytes)):
            return [value[0], value[1], len(value[2])]
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, bytes):
        return len(value)
    return value


def item():
    return items[-1] if items else None


def call_item(iface, method, params, path="/StatusNotifierItem", reply=None):
    sender, service = item()
    return bus.call_sync(service, path, iface, method, params, reply, Gio.DBusCallFlags.NONE, 5000, None)


def menu_layout():
    sender, service = item()
    menu = call_item("org.freedesktop.DBus.Properties", "Get",
                     GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu"))).unpack()[0]
    layout = bus.call_sync(service, menu, "com.canonical.dbusmenu", "GetLayout",
                           GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
    revision, (root_id, root_props, children) = layout.unpack()
    return menu, [{"id": c[0], **c[1]} for c in children]


def handle(request):
    cmd = request["cmd"]
    if cmd == "caps":
        caps[:] = request["caps"]
        return True
    if cmd == "notifications":
        return notifications
    if cmd == "launcher":
        return launcher
    if cmd == "items":
        return items
    if cmd == "props":
        props = call_item("org.freedesktop.DBus.Properties", "GetAll",
                          GLib.Variant("(s)", ("org.kde.StatusNotifierItem",))).unpack()[0]
        return plain(props)
    if cmd == "menu":
        return menu_layout()[1]
    if cmd == "click":
        menu, entries = menu_layout()
        target = next(e["id"] for e in entries if e.get("label") == request["label"])
        bus.call_sync(item()[1], menu, "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (target, "clicked", GLib.Variant("i", 0), 0)),
                      None, Gio.DBusCallFlags.NONE, 5000, None)
        return target
    if cmd == "activate":
        call_item("org.kde.StatusNotifierItem", "Activate", GLib.Variant("(ii)", (0, 0)))
        return True
    if cmd == "emit":
        conn = stranger if request.get("stranger") else bus
        conn.emit_signal(None, NOTIFY_PATH, "org.freedesktop.Notifications", request["signal"],
                         GLib.Variant("(us)", (request["id"], request["arg"])))
        conn.flush_sync(None)
        return True
    raise ValueError("unknown command " + cmd)


def on_input(channel, condition):
    line = channel.readline()
    if not line:
        loop.quit()
        return False
    try:
        answer = {"ok": handle(json.loads(line))}
    except Exception as error:  # the test sees what went wrong
        answer = {"error": str(error)}
    sys.stdout.write(json.dumps(answer) + "\n")
    sys.stdout.flush()
    return True


args = sys.argv[1:]
for i, a in enumerate(args):
    if a == "--caps":
        caps[:] = [c for c in args[i + 1].split(",") if c]
wanted = []
if "--watcher" in args:
    serve(WATCHER_XML, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", watcher_call,
          watcher_property)
    wanted.append("org.kde.StatusNotifierWatcher")
if "--notifications" in args:
    serve(NOTIFY_XML, NOTIFY_PATH, "org.freedesktop.Notifications", notify_call)
    wanted.append("org.freedesktop.Notifications")
bus.signal_subscribe(None, "com.canonical.Unity.LauncherEntry", "Update", None, None,
                     Gio.DBusSignalFlags.NONE, on_launcher)

loop = GLib.MainLoop()


def ready():
    if all(n in owned for n in wanted):
        sys.stdout.write(json.dumps({"ready": True}) + "\n")
        sys.stdout.flush()
        return False
    return True


GLib.timeout_add(20, ready)
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_input)
loop.run()
