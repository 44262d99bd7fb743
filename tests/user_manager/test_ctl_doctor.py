'''ampora-ctl doctor: each of its findings, against the built agent on private buses (a mock UPower,
a mock notification server, a BlueZ stand-in) and, for the agent's unit, a real systemd user
manager.'''
import json
import os
import signal
import subprocess
import time

import dbus
import pytest

from agent_world import AGENT_ID, AgentWorld
from stand_in_agent import StandInAgent
from test_unit_roads import desktop_world
from upower_world import PYTHON, TIMEOUT, build_dir, device_props, wait_until
from user_manager import AGENT_UNIT, INSTALLED_AGENT, devices

BLUEZ = 'org.bluez'


def bluetooth(address, model, **props):
    return dict(NativePath='/org/bluez/hci0/dev_' + address.replace(':', '_'), Serial=address, Model=model, **props)


# (UPower properties, what doctor says of the device, the advice)
DEVICES = [
    (bluetooth('AA:00:00:00:00:01', 'Plain Mouse', Type=5, Percentage=60.0), 'warned when its battery falls to 20%',
     None),
    (bluetooth('AA:00:00:00:00:02', 'Quiet Mouse', Type=5, Percentage=60.0), 'not warned: its switch is off',
     'ampora-ctl notify AA:00:00:00:00:02 on'),
    (bluetooth('AA:00:00:00:00:03', 'Pad', Type=14, Percentage=60.0),
     'not warned: off by default for its kind (touchpad)', 'ampora-ctl notify AA:00:00:00:00:03 on'),
    (bluetooth('AA:00:00:00:00:04', 'Gadget', Type=28, Percentage=60.0),
     'not warned: off by default for its kind (unknown)', 'ampora-ctl notify AA:00:00:00:00:04 on'),
    (bluetooth('AA:00:00:00:00:05', 'Keys', Type=6, Percentage=10.0, State=1), 'not warned while it charges', None),
    (bluetooth('AA:00:00:00:00:06', 'Mute Headset', Type=17, Percentage=50.0, BatteryLevel=0),
     'never warned: it gives no battery level', None),
    (dict(NativePath='hidpp_battery_9', Serial="Pad's 2", Model='Quoted Pad', Type=14, Percentage=60.0),
     'not warned: off by default for its kind (touchpad)', "ampora-ctl notify 'Pad'\\''s 2' on"),
]
QUIET = dict(deviceIdentifier='AA:00:00:00:00:02', deviceName='Quiet Mouse', notificationsEnabled=False,
             lastRecordedBatteryPercentageLevel=60, sortOrder=1)


def doctor(env, *args):
    '''The findings of ampora-ctl doctor --json; the exit status follows the worst.'''
    done = subprocess.run([os.path.join(build_dir(), 'ampora-ctl'), 'doctor', '--json', *args], env=env,
                          capture_output=True, text=True, timeout=60)
    report = json.loads(done.stdout)
    assert done.returncode == (0 if report['status'] == 'ok' else 1), (done.returncode, report, done.stderr)
    assert report['status'] == max((f['status'] for f in report['findings']), key=['ok', 'warning', 'error'].index)
    return report['findings']


def one(findings, key):
    found = [f for f in findings if f['key'] == key]
    assert len(found) == 1, (key, findings)
    return found[0]


def about(findings, name):
    '''The device finding whose message is about name.'''
    found = [f for f in findings if f['key'] == 'device' and f['message'].startswith(name + ':')]
    assert len(found) == 1, (name, findings)
    return found[0]


