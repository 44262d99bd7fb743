'''cmake --install into a temporary prefix, D-Bus activation from the installed service file,
and the agent's exit when it loses the session bus.'''
import os
import plistlib
import shutil
import signal
import subprocess
import time

import dbus
import pytest

from agent_world import AGENT_ID, AgentWorld
from upower_world import TIMEOUT, UPowerWorld, build_dir, device_props, wait_until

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

    unit_path = os.path.join(prefix, 'lib', 'systemd', 'user', 'ampora-helper.service')
    unit = open(unit_path).read()
    for line in ('Type=dbus', f'BusName={AGENT_ID}', f'ExecStart={agent}', 'Restart=on-failure'):
        assert line in unit.splitlines(), line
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


def test_first_request_activates_the_installed_agent(prefix, tmp_path):
    up = UPowerWorld(tmp_path)
    up.start_upower()
    up.add_device('mouse', device_props(Type=5, Percentage=15.0, Serial='AA:01', Model='Activated Mouse'))
    socket = os.path.join(str(tmp_path), 'session_socket')
    config = os.path.join(str(tmp_path), 'session.conf')
    with open(config, 'w') as f:
        f.write(f'''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path={socket}</listen>
<servicedir>{prefix}/share/dbus-1/services</servicedir>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>''')
    home = os.path.join(str(tmp_path), 'home')
    env = dict(up.env, DBUS_SESSION_BUS_ADDRESS='unix:path=' + socket, HOME=home,
               XDG_CONFIG_HOME=os.path.join(home, '.config'), XDG_STATE_HOME=os.path.join(home, '.state'))
    daemon = subprocess.Popen(['dbus-daemon', '--config-file=' + config, '--nofork', '--nopidfile'], env=env)
    try:
        wait_until(lambda: os.path.exists(socket), what='the session bus')
        bus = dbus.bus.BusConnection('unix:path=' + socket)
        assert not bus.name_has_owner(AGENT_ID)
        obj = bus.get_object(AGENT_ID, '/com/ampora/DeviceObserver', introspect=False)
        has = False
        deadline_devices = []
        for _ in range(100):  # the device list fills as soon as UPower has answered
            has, devices, error = obj.Devices(dbus_interface='com.ampora.DeviceObserverRemote', timeout=10)
            if devices:
                deadline_devices = devices
                break
            time.sleep(0.05)
        assert has and [str(d[1]) for d in deadline_devices] == ['Activated Mouse']
        assert bus.name_has_owner(AGENT_ID)
        driver = bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus')
        pid = int(driver.GetConnectionUnixProcessID(AGENT_ID, dbus_interface='org.freedesktop.DBus'))
        os.kill(pid, signal.SIGTERM)
        bus.close()
    finally:
        daemon.terminate()
        daemon.wait(TIMEOUT)
        up.close()


def test_agent_exits_non_zero_when_it_loses_the_session_bus(tmp_path):
    with AgentWorld(tmp_path, notifications=False) as world:
        world.procs[0].kill()  # the session bus daemon
        status = world.agent.wait(TIMEOUT)
        assert status != 0
        assert 'lost the connection to the session bus' in world.log()
