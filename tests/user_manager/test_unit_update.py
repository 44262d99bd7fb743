'''An update installed from the feed under a real systemd user manager, with the agent installed
per user. The feed's address is built in (https, updates.ampora.example): the manager hands its
services a loopback proxy that tunnels that host to a local HTTPS server, and a test certificate
authority that signed the server's certificate (https_proxy, SSL_CERT_FILE), as a user's
environment would name a proxy and an authority. The archive holds the installed bundle with its
versions raised: the real agent, so that the new version can own the name. Pressing Install on
the offer ends the agent with the unit's restart status; the new version comes up as the unit's
main process, and the main application, started again, runs in a transient unit of its own.'''
import os
import pathlib
import plistlib
import shutil
import subprocess
from types import SimpleNamespace

import dbus
import pytest

import helpers
from tls_feed import Authority, HttpsFolderServer, TunnellingProxy
from upower_world import PYTHON, TIMEOUT, UPowerWorld, device_props, wait_until
from user_manager import AGENT_UNIT, PLACEMENTS, REFUSED, UserManager, devices, owner_pid, unit_of

FEED_HOST = 'updates.ampora.example'
MAIN_APP_ID = 'com.ampora.Battery'
OLD, NEW = '1.0.0', '1.0.1'
NOTIFICATIONS = ('org.freedesktop.Notifications', '/org/freedesktop/Notifications')
RESTART_STATUS = f'{AGENT_UNIT}: Main process exited, code=exited, status=100/n/a'


def write_info(bundle, **keys):
    '''Sets keys in bundle's Contents/Info.plist (made when missing).'''
    path = pathlib.Path(bundle) / 'Contents' / 'Info.plist'
    info = plistlib.loads(path.read_bytes()) if path.exists() else {}
    info.update(keys)
    path.write_bytes(plistlib.dumps(info, fmt=plistlib.FMT_XML))


def new_version(installed, folder):
    '''A copy of the installed bundle with every version raised to NEW, its programs without
    their debugging sections (a smaller archive packs and unpacks faster).'''
    bundle = pathlib.Path(folder) / installed.name
    shutil.copytree(installed, bundle, symlinks=True)
    write_info(bundle, CFBundleVersion=NEW, CFBundleShortVersionString=NEW)
    agent_bundle = bundle / helpers.AGENT_BUNDLE
    write_info(agent_bundle, CFBundleVersion=NEW, CFBundleShortVersionString=NEW)
    for program in (agent_bundle / 'Contents' / 'MacOS').iterdir():
        subprocess.run(['strip', '--strip-debug', str(program)], check=True, timeout=60)
    return bundle


# Where the manager sits, and what the unit's filter does with a call outside its set: as
# installed (EPERM), or killing the process (a test drop-in), so that a refused call whose
# failure some program ignores still ends the road.
CASES = [pytest.param((placement, None), id=placement) for placement in PLACEMENTS] + \
    [pytest.param(('login', 'kill'), id='login-refusal-kills')]


@pytest.fixture(params=CASES)
def world(request, tmp_path):
    '''The agent installed into ~/.local with the main application's part of the bundle beside
    it (version OLD, the update key), its update to NEW on the feed's host, UPower with a mouse,
    and a mock notification server that shows buttons.'''
    helpers.require_tools()
    if not shutil.which('openssl') or not shutil.which('strip'):
        pytest.skip('makes a test certificate authority and a small archive: needs openssl and strip')
    placement, refusal = request.param
    um = UserManager(tmp_path, placement)  # skips first, before anything is started
    upower, server, proxy, notifications = None, None, None, None
    try:
        agent = pathlib.Path(um.install_per_user())
        if refusal:
            um.drop_in(AGENT_UNIT, 'test-refusal', f'[Service]\nSystemCallErrorNumber={refusal}\n')
        installed = agent.parents[6]
        # What the main application puts in its bundle: its Info.plist and its program (the
        # stand-in that notes each launch).
        public, secret = helpers.keygen()
        (installed / 'Contents' / 'MacOS').mkdir(exist_ok=True)
        shutil.copy2(helpers.FAKE_APP, installed / 'Contents' / 'MacOS' / 'Ampora')
        write_info(installed, CFBundleIdentifier=MAIN_APP_ID, CFBundleExecutable='Ampora', CFBundleVersion=OLD,
                   CFBundleShortVersionString=OLD, AmporaUpdatePublicKey=public)

        site = tmp_path / 'site'
        (site / 'linux').mkdir(parents=True)
        archive = helpers.make_archive(new_version(installed, tmp_path / 'build'), site / 'linux' / f'Ampora-{NEW}.tar.xz')
        (site / 'linux' / 'appcast.xml').write_text(helpers.feed_xml(helpers.item_xml(
            NEW, f'https://{FEED_HOST}/linux/{archive.name}', archive.stat().st_size, helpers.sign(secret, archive))))
        authority = Authority(tmp_path / 'tls', FEED_HOST)
        server = HttpsFolderServer(site, authority)
        proxy = TunnellingProxy({f'{FEED_HOST}:443': server.address})

        upower = UPowerWorld(tmp_path)
        upower.start_upower()
        upower.add_device('mouse', device_props(Type=5, Percentage=50.0, Serial='AA:30', Model='Update Mouse'))
        um.start(system_bus=upower.address, environment={'https_proxy': proxy.url, 'SSL_CERT_FILE': authority.ca})
        notifications = subprocess.Popen(
            [PYTHON, '-m', 'dbusmock', '--template', 'notification_daemon', '--parameters',
             '{"capabilities": "actions body body-markup icon-static persistence"}'],
            env=um.client_env, stdout=subprocess.DEVNULL)
        wait_until(lambda: um.session.name_has_owner(NOTIFICATIONS[0]), what='the mock notification server')
        yield SimpleNamespace(um=um, agent=agent, installed=installed, server=server, proxy=proxy)
    finally:
        um.close()
        helpers.stop(notifications)
        for closing in (proxy, server, upower):
            if closing:
                closing.close()


