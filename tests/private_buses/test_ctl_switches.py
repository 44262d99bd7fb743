'''ampora-ctl setting the notification and analytics switches in the preferences file the agent
shares with the main application: the built agent and client, a mock UPower and a mock
notification server on private buses, and a file holding keys of the main application's own.'''
import json
import os
import re
import subprocess
import threading
import time

import pytest

from agent_world import AgentWorld
from upower_world import build_dir, device_props, wait_until

MOUSE = dict(Type=5, Percentage=60.0, State=2, Serial='AA:00:00:00:00:01', Model='Test Mouse',
             NativePath='/org/bluez/hci0/dev_AA_00_00_00_00_01')
TWIN = dict(Type=6, Percentage=70.0, State=2, Serial='AA:00:00:00:00:02', Model='Twin',
            NativePath='/org/bluez/hci0/dev_AA_00_00_00_00_02')
MOUSE_ID = 'AA:00:00:00:00:01'


def entry(pid, name, enabled=True, level=40, order=1, **extra):
    return dict(deviceIdentifier=pid, deviceName=name, notificationsEnabled=enabled,
                lastRecordedBatteryPercentageLevel=level, sortOrder=order, **extra)


PREFS = {'mainAppTheme': 'dark', 'devicePreferenceEntries': [
    entry(MOUSE_ID, 'Test Mouse', mainAppColor='red'), entry('OLD:01', 'Old Mouse'), entry('OLD:02', 'Twin')]}


def entries(world):
    return {e['deviceIdentifier']: e for e in world.prefs().get('devicePreferenceEntries', [])}


