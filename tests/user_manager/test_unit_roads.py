'''The roads of the agent's unit under a real systemd user manager that need no update: the
Debian package's activation, how the agent knows it runs as its unit wherever the manager sits,
its lines and a crash as `journalctl --user -u ampora-helper` shows them (the distribution's
journald), a stop, a lost session bus, and a crash at every start that the unit's start limit
ends.'''
import contextlib
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import time
from types import SimpleNamespace

import dbus
import pytest

from agent_world import AGENT_ID
from upower_world import TIMEOUT, UPowerWorld, build_dir, device_props, wait_until
from user_manager import AGENT_UNIT, INSTALLED_AGENT, OBSERVER, PLACEMENTS, refusing_proxy, UserManager, devices, owner_pid


@contextlib.contextmanager
def desktop_world(tmp_path, placement='login', drop_ins=(), journald=False, deb=None):
    '''The user manager (placed as asked, with journald or not) with the agent installed per user
    (or the package deb), UPower with one mouse, and the refusing proxy for the network.'''
    um = UserManager(tmp_path, placement, journald)  # skips first, before anything is started
    upower, proxy = None, None
    try:
        upower = UPowerWorld(tmp_path)
        upower.start_upower()
        upower.add_device('mouse', device_props(Type=5, Percentage=50.0, Serial='AA:20', Model='Road Mouse'))
        if deb:
            um.install_package(deb)
        else:
            um.install_per_user()
        for name, text in drop_ins:
            um.drop_in(AGENT_UNIT, name, text)
        proxy = refusing_proxy()
        um.start(system_bus=upower.address, environment={'https_proxy': proxy.url})
        yield SimpleNamespace(um=um, upower=upower)
    finally:
        um.close()
        if proxy:
            proxy.close()
        if upower:
            upower.close()


@pytest.fixture
def desktop(tmp_path):
    with desktop_world(tmp_path) as world:
        yield world


def wait(um, predicate, what, timeout=TIMEOUT):
    try:
        wait_until(predicate, timeout=timeout, what=what)
    except AssertionError as e:
        raise AssertionError(f'{e}\n{um.log()}') from None


def crash_reports(um):
    return sorted(glob.glob(os.path.join(um.home, '.local', 'state', AGENT_ID, 'crashes', '*.crash')))


