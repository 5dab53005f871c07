"""Stand-ins for the desktop services the application talks to over the session bus: the desktop
portal's file chooser (org.freedesktop.portal.Desktop) and the file manager
(org.freedesktop.FileManager1). Every call is appended as one JSON line to the record file; the
file chooser answers as the answer file says: {"accept": "/path"}, {"accept_hex": "<path bytes in hex>"}
(a path that is not UTF-8), {"accept_uri": "https://..."} (an item that is no local file),
{"accept_in": "/folder"} (a save dialog's suggested name in that folder) or {"cancel": true}. OpenFile calls also record their filters as [[name, [pattern, ...]], ...].

Usage: desktop_standin.py RECORD ANSWER [--no-file-manager]"""
import json
import os
import sys
import urllib.parse

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

RECORD, ANSWER = sys.argv[1], sys.argv[2]
WITH_FILE_MANAGER = "--no-file-manager" not in sys.argv


def plain(value):
    """D-Bus values as JSON: byte strings (the portal's folders) as text without their NUL."""
    if isinstance(value, dbus.Array) and value.signature == "y":
        return bytes(value).rstrip(b"\0").decode("utf-8", "replace")
    if isinstance(value, (dbus.Array, list, tuple, dbus.Struct)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Boolean,)):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Byte)):
        return int(value)
    return str(value)


def chosen_uris(answer, options):
    if "accept_in" in answer:
        name = str(options.get("current_name", "unnamed"))
        return [GLib.filename_to_uri(os.path.join(answer["accept_in"], name), None)]
    if "accept" in answer:
        return [GLib.filename_to_uri(answer["accept"], None)]
    if "accept_hex" in answer:
        return ["file://" + urllib.parse.quote(bytes.fromhex(answer["accept_hex"]))]
    if "accept_uri" in answer:
        return [answer["accept_uri"]]
    return []


def record(entry):
    with open(RECORD, "a") as f:
        f.write(json.dumps(entry) + "\n")


class FileChooser(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.bus = bus

    def _answer(self, method, parent, title, options, sender):
        entry = {"service": "portal", "method": method, "title": str(title), "options": plain(options)}
        if method == "OpenFile":
            entry["filters"] = [[name, [pattern for _, pattern in patterns]]
                                for name, patterns in entry["options"].get("filters", [])]
        record(entry)
        token = str(options.get("handle_token", "t"))
        caller = sender[1:].replace(".", "_")
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (caller, token)

        def respond():
            with open(ANSWER) as f:
                answer = json.load(f)
            # "uris" is always there, empty on cancel, as the portal sends it.
            uris = chosen_uris(answer, options)
            results = {"uris": dbus.Array(uris, signature="s")}
            # The portal answers the caller alone; GTK listens without a match rule.
            message = dbus.lowlevel.SignalMessage(path, "org.freedesktop.portal.Request", "Response")
            message.set_destination(sender)
            message.append(dbus.UInt32(0 if uris else 1), dbus.Dictionary(results, signature="sv"),
                           signature="ua{sv}")
            self.bus.send_message(message)
            return False

        GLib.timeout_add(100, respond)
        return dbus.ObjectPath(path)

    @dbus.service.method("org.freedesktop.portal.FileChooser", in_signature="ssa{sv}", out_signature="o",
                         sender_keyword="sender")
    def SaveFile(self, parent, title, options, sender=None):
        return self._answer("SaveFile", parent, title, options, sender)

    @dbus.service.method("org.freedesktop.portal.FileChooser", in_signature="ssa{sv}", out_signature="o",
                         sender_keyword="sender")
    def OpenFile(self, parent, title, options, sender=None):
        return self._answer("OpenFile", parent, title, options, sender)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return dbus.UInt32(3)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary({"version": dbus.UInt32(3)}, signature="sv")

    # GIO asks the portal about the network when GTK_USE_PORTAL is set: a plain, connected one.
    @dbus.service.method("org.freedesktop.portal.NetworkMonitor", in_signature="", out_signature="a{sv}")
    def GetStatus(self):
        return dbus.Dictionary({"available": True, "metered": False, "connectivity": dbus.UInt32(4)}, signature="sv")

    @dbus.service.method("org.freedesktop.portal.NetworkMonitor", in_signature="", out_signature="b")
    def GetAvailable(self):
        return True

    @dbus.service.method("org.freedesktop.portal.NetworkMonitor", in_signature="", out_signature="b")
    def GetMetered(self):
        return False

    @dbus.service.method("org.freedesktop.portal.NetworkMonitor", in_signature="", out_signature="u")
    def GetConnectivity(self):
        return dbus.UInt32(4)

    # GIO resolves proxies through the portal as well (WebDriver's connection does): none.
    @dbus.service.method("org.freedesktop.portal.ProxyResolver", in_signature="s", out_signature="as")
    def Lookup(self, uri):
        return dbus.Array(["direct://"], signature="s")


class FileManager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.FileManager1", in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        record({"service": "file-manager", "method": "ShowItems", "uris": plain(uris)})


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    names = [dbus.service.BusName("org.freedesktop.portal.Desktop", bus)]
    FileChooser(bus)
    if WITH_FILE_MANAGER:
        names.append(dbus.service.BusName("org.freedesktop.FileManager1", bus))
        FileManager(bus, "/org/freedesktop/FileManager1")
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
