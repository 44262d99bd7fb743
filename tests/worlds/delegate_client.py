'''A client of the agent for tests: exports the push delegate (unless --no-delegate), asks
for the device list once, and records every push and reply as one JSON line in OUT.

    delegate_client.py OUT AGENT_NAME [--no-delegate] [--hang]

--hang: the delegate never answers DidUpdateDevices (the call stays pending).'''
import json
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

out, agent = sys.argv[1], sys.argv[2]
DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
log = open(out, 'a', buffering=1)


def record(**kw):
    kw['t'] = time.time()
    log.write(json.dumps(kw) + '\n')


def plain(devices):
    return [[str(d[0]), str(d[1]), int(d[2]), bool(d[3]), int(d[4]), int(d[5]), str(d[6]), str(d[7])]
            for d in devices]


class Delegate(dbus.service.Object):
    @dbus.service.method('com.ampora.DeviceObserverRemoteDelegate', in_signature='a(ssqbyuss)',
                         out_signature='', async_callbacks=('ok', 'err'))
    def DidUpdateDevices(self, devices, ok, err):
        record(push=plain(devices))
        if '--hang' not in sys.argv:
            ok()


if '--no-delegate' not in sys.argv:
    delegate = Delegate(bus, '/com/ampora/DeviceObserverRemoteDelegate')


def ask():
    try:
        obj = bus.get_object(agent, '/com/ampora/DeviceObserver', introspect=False)
        has, devices, error = obj.Devices(dbus_interface='com.ampora.DeviceObserverRemote', timeout=10)
        record(reply={'has': bool(has), 'devices': plain(devices), 'error': {str(k): str(v) for k, v in error.items()}},
               name=bus.get_unique_name())
    except dbus.DBusException as e:
        record(error=str(e))
    return False


GLib.idle_add(ask)
GLib.MainLoop().run()