class BlueZ:
    '''A BlueZ stand-in on the system bus: an object manager with adapters and devices.'''

    def __init__(self, upower):
        self.bus = upower.bus
        self.proc = subprocess.Popen([PYTHON, '-m', 'dbusmock', '--system', '--is-object-manager', BLUEZ, '/',
                                      'org.freedesktop.DBus.ObjectManager'], env=upower.env, stdout=subprocess.DEVNULL)
        wait_until(lambda: self.bus.name_has_owner(BLUEZ), what='the BlueZ stand-in')
        self.mock = dbus.Interface(self.bus.get_object(BLUEZ, '/'), 'org.freedesktop.DBus.Mock')

    def adapter(self, name, battery_providers):
        '''An adapter; with battery_providers, it serves BatteryProviderManager1 (a property-less
        interface), as with bluetoothd's experimental features on.'''
        path = '/org/bluez/' + name
        self.mock.AddObject(path, 'org.bluez.BatteryProviderManager1' if battery_providers else 'org.bluez.Adapter1',
                            {}, [])
        adapter = dbus.Interface(self.bus.get_object(BLUEZ, path), 'org.freedesktop.DBus.Mock')
        adapter.AddProperties('org.bluez.Adapter1', {'Address': '00:00:00:00:00:00', 'Powered': dbus.Boolean(True)})
        return path

    def device(self, adapter, address, alias, connected, battery):
        path = f'{adapter}/dev_' + address.replace(':', '_')
        self.mock.AddObject(path, 'org.bluez.Device1', {
            'Address': address, 'Alias': alias, 'Connected': dbus.Boolean(connected),
            'Adapter': dbus.ObjectPath(adapter)}, [])
        if battery:
            device = dbus.Interface(self.bus.get_object(BLUEZ, path), 'org.freedesktop.DBus.Mock')
            device.AddProperties('org.bluez.Battery1', {'Percentage': dbus.Byte(battery)})

    def close(self):
        self.proc.terminate()
        self.proc.wait(TIMEOUT)
        wait_until(lambda: not self.bus.name_has_owner(BLUEZ), what='BlueZ to leave')


@pytest.fixture
def world(tmp_path):
    with AgentWorld(tmp_path, prefs={'devicePreferenceEntries': [QUIET]}) as w:
        for i, (props, _, _) in enumerate(DEVICES):
            w.upower.add_device(f'dev{i}', device_props(**props))
        wait_until(lambda: len(w.devices()[1]) == len(DEVICES), what='every device listed')
        # The agent's last write has landed: the table below writes the file itself.
        wait_until(lambda: len(w.prefs().get('devicePreferenceEntries', [])) == len(DEVICES),
                   what='every device written')
        os.chmod(os.path.dirname(w.prefs_path()), 0o700)
        yield w


def test_each_device_is_warned_about_or_says_why_not(world):
    findings = doctor(world.env)
    listed = {str(d[1]): str(d[0]) for d in world.devices()[1]}
    for props, said, advice in DEVICES:
        f = about(findings, props['Model'])
        assert said in f['message'] and f['advice'] == advice and f['status'] == 'ok', f
        assert f['identifier'] == listed[props['Model']]
    # The device's own choices are no fault.
    assert {f['status'] for f in findings if f['key'] in ('device', 'global-switch', 'preferences-file')} == {'ok'}
    # Each advice does what it says, pasted as it is.
    env = dict(world.env, PATH=build_dir() + os.pathsep + os.environ['PATH'])
    for f in findings:
        if f['key'] == 'device' and f['advice']:
            assert subprocess.run(['bash', '-c', f['advice']], env=env, capture_output=True).returncode == 0, f
    assert [f['message'] for f in doctor(world.env) if f['key'] == 'device' and 'not warned' in f['message']] == [
        'Keys: not warned while it charges']

    # The global switch comes before every device's own.
    assert world.ctl('notifications', 'off').returncode == 0
    findings = doctor(world.env)
    assert one(findings, 'global-switch')['advice'] == 'ampora-ctl notifications on'
    for props, _, _ in DEVICES:
        f = about(findings, props['Model'])
        assert 'notifications are off for every device' in f['message'] and f['status'] == 'ok', f


def test_peers_missing_or_hung_are_told_with_what_to_do(world):
    # (what breaks the world, key, status, text of the message, text of the advice)
    table = [
        (lambda: None, 'upower', 'ok', 'UPower 0.99 is running', None),
        (lambda: None, 'agent-name', 'ok', 'owns com.ampora.Battery.Helper on the session bus', None),
        (lambda: None, 'notification-server', 'ok', 'mock-notify 1.0 (it can show: body, ', 'shows no buttons'),
        (world.upower.stop_upower, 'upower', 'error', 'UPower is not available (it is not running)', 'upower'),
        (lambda: os.kill(world.procs[1].pid, signal.SIGSTOP), 'notification-server', 'error',
         'no notification server (it gave no answer within 2 s)', "notification server"),
        (lambda: world.agent.send_signal(signal.SIGTERM) or world.agent.wait(TIMEOUT), 'agent-name', 'error',
         'the agent is not running', 'systemctl --user enable --now ampora-helper.service'),
    ]
    try:
        for breaks, key, status, said, advice in table:
            breaks()
            began = time.monotonic()
            f = one(doctor(world.env), key)
            assert f['status'] == status and said in f['message'], (said, f)
            assert (f['advice'] is None) if advice is None else (advice in f['advice']), (advice, f)
            # A hung peer costs doctor its calls' time-outs, no more.
            assert time.monotonic() - began < 8
    finally:
        os.kill(world.procs[1].pid, signal.SIGCONT)
    # Without an agent nothing is known of its devices.
    assert one(doctor(world.env), 'devices')['status'] == 'error'


