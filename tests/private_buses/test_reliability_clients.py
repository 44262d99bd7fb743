'''Clients under load and hostile clients: many clients that come and go while reports stream
in, a client that never answers its pushes, and calls that do not fit the interface.'''
import json
import os
import shutil
import subprocess
import time

import dbus
import pytest

from agent_world import AGENT_ID, AgentWorld
from upower_world import PYTHON, TIMEOUT, device_props, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
KEYBOARD = dict(Type=6, State=2, Serial='AA:00:00:00:00:02', Model='Test Keyboard', NativePath='hidpp_battery_1')
PUSH_ERROR = 'error updating devices for remove delegate:'
REPORT = 'did receive call to refresh devices'


@pytest.fixture
def world(tmp_path):
    w = AgentWorld(tmp_path, notifications=False)
    yield w
    w.close()


def keyboard_stored(world, level):
    '''Whether the preferences file holds the keyboard at level: a report writes it before its push.'''
    try:
        entries = world.prefs().get('devicePreferenceEntries', [])
    except FileNotFoundError:
        return False
    return any(e.get('deviceName') == KEYBOARD['Model'] and e.get('lastRecordedBatteryPercentageLevel') == level
               for e in entries)


def rss_kib(pid):
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    raise AssertionError('no VmRSS')


def under_thread_sanitizer(pid):
    with open(f'/proc/{pid}/maps') as f:
        return 'libtsan' in f.read()


