'''Low-battery notifications when the notification server is not there yet (at login the agent
may start before it): the built agent, a mock UPower, and a mock notification server started
late on the private session bus.'''
import subprocess
import time

from agent_world import AgentWorld
from upower_world import PYTHON, device_props, wait_until

MOUSE = dict(Type=5, Percentage=55.0, State=2, Serial='AA:00:00:00:00:01', Model='Test Mouse',
             NativePath='/org/bluez/hci0/dev_AA_00_00_00_00_01')


def start_notification_server(world):
    world.procs.append(subprocess.Popen([PYTHON, '-m', 'dbusmock', '--template', 'notification_daemon'],
                                        env=world.env, stdout=subprocess.DEVNULL))
    wait_until(lambda: world.session.name_has_owner('org.freedesktop.Notifications'),
               what='the mock notification server')


def summaries(world):
    return [str(call[3]) for call in world.notify_calls()]


def test_device_low_before_the_server_is_told_once_it_appears(tmp_path):
    with AgentWorld(tmp_path, notifications=False) as world:
        mouse = world.upower.add_device('mouse', device_props(**MOUSE))
        keyboard = world.upower.add_device('keyboard', device_props(
            **dict(MOUSE, Type=6, Model='Test Keyboard', Serial='AA:00:00:00:00:02', NativePath='kbd')))
        client = world.client('one')
        world.upower.set_properties(mouse, {'Percentage': 10.0})
        world.upower.set_properties(keyboard, {'Percentage': 12.0})
        world.wait_log('error requesting notification authorization', count=2)
        # Still low at the next report, and the keyboard now charging.
        world.upower.set_properties(mouse, {'Percentage': 9.0})
        world.upower.set_properties(keyboard, {'State': 1})
        wait_until(lambda: [(d[2], bool(d[3])) for d in sorted(client.pushes()[-1])] == [(9, False), (12, True)],
                   what='the push with the mouse at 9 percent and the keyboard charging')

        start_notification_server(world)
        wait_until(lambda: summaries(world) == ['Low Battery on Test Mouse'], what='the mouse told')
        assert str(world.notify_calls()[0][4]) == '9% of battery remaining'
        # Once: a later report while still low posts nothing more.
        world.upower.set_properties(mouse, {'Percentage': 8.0})
        wait_until(lambda: any(d[2] == 8 for d in client.pushes()[-1]), what='the push at 8 percent')
        time.sleep(0.5)
        assert summaries(world) == ['Low Battery on Test Mouse']
