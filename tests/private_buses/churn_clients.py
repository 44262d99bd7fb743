'''Many short-lived clients of the agent in one process, each on its own bus connection (its own
unique name): it exports the push delegate, asks for the device list, takes the pushes that
come and leaves without a word.

    churn_clients.py OUT AGENT_NAME TOTAL CONCURRENT SEED

Opens TOTAL clients, one every 0.1 s while fewer than CONCURRENT are open; each stays for a
random 0.5 to 2.5 seconds. Writes one JSON line per client to OUT as it leaves (pushes taken,
whether its Devices() call was answered), then exits.'''
import json
import os
import random
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

out, agent, total, concurrent, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
rng = random.Random(seed)
address = os.environ['DBUS_SESSION_BUS_ADDRESS']
mainloop = DBusGMainLoop()
log = open(out, 'w', buffering=1)
loop = GLib.MainLoop()
state = {'opened': 0, 'open': 0, 'closed': 0}


class Delegate(dbus.service.Object):
    def __init__(self, conn, client):
        super().__init__(conn, '/com/ampora/DeviceObserverRemoteDelegate')
        self.client = client

    @dbus.service.method('com.ampora.DeviceObserverRemoteDelegate', in_signature='a(ssqbyuss)', out_signature='')
    def DidUpdateDevices(self, devices):
        self.client['pushes'] += 1


def leave(conn, delegate, client):
    delegate.remove_from_connection()
    conn.close()
    log.write(json.dumps(client) + '\n')
    state['open'] -= 1
    state['closed'] += 1
    if state['closed'] == total:
        loop.quit()
    return False


def open_one():
    if state['opened'] == total:
        return False
    if state['open'] >= concurrent:
        return True
    conn = dbus.bus.BusConnection(address, mainloop=mainloop)
    client = {'name': conn.get_unique_name(), 'pushes': 0, 'answered': False}
    delegate = Delegate(conn, client)

    def answered(*_):
        client['answered'] = True

    conn.call_async(agent, '/com/ampora/DeviceObserver', 'com.ampora.DeviceObserverRemote', 'Devices', '', (),
                    answered, lambda e: client.setdefault('error', str(e)), timeout=10)
    state['opened'] += 1
    state['open'] += 1
    GLib.timeout_add(int(rng.uniform(500, 2500)), leave, conn, delegate, client)
    return True


GLib.timeout_add(100, open_one)
loop.run()
