#!/usr/bin/python3
'''./dev demo: the whole road on a machine without a desktop. Starts private session and
system buses, a mock UPower with a mouse, a keyboard, a headset and the laptop battery, a
mock notification server, the agent bundle and `ampora-ctl watch`; then lowers the mouse to
15 percent and shows the push, the low-battery notification and the preference file. Ends by
itself and stops everything it started.'''
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'worlds'))
os.environ.setdefault('AMPORA_BUILD_DIR', os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else 'build'))

from agent_world import AgentWorld  # noqa: E402
from upower_world import build_dir, device_props, wait_until  # noqa: E402


def step(text):
    print(f'\n\033[1m== {text}\033[0m', flush=True)


def show(path, title):
    step(title)
    with open(path) as f:
        print(f.read().rstrip(), flush=True)


def main():
    with tempfile.TemporaryDirectory(prefix='ampora-demo-') as tmp:
        step('starting private buses, mock UPower with four devices, mock notification server, the agent')
        world = AgentWorld(tmp)
        try:
            mouse = world.upower.add_device('mouse', device_props(
                Type=5, Percentage=55.0, Serial='AA:BB:CC:00:00:01', Model='Demo Mouse',
                NativePath='/org/bluez/hci0/dev_AA_BB_CC_00_00_01', State=0))
            world.upower.add_device('keyboard', device_props(
                Type=6, Percentage=80.0, Serial='AA:BB:CC:00:00:02', Model='Demo Keyboard',
                NativePath='hidpp_battery_3'))
            world.upower.add_device('headset', device_props(
                Type=17, Percentage=64.0, Serial='AA:BB:CC:00:00:03', Model='Demo Headset',
                NativePath='/org/bluez/hci0/dev_AA_BB_CC_00_00_03'))
            world.upower.add_device('battery', device_props(
                Type=2, Percentage=71.0, State=1, Serial='', Model='Laptop Battery', NativePath='BAT0',
                PowerSupply=True))
            wait_until(lambda: len(world.devices()[1]) == 4, what='four devices')

            step('ampora-ctl devices')
            print(world.ctl('devices').stdout.rstrip(), flush=True)

            watch_out = os.path.join(tmp, 'watch.txt')
            with open(watch_out, 'w') as out:
                watch = subprocess.Popen([os.path.join(build_dir(), 'ampora-ctl'), 'watch'], env=world.env,
                                         stdout=out, stderr=subprocess.STDOUT)
                wait_until(lambda: os.path.getsize(watch_out) > 0, what='ampora-ctl watch')
                step('lowering the mouse to 15 percent (not charging)')
                world.upower.set_properties(mouse, {'Percentage': 15.0})
                wait_until(lambda: world.notify_calls(), what='the notification')
                wait_until(lambda: open(watch_out).read().count('-- update') >= 1, what='the push')
                time.sleep(0.5)
                watch.terminate()
                watch.wait(5)
            show(watch_out, 'what `ampora-ctl watch` printed (the list once, then the push)')

            step('the notification the agent posted')
            for app, replaces, icon, summary, body, actions, hints, timeout in world.notify_calls():
                print(f'app_name={app!s} summary={summary!s} body={body!s} '
                      f'desktop-entry={hints.get("desktop-entry")!s} actions={list(map(str, actions))}')

            show(world.prefs_path(), f'the preference file {world.prefs_path()}')
            show(world.agent_log, "the agent's log")
        finally:
            world.close()
        step('done: every process started by the demo has ended')


if __name__ == '__main__':
    main()
