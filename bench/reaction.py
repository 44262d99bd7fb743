#!/usr/bin/python3
'''Reaction benchmark: from a kernel change event to the low-battery notification, with real
peers: the distribution's upowerd on a umockdev sysfs, dunst on a virtual display as the
notification server, one client of the agent (tests/worlds/desktop_world.py).

    LD_PRELOAD=libumockdev-preload.so.0 /usr/bin/python3 bench/reaction.py BUILD_DIR [--rounds 15] [--root DIR]

Each round takes one Bluetooth mouse (one per round: a device is told at most once in 600 s)
from 50 % to 10 % through its battery's capacity in the fake sysfs. A monitor process, on both
buses at once (BecomeMonitor), stamps with CLOCK_MONOTONIC what the bus daemons hand it: the
first PropertiesChanged that upowerd sends for the mouse's device, and the agent's Notify call
to the notification server. The agent's share is the time between the two: it holds both bus
daemons (the system bus's to the agent, the session bus's to the server), the agent's report
and its post. The event's own road (the uevent through upowerd) is shown beside it, from just
before the sysfs change to the PropertiesChanged. Target: the agent's share at most 2 ms,
median, on ext4 (docs/performance.md).
'''
import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'worlds'))
sys.path.insert(0, HERE)

import benchworld as bw  # noqa: E402

TARGET_MS = 2.0


def _record(system, session, path):
    '''The monitor: one JSON line per message of interest, {"t": monotonic ns, ...}.'''
    import dbus
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib
    DBusGMainLoop(set_as_default=True)
    out = open(path + '.part', 'w', buffering=1)

    def seen(bus_name):
        def handler(_, message):
            t = time.monotonic_ns()
            member = message.get_member()
            if member not in ('PropertiesChanged', 'Notify'):
                return
            if bus_name == 'system' and not (message.get_path() or '').startswith('/org/freedesktop/UPower/devices/'):
                return
            out.write(json.dumps({'t': t, 'bus': bus_name, 'member': member, 'path': message.get_path(),
                                  'sender': message.get_sender()}) + '\n')
        return handler

    # Only upowerd sends signals from its devices' paths on this bus.
    rules = {'system': ["type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'"],
             'session': ["type='method_call',interface='org.freedesktop.Notifications',member='Notify'"]}
    connections = []  # kept: a connection let go is closed
    for name, address in (('system', system), ('session', session)):
        connection = dbus.bus.BusConnection(address)
        connections.append(connection)
        connection.add_message_filter(seen(name))
        connection.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.Monitoring',
                                 'BecomeMonitor', 'asu', (rules[name], 0))
    os.rename(path + '.part', path)
    GLib.MainLoop().run()


def records(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.endswith('\n')]


def run(args):
    from desktop_world import Desktop, _without_preload
    from upower_world import wait_until
    rounds = []
    with bw.temp_dir('ampora-reaction-', args.root) as tmp:
        desktop = Desktop(tmp)
        monitor = None
        try:
            upower = desktop.upower
            mice = [upower.add_bluetooth_peripheral(f'00:1F:20:96:{i // 256:02X}:{i % 256:02X}', f'Bench Mouse {i}',
                                                    percent=50, input='mouse') for i in range(args.rounds)]
            upower.start_upower()
            agent = desktop.start_agent()
            client = agent.client('one')
            wait_until(lambda: len(client.pushes()) >= 1 or client.reply() is not None, what='the client served')
            wait_until(lambda: sum(1 for d in agent.devices()[1] if str(d[1]).startswith('Bench Mouse'))
                       == args.rounds, what='every mouse listed')
            record = os.path.join(tmp, 'reaction.jsonl')
            monitor = subprocess.Popen([sys.executable, os.path.abspath(__file__), 'record', upower.address,
                                        agent.session_address, record], env=_without_preload(agent.env))
            wait_until(lambda: os.path.exists(record) or monitor.poll() is not None, what='the monitor')
            load0 = bw.loadavg()
            for i, mouse in enumerate(mice):
                time.sleep(args.gap)
                before = len(records(record))
                t0 = time.monotonic_ns()
                upower.set_battery(mouse.battery, capacity=10)
                wait_until(lambda: any(r['member'] == 'Notify' for r in records(record)[before:]),
                           what=f'the notification of round {i}', timeout=args.timeout)
                seen = records(record)[before:]
                notify = next(r for r in seen if r['member'] == 'Notify')
                # The mouse's first change: upowerd's PropertiesChanged that precedes the post.
                changes = [r for r in seen if r['member'] == 'PropertiesChanged' and r['t'] <= notify['t']]
                if not changes:
                    print(f'round {i}: no PropertiesChanged before the Notify: {seen}', file=sys.stderr)
                    continue
                rounds.append({'event_ms': (changes[0]['t'] - t0) / 1e6,
                               'agent_ms': (notify['t'] - changes[0]['t']) / 1e6,
                               'total_ms': (notify['t'] - t0) / 1e6})
            load1 = bw.loadavg()
        finally:
            if monitor and monitor.poll() is None:
                monitor.terminate()
                monitor.wait()
            desktop.close()
    return rounds, load0, load1


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('build', help='build directory (with the agent bundle)')
    p.add_argument('--rounds', type=int, default=15, help='rounds (one mouse each)')
    p.add_argument('--gap', type=float, default=0.3, help='seconds between rounds')
    p.add_argument('--timeout', type=float, default=10.0, help='seconds a round may take')
    p.add_argument('--root', help='folder for the world (the preferences file): default the temporary folder')
    p.add_argument('--json', help='write every figure to this file')
    args = p.parse_args()
    if 'libumockdev-preload' not in os.environ.get('LD_PRELOAD', ''):
        sys.exit('run with LD_PRELOAD=libumockdev-preload.so.0 (./dev bench reaction does)')
    bw.use_build(args.build)
    rounds, load0, load1 = run(args)
    if not rounds:
        sys.exit('no round was measured')
    figures = {key: (bw.median([r[key] for r in rounds]), bw.p90([r[key] for r in rounds]))
               for key in ('event_ms', 'agent_ms', 'total_ms')}
    root = args.root or os.environ.get('TMPDIR', '/tmp')
    print(f'reaction, {len(rounds)} rounds, root {root}, load {load0}-{load1}; milliseconds, median / p90')
    print(f"  uevent -> upowerd's PropertiesChanged: {figures['event_ms'][0]:.2f} / {figures['event_ms'][1]:.2f}")
    print(f"  agent's share, PropertiesChanged -> Notify at the server: {figures['agent_ms'][0]:.2f} / "
          f"{figures['agent_ms'][1]:.2f} (target <= {TARGET_MS:.1f}: "
          f"{'met' if figures['agent_ms'][0] <= TARGET_MS else 'NOT met'})")
    print(f"  uevent -> Notify: {figures['total_ms'][0]:.2f} / {figures['total_ms'][1]:.2f}")
    if args.json:
        with open(args.json, 'w') as f:
            json.dump({'rounds': rounds, 'figures': figures, 'root': root, 'load': [load0, load1]}, f, indent=1)


if __name__ == '__main__':
    if sys.argv[1:2] == ['record']:
        _record(*sys.argv[2:5])
    else:
        main()
