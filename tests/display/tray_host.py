"""A small notification area (system tray) for the tests on a real display: it takes the
_NET_SYSTEM_TRAY_S0 selection, announces itself, and docks each icon that asks for it into
its own window at a fixed place on the screen, as a desktop panel's tray would. It prints
"ready" once it owns the selection and "docked <window> <x> <y> <size>" for each icon."""

import sys

from Xlib import X, display, Xatom
from Xlib.protocol import event

SIZE = 24
LEFT, TOP = 1100, 760


def main():
    d = display.Display()
    screen = d.screen()
    root = screen.root
    tray = root.create_window(LEFT, TOP, 170, SIZE, 0, screen.root_depth,
                              X.InputOutput, X.CopyFromParent,
                              background_pixel=screen.white_pixel,
                              override_redirect=True,
                              event_mask=X.SubstructureNotifyMask | X.StructureNotifyMask)
    tray.map()
    selection = d.intern_atom("_NET_SYSTEM_TRAY_S%d" % d.get_default_screen())
    opcode = d.intern_atom("_NET_SYSTEM_TRAY_OPCODE")
    manager = d.intern_atom("MANAGER")
    orientation = d.intern_atom("_NET_SYSTEM_TRAY_ORIENTATION")
    tray.change_property(orientation, Xatom.CARDINAL, 32, [0])
    tray.set_selection_owner(selection, X.CurrentTime)
    d.flush()
    if d.get_selection_owner(selection) != tray:
        print("no selection", flush=True)
        return 1
    root.send_event(event.ClientMessage(window=root, client_type=manager,
                                        data=(32, [X.CurrentTime, selection, tray.id, 0, 0])),
                    event_mask=X.StructureNotifyMask)
    d.flush()
    print("ready", flush=True)
    docked = 0
    while True:
        e = d.next_event()
        if e.type == X.ClientMessage and e.client_type == opcode:
            data = e.data[1]
            if data[1] != 0:  # only SYSTEM_TRAY_REQUEST_DOCK
                continue
            icon = d.create_resource_object("window", data[2])
            x = docked * (SIZE + 4)
            icon.reparent(tray, x, 0)
            icon.configure(width=SIZE, height=SIZE)
            icon.map()
            d.flush()
            docked += 1
            print("docked %d %d %d %d" % (data[2], LEFT + x, TOP, SIZE), flush=True)


if __name__ == "__main__":
    sys.exit(main())
