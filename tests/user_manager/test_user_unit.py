'''The agent installed per user and run by a real systemd user manager as its unit, with the
unit's system-call filter: every road it takes still works, and nothing it calls is refused.'''
import glob
import os
import plistlib
import subprocess
from types import SimpleNamespace

import dbus
import pytest

from agent_world import AGENT_ID, SUITE
from upower_world import TIMEOUT, UPowerWorld, PYTHON, device_props, wait_until
from user_manager import AGENT_UNIT, OBSERVER, REFUSED, refusing_proxy, UserManager, devices, owner_pid

NOTIFICATIONS = 'org.freedesktop.Notifications'

# The unit as installed, where a call outside the filter fails with EPERM; and with a test
# drop-in that kills the process at such a call instead, so that a refusal the code does not
# report (a failed call whose result is ignored) still ends the road. Each with how systemctl
# shows the error number (systemd 252 shows "kill" as a number).
REFUSALS = [pytest.param((None, ('EPERM', '1')), id='as-installed'),
            pytest.param(('kill', ('kill', '2147483646')), id='refusal-kills')]


@pytest.fixture(params=REFUSALS)
def desktop(request, tmp_path):
    '''The user manager with the agent installed, UPower with one mouse at 50 percent, a mock
    notification server on the manager's session bus, and the refusing proxy.'''
    refusal, shown = request.param
    um = UserManager(tmp_path)  # skips first, before anything is started
    upower, proxy, server = None, None, None
    try:
        upower = UPowerWorld(tmp_path)
        upower.start_upower()
        mouse = upower.add_device('mouse', device_props(Type=5, Percentage=50.0, Serial='AA:10', Model='Unit Mouse'))
        um.install_per_user()
        if refusal:
            um.drop_in(AGENT_UNIT, 'test-refusal', f'[Service]\nSystemCallErrorNumber={refusal}\n')
        proxy = refusing_proxy()
        um.start(system_bus=upower.address, environment={'https_proxy': proxy.url})
        server = subprocess.Popen([PYTHON, '-m', 'dbusmock', '--template', 'notification_daemon'],
                                  env=um.client_env, stdout=subprocess.DEVNULL)
        wait_until(lambda: um.session.name_has_owner(NOTIFICATIONS), what='the mock notification server')
        yield SimpleNamespace(um=um, upower=upower, mouse=mouse, proxy=proxy, errno_shown=shown)
    finally:
        um.close()
        if server:
            server.terminate()
            server.wait(TIMEOUT)
        if proxy:
            proxy.close()
        if upower:
            upower.close()


def notify_summaries(um):
    mock = dbus.Interface(um.session.get_object(NOTIFICATIONS, '/org/freedesktop/Notifications'),
                          'org.freedesktop.DBus.Mock')
    return [str(call[1][3]) for call in mock.GetMethodCalls('Notify')]


def test_every_road_works_under_the_units_system_call_filter(desktop):
    um = desktop.um

    def wait(predicate, what):
        try:
            wait_until(predicate, what=what)
        except AssertionError as e:
            raise AssertionError(f'{e}\n{um.log()}') from None

    props = um.show(AGENT_UNIT, 'SystemCallFilter', 'SystemCallErrorNumber', 'ActiveState', 'FragmentPath',
                    'MemoryMax')
    assert props['ActiveState'] == 'inactive'
    # The memory bound as the manager reads it: every road below runs under it where the manager
    # has the memory controller.
    assert props['MemoryMax'] == str(128 << 20)
    assert props['FragmentPath'] == os.path.join(um.home, '.local', 'share', 'systemd', 'user', AGENT_UNIT)
    allowed = set(props['SystemCallFilter'].split())
    assert {'openat', 'socket', 'execve', 'prlimit64'} <= allowed, props['SystemCallFilter']
    assert not {'mount', 'ptrace', 'reboot', 'init_module'} & allowed, 'the filter lists the calls allowed'
    assert props['SystemCallErrorNumber'] in desktop.errno_shown

    # The first request starts the unit; its main process owns the name, in the unit's cgroup.
    assert devices(um) == (True, ['Unit Mouse']), um.log()
    unit = um.show(AGENT_UNIT, 'ActiveState', 'MainPID', 'ControlGroup')
    pid = owner_pid(um)
    assert unit['ActiveState'] == 'active' and int(unit['MainPID']) == pid
    assert unit['ControlGroup'].endswith('/app.slice/' + AGENT_UNIT)
    with open(f'/proc/{pid}/status') as f:
        status = dict(line.split(':', 1) for line in f)
    assert status['Seccomp'].strip() == '2' and status['NoNewPrivs'].strip() == '1'

    # A low mouse: a notification, and the preferences file.
    desktop.upower.set_properties(desktop.mouse, {'Percentage': 15.0})
    wait(lambda: 'Low Battery on Unit Mouse' in notify_summaries(um), 'the low-battery notification')
    prefs = os.path.join(um.home, '.config', SUITE, SUITE + '.plist')

    def mouse_at_15():
        try:
            with open(prefs, 'rb') as f:
                entries = plistlib.load(f).get('devicePreferenceEntries', [])
        except FileNotFoundError:
            return False
        return any(e['deviceName'] == 'Unit Mouse' and e['lastRecordedBatteryPercentageLevel'] == 15 for e in entries)
    wait(mouse_at_15, "the mouse's entry at 15 percent in the preferences file")

    # The check at start runs the transfer program, which reaches the network (the proxy) and
    # answers; an interactive check then shows the result.
    wait(lambda: any(r.startswith('CONNECT updates.ampora.example:443') for r in desktop.proxy.requests),
         'the feed request at the proxy')
    wait(lambda: 'update check failed: cannot read the update feed: CONNECT tunnel failed' in um.unit_output(),
         "the transfer program's answer")
    um.session.get_object(AGENT_ID, OBSERVER[0], introspect=False).CheckForUpdates(dbus_interface=OBSERVER[1])
    wait(lambda: 'Update check failed' in notify_summaries(um), 'the interactive check result')

    # A crash leaves its report (written in the signal handler); the unit starts the agent again.
    um.systemctl('kill', '--kill-whom=main', '--signal=SIGSEGV', AGENT_UNIT)
    wait(lambda: um.show(AGENT_UNIT, 'NRestarts')['NRestarts'] == '1', 'the restart')
    reports = glob.glob(os.path.join(um.home, '.local', 'state', AGENT_ID, 'crashes', '*.crash'))
    assert len(reports) == 1, um.log()
    report = open(reports[0]).read()
    assert 'signal: 11 (SIGSEGV)' in report and 'ampora-helper' in report.split('backtrace:')[1], report
    assert devices(um) == (True, ['Unit Mouse'])
    assert owner_pid(um) == int(um.show(AGENT_UNIT, 'MainPID')['MainPID']) != pid

    log = um.log()
    assert [line for line in log.splitlines() if any(mark in line for mark in REFUSED)] == [], log
