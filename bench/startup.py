#!/usr/bin/python3
'''Start-up time of the agent: from exec to the first answered Devices() call, over repeated
launches on the same private buses (a fresh agent process each time).

    /usr/bin/python3 bench/startup.py BUILD_DIR [--runs 20] [--devices 4]

The caller waits for the agent's name on the session bus (NameOwnerChanged) and sends
Devices() at once; the agent answers it when its launch sequence has resumed the service. The
second figure is when an answer first lists every UPower device (asked again every 5 ms): the
UPower provider publishes its first list once every device of the first listing has been read,
and a Devices() that comes before it waits for it (at most 2 s).
'''
import argparse
import json
import os
import sys
import time

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchworld as bw  # noqa: E402


def one_launch(world, bus):
    '''Starts the agent; returns (ms to the first answer, ms to an answer with every device).'''
    loop = GLib.MainLoop()
    times = {}

    def ask():
        bus.call_async(bw.AGENT_ID, '/com/ampora/DeviceObserver', 'com.ampora.DeviceObserverRemote', 'Devices', '',
                       (), answered, failed, timeout=30)

    def answered(has_devices, devices, error):
        now = time.monotonic_ns()
        times.setdefault('first', now)
        if len(devices) >= world.device_count:
            times['complete'] = now
            loop.quit()
        else:
            GLib.timeout_add(5, lambda: ask() and False)

    def failed(error):
        times['error'] = str(error)
        loop.quit()

    def owner_changed(name, old, new):
        if name == bw.AGENT_ID and new:
            ask()

    match = bus.add_signal_receiver(owner_changed, 'NameOwnerChanged', 'org.freedesktop.DBus',
                                    'org.freedesktop.DBus', '/org/freedesktop/DBus', arg0=bw.AGENT_ID)
    GLib.timeout_add(30000, loop.quit)
    t0 = time.monotonic_ns()
    world.start_agent_nowait()
    loop.run()
    match.remove()
    world.stop_agent()
    if 'complete' not in times:
        raise RuntimeError(f"launch failed: {times.get('error', 'timed out')}\n{world.log()[-2000:]}")
    return (times['first'] - t0) / 1e6, (times['complete'] - t0) / 1e6


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('build')
    p.add_argument('--runs', type=int, default=20)
    p.add_argument('--devices', type=int, default=4)
    p.add_argument('--json')
    args = p.parse_args()
    if not 1 <= args.runs <= 500:
        p.error('--runs: 1 to 500')
    bw.use_build(args.build)
    DBusGMainLoop(set_as_default=True)

    first, complete = [], []
    with bw.temp_dir('ampora-startup-') as tmp, bw.BenchWorld(tmp, devices=args.devices, start=False) as world:
        bus = dbus.bus.BusConnection(world.env['DBUS_SESSION_BUS_ADDRESS'])
        for _ in range(args.runs):
            f, c = one_launch(world, bus)
            first.append(f)
            complete.append(c)
        bus.close()
    print(f'nproc {os.cpu_count()}, {args.runs} launches, {args.devices} devices, load {bw.loadavg()}')
    print(f'exec -> first answered Devices(): median {bw.median(first):.1f} ms, p90 {bw.p90(first):.1f} ms, '
          f'min {min(first):.1f} ms')
    print(f'exec -> first answer listing every device: median {bw.median(complete):.1f} ms, '
          f'p90 {bw.p90(complete):.1f} ms')
    if args.json:
        with open(args.json, 'w') as f:
            json.dump(dict(first_ms=first, complete_ms=complete), f, indent=1)


if __name__ == '__main__':
    main()