def test_preferences_file_and_folder(world):
    folder = os.path.dirname(world.prefs_path())
    # (folder mode, file bytes or None to keep it, key, status, text of the message)
    table = [
        (0o700, None, 'preferences-folder', 'ok', 'is private'),
        (0o755, None, 'preferences-folder', 'warning', 'can be read by its group or by others'),
        (0o770, None, 'preferences-folder', 'error', 'can be written by its group or by others'),
        (0o700, b'<plist><dict><key>broken', 'preferences-file', 'error', 'does not parse'),
        (0o700, b'', 'preferences-file', 'error', 'does not parse'),
    ]
    for mode, content, key, status, said in table:
        os.chmod(folder, mode)
        if content is not None:
            with open(world.prefs_path(), 'wb') as f:
                f.write(content)
        f = one(doctor(world.env), key)
        assert f['status'] == status and said in f['message'], (mode, content, f)
        assert f['status'] == 'ok' or f['advice'], f


def test_connected_bluetooth_devices_without_a_battery(world):
    assert one(doctor(world.env), 'bluetooth')['message'] == 'BlueZ is not running: no Bluetooth device to check'
    bluez = BlueZ(world.upower)
    try:
        plain = bluez.adapter('hci0', battery_providers=False)
        experimental = bluez.adapter('hci1', battery_providers=True)
        bluez.device(plain, 'AA:00:00:00:00:10', 'Speaker', connected=True, battery=None)
        bluez.device(plain, 'AA:00:00:00:00:11', 'Reporting Mouse', connected=True, battery=40)
        bluez.device(plain, 'AA:00:00:00:00:12', 'Away Headset', connected=False, battery=None)
        bluez.device(experimental, 'AA:00:00:00:00:13', 'Mute Lamp', connected=True, battery=None)
        # Its battery read by the kernel, listed by UPower: the agent shows it.
        bluez.device(plain, 'aa:00:00:00:00:01', 'Plain Mouse', connected=True, battery=None)
        findings = [f for f in doctor(world.env) if f['key'].startswith('bluetooth')]
        assert [(f['identifier'], f['status']) for f in findings] == [('AA:00:00:00:00:10', 'warning'),
                                                                      ('AA:00:00:00:00:13', 'ok')], findings
        assert "Speaker (AA:00:00:00:00:10) is connected but reports no battery: BlueZ's battery reporting is off" \
            == findings[0]['message']
        assert 'Experimental = true' in findings[0]['advice'] and findings[1]['advice'] is None
    finally:
        bluez.close()


def test_plain_text_one_line_per_finding_with_its_advice_below(world):
    findings = doctor(world.env)
    done = subprocess.run([os.path.join(build_dir(), 'ampora-ctl'), 'doctor'], env=dict(world.env, LANG='C'),
                          capture_output=True, text=True, timeout=60)
    expected = []
    for f in findings:
        expected.append(f"{f['status']}: {f['message']}")
        if f['advice']:
            expected.append('    ' + f['advice'])
    assert done.stdout.splitlines() == expected, done.stdout
    assert done.returncode == (0 if {f['status'] for f in findings} == {'ok'} else 1)


