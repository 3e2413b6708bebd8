#!/usr/bin/python3
"""Reads a tray item's menu over com.canonical.dbusmenu, or clicks an entry:
tray_menu.py SERVICE            prints the labels as a JSON list ("-" for a separator)
tray_menu.py SERVICE LABEL      clicks the entry with that label"""
import json
import sys

import dbus

bus = dbus.SessionBus()
service = sys.argv[1]
item = bus.get_object(service, "/StatusNotifierItem")
menu_path = item.Get("org.kde.StatusNotifierItem", "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
menu = dbus.Interface(bus.get_object(service, menu_path), "com.canonical.dbusmenu")
revision, layout = menu.GetLayout(0, -1, ["label", "type", "visible"])
entries = []
for child in layout[2]:
    ident, props, _ = child
    if props.get("visible", True) is False:
        continue
    label = "-" if props.get("type") == "separator" else str(props.get("label", "")).replace("&", "")
    entries.append((int(ident), label))
if len(sys.argv) == 2:
    print(json.dumps([label for _, label in entries]))
else:
    target = [ident for ident, label in entries if label == sys.argv[2]]
    if not target:
        sys.exit("no entry " + sys.argv[2])
    menu.Event(target[0], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
    print("clicked")
