'''The whole road of a device report through the built agent: UPower -> preference file ->
low-battery notification -> every client.'''
import json
import os
import time

import dbus
import pytest

from agent_world import AGENT_ID, AgentWorld
from upower_world import device_props, wait_until

MOUSE = dict(Type=5, Percentage=55.0, State=2, Serial='AA:00:00:00:00:01', Model='Test Mouse',
             NativePath='/org/bluez/hci0/dev_AA_00_00_00_00_01')
KEYBOARD = dict(Type=6, Percentage=70.0, State=2, Serial='AA:00:00:00:00:02', Model='Test Keyboard',
                NativePath='hidpp_battery_1')
CELL = dict(Type=2, Percentage=50.0, State=1, Serial='', Model='Test Cell', NativePath='BAT0', PowerSupply=True)


@pytest.fixture
def world(tmp_path):
    w = AgentWorld(tmp_path)
    yield w
    w.close()


def by_name(devices):
    return {d[1]: d for d in devices}


def test_devices_reply_push_notification_and_preferences(world):
    mouse = world.upower.add_device('mouse', device_props(**MOUSE))
    world.upower.add_device('keyboard', device_props(**KEYBOARD))
    world.upower.add_device('cell', device_props(**CELL))
    wait_until(lambda: len(world.devices()[1]) == 3, what='three devices')

    has, devices, error = world.devices()
    assert has and not error
    kinds = {name: d[4] for name, d in by_name(devices).items()}
    assert kinds == {'Test Mouse': 1, 'Test Keyboard': 2, 'Test Cell': 3}
    assert bool(by_name(devices)['Test Cell'][3])  # charging
    # The readings list the same devices in the same order: percentages UPower measured.
    has, readings, error = world.readings()
    assert has and not error
    assert [(r[0], r[1], bool(r[2])) for r in readings] == [(d[0], 'percentage', True) for d in devices]

    table = world.ctl('devices')
    assert table.returncode == 0, table.stderr
    assert 'Test Mouse' in table.stdout and '55%' in table.stdout
    as_json = json.loads(world.ctl('devices', '--json').stdout)
    assert sorted(d['name'] for d in as_json) == ['Test Cell', 'Test Keyboard', 'Test Mouse']

    client = world.client('one')
    world.upower.set_properties(mouse, {'Percentage': 15.0})
    pushes = client.wait_pushes(1)
    assert by_name(pushes[-1])['Test Mouse'][2] == 15

    wait_until(lambda: len(world.notify_calls()) == 1, what='one notification')
    app_name, replaces_id, icon, summary, body, actions, hints, timeout = world.notify_calls()[0]
    assert (app_name, summary, body) == ('Ampora', 'Low Battery on Test Mouse', '15% of battery remaining')
    assert list(actions) == ['default', ''] and hints['desktop-entry'] == 'com.ampora.Battery' and timeout == -1

    entries = world.prefs()['devicePreferenceEntries']
    assert {e['deviceName']: e['notificationsEnabled'] for e in entries} == {
        'Test Cell': False, 'Test Keyboard': True, 'Test Mouse': True}
    assert {e['deviceName']: e['lastRecordedBatteryPercentageLevel'] for e in entries}['Test Mouse'] == 15

    # Back up and down again within 600 s: held back by the interval, not notified twice.
    world.upower.set_properties(mouse, {'Percentage': 50.0})
    wait_until(lambda: by_name(client.pushes()[-1])['Test Mouse'][2] == 50, what='the push at 50 percent')
    world.upower.set_properties(mouse, {'Percentage': 14.0})
    world.wait_log('not notifying user of low battery for AA:00:00:00:00:01')
    assert len(world.notify_calls()) == 1


def test_global_switch_off_pushes_but_does_not_notify(tmp_path):
    with AgentWorld(tmp_path, prefs={'notificationsEnabled': False, 'mainAppTheme': 'dark'}) as world:
        mouse = world.upower.add_device('mouse', device_props(**MOUSE))
        client = world.client('one')
        world.upower.set_properties(mouse, {'Percentage': 12.0})
        wait_until(lambda: any(by_name(p).get('Test Mouse', [0, 0, 0])[2] == 12 for p in client.pushes()),
                   what='the push at 12 percent')
        time.sleep(0.5)
        assert world.notify_calls() == []
        prefs = world.prefs()
        assert prefs['mainAppTheme'] == 'dark' and prefs['notificationsEnabled'] is False
        assert prefs['devicePreferenceEntries'][0]['lastRecordedBatteryPercentageLevel'] == 12


def test_analytics_switch_off_sends_and_keeps_nothing(tmp_path):
    with AgentWorld(tmp_path, start=False, prefs={'analyticsEnabled': False, 'mainAppTheme': 'dark'}) as world:
        state = os.path.join(world.env['XDG_STATE_HOME'], AGENT_ID)
        for folder, name in (('crashes', '1-1.crash'), ('events', '1-1-start.json')):
            os.makedirs(os.path.join(state, folder))
            with open(os.path.join(state, folder, name), 'w') as f:
                f.write('waiting to be sent')
        world.start_agent()
        world.wait_log('analytics: removed 2 spooled items unsent (turned off)')
        # No start event spooled, nothing left to send at a later start.
        assert os.listdir(os.path.join(state, 'crashes')) == [] and os.listdir(os.path.join(state, 'events')) == []
        assert 'analytics: off by the user\'s choice' in world.log()