@pytest.fixture
def desktop(tmp_path):
    '''The agent installed per user under a real user manager, with a start limit of one start a
    minute; UPower with one mouse, a notification server that shows bodies and buttons.'''
    limit = ('test-limit', '[Unit]\nStartLimitIntervalSec=60\nStartLimitBurst=1\n')
    with desktop_world(tmp_path, drop_ins=[limit]) as world:
        um = world.um
        server = subprocess.Popen([PYTHON, '-m', 'dbusmock', '--template', 'notification_daemon', '-p',
                                   '{"capabilities": "body actions"}'], env=um.client_env, stdout=subprocess.DEVNULL)
        try:
            wait_until(lambda: um.session.name_has_owner('org.freedesktop.Notifications'), what='the server')
            wait_until(lambda: um.session.name_has_owner('org.freedesktop.systemd1'), what='the manager on the bus')
            yield um, dict(um.client_env, DBUS_SYSTEM_BUS_ADDRESS=world.upower.address)
        finally:
            server.terminate()
            server.wait(TIMEOUT)


def test_the_agents_unit_and_its_start_limit(desktop):
    um, env = desktop
    assert one(doctor(env), 'agent-unit') == {
        'key': 'agent-unit', 'status': 'error', 'message': 'ampora-helper.service is not running',
        'advice': 'systemctl --user enable --now ampora-helper.service'}
    # doctor only looks: it never starts the agent.
    assert um.show(AGENT_UNIT, 'ActiveState')['ActiveState'] == 'inactive'
    assert not um.session.name_has_owner(AGENT_ID)
    assert devices(um) == (True, ['Road Mouse']), um.log()
    # Everything in order: nothing to do, exit status 0.
    findings = doctor(env)
    assert {f['status'] for f in findings} == {'ok'}, findings
    assert one(findings, 'agent-unit')['message'] == 'the agent runs under ampora-helper.service'

    # The agent started by hand: nothing would start it again; what doctor says to do puts it back.
    um.systemctl('stop', AGENT_UNIT)
    by_hand = subprocess.Popen([os.path.join(um.home, '.local', INSTALLED_AGENT)], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: um.session.name_has_owner(AGENT_ID), what='the agent started by hand')
        f = one(doctor(env), 'agent-unit')
        assert f['status'] == 'warning' and f['message'] == (
            f'the agent (process {by_hand.pid}) runs outside ampora-helper.service: '
            'nothing starts it again if it ends'), f
        assert subprocess.run(['bash', '-c', f['advice']], env=env, capture_output=True).returncode == 0, f
        by_hand.wait(TIMEOUT)
    finally:
        by_hand.kill()
        by_hand.wait()
    assert {f['status'] for f in doctor(env)} == {'ok'}

    # A restart refused by the start limit (one start a minute): the unit stays failed.
    um.systemctl('restart', AGENT_UNIT, check=False)
    assert um.show(AGENT_UNIT, 'Result')['Result'] == 'start-limit-hit', um.log()
    f = one(doctor(env), 'agent-unit')
    assert f['status'] == 'error' and f['message'] == (
        'ampora-helper.service hit its start limit: the user manager starts it no more'), f
    # What it says to do brings the agent back.
    assert f['advice'] == ('systemctl --user reset-failed ampora-helper.service && '
                           'systemctl --user start ampora-helper.service')
    assert subprocess.run(['bash', '-c', f['advice']], env=env, capture_output=True).returncode == 0, f
    assert {f['status'] for f in doctor(env)} == {'ok'}


def test_a_device_that_gives_no_level_and_an_agent_that_does_not_tell(tmp_path):
    # (the agent's readings, None for an older agent without them; what doctor says of the device)
    table = [
        (None, 'Dim: warned when its battery falls to 20% or less'),
        ((True, [('dim', 'unknown', False)], {}), 'Dim: never warned: it gives no battery level'),
        ((True, [('dim', 'low', False)], {}), 'Dim: warned when its battery falls to 20% or less'),
    ]
    with AgentWorld(tmp_path, start=False) as w:
        for readings, said in table:
            agent = StandInAgent(w, [('dim', 50, False)], readings)
            try:
                findings = doctor(w.env)
            finally:
                agent.close()
                wait_until(lambda: not w.session.name_has_owner(AGENT_ID), what='the stand-in to leave')
            assert about(findings, 'Dim')['message'] == said, findings
            told = [f['message'] for f in findings if f['key'] == 'device-readings']
            assert told == ([] if readings else [
                'whether a level is a percentage or a coarse level is not known: '
                'the agent does not tell them (an older version)']), findings
