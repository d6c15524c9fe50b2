#!/usr/bin/python3
# Injects input on GNOME through Mutter's own RemoteDesktop D-Bus API, as a user's devices would.
# Arguments, in order: +CODE / -CODE press / release an evdev key; sMS sleeps MS milliseconds;
# at:X,Y moves the pointer to X,Y (from the top left corner); click presses the left button.
# Prints "[monotonic seconds] key CODE down|up" for each key, like fk.
import sys, time
from gi.repository import Gio, GLib

M = 'org.gnome.Mutter.RemoteDesktop'
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
session = bus.call_sync(M, '/org/gnome/Mutter/RemoteDesktop', M, 'CreateSession', None,
                        GLib.VariantType('(o)'), 0, -1, None).unpack()[0]


def call(method, args=None):
    bus.call_sync(M, session, M + '.Session', method, args, None, 0, -1, None)


call('Start')
time.sleep(0.3)
# The first key of a new session is lost: a Shift press, which types nothing, takes its place.
for down in (True, False):
    call('NotifyKeyboardKeycode', GLib.Variant('(ub)', (42, down)))
time.sleep(0.1)
for arg in sys.argv[1:]:
    if arg[0] == 's':
        time.sleep(int(arg[1:]) / 1000)
    elif arg.startswith('at:'):
        x, y = map(float, arg[3:].split(','))
        call('NotifyPointerMotionRelative', GLib.Variant('(dd)', (-5000.0, -5000.0)))
        time.sleep(0.05)
        call('NotifyPointerMotionRelative', GLib.Variant('(dd)', (x, y)))
        time.sleep(0.1)
    elif arg == 'click':
        for down in (True, False):
            call('NotifyPointerButton', GLib.Variant('(ib)', (272, down)))  # BTN_LEFT
            time.sleep(0.05)
    else:
        down = arg[0] == '+'
        call('NotifyKeyboardKeycode', GLib.Variant('(ub)', (int(arg[1:]), down)))
        print('[%.3f] key %s %s' % (time.monotonic(), arg[1:], 'down' if down else 'up'), flush=True)
        time.sleep(0.15)
time.sleep(0.3)
call('Stop')
