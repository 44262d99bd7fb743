'''The agent in a desktop session of real peers: upowerd on a fake sysfs, a BlueZ stand-in,
dunst as the notification server (desktop_world).'''
import os
import time

from agent_world import AGENT_ID
from desktop_world import by_name, desktop, still  # noqa: F401  (desktop is a fixture)
from upower_world import wait_until

MOUSE = '00:1F:20:96:33:47'
KEYBOARD = '00:1F:20:96:33:48'


def test_peripherals_and_laptop_battery_through_a_low_battery_and_a_reconnect(desktop):
    upower = desktop.upower
    upower.add_laptop_battery(percent=80)
    mouse = upower.add_bluetooth_peripheral(MOUSE, 'Fancy Mouse', percent=30, input='mouse')
    upower.add_bluetooth_peripheral(KEYBOARD, 'Fancy Keyboard', percent=70, input='keyboard')
    upower.start_upower()
    agent = desktop.start_agent()
    client = agent.client('one')
    wait_until(lambda: len(agent.devices()[1]) == 3, what='three devices')
    devices = by_name(agent.devices()[1])
    assert {name: int(d[4]) for name, d in devices.items()} == {'Fancy Mouse': 1, 'Fancy Keyboard': 2, 'Battery': 3}
    identifier = str(devices['Fancy Mouse'][0])

    upower.set_battery(mouse.battery, capacity=15)
    client.wait_pushes(1)
    wait_until(lambda: by_name(client.pushes()[-1])['Fancy Mouse'][2] == 15, what='the low level pushed')
    shown = agent.dunst.wait_summaries(lambda s: 'Low Battery on Fancy Mouse' in s, 'the notification in dunst')
    assert shown == ['Low Battery on Fancy Mouse']
    assert agent.dunst.history()[0]['appname'] == 'Ampora'

    # The mouse goes and comes back under a new kernel number, lower still: the same device,
    # told once within the interval.
    upower.remove_sysfs(mouse.battery)
    wait_until(lambda: 'Fancy Mouse' not in by_name(agent.devices()[1]), what='the mouse gone')
    again = upower.add_bluetooth_peripheral(MOUSE, 'Fancy Mouse', percent=14, input='mouse')
    wait_until(lambda: by_name(agent.devices()[1]).get('Fancy Mouse', [0, 0, 0])[2] == 14, what='the mouse back')
    assert str(by_name(agent.devices()[1])['Fancy Mouse'][0]) == identifier
    assert still(lambda: agent.dunst.summaries() == ['Low Battery on Fancy Mouse'])
    assert again.battery != mouse.battery


def test_a_restarted_upowerd_leaves_the_list_whole(desktop):
    upower = desktop.upower
    upower.add_laptop_battery(percent=80)
    upower.add_bluetooth_peripheral(MOUSE, 'Fancy Mouse', percent=60, input='mouse')
    upower.start_upower()
    agent = desktop.start_agent()
    wait_until(lambda: len(agent.devices()[1]) == 2, what='two devices')
    before = sorted(map(tuple, agent.devices()[1]))
    upower.stop_upower()
    wait_until(lambda: len(agent.devices()[1]) == 0, what='the list emptied')
    upower.start_upower()
    wait_until(lambda: sorted(map(tuple, agent.devices()[1])) == before, what='the same list again')


def test_the_first_answer_holds_what_upower_holds(desktop):
    upower = desktop.upower
    upower.add_laptop_battery(percent=80)
    upower.add_bluetooth_peripheral(MOUSE, 'Fancy Mouse', percent=30, input='mouse')
    upower.add_bluetooth_peripheral(KEYBOARD, 'Fancy Keyboard', percent=70, input='keyboard')
    upower.start_upower()
    agent = desktop.start_agent(start=False)
    # The request that comes as soon as the agent is on the bus, as the one that activates it.
    agent.start_agent(wait=False)
    wait_until(lambda: agent.session.name_has_owner(AGENT_ID) or agent.agent.poll() is not None,
               what='the agent on the session bus')
    has, devices, error = agent.devices()
    assert has and not error
    assert sorted(by_name(devices)) == ['Battery', 'Fancy Keyboard', 'Fancy Mouse']


def mouse_rows(agent):
    return [d for d in agent.devices()[1] if str(d[1]) == 'Fancy Mouse']