def test_the_packages_first_request_activates_its_unit(tmp_path):
    # The .deb as a user gets it, seen by this manager alone (the machine's /usr stays as it is):
    # the unit and the activation file are where dpkg puts them, and the bus starts the agent
    # through the unit.
    if not shutil.which('dpkg-deb') or not shutil.which('cpack'):
        pytest.skip('builds and unpacks the Debian package: needs cpack and dpkg-deb')
    folder = tmp_path / 'deb'
    result = subprocess.run(['cpack', '-G', 'DEB', '--config', os.path.join(build_dir(), 'CPackConfig.cmake'),
                             '-B', str(folder)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    [deb] = glob.glob(str(folder / '*.deb'))
    with desktop_world(tmp_path, deb=deb) as world:
        um = world.um
        unit = um.show(AGENT_UNIT, 'FragmentPath', 'ActiveState')
        assert unit == {'FragmentPath': '/usr/lib/systemd/user/' + AGENT_UNIT, 'ActiveState': 'inactive'}
        assert devices(um) == (True, ['Road Mouse']), um.log()
        unit = um.show(AGENT_UNIT, 'ActiveState', 'MainPID', 'ControlGroup')
        pid = owner_pid(um)
        assert unit['ActiveState'] == 'active' and int(unit['MainPID']) == pid
        # (Seen from here, the manager's cgroups lie below the fixture's folder.)
        with open(f'/proc/{pid}/cgroup') as f:
            assert any(line.rstrip('\n').endswith(unit['ControlGroup']) for line in f)
        assert unit['ControlGroup'].endswith('/app.slice/' + AGENT_UNIT)
        assert os.readlink(f'/proc/{pid}/exe') == '/usr/' + INSTALLED_AGENT
        # The agent finds its bundle in dpkg's list: the package manager updates it.
        wait(um, lambda: 'belongs to the package ampora-helper' in um.unit_output(), "the updater's line")


@pytest.mark.parametrize('placement', PLACEMENTS)
def test_the_agent_knows_its_unit_wherever_the_manager_sits(tmp_path, placement):
    # Inside a login's user@UID.service the control group names the unit; at a container's root
    # only what the manager hands the process it spawns does.
    with desktop_world(tmp_path, placement) as world:
        um = world.um
        assert devices(um) == (True, ['Road Mouse']), um.log()
        unit = um.show(AGENT_UNIT, 'MainPID', 'ControlGroup')
        expected_group = ('/user.slice/user-%d.slice/user@%d.service' % (os.getuid(), os.getuid())
                          if placement == 'login' else '') + '/app.slice/' + AGENT_UNIT
        assert unit['ControlGroup'] == expected_group
        assert int(unit['MainPID']) == owner_pid(um)
        wait(um, lambda: 'as its unit' in um.unit_output(), "the agent's decision")
        decided = [line for line in um.unit_output().splitlines() if 'as its unit' in line]
        assert decided == [decided[0]] and re.search(
            r' debug runs as its unit: the user\'s service manager \(process %d\) started it as %s$'
            % (um.proc.pid, re.escape(AGENT_UNIT)), decided[0]), um.log()


def unit_journal(um, *args):
    '''The entries that `journalctl --user -u ampora-helper` shows.'''
    result = um.journalctl('--output=json', *args, user_unit=AGENT_UNIT)
    assert result.returncode == 0, result.stderr
    return [json.loads(line) for line in result.stdout.splitlines()]


def messages(entries, pid):
    return [(e['PRIORITY'], e['MESSAGE']) for e in entries if e.get('_PID') == str(pid)]


def test_the_journal_shows_the_agents_lines_and_its_crash(tmp_path):
    with desktop_world(tmp_path, journald=True) as world:
        um = world.um
        assert devices(um) == (True, ['Road Mouse']), um.log()
        first = owner_pid(um)
        wait(um, lambda: any('update check failed' in m for _, m in messages(unit_journal(um), first)),
             "the update check's failure in the journal")
        entries = unit_journal(um)
        ours = [e for e in entries if e.get('_PID') == str(first)]
        # Each of the agent's lines a message of its own, with its level as the priority, under the
        # agent's unit, and none as plain output on the stream.
        assert {(e['_SYSTEMD_USER_UNIT'], e['_TRANSPORT']) for e in ours} == {(AGENT_UNIT, 'journal')}, ours
        for priority, start in [('7', 'runs as its unit: '), ('6', 'did start helper app'),
                                ('3', 'update check failed: cannot read the update feed: CONNECT tunnel failed')]:
            assert any(p == priority and m.startswith(start) for p, m in messages(entries, first)), \
                (priority, start, um.log())
        # What docs/reliability.md tells the user: -p info leaves the debug lines out.
        shown = {p for p, _ in messages(unit_journal(um, '--priority=info'), first)}
        assert shown == {'3', '6'}, shown

        # A crash: the manager's line says how the agent ended, the unit starts it again, and
        # the new agent's line says that the report waits to be sent (the proxy refuses it).
        os.kill(first, signal.SIGSEGV)
        wait(um, lambda: crash_reports(um), 'the crash report')
        wait(um, lambda: um.show(AGENT_UNIT, 'NRestarts')['NRestarts'] == '1', 'the restart')
        second = int(um.show(AGENT_UNIT, 'MainPID')['MainPID'])
        spooled = re.compile(r'analytics: cannot send \(.+\); \d+ items stay spooled')
        wait(um, lambda: any(spooled.match(m) for _, m in messages(unit_journal(um), second)),
             "the new agent's line about the spooled report")
        entries = unit_journal(um)
        assert [p for p, m in messages(entries, second) if spooled.match(m)] == ['3'], um.log()
        ended = [e for e in entries if e.get('USER_UNIT') == AGENT_UNIT and
                 re.search(r'Main process exited, code=(dumped|killed), status=11/SEGV$', e['MESSAGE'])]
        assert len(ended) == 1 and ended[0]['PRIORITY'] in '456', (ended, um.log())
        assert len(crash_reports(um)) == 1


def test_stop_ends_with_success_and_the_next_request_starts_it_again(desktop):
    um = desktop.um
    assert devices(um) == (True, ['Road Mouse']), um.log()
    first = int(um.show(AGENT_UNIT, 'MainPID')['MainPID'])

    um.systemctl('stop', AGENT_UNIT)
    stopped = um.show(AGENT_UNIT, 'ActiveState', 'Result', 'ExecMainStatus', 'NRestarts')
    assert stopped == {'ActiveState': 'inactive', 'Result': 'success', 'ExecMainStatus': '0', 'NRestarts': '0'}, \
        um.log()
    assert not um.session.name_has_owner(AGENT_ID)
    assert crash_reports(um) == []

    assert devices(um) == (True, ['Road Mouse']), um.log()
    again = um.show(AGENT_UNIT, 'ActiveState', 'MainPID', 'NRestarts')
    assert again['ActiveState'] == 'active' and again['NRestarts'] == '0'
    assert owner_pid(um) == int(again['MainPID']) != first


def test_a_lost_session_bus_ends_the_agent_and_the_unit_starts_it_again(desktop):
    # The agent's name goes with its bus: the agent ends with status 69 (EX_UNAVAILABLE), a
    # failure, and the unit starts it again; the bus comes back through its socket. The manager
    # answers throughout (each systemctl within its time-out): it has reaped the bus before the
    # agent ends.
    um = desktop.um
    assert devices(um) == (True, ['Road Mouse']), um.log()
    first = int(um.show(AGENT_UNIT, 'MainPID')['MainPID'])

    um.systemctl('kill', '--signal=SIGKILL', 'dbus.service')
    um.reconnect()
    wait(um, lambda: um.show(AGENT_UNIT, 'NRestarts')['NRestarts'] == '1', 'the restart')
    wait(um, lambda: um.show(AGENT_UNIT, 'ActiveState')['ActiveState'] == 'active', 'the agent active again')
    assert ' error lost the connection to the session bus' in um.unit_output(), um.log()
    assert re.search(r'ampora-helper.service: Main process exited, code=exited, status=69/UNAVAILABLE',
                     um.log()), um.log()
    assert devices(um) == (True, ['Road Mouse']), um.log()
    assert owner_pid(um) == int(um.show(AGENT_UNIT, 'MainPID')['MainPID']) != first
    assert crash_reports(um) == []


def crash_at_every_start(flag):
    # The agent owns its name a little before its crash reporter is ready: the signal comes a
    # second after that. While flag exists.
    return ('test-crash', f'[Service]\nExecStartPost=/bin/sh -c "test -e {flag} || exit 0; sleep 1; kill -SEGV $MAINPID"\n')


@pytest.fixture
def crashing(tmp_path):
    # The agent itself crashes (and writes its report) at every start, once it has started.
    flag = tmp_path / 'crash'
    flag.touch()
    with desktop_world(tmp_path, drop_ins=[crash_at_every_start(flag)]) as world:
        world.crash_flag = flag
        yield world


def test_a_crash_at_every_start_ends_at_the_units_start_limit(crashing):
    um = crashing.um
    limits = um.show(AGENT_UNIT, 'StartLimitIntervalUSec', 'StartLimitBurst', 'RestartUSec')
    began = time.monotonic()
    # (The start job itself fails or not, as the crash comes before or after the job ends.)
    um.systemctl('start', '--no-block', AGENT_UNIT)
    # The manager gives up after the fifth start; the unit's result stays that of the last crash.
    wait(um, lambda: 'Start request repeated too quickly' in um.log(), 'the start limit', timeout=60)
    took = time.monotonic() - began
    wait(um, lambda: um.show(AGENT_UNIT, 'ActiveState')['ActiveState'] == 'failed', 'the unit failed')
    ended = um.show(AGENT_UNIT, 'Result', 'NRestarts')
    # Five starts, each with its crash and report; the fifth restart is the one refused. (The
    # result is core-dump where the machine hands core dumps to a program, as systemd-coredump.)
    assert ended['NRestarts'] == '5' and ended['Result'] in ('signal', 'core-dump'), (limits, ended, um.log())
    assert len(crash_reports(um)) == 5, um.log()
    # Nothing starts it any more: no report comes after a restart's wait.
    time.sleep(3)
    assert len(crash_reports(um)) == 5 and um.show(AGENT_UNIT, 'ActiveState')['ActiveState'] == 'failed'

    # A client's request now: the bus asks the manager, which refuses the start (nothing tells
    # the bus so), and the client hears nothing until its own time-out, as ampora-ctl's 10 s.
    refusals = um.log().count('Start request repeated too quickly')
    with pytest.raises(dbus.exceptions.DBusException) as unanswered:
        um.session.call_blocking(AGENT_ID, OBSERVER[0], OBSERVER[1], 'Devices', '', (), timeout=3)
    assert unanswered.value.get_dbus_name() == 'org.freedesktop.DBus.Error.NoReply'
    wait(um, lambda: um.log().count('Start request repeated too quickly') == refusals + 1, 'the refused activation')
    assert len(crash_reports(um)) == 5 and um.show(AGENT_UNIT, 'ActiveState')['ActiveState'] == 'failed'

    # What the user does once the cause is gone: the bus still waits for the name it asked for,
    # so a start by hand, not a request, brings it back.
    crashing.crash_flag.unlink()
    um.systemctl('reset-failed', AGENT_UNIT)
    um.systemctl('start', AGENT_UNIT)
    assert devices(um) == (True, ['Road Mouse']), um.log()
    assert owner_pid(um) == int(um.show(AGENT_UNIT, 'MainPID')['MainPID'])
    assert len(crash_reports(um)) == 5
    print(f'crash loop ended after {took:.1f} s')