def offer_id(um):
    '''The id the notification server gave the update offer, once it was posted.'''
    mock = dbus.Interface(um.session.get_object(*NOTIFICATIONS), 'org.freedesktop.DBus.Mock')
    posted = 0  # the template numbers new notifications from 1
    for _, args in mock.GetMethodCalls('Notify'):
        replaces = int(args[1])
        posted += 0 if replaces else 1
        if str(args[3]) == f'Ampora {NEW} is available':
            assert 'install' in [str(a) for a in args[5]][::2], args[5]
            return replaces or posted
    return None


def status_of(pid):
    with open(f'/proc/{pid}/status') as f:
        return {key: value.strip() for key, value in (line.split(':', 1) for line in f)}


def test_pressing_install_restarts_the_unit_with_the_new_version(world):
    um = world.um

    def wait(predicate, what, timeout=TIMEOUT):
        try:
            wait_until(predicate, timeout=timeout, what=what)
        except AssertionError as e:
            raise AssertionError(f'{e}\n{um.log()}') from None

    old_agent = os.stat(world.agent)
    assert devices(um) == (True, ['Update Mouse']), um.log()
    first = int(um.show(AGENT_UNIT, 'MainPID')['MainPID'])
    assert unit_of(first) == AGENT_UNIT

    # The check at start reads the feed through the proxy and offers the update; Install.
    wait(lambda: offer_id(um), 'the update offer')
    offer = offer_id(um)
    mock = dbus.Interface(um.session.get_object(*NOTIFICATIONS), 'org.freedesktop.DBus.Mock')
    # The manager logs a main process's exit status at debug level when the status counts as success.
    um.systemctl('log-level', 'debug')
    mock.EmitSignal(NOTIFICATIONS[0], 'ActionInvoked', 'us', [dbus.UInt32(offer), 'install'])

    # The agent ends with the restart status, and the unit starts the new version, which owns
    # the name as its main process.
    wait(lambda: RESTART_STATUS in um.log(), 'the agent ending with the restart status', timeout=60)
    wait(lambda: um.show(AGENT_UNIT, 'NRestarts', 'ActiveState') == {'NRestarts': '1', 'ActiveState': 'active'},
         'the unit started again')
    main = int(um.show(AGENT_UNIT, 'MainPID')['MainPID'])
    assert main != first and owner_pid(um) == main, um.log()
    running, on_disk = os.stat(f'/proc/{main}/exe'), os.stat(world.agent)
    assert (running.st_dev, running.st_ino) == (on_disk.st_dev, on_disk.st_ino) != (old_agent.st_dev, old_agent.st_ino)
    with open(world.installed / helpers.AGENT_BUNDLE / 'Contents' / 'Info.plist', 'rb') as f:
        assert plistlib.load(f)['CFBundleVersion'] == NEW
    assert devices(um) == (True, ['Update Mouse']), um.log()
    assert [r.split()[1] for r in world.server.requests] == ['/linux/appcast.xml', f'/linux/Ampora-{NEW}.tar.xz']
    assert f'CONNECT {FEED_HOST}:443 HTTP/1.1' in world.proxy.requests
    assert um.show(AGENT_UNIT, 'Result')['Result'] == 'success'

    # The main application, started again from the new bundle, runs in a transient unit of its
    # own, outside the agent's sandbox, and outlived the agent's restart.
    wait(lambda: helpers.launches(world.installed), 'the main application started again')
    [app] = helpers.launches(world.installed)
    unit = unit_of(app)
    assert unit.startswith('run-') and unit != AGENT_UNIT and int(um.show(unit, 'MainPID')['MainPID']) == app, unit
    status = status_of(app)
    assert (status['NoNewPrivs'], status['Seccomp']) == ('0', '0'), status
    assert helpers.pid_alive(app)

    # Downloading, unpacking (tar, xz) and systemd-run under the unit's system-call filter: no
    # call refused. (The manager's own debug lines are its, not the unit's.)
    assert not [line for line in um.unit_output().splitlines() if any(mark in line for mark in REFUSED)], um.log()