def test_no_clients_still_updates_the_file(world):
    world.upower.add_device('keyboard', device_props(**KEYBOARD))
    wait_until(lambda: os.path.exists(world.prefs_path()) and world.prefs().get('devicePreferenceEntries'),
               what='the preference file')
    assert world.prefs()['devicePreferenceEntries'][0]['deviceName'] == 'Test Keyboard'


def test_clients_that_leave_or_fail(world):
    keyboard = world.upower.add_device('keyboard', device_props(**KEYBOARD))
    one, two, gone = world.client('one'), world.client('two'), world.client('gone')
    silent = world.client('silent', '--no-delegate')
    # Each one's list was answered: a connection is accepted before its request is handled.
    assert all('reply' in c.reply() for c in (one, two, gone, silent)), [c.reply() for c in (one, two, gone, silent)]

    gone.quit()
    world.wait_log('connection was invalidated')
    world.upower.set_properties(keyboard, {'Percentage': 69.0})
    for c in (one, two):
        wait_until(lambda c=c: any(by_name(p)['Test Keyboard'][2] == 69 for p in c.pushes()), what='the push')
    assert not any(by_name(p)['Test Keyboard'][2] == 69 for p in gone.pushes())
    # The client without a delegate object answers each push with an error: one line each.
    world.wait_log('error updating devices for remove delegate:')
    assert world.log_count('error updating devices for remove delegate:') == 1
    # It stays registered until its name leaves the bus.
    silent.quit()
    world.wait_log('connection was invalidated', count=2)


def test_hung_client_delays_nobody(world):
    keyboard = world.upower.add_device('keyboard', device_props(**KEYBOARD))
    world.client('hung', '--hang')
    fast = world.client('fast')
    for level in (60.0, 59.0, 58.0):
        world.upower.set_properties(keyboard, {'Percentage': level})
        started = time.monotonic()
        wait_until(lambda: any(by_name(p)['Test Keyboard'][2] == int(level) for p in fast.pushes()),
                   timeout=2.0, what=f'the push at {level}')
        assert time.monotonic() - started < 2.0


def test_ctl_check_updates_and_agent_not_running(world):
    r = world.ctl('check-updates')
    assert r.returncode == 0, r.stderr
    # The agent, copied into another bundle, runs its transfers in the program beside it: a check
    # ends with the transfer's own result (no feed server here), never a missing program. An
    # interactive check ends with its result on the screen, after the check's own lines.
    wait_until(lambda: world.notify_calls(), what='the update check\'s result shown')
    summary, body = (str(field) for field in world.notify_calls()[0][3:5])
    assert summary in ('Update check failed', 'Ampora is up to date') or summary.endswith(' is available'), summary
    assert 'transfer program' not in body and 'transfer program' not in world.log(), body
    # The install request is served beside the contract's object; nothing was offered here.
    r = world.ctl('install-update')
    assert r.returncode == 1 and 'nothing installed:' in r.stderr, r.stderr
    r = world.ctl('--service', 'com.ampora.Nobody', 'devices')
    assert r.returncode == 3 and 'not running' in r.stderr
    assert world.ctl('frobnicate').returncode == 2


def test_missing_bundle_identifier_ends_with_an_error(tmp_path):
    with AgentWorld(tmp_path, identifier=None, start=False) as world:
        world.start_agent(wait=False)
        status = world.agent.wait(10)
        assert status != 0
        assert 'no bundle identifier' in world.log()
        assert not world.session.name_has_owner(AGENT_ID)


def test_one_session_bus_connection_for_service_notifications_and_updater(world):
    '''The service, the low-battery notifications and the updater's notifications all speak on one
    connection, served by one thread, and the two kinds of notification through one client: the
    server's capabilities are read once for both.'''
    mouse = world.upower.add_device('mouse', device_props(**MOUSE))
    client = world.client('one')
    world.upower.set_properties(mouse, {'Percentage': 15.0})
    client.wait_pushes(1)
    wait_until(lambda: len(world.notify_calls()) == 1, what='the low-battery notification')
    assert world.ctl('check-updates').returncode == 0
    wait_until(lambda: len(world.notify_calls()) == 2, what="the updater's notification")
    mock = dbus.Interface(world.session.get_object('org.freedesktop.Notifications', '/org/freedesktop/Notifications'),
                          'org.freedesktop.DBus.Mock')
    assert len(mock.GetMethodCalls('GetCapabilities')) == 1

    bus = world.session.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus')
    driver = dbus.Interface(bus, 'org.freedesktop.DBus')
    ours = [name for name in driver.ListNames() if name.startswith(':')
            and driver.GetConnectionUnixProcessID(name) == world.agent.pid]
    assert len(ours) == 1, ours
    assert driver.GetNameOwner(AGENT_ID) == ours[0]
    task = f'/proc/{world.agent.pid}/task'
    names = [open(os.path.join(task, t, 'comm')).read().strip() for t in os.listdir(task)]
    assert names.count('session bus') == 1, names