def test_a_mouse_seen_through_bluez_and_as_hid_battery_is_one_device(desktop):
    upower = desktop.upower
    upower.start_bluez()
    upower.add_bluez_device(MOUSE, 'Fancy Mouse', percent=30)
    upower.start_upower()
    agent = desktop.start_agent()
    wait_until(lambda: len(mouse_rows(agent)) == 1, what='the mouse')
    identifier = str(mouse_rows(agent)[0][0])

    # The kernel's HID battery of the same mouse comes: upowerd lists the mouse twice.
    hid = upower.add_bluetooth_peripheral(MOUSE, 'Fancy Mouse', percent=30, input='mouse')
    upower.wait_upower(lambda ds: len(ds) == 2, 'upowerd listing the mouse twice')
    assert still(lambda: [str(d[0]) for d in mouse_rows(agent)] == [identifier])

    upower.set_battery(hid.battery, capacity=15)
    upower.set_bluez_percentage(MOUSE, 15)
    wait_until(lambda: [int(d[2]) for d in mouse_rows(agent)] == [15], what='the low level')
    agent.dunst.wait_summaries(lambda s: s, 'a notification')
    assert still(lambda: agent.dunst.summaries() == ['Low Battery on Fancy Mouse'])
    assert [e['deviceIdentifier'] for e in agent.prefs()['devicePreferenceEntries']] == [MOUSE]

    # The HID path goes; the device stays, with its identifier.
    upower.remove_sysfs(hid.battery)
    upower.wait_upower(lambda ds: len(ds) == 1, 'upowerd listing the mouse once')
    assert still(lambda: [str(d[0]) for d in mouse_rows(agent)] == [identifier])


def test_an_entry_stored_under_the_hid_battery_name_keeps_its_switch(desktop):
    hid_key = f'hid-{MOUSE.lower()}-battery'
    upower = desktop.upower
    hid = upower.add_bluetooth_peripheral(MOUSE, 'Fancy Mouse', percent=30, input='mouse')
    upower.start_upower()
    agent = desktop.start_agent(prefs={'devicePreferenceEntries': [
        {'deviceIdentifier': hid_key, 'deviceName': 'Fancy Mouse', 'notificationsEnabled': False,
         'lastRecordedBatteryPercentageLevel': 50, 'sortOrder': 1}]})
    wait_until(lambda: [e['deviceIdentifier'] for e in agent.prefs()['devicePreferenceEntries']] == [MOUSE],
               what='the entry under the address')
    assert agent.prefs()['devicePreferenceEntries'][0]['notificationsEnabled'] is False
    upower.set_battery(hid.battery, capacity=10)
    wait_until(lambda: int(mouse_rows(agent)[0][2]) == 10, what='the low level')
    assert still(lambda: agent.dunst.summaries() == [])


def test_a_mouse_whose_kind_upowerd_learns_late_gets_the_default_of_a_mouse(desktop):
    upower = desktop.upower
    upower.start_upower()
    agent = desktop.start_agent()
    # The HID battery comes before the input device beside it: upowerd calls it a battery.
    mouse = upower.add_bluetooth_peripheral(MOUSE, 'Fancy Mouse', percent=30)
    entry = lambda: next((e for e in agent.prefs().get('devicePreferenceEntries', [])
                          if e['deviceIdentifier'] == MOUSE), None) if os.path.exists(agent.prefs_path()) else None
    wait_until(lambda: entry() is not None, what='an entry while the kind is unknown')
    # The kind comes after the entry was written, later than any wait for it would be.
    upower.add_input(mouse, 'mouse')
    wait_until(lambda: entry()['sortOrder'] == 1, what='the entry of a mouse')
    assert entry()['notificationsEnabled'] is True
    upower.set_battery(mouse.battery, capacity=15)
    assert agent.dunst.wait_summaries(lambda s: s, 'a notification') == ['Low Battery on Fancy Mouse']


def test_a_mouse_that_comes_low_is_told_as_a_mouse_when_its_kind_comes_soon_after(desktop):
    upower = desktop.upower
    upower.start_upower()
    agent = desktop.start_agent()
    mouse = upower.add_bluetooth_peripheral(MOUSE, 'Fancy Mouse', percent=15)
    time.sleep(0.5)  # the kernel's usual delay before the input device
    upower.add_input(mouse, 'mouse')
    assert agent.dunst.wait_summaries(lambda s: s, 'a notification') == ['Low Battery on Fancy Mouse']
    assert [(int(d[2]), int(d[4])) for d in mouse_rows(agent)] == [(15, 1)]


def test_a_charger_plugged_in_while_low_raises_no_notification(desktop):
    upower = desktop.upower
    mouse = upower.add_bluetooth_peripheral(MOUSE, 'Fancy Mouse', percent=25, input='mouse')
    upower.start_upower()
    agent = desktop.start_agent()
    client = agent.client('one')
    # One refresh brings the lower level and the charging state: one signal from upowerd.
    upower.set_battery(mouse.battery, capacity=15, status='Charging')
    wait_until(lambda: client.pushes() and [(d[2], d[3]) for d in client.pushes()[-1]] == [(15, True)],
               what='the charging mouse pushed')
    assert all((d[2], d[3]) != (15, False) for push in client.pushes() for d in push)
    assert still(lambda: agent.dunst.summaries() == [])