def test_two_hundred_clients_come_and_go_during_one_hundred_reports(world):
    total, reports = 200, 100
    keyboard = world.upower.add_device('keyboard', device_props(Percentage=100.0, **KEYBOARD))
    wait_until(lambda: keyboard_stored(world, 100), what='the keyboard reported')
    pid = world.agent.pid
    out = os.path.join(world.workdir, 'churn.jsonl')
    churn = subprocess.Popen([PYTHON, os.path.join(HERE, 'churn_clients.py'), out, AGENT_ID, str(total), '25', '11'],
                             env=world.env)
    samples = []  # (clients accepted so far, resident KiB)
    for report in range(reports):
        world.upower.set_properties(keyboard, {'Percentage': float(99 - report % 80)})
        time.sleep(0.22)
        samples.append((world.log_count('did accept new connection'), rss_kib(pid)))
    assert churn.wait(60) == 0

    with open(out) as f:
        clients = [json.loads(line) for line in f]
    assert len(clients) == total and all(c['answered'] for c in clients), [c for c in clients if not c['answered']]
    pushes = sum(c['pushes'] for c in clients)
    assert pushes >= total  # every client was around for at least a couple of reports, most of them
    # Each client was accepted once and left the registry when its name left the bus.
    world.wait_log('connection was invalidated', count=total)
    assert world.log_count('did accept new connection') == total

    # An empty registry: a report now is pushed to nobody (a stale entry would fail with a line).
    errors = world.log_count(PUSH_ERROR)
    world.upower.set_properties(keyboard, {'Percentage': 10.0})
    wait_until(lambda: keyboard_stored(world, 10), what='the report of 10 %')
    time.sleep(0.5)
    assert world.log_count(PUSH_ERROR) == errors
    # A client that comes now gets the pushes, and the ones before it cost nothing.
    late = world.client('late')
    world.upower.set_properties(keyboard, {'Percentage': 11.0})
    late.wait_pushes(1)
    assert world.log_count(PUSH_ERROR) == errors

    # Memory: after the first quarter of the clients the agent's resident size has settled; the
    # other three quarters add no more than the bound.
    warm = next(kib for accepted, kib in samples if accepted >= total // 4)
    end = rss_kib(pid)
    bound = 16384 if under_thread_sanitizer(pid) else 2048
    print(f'\nfigure: {total} clients, {len(samples)} reports, {pushes} pushes taken; resident '
          f'{samples[0][1]} KiB at the start, {warm} KiB after {total // 4} clients, {end} KiB at the end '
          f'(bound: +{bound} KiB)')
    assert end - warm <= bound


def test_client_that_never_answers_delays_nobody_and_its_pushes_stay_bounded(world):
    keyboard = world.upower.add_device('keyboard', device_props(Percentage=100.0, **KEYBOARD))
    # The keyboard's own report, not the agent's first one (of no device): every report that
    # follows reaches both clients.
    wait_until(lambda: keyboard_stored(world, 100), what='the keyboard reported')
    hung = world.client('hung', '--hang')
    fast = world.client('fast')
    hung_name = hung.reply()['name']
    time.sleep(0.3)
    reports_before = world.log_count(REPORT)

    # Sixteen changes within the 5 s a push may wait: the hung client holds at most 8 pushes
    # and every other one is refused at once.
    sent = {}
    for level in range(80, 64, -1):
        world.upower.set_properties(keyboard, {'Percentage': float(level)})
        sent[level] = time.time()
        time.sleep(0.22)
    time.sleep(0.3)
    reports = world.log_count(REPORT) - reports_before  # changes in one quiet period are one report
    assert reports >= 12
    world.wait_log(f'too many updates waiting for {hung_name}', count=reports - 8)
    assert world.log_count(f'too many updates waiting for {hung_name}') == reports - 8
    assert len(hung.pushes()) == 8
    # Every report reached the other client at once (the provider's 200 ms quiet period and
    # bus hops are all the wait).
    fast.wait_pushes(reports)
    latency = {}
    for push, t in ((p['push'], p['t']) for p in fast.lines() if 'push' in p):
        level = push[0][2]
        if level in sent and level not in latency:
            latency[level] = t - sent[level]
    assert len(latency) == reports and max(latency.values()) < 1.5, latency

    # Three of the waiting pushes time out (one line each) and the client is dropped: the pushes
    # still waiting end with it, and it costs no more lines.
    world.wait_log(f'dropped <connection {hung_name}>: 3 updates in a row failed')
    world.wait_log('connection was invalidated')
    errors = world.log_count(PUSH_ERROR)
    assert errors == (reports - 8) + 3
    world.upower.set_properties(keyboard, {'Percentage': 50.0})
    fast.wait_pushes(reports + 1)
    time.sleep(0.5)
    assert len(hung.pushes()) == 8 and world.log_count(PUSH_ERROR) == errors
    print(f'\nfigure: hung client: {reports} reports, 8 pushes waiting at most, {reports - 8} refused, '
          f'dropped after 3 unanswered; other client latency max {max(latency.values()) * 1000:.0f} ms')


# Opens N connections to the agent, one after another, each asking for the device list once and
# then never reading its connection again: clients that answer no push. Prints their names in
# order, then waits until its standard input closes.
CROWD = r'''
import sys, dbus
address, agent, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
crowd = []
for _ in range(n):
    bus = dbus.bus.BusConnection(address)
    bus.call_blocking(agent, '/com/ampora/DeviceObserver', 'com.ampora.DeviceObserverRemote', 'Devices', '', ())
    crowd.append(bus)
    print(bus.get_unique_name(), flush=True)
sys.stdin.read()
'''


def test_a_crowd_of_silent_clients_never_locks_out_a_new_one(world):
    keyboard = world.upower.add_device('keyboard', device_props(Percentage=100.0, **KEYBOARD))
    wait_until(lambda: keyboard_stored(world, 100), what='the keyboard reported')
    crowd_size = 70
    crowd = subprocess.Popen([PYTHON, '-c', CROWD, world.session_address, AGENT_ID, str(crowd_size)],
                             env=world.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        names = [crowd.stdout.readline().strip() for _ in range(crowd_size)]
        assert all(names), names
        # Past 64 clients each new one takes the place of the one heard from least recently.
        dropped = [f'too many clients: dropped <connection {name}>' for name in names[:crowd_size - 64]]
        for line in dropped:
            world.wait_log(line)
        assert world.log_count('too many clients: dropped') == len(dropped)

        # The main application comes while all 64 places are taken, and is served at once.
        main_app = world.client('main-app')
        assert main_app.reply()['reply']['has']
        world.wait_log(f'too many clients: dropped <connection {names[crowd_size - 64]}>')
        world.upower.set_properties(keyboard, {'Percentage': 90.0})
        pushed = main_app.wait_pushes(1)
        assert pushed[-1][0][2] == 90
    finally:
        crowd.stdin.close()
        crowd.wait(TIMEOUT)
    assert world.agent.poll() is None


def test_a_crowd_after_the_main_application_never_pushes_it_out(world):
    keyboard = world.upower.add_device('keyboard', device_props(Percentage=100.0, **KEYBOARD))
    wait_until(lambda: keyboard_stored(world, 100), what='the keyboard reported')
    # The main application: a client whose executable lies inside the main bundle.
    main_exe = os.path.join(world.workdir, 'apps', 'Ampora.app', 'Contents', 'MacOS', 'ampora')
    shutil.copy(os.path.realpath(PYTHON), main_exe)
    main_app = world.client('main-app', python=main_exe)
    main_name = main_app.reply()['name']
    world.wait_log(f'<connection {main_name}> keeps its place: process {main_app.proc.pid}, the main application')

    # 64 more from one process, each asking for the list once and never answering a push.
    crowd = subprocess.Popen([PYTHON, '-c', CROWD, world.session_address, AGENT_ID, '64'],
                             env=world.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        names = [crowd.stdout.readline().strip() for _ in range(64)]
        assert all(names), names
        world.wait_log(f'too many clients: dropped <connection {names[0]}>, of process {crowd.pid} holding 63 places')
        assert world.log_count('too many clients: dropped') == 1
        world.upower.set_properties(keyboard, {'Percentage': 90.0})
        assert main_app.wait_pushes(1)[-1][0][2] == 90
    finally:
        crowd.stdin.close()
        crowd.wait(TIMEOUT)
    assert world.log_count(f'<connection {main_name}>, ') == 0 and world.agent.poll() is None


def test_calls_that_do_not_fit_the_interface_get_errors(world):
    conn = dbus.bus.BusConnection(world.session_address)
    observer, iface = '/com/ampora/DeviceObserver', 'com.ampora.DeviceObserverRemote'
    cases = [
        (observer, iface, 'Devices', 's', ('extra',), 'org.freedesktop.DBus.Error.InvalidArgs'),
        (observer, iface, 'Devices', 'a{sv}', ({'a': dbus.Int32(1)},), 'org.freedesktop.DBus.Error.InvalidArgs'),
        (observer, iface, 'CheckForUpdates', 'u', (7,), 'org.freedesktop.DBus.Error.InvalidArgs'),
        (observer, iface, 'Devices', 's', ('x' * (1 << 20),), 'org.freedesktop.DBus.Error.InvalidArgs'),
        (observer, iface, 'Frobnicate', '', (), 'org.freedesktop.DBus.Error.UnknownMethod'),
        (observer, iface, 'DidUpdateDevices', 'a(ssqbyuss)', ([],), 'org.freedesktop.DBus.Error.UnknownMethod'),
        (observer, 'com.ampora.Nope', 'Devices', '', (), 'org.freedesktop.DBus.Error.UnknownMethod'),
        (observer, 'com.ampora.DeviceObserverRemoteDelegate', 'DidUpdateDevices', 'a(ssqbyuss)', ([],),
         'org.freedesktop.DBus.Error.UnknownMethod'),
        (observer, 'org.freedesktop.DBus.Properties', 'Get', 'ss', (iface, 'Nope'),
         'org.freedesktop.DBus.Error.UnknownProperty'),
        ('/com/ampora/Nope', iface, 'Devices', '', (), 'org.freedesktop.DBus.Error.UnknownObject'),
        ('/', iface, 'Devices', '', (), 'org.freedesktop.DBus.Error.UnknownObject'),
    ]
    for path, interface, member, signature, args, expected in cases:
        with pytest.raises(dbus.DBusException) as caught:
            conn.call_blocking(AGENT_ID, path, interface, member, signature, args, timeout=TIMEOUT)
        assert caught.value.get_dbus_name() == expected, (path, interface, member, str(caught.value))
    # None of them made a client connection; the agent goes on serving.
    assert world.log_count('did accept new connection') == 0
    has, devices, error = conn.call_blocking(AGENT_ID, observer, iface, 'Devices', '', (), timeout=TIMEOUT)
    assert has and not error
    assert world.log_count('did accept new connection') == 1
    conn.close()
    assert world.agent.poll() is None


# Calls Devices() N times from one connection, as fast as it can: WINDOW calls at once, then
# one more at each reply, so that calls keep coming for as long as the flood lasts. Prints
# "flooding" at the first reply (the agent is busy with the rest), and at the end one JSON line
# with the time of every call sent and every reply, and the errors.
FLOOD = r'''
import json, sys, time
import dbus, dbus.lowlevel
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib
address, agent, n, window = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(address)
loop = GLib.MainLoop()
sent, answered, errors = [], [], []
def send():
    call = dbus.lowlevel.MethodCallMessage(agent, '/com/ampora/DeviceObserver', 'com.ampora.DeviceObserverRemote',
                                           'Devices')
    bus.send_message_with_reply(call, taken, 30.0, require_main_loop=True)
    sent.append(time.time())
def taken(reply):
    answered.append(time.time())
    if isinstance(reply, dbus.lowlevel.ErrorMessage):
        errors.append(reply.get_error_name())
    if len(answered) == 1:
        print('flooding', flush=True)
    if len(sent) < n:
        send()
    if len(answered) == n:
        loop.quit()
for _ in range(window):
    send()
loop.run()
print(json.dumps({'sent': sent, 'answered': answered, 'errors': errors}), flush=True)
'''


def test_a_flood_of_calls_from_one_peer_delays_no_other_clients_push(tmp_path):
    calls, window = 10000, 100
    with AgentWorld(tmp_path, notifications=False, desktop_limits=True) as world:
        keyboard = world.upower.add_device('keyboard', device_props(Percentage=100.0, **KEYBOARD))
        wait_until(lambda: keyboard_stored(world, 100), what='the keyboard reported')
        watcher = world.client('watcher')

        def push_latency(level):
            '''Changes the keyboard's level; the time from just before the change to the watcher's push.'''
            time.sleep(0.3)  # past the quiet time that follows a report: the change reports at once
            changed = time.time()
            world.upower.set_properties(keyboard, {'Percentage': float(level)})
            wait_until(lambda: any(p['push'][0][2] == level for p in watcher.lines() if 'push' in p),
                       what=f'the push of {level} %')
            return next(p['t'] for p in watcher.lines() if 'push' in p and p['push'][0][2] == level) - changed

        # The same push without a flood: what this machine's load costs it.
        quiet = push_latency(43)
        flood = subprocess.Popen([PYTHON, '-c', FLOOD, world.session_address, AGENT_ID, str(calls), str(window)],
                                 env=world.env, stdout=subprocess.PIPE, text=True)
        try:
            assert flood.stdout.readline() == 'flooding\n'
            latency = push_latency(42)
            pushed = next(p['t'] for p in watcher.lines() if 'push' in p and p['push'][0][2] == 42)
            result = json.loads(flood.stdout.readline())
            assert flood.wait(TIMEOUT) == 0
        finally:
            if flood.poll() is None:
                flood.kill()
                flood.wait()
        sent, answered = result['sent'], result['answered']
        assert len(answered) == calls and result['errors'] == []
        # The flood went on around the push: calls waited for their answers when it arrived, and
        # more were sent after it.
        waiting = sum(1 for t in sent if t < pushed) - sum(1 for t in answered if t < pushed)
        later = sum(1 for t in sent if t > pushed)
        print(f'\nfigure: flood of {calls} Devices() calls from one peer ({window} at once) in '
              f'{answered[-1] - sent[0]:.2f} s; another client\'s push {latency * 1000:.0f} ms after the change '
              f'({quiet * 1000:.0f} ms without the flood), {waiting} calls waiting for their answers then, '
              f'{later} sent after it')
        assert waiting > 0 and later > 0, 'the flood was not going on when the push came'
        # Within 100 ms, or where the machine's load alone takes most of that, within 100 ms of the
        # same push without the flood.
        assert latency < max(0.1, quiet + 0.1)
        assert world.agent.poll() is None
