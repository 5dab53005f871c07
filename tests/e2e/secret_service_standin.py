"""A stand-in for the desktop's Secret Service (org.freedesktop.secrets) whose keyring is slow to
answer, as a locked keyring waiting on its unlock prompt is: it opens plain sessions at once, but
holds every item search until the release file exists, then answers that nothing is stored.
Every call is appended as one JSON line to the record file.

Usage: secret_service_standin.py RECORD RELEASE"""
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

RECORD, RELEASE = sys.argv[1], sys.argv[2]
SERVICE = "org.freedesktop.Secret.Service"


def record(method):
    with open(RECORD, "a") as f:
        f.write(json.dumps({"method": method}) + "\n")


class Secrets(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/secrets")
        self.sessions = 0

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, value):
        record("OpenSession")
        if algorithm != "plain":
            raise dbus.exceptions.DBusException("only plain sessions here",
                                                name="org.freedesktop.DBus.Error.NotSupported")
        self.sessions += 1
        return dbus.String("", variant_level=1), dbus.ObjectPath("/org/freedesktop/secrets/session/s%d" % self.sessions)

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao", async_callbacks=("answer", "error"))
    def SearchItems(self, attributes, answer, error):
        record("SearchItems")

        def held():
            if not os.path.exists(RELEASE):
                return True  # look again later
            answer(dbus.Array([], signature="o"), dbus.Array([], signature="o"))
            return False

        GLib.timeout_add(50, held)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return dbus.Array([], signature="o")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary({"Collections": dbus.Array([], signature="o")}, signature="sv")


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName("org.freedesktop.secrets", bus)  # noqa: F841 (held while we run)
    Secrets(bus)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
