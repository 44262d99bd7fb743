'''cmake --install into a temporary prefix, D-Bus activation from the installed service file,
and the agent's exit when it loses the session bus.'''
import os
import plistlib
import shutil
import subprocess

import pytest

from activation import activated_agent
from agent_world import AGENT_ID, AgentWorld
from upower_world import TIMEOUT, build_dir

AGENT_BUNDLE = 'lib/ampora/Ampora.app/Contents/Library/LoginItems/AmporaHelper.app'


@pytest.fixture(scope='module')
def prefix(tmp_path_factory):
    root = tmp_path_factory.mktemp('prefix')
    result = subprocess.run(['cmake', '--install', build_dir(), '--prefix', str(root)], capture_output=True,
                            text=True)
    assert result.returncode == 0, result.stderr
    return str(root)


def test_install_lays_out_the_bundle_unit_and_service_file(prefix):
    agent = os.path.join(prefix, AGENT_BUNDLE, 'Contents', 'MacOS', 'ampora-helper')
    assert os.access(agent, os.X_OK)
    # The agent runs its transfers in this program, which it finds beside itself.
    transfer = os.path.join(prefix, AGENT_BUNDLE, 'Contents', 'MacOS', 'ampora-transfer')
    assert os.access(transfer, os.X_OK)
    with open(os.path.join(prefix, AGENT_BUNDLE, 'Contents', 'Info.plist'), 'rb') as f:
        assert plistlib.load(f)['CFBundleIdentifier'] == AGENT_ID
    assert os.access(os.path.join(prefix, 'bin', 'ampora-ctl'), os.X_OK)

    unit_path = os.path.join(prefix, 'share', 'systemd', 'user', 'ampora-helper.service')
    unit = open(unit_path).read()
    for line in ('Type=dbus', f'BusName={AGENT_ID}', f'ExecStart={agent}', 'Restart=on-failure'):
        assert line in unit.splitlines(), line
    # After an update the agent ends with this status, which counts as success and restarts it.
    settings = dict(line.split('=', 1) for line in unit.splitlines() if '=' in line)
    restart = settings.get('RestartForceExitStatus')
    assert restart and restart.isdigit() and restart != '0' and settings.get('SuccessExitStatus') == restart
    service = open(os.path.join(prefix, 'share', 'dbus-1', 'services', f'{AGENT_ID}.service')).read()
    for line in (f'Name={AGENT_ID}', f'Exec={agent}', 'SystemdService=ampora-helper.service'):
        assert line in service.splitlines(), line
    if shutil.which('systemd-analyze'):
        verify = subprocess.run(['systemd-analyze', 'verify', unit_path], capture_output=True, text=True)
        assert verify.returncode == 0, verify.stderr

    # The manifest lists every installed file, so that uninstalling is `xargs rm < manifest`.
    with open(os.path.join(build_dir(), 'install_manifest.txt')) as f:
        manifest = f.read().split()
    assert agent in manifest and transfer in manifest and unit_path in manifest


# The package's prefix keeps the distribution's unit folder; any other prefix puts the unit in
# <prefix>/share/systemd/user, which the user manager reads for ~/.local ($XDG_DATA_HOME) and
# /usr/local ($XDG_DATA_DIRS), and <prefix>/lib/systemd/user only for /usr/local.
@pytest.mark.parametrize('prefix, units', [('/usr', 'lib/systemd/user'), ('/usr/', 'lib/systemd/user'),
                                           ('/usr/local', 'share/systemd/user'),
                                           ('/home/someone/.local', 'share/systemd/user')])
def test_the_unit_lands_where_the_user_manager_reads_it_and_names_the_agent_there(tmp_path, prefix, units):
    root = str(tmp_path / 'root')
    result = subprocess.run(['cmake', '--install', build_dir(), '--prefix', prefix, '--component', 'Unspecified'],
                            capture_output=True, text=True, env=dict(os.environ, DESTDIR=root), timeout=120)
    assert result.returncode == 0, result.stderr
    agent = os.path.join(prefix, AGENT_BUNDLE, 'Contents', 'MacOS', 'ampora-helper')
    assert os.access(root + agent, os.X_OK)
    unit = open(os.path.join(root + prefix, units, 'ampora-helper.service')).read().splitlines()
    assert f'ExecStart={os.path.normpath(agent)}' in unit
    service = open(os.path.join(root + prefix, 'share', 'dbus-1', 'services', f'{AGENT_ID}.service')).read()
    assert f'Exec={os.path.normpath(agent)}' in service.splitlines()
    other = 'lib/systemd/user' if units.startswith('share') else 'share/systemd/user'
    assert not os.path.exists(os.path.join(root + prefix, other))


def test_first_request_activates_the_installed_agent(prefix, tmp_path):
    with activated_agent(os.path.join(prefix, 'share', 'dbus-1', 'services'), tmp_path):
        pass


def test_agent_exits_non_zero_when_it_loses_the_session_bus(tmp_path):
    with AgentWorld(tmp_path, notifications=False) as world:
        world.procs[0].kill()  # the session bus daemon
        status = world.agent.wait(TIMEOUT)
        assert status != 0
        assert 'lost the connection to the session bus' in world.log()
