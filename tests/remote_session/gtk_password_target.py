#!/usr/bin/python3
# A GTK 3 window with one password field, published on the accessibility bus through ATK: the
# password field of a program that is not a Qt program. Prints JSON lines like
# zorv-input-target: "ready" with the field's rectangle in screen pixels, one "text" line per
# change, "click" when the field takes a button press, and "state" with its text when told so
# on stdin.
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def emit(event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


window = Gtk.Window(title="zorv-gtk-password")
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
password = Gtk.Entry()
password.set_visibility(False)
password.set_size_request(360, 40)
box.pack_start(password, False, False, 0)
window.add(box)
window.move(200, 150)
password.connect("changed", lambda e: emit({"event": "text", "field": "password",
                                            "text": e.get_text()}))
password.connect("button-press-event",
                 lambda *a: emit({"event": "click", "field": "password"}) or False)
window.connect("destroy", Gtk.main_quit)
window.show_all()
window.present()

last = {"at": None, "stable": 0}


def settle():
    # "ready" once the window manager has placed the window and its place holds for a while.
    top = window.get_window()
    if top is None:
        return True
    _, ox, oy = top.get_origin()
    alloc = password.get_allocation()
    scale = password.get_scale_factor()
    at = (ox + alloc.x, oy + alloc.y)
    last["stable"] = last["stable"] + 1 if at == last["at"] else 0
    last["at"] = at
    if last["stable"] < 5:
        return True
    emit({"event": "ready", "fields": {"password": {
        "x": at[0] * scale, "y": at[1] * scale,
        "width": alloc.width * scale, "height": alloc.height * scale}}})
    return False


def command(source, condition):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    if line.strip() == "state":
        emit({"event": "state", "texts": {"password": password.get_text()}})
    return True


GLib.timeout_add(100, settle)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
Gtk.main()
