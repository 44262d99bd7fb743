#!/usr/bin/python3
'''N slow clients of the agent: one Python process each (dbus-python on a GLib loop, as a
desktop applet in Python would be), speaking to fanout.py as fanout_clients does.

    slow_clients.py N AGENT_NAME TRACKED_IDENTIFIER [REACHED]

Each client exports the push delegate, asks the agent for its devices once, and stamps every
DidUpdateDevices call with CLOCK_MONOTONIC as it starts to handle it; a call from another sender
than the agent is the baseline's (fanout_baseline's "calls"). This process gathers the stamps:
one "push|baseline <level> <first ns> <last ns>" line once all N have had the baseline's call
of a round, or REACHED of them the agent's push; before that the "device" lines of the first
answer, a "client <unique name>" line per client and "ready N"; "quit" on stdin ends the
clients and prints "totals <pushes> <baseline calls>".
'''
import os
import queue
import subprocess
import sys
import threading
import time


def client(agent, tracked):
    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    agent_name = bus.get_name_owner(agent)

    class Delegate(dbus.service.Object):
        @dbus.service.method('com.ampora.DeviceObserverRemoteDelegate', in_signature='a(ssqbyuss)',
                             out_signature='', sender_keyword='sender')
        def DidUpdateDevices(self, devices, sender=None):
            t = time.monotonic_ns()
            level = next((int(d[2]) for d in devices if str(d[0]) == tracked), -1)
            print('push' if sender == agent_name else 'baseline', level, t, flush=True)

    Delegate(bus, '/com/ampora/DeviceObserverRemoteDelegate')
    obj = bus.get_object(agent, '/com/ampora/DeviceObserver', introspect=False)
    _, devices, _ = obj.Devices(dbus_interface='com.ampora.DeviceObserverRemote', timeout=60)
    for d in devices:
        print('device\t' + '\t'.join(str(int(v)) if isinstance(v, (dbus.Byte, dbus.Boolean, int)) else str(v)
                                     for v in d), flush=True)
    print('client', bus.get_unique_name(), flush=True)
    print('ready', flush=True)
    GLib.MainLoop().run()


def crowd(n, agent, tracked, reached):
    arrivals = queue.Queue()
    procs = [subprocess.Popen([sys.executable, os.path.abspath(__file__), 'client', agent, tracked],
                              stdout=subprocess.PIPE, text=True, bufsize=1) for _ in range(n)]
    heads = []
    for i, p in enumerate(procs):
        lines = []
        for line in p.stdout:
            line = line.rstrip('\n')
            lines.append(line)
            if line == 'ready':
                break
        heads.append(lines)

    def read(i, p):
        for line in p.stdout:
            path, level, t = line.split()
            arrivals.put((i, path, int(level), int(t)))

    for i, p in enumerate(procs):
        threading.Thread(target=read, args=(i, p), daemon=True).start()
    for line in heads[0]:
        if line.startswith('device\t'):
            print(line)
    for lines in heads:
        print(next(line for line in lines if line.startswith('client ')))
    print('ready', n, flush=True)

    totals = {'push': 0, 'baseline': 0}
    rounds = {}

    def gather():
        while True:
            i, path, level, t = arrivals.get()
            totals[path] += 1
            r = rounds.setdefault((path, level), {'seen': set(), 'first': t, 'last': t})
            if i in r['seen']:
                continue
            r['seen'].add(i)
            r['first'], r['last'] = min(r['first'], t), max(r['last'], t)
            if len(r['seen']) == (reached if path == 'push' else n):
                print(path, level, r['first'], r['last'], flush=True)
                del rounds[(path, level)]

    threading.Thread(target=gather, daemon=True).start()
    for line in sys.stdin:
        if line.strip() == 'quit':
            break
    for p in procs:
        p.terminate()
    for p in procs:
        p.wait()
    time.sleep(0.1)
    print('totals', totals['push'], totals['baseline'], flush=True)


if __name__ == '__main__':
    if sys.argv[1] == 'client':
        client(sys.argv[2], sys.argv[3])
    else:
        n = int(sys.argv[1])
        crowd(n, sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else n)
