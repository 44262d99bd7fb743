'''What a low-battery notification tells at a glance: the icon of the device's kind and an urgency
by level; and a notification withdrawn once its device charges or leaves. The built agent, a mock
UPower and a mock notification server on private buses.'''
import os

import dbus

from agent_world import AgentWorld
from upower_world import device_props, wait_until

# UPower type -> the icon shown; the last ones have no icon of their own.
KINDS = [(5, 'input-mouse'), (6, 'input-keyboard'), (17, 'audio-headset'), (19, 'audio-headset'),
         (12, 'input-gaming'), (14, 'input-touchpad'), (18, 'audio-speakers'), (3, 'battery')]


def close_calls(world):
    mock = dbus.Interface(world.session.get_object('org.freedesktop.Notifications', '/org/freedesktop/Notifications'),
                          'org.freedesktop.DBus.Mock')
    return [int(call[1][0]) for call in mock.GetMethodCalls('CloseNotification')]


def test_icon_and_urgency_by_kind_and_withdrawal(tmp_path):
    with AgentWorld(tmp_path) as world:
        paths = {}
        for i, (upower_type, _) in enumerate(KINDS):
            paths[i] = world.upower.add_device(f'dev{i}', device_props(
                Type=upower_type, Percentage=60.0, Model=f'Device {i}', Serial=f'AA:00:00:00:01:{i:02}',
                NativePath=f'/org/bluez/hci0/dev_AA_00_00_00_01_{i:02}'))
        wait_until(lambda: os.path.exists(world.prefs_path()) and
                   len(world.prefs().get('devicePreferenceEntries', [])) == len(KINDS), what='every entry written')
        # Every kind allowed (only some are by default); the agent writes nothing while levels stay.
        prefs = world.prefs()
        for entry in prefs['devicePreferenceEntries']:
            entry['notificationsEnabled'] = True
        world.write_prefs(prefs)

        # 5 percent is critical, 6 normal.
        for i in paths:
            world.upower.set_properties(paths[i], {'Percentage': 5.0 if i % 2 == 0 else 6.0})
        wait_until(lambda: len(world.notify_calls()) == len(KINDS), what='a notification per device')
        shown = {str(call[3]): call for call in world.notify_calls()}
        for i, (_, icon) in enumerate(KINDS):
            app_name, _, app_icon, summary, body, _, hints, _ = shown[f'Low Battery on Device {i}']
            assert (str(app_icon), str(hints['category'])) == (icon, 'device'), summary
            assert int(hints['urgency']) == (2 if i % 2 == 0 else 1) and isinstance(hints['urgency'], dbus.Byte), summary
            assert str(hints['desktop-entry']) == 'com.ampora.Battery' and str(body).endswith('% of battery remaining')
        assert close_calls(world) == []

        # On its charger: the mouse's warning goes; the keyboard's stays.
        world.upower.set_properties(paths[0], {'State': 1})
        wait_until(lambda: len(close_calls(world)) == 1, what='the mouse notification withdrawn')
        # Gone: the headset's warning goes too.
        world.upower.remove_device(paths[2])
        wait_until(lambda: len(close_calls(world)) == 2, what='the headset notification withdrawn')
        closed = close_calls(world)
        assert len(set(closed)) == 2 and all(c > 0 for c in closed)
        # Charging again later withdraws nothing more.
        world.upower.set_properties(paths[0], {'State': 2})
        world.upower.set_properties(paths[0], {'State': 1})
        wait_until(lambda: any(d[1] == 'Device 0' and d[3] for d in world.devices()[1]), what='the mouse charging')
        assert len(close_calls(world)) == 2
