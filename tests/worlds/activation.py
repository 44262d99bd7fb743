'''D-Bus activation of an installed agent: a private session bus that reads the service files
of one folder, a mock UPower with one mouse, and a first request to the agent's name.'''
import contextlib
import os
import signal
import subprocess
import time

import dbus

from agent_world import AGENT_ID
from upower_world import TIMEOUT, UPowerWorld, device_props, wait_until

_CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path={socket}</listen>
<servicedir>{service_dir}</servicedir>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>'''


@contextlib.contextmanager
def activated_agent(service_dir, workdir):
    '''Starts the agent through the bus with the first request to its name and checks that it
    answers with the mouse. Yields (home, log): the agent's home folder and the file that
    collects what the bus and the programs it started write on stderr. The agent is ended
    on leaving.'''
    workdir = str(workdir)
    up = UPowerWorld(workdir)
    daemon = None
    try:
        up.start_upower()
        up.add_device('mouse', device_props(Type=5, Percentage=15.0, Serial='AA:01', Model='Activated Mouse'))
        socket = os.path.join(workdir, 'session_socket')
        config = os.path.join(workdir, 'session.conf')
        with open(config, 'w') as f:
            f.write(_CONFIG.format(socket=socket, service_dir=service_dir))
        home = os.path.join(workdir, 'home')
        env = dict(up.env, DBUS_SESSION_BUS_ADDRESS='unix:path=' + socket, HOME=home,
                   XDG_CONFIG_HOME=os.path.join(home, '.config'), XDG_STATE_HOME=os.path.join(home, '.state'))
        log = os.path.join(workdir, 'session.log')
        with open(log, 'wb') as stderr:
            daemon = subprocess.Popen(['dbus-daemon', '--config-file=' + config, '--nofork', '--nopidfile'],
                                      env=env, stderr=stderr)
        wait_until(lambda: os.path.exists(socket), what='the session bus')
        bus = dbus.bus.BusConnection('unix:path=' + socket)
        assert not bus.name_has_owner(AGENT_ID)
        obj = bus.get_object(AGENT_ID, '/com/ampora/DeviceObserver', introspect=False)
        has, devices = False, []
        for _ in range(100):  # the device list fills as soon as UPower has answered
            has, devices, error = obj.Devices(dbus_interface='com.ampora.DeviceObserverRemote', timeout=10)
            if devices:
                break
            time.sleep(0.05)
        assert has and [str(d[1]) for d in devices] == ['Activated Mouse']
        assert bus.name_has_owner(AGENT_ID)
        driver = bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus')
        pid = int(driver.GetConnectionUnixProcessID(AGENT_ID, dbus_interface='org.freedesktop.DBus'))
        try:
            yield home, log
        finally:
            os.kill(pid, signal.SIGTERM)
            wait_until(lambda: not bus.name_has_owner(AGENT_ID), what='the agent to end')
            bus.close()
    finally:
        if daemon:
            daemon.terminate()
            daemon.wait(TIMEOUT)
        up.close()