def complete(world, *words):
    '''What the bash completion offers for the last of words, each entry read back as the shell
    reads it once inserted on the command line (each must be one word).'''
    script = ('source "$1"; shift; COMP_WORDS=(ampora-ctl "$@"); COMP_CWORD=$#; _ampora_ctl; '
              'for w in "${COMPREPLY[@]}"; do eval "set -- $w"; (($# == 1)) || exit 3; printf "%s\\0" "$1"; done')
    env = dict(world.env, PATH=build_dir() + os.pathsep + os.environ['PATH'])
    done = subprocess.run(['bash', '-c', script, 'complete', os.path.join(build_dir(), 'ampora-ctl.bash-completion'),
                           *words], env=env, capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, (words, done.stdout, done.stderr)
    return done.stdout.split('\0')[:-1]


@pytest.fixture
def world(tmp_path):
    with AgentWorld(tmp_path, prefs=PREFS) as w:
        w.mouse = w.upower.add_device('mouse', device_props(**MOUSE))
        w.upower.add_device('twin', device_props(**TWIN))
        wait_until(lambda: len(entries(w)) == 4, what='the connected devices written')
        yield w


def test_commands_change_the_file_and_keep_every_other_key(world):
    identifier = next(str(d[0]) for d in world.devices()[1] if d[1] == 'Test Mouse')
    # (arguments, exit status, what the file holds after, text expected in the output)
    table = [
        (['notifications', 'off'], 0, lambda p: p['notificationsEnabled'] is False, 'off for every device'),
        (['notifications', 'on'], 0, lambda p: p['notificationsEnabled'] is True, 'on for every device'),
        (['notify', 'Test Mouse', 'off'], 0, lambda p: not entries(world)[MOUSE_ID]['notificationsEnabled'], ''),
        (['notify', MOUSE_ID, 'on'], 0, lambda p: entries(world)[MOUSE_ID]['notificationsEnabled'], ''),
        (['notify', identifier, 'off'], 0, lambda p: not entries(world)[MOUSE_ID]['notificationsEnabled'], ''),
        (['notify', 'Old Mouse', 'off'], 0, lambda p: not entries(world)['OLD:01']['notificationsEnabled'], ''),
        (['notify', 'Twin', 'off'], 2, lambda p: entries(world)['OLD:02']['notificationsEnabled'],
         'names more than one device'),
        (['notify', 'Nobody', 'on'], 2, lambda p: True, "no device is named 'Nobody'"),
        (['notify', 'Test Mouse', 'maybe'], 2, lambda p: True, 'expected on or off'),
        (['notify', 'Test Mouse'], 2, lambda p: True, 'takes 2 arguments'),
        (['forget', 'Test Mouse'], 2, lambda p: MOUSE_ID in entries(world), 'is connected'),
        (['forget', 'Old Mouse'], 0, lambda p: 'OLD:01' not in entries(world), 'forgot Old Mouse'),
        (['forget', 'Old Mouse'], 2, lambda p: True, "no device is named 'Old Mouse'"),
        (['analytics', 'off'], 0, lambda p: p['analyticsEnabled'] is False, 'analytics off'),
        (['analytics', 'maybe'], 2, lambda p: p['analyticsEnabled'] is False, 'expected on or off'),
        (['analytics', 'on'], 0, lambda p: p['analyticsEnabled'] is True, 'analytics on'),
    ]
    for args, status, holds, text in table:
        done = world.ctl(*args)
        assert done.returncode == status, (args, done.stdout, done.stderr)
        prefs = world.prefs()
        assert holds(prefs), (args, prefs)
        assert text in done.stdout + done.stderr, (args, done.stdout, done.stderr)
        assert prefs['mainAppTheme'] == 'dark' and entries(world)[MOUSE_ID]['mainAppColor'] == 'red', args
        if 'names more than one' in text:  # both candidates, each by its preference identifier
            assert 'OLD:02' in done.stderr and 'AA:00:00:00:00:02' in done.stderr, done.stderr
        if 'no device is named' in text:  # every candidate
            assert 'Test Mouse' in done.stderr and 'Twin' in done.stderr, done.stderr

    listed = {d['name']: d['notificationsEnabled'] for d in json.loads(world.ctl('devices', '--json').stdout)}
    assert listed == {'Test Mouse': False, 'Twin': True}
    table = world.ctl('devices').stdout.splitlines()
    assert 'NOTIFY' in table[0] and re.search(r'Test Mouse .* off ', table[1] + ' '), table
    # Connected devices and stored entries; forget offers only those not connected.
    assert sorted(complete(world, 'notify', '')) == ['AA:00:00:00:00:01', 'AA:00:00:00:00:02', 'OLD:02']
    assert complete(world, 'forget', '') == ['OLD:02']
    assert complete(world, 'notify', 'OLD') == ['OLD:02']
    assert complete(world, 'notify', 'Twin', '') == ['on', 'off']
    assert complete(world, 'analytics', '') == ['on', 'off']


def test_completion_offers_identifiers_as_data_and_runs_none(tmp_path):
    # What a shell would run, split or unquote: in a USB serial, which the agent lists, and in an
    # entry of the preferences file (escaped in JSON and in XML alike).
    ran = tmp_path / 'ran'
    serial = f'$(touch {ran}-listed) "a b"\\'
    stored = f"`touch {ran}-stored`;$(touch {ran}-stored)'<&\n\t"
    with AgentWorld(tmp_path, prefs={'devicePreferenceEntries': [entry(stored, 'Stored')]}) as w:
        w.upower.add_device('usb', device_props(Type=5, Percentage=50.0, State=2, Serial=serial, Model='Usb',
                                                NativePath='hidpp_battery_7'))
        wait_until(lambda: len(entries(w)) == 2, what='the connected device written')
        assert sorted(complete(w, 'notify', '')) == sorted([serial, stored])
        assert complete(w, 'forget', '') == [stored]
        assert complete(w, 'notify', '\\$\\(') == [serial]  # typed as the completion writes it
        assert list(tmp_path.glob('ran*')) == []
        done = w.ctl('notify', serial, 'off')
        assert done.returncode == 0 and entries(w)[serial]['notificationsEnabled'] is False, done.stderr


def test_agent_follows_the_device_switch_without_a_restart(world):
    assert world.ctl('notify', 'Test Mouse', 'off').returncode == 0
    world.upower.set_properties(world.mouse, {'Percentage': 10.0})
    wait_until(lambda: entries(world)[MOUSE_ID]['lastRecordedBatteryPercentageLevel'] == 10, what='the report at 10')
    time.sleep(0.5)
    assert world.notify_calls() == []

    assert world.ctl('notify', 'Test Mouse', 'on').returncode == 0
    world.upower.set_properties(world.mouse, {'Percentage': 30.0})
    wait_until(lambda: entries(world)[MOUSE_ID]['lastRecordedBatteryPercentageLevel'] == 30, what='the report at 30')
    world.upower.set_properties(world.mouse, {'Percentage': 9.0})
    wait_until(lambda: len(world.notify_calls()) == 1, what='the mouse told')
    assert str(world.notify_calls()[0][3]) == 'Low Battery on Test Mouse'


def test_switches_and_levels_written_at_once_lose_nothing(world):
    stop = threading.Event()
    last = []

    def drain():  # the mouse's level changes all along, each change a write of the agent's
        while not stop.is_set():
            for level in range(99, 20, -1):
                if stop.is_set():
                    return
                world.upower.set_properties(world.mouse, {'Percentage': float(level)})
                last[:] = [level]
                time.sleep(0.01)

    writer = threading.Thread(target=drain)
    writer.start()
    try:
        for i in range(40):
            enabled = i % 2 == 1
            for args in (['notify', 'Test Mouse', 'on' if enabled else 'off'],
                         ['notifications', 'on' if enabled else 'off']):
                done = world.ctl(*args)
                assert done.returncode == 0, (args, done.stderr)
            prefs = world.prefs()
            assert prefs['notificationsEnabled'] is enabled and prefs['mainAppTheme'] == 'dark'
            assert entries(world)[MOUSE_ID]['notificationsEnabled'] is enabled, i
    finally:
        stop.set()
        writer.join()
    # The agent's last level lands too, and the last switches stay.
    wait_until(lambda: entries(world)[MOUSE_ID]['lastRecordedBatteryPercentageLevel'] == last[0],
               what='the last level written')
    prefs = world.prefs()
    assert prefs['notificationsEnabled'] is True and entries(world)[MOUSE_ID]['notificationsEnabled'] is True
    assert entries(world)[MOUSE_ID]['mainAppColor'] == 'red' and 'OLD:01' in entries(world)
    assert 'cannot update preferences file' not in world.log()


def test_help_manual_and_completion_name_every_command(tmp_path):
    help_text = subprocess.run([os.path.join(build_dir(), 'ampora-ctl'), '--help'], capture_output=True,
                               text=True).stdout
    section = help_text.split('commands:\n')[1].split('\n\n')[0]
    commands = re.findall(r'^  ([a-z-]+)', section, re.M)
    assert {'notifications', 'notify', 'forget', 'devices'} <= set(commands)
    with open(os.path.join(build_dir(), 'ampora-ctl.1')) as f:
        manual = f.read()
    for command in commands:
        assert re.search(r'^\.B ' + command.replace('-', r'\\-') + r'\b', manual, re.M), command
    completion = subprocess.run(['bash', '-c', 'source "$1"; COMP_WORDS=(ampora-ctl ""); COMP_CWORD=1; _ampora_ctl; '
                                 'printf "%s\\n" "${COMPREPLY[@]}"', 'complete',
                                 os.path.join(build_dir(), 'ampora-ctl.bash-completion')],
                                capture_output=True, text=True).stdout.split()
    assert sorted(completion) == sorted(commands)
