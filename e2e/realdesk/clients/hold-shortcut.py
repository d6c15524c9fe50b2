#!/usr/bin/python3
# Another application holding a global shortcut through the desktop portal: registers APP_ID
# (its desktop file must be installed), binds TRIGGER (the portal's syntax, e.g. CTRL+ALT+k),
# prints "bound CODE" and the shortcuts the desktop reported, and keeps its session until killed.
#   hold-shortcut.py APP_ID TRIGGER
import sys
from gi.repository import Gio, GLib

P, PATH = 'org.freedesktop.portal.Desktop', '/org/freedesktop/portal/desktop'
GS = 'org.freedesktop.portal.GlobalShortcuts'
app_id, trigger = sys.argv[1], sys.argv[2]
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
bus.call_sync(P, PATH, 'org.freedesktop.host.portal.Registry', 'Register',
              GLib.Variant('(sa{sv})', (app_id, {})), None, 0, -1, None)
sender = bus.get_unique_name()[1:].replace('.', '_')
loop = GLib.MainLoop()


def request(method, token, args):
    """Calls METHOD and waits for its Request's Response: (code, results)."""
    answer = {}

    def on_response(_conn, _sender, _path, _iface, _signal, params):
        answer['value'] = params.unpack()
        loop.quit()

    sub = bus.signal_subscribe(P, 'org.freedesktop.portal.Request', 'Response',
                               f'{PATH}/request/{sender}/{token}', None, 0, on_response)
    bus.call_sync(P, PATH, GS, method, args, None, 0, -1, None)
    GLib.timeout_add_seconds(30, loop.quit)
    loop.run()
    bus.signal_unsubscribe(sub)
    if 'value' not in answer:
        sys.exit(f'{method}: no answer')
    return answer['value']


code, results = request('CreateSession', 'hold1', GLib.Variant('(a{sv})', ({
    'handle_token': GLib.Variant('s', 'hold1'), 'session_handle_token': GLib.Variant('s', 'hold')},)))
if code != 0:
    sys.exit(f'CreateSession: code {code}')
session = results['session_handle']
shortcuts = [('hold', {'description': GLib.Variant('s', 'Held by another app'),
                       'preferred_trigger': GLib.Variant('s', trigger)})]
code, results = request('BindShortcuts', 'hold2', GLib.Variant('(oa(sa{sv})sa{sv})', (
    session, shortcuts, '', {'handle_token': GLib.Variant('s', 'hold2')})))
print(f'bound {code} {results.get("shortcuts")}', flush=True)
GLib.MainLoop().run()
