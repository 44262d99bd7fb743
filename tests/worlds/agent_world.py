'''The whole agent on private buses: a session bus with a mock notification server, the
system bus with a mock UPower (upower_world), the built agent bundle placed inside a small
main application bundle, and clients that export the push delegate.

    with AgentWorld(tmp_path) as w:
        mouse = w.upower.add_device('mouse', device_props(Type=5, Percentage=55.0, Serial='AA'))
        c = w.client('one')
        w.upower.set_properties(mouse, {'Percentage': 15.0})
        c.wait_pushes(2)
'''
import json
import os
import plistlib
import shutil
import signal
import subprocess
import time

import dbus

from upower_world import (PYTHON, TIMEOUT, UPowerWorld, assert_no_sanitizer_report, build_dir, connect,
                          remove_socket, socket_path, wait_until)

AGENT_ID = 'com.ampora.Battery.Helper'
MAIN_ID = 'com.ampora.Battery'
SUITE = 'com.ampora.Battery'
HERE = os.path.dirname(os.path.abspath(__file__))

_SESSION_CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path={socket}</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy>{limits}</busconfig>
'''
# The desktop's session bus (/usr/share/dbus-1/session.conf) lets a connection wait for 50,000
# replies at once; dbus-daemon's own default, which the private bus otherwise keeps, is 128.
DESKTOP_LIMITS = '<limit name="max_replies_per_connection">50000</limit>'


def make_bundles(root, identifier=AGENT_ID):
    '''Ampora.app with the built agent bundle inside; returns the agent executable.'''
    src = os.path.join(build_dir(), 'bundle', 'AmporaHelper.app')
    main = os.path.join(root, 'apps', 'Ampora.app')
    os.makedirs(os.path.join(main, 'Contents', 'MacOS'))
    with open(os.path.join(main, 'Contents', 'Info.plist'), 'wb') as f:
        plistlib.dump({'CFBundleIdentifier': MAIN_ID, 'CFBundleExecutable': 'ampora', 'CFBundleVersion': '100'}, f)
    agent = os.path.join(main, 'Contents', 'Library', 'LoginItems', 'AmporaHelper.app')
    shutil.copytree(src, agent)
    info = os.path.join(agent, 'Contents', 'Info.plist')
    with open(info, 'rb') as f:
        plist = plistlib.load(f)
    if identifier is None:
        plist.pop('CFBundleIdentifier', None)
    else:
        plist['CFBundleIdentifier'] = identifier
    with open(info, 'wb') as f:
        plistlib.dump(plist, f)
    return os.path.join(agent, 'Contents', 'MacOS', 'ampora-helper')


class Client:
    def __init__(self, world, name, *flags, python=PYTHON):
        self.out = os.path.join(world.workdir, f'client-{name}.jsonl')
        self.log = open(os.path.join(world.workdir, f'client-{name}.log'), 'w')
        self.proc = subprocess.Popen([python, os.path.join(HERE, 'delegate_client.py'), self.out, AGENT_ID, *flags],
                                     env=world.env, stdout=self.log, stderr=subprocess.STDOUT)
        wait_until(lambda: any('reply' in l or 'error' in l for l in self.lines()), what=f'client {name} reply')

    def lines(self):
        try:
            with open(self.out) as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def reply(self):
        return next(l for l in self.lines() if 'reply' in l or 'error' in l)

    def pushes(self):
        return [l['push'] for l in self.lines() if 'push' in l]

    def wait_pushes(self, n, timeout=TIMEOUT):
        wait_until(lambda: len(self.pushes()) >= n, timeout, what=f'{n} pushes')
        return self.pushes()

    def quit(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


# What chooses the language of the texts that the agent and ampora-ctl show.
LOCALE_VARIABLES = ('LANGUAGE', 'LC_ALL', 'LC_MESSAGES', 'LANG')


class AgentWorld:
    def __init__(self, workdir, notifications=True, identifier=AGENT_ID, start=True, prefs=None, upower=None,
                 locale=None, desktop_limits=False):
        '''notifications: True for the mock server, 'dunst' for dunst on a virtual display (self.dunst),
        False for none. upower: the system-bus world (default UPowerWorld(workdir), the mock);
        the world's UPower is started here unless it already runs. locale: the locale variables of
        the world's programs ({'LANG': 'C.UTF-8', 'LANGUAGE': 'de'}); by default LC_MESSAGES=C, which
        keeps every text English whatever the machine's own locale. desktop_limits: the session
        bus lets a client wait for as many replies as the desktop's does.'''
        self.workdir = str(workdir)
        self.agent_log = os.path.join(self.workdir, 'agent.log')
        self.agent, self.clients, self.procs, self.session, self.socket = None, [], [], None, None
        self.dunst = None
        self.upower = upower if upower is not None else UPowerWorld(workdir)
        try:
            self._set_up(notifications, identifier, start, prefs, locale, desktop_limits)
        except BaseException:
            self.close(check=False)  # nothing that was started outlives a failed set-up
            raise

    def _set_up(self, notifications, identifier, start, prefs, locale, desktop_limits):
        if self.upower.upower_proc is None:
            self.upower.start_upower()
        socket = self.socket = socket_path('session_bus_socket')
        config = os.path.join(self.workdir, 'session.conf')
        with open(config, 'w') as f:
            f.write(_SESSION_CONFIG.format(socket=socket, limits=DESKTOP_LIMITS if desktop_limits else ''))
        self.session_address = 'unix:path=' + socket
        self.procs.append(subprocess.Popen(['dbus-daemon', '--config-file=' + config, '--nofork', '--nopidfile']))
        self.session = connect(socket, 'the private session bus')
        home = os.path.join(self.workdir, 'home')
        os.makedirs(home)
        self.env = dict(self.upower.env, DBUS_SESSION_BUS_ADDRESS=self.session_address, HOME=home,
                        XDG_CONFIG_HOME=os.path.join(home, '.config'),
                        XDG_STATE_HOME=os.path.join(home, '.local', 'state'))
        for name in LOCALE_VARIABLES if locale is not None else ('LANGUAGE', 'LC_ALL'):
            self.env.pop(name, None)
        self.env.update(locale if locale is not None else {'LC_MESSAGES': 'C'})
        if notifications == 'dunst':
            from desktop_world import Dunst
            self.dunst = Dunst(self.workdir, self.env, self.session)
        elif notifications:
            self.procs.append(subprocess.Popen([PYTHON, '-m', 'dbusmock', '--template', 'notification_daemon'],
                                               env=self.env, stdout=subprocess.DEVNULL))
            wait_until(lambda: self.session.name_has_owner('org.freedesktop.Notifications'),
                       what='the mock notification server')
        if prefs is not None:
            self.write_prefs(prefs)
        self.exe = make_bundles(self.workdir, identifier)
        if start:
            self.start_agent()

    # the agent

    def start_agent(self, wait=True):
        '''Starts the agent (again, after it ended: the log goes on in the same file).'''
        self._agent_log_file = open(self.agent_log, 'ab')
        self.agent = subprocess.Popen([self.exe], env=self.env, stdout=self._agent_log_file,
                                      stderr=subprocess.STDOUT)
        if wait:
            # The name is asked for once the launch is done: owned by this process, the agent is up.
            wait_until(lambda: self.agent_owns_name() or self.agent.poll() is not None,
                       what='the agent on the session bus')
            assert self.agent.poll() is None, self.log()

    def agent_owns_name(self):
        '''Whether the agent started last owns its name on the session bus (not one that ended).'''
        try:
            pid = self.session.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
                                             'GetConnectionUnixProcessID', 's', (AGENT_ID,))
        except dbus.exceptions.DBusException:
            return False
        return pid == self.agent.pid

    def log(self):
        try:
            with open(self.agent_log, 'rb') as f:
                return f.read().decode(errors='replace')
        except FileNotFoundError:
            return ''

    def log_count(self, text):
        return sum(1 for line in self.log().splitlines() if text in line)

    def wait_log(self, text, count=1, timeout=TIMEOUT):
        wait_until(lambda: self.log_count(text) >= count, timeout, what=f'{count} x "{text}" in the agent log')

    def devices(self):
        obj = self.session.get_object(AGENT_ID, '/com/ampora/DeviceObserver', introspect=False)
        return obj.Devices(dbus_interface='com.ampora.DeviceObserverRemote', timeout=10)

    def readings(self):
        obj = self.session.get_object(AGENT_ID, '/com/ampora/DeviceObserver', introspect=False)
        return obj.Readings(dbus_interface='com.ampora.DeviceReadings', timeout=10)

    def bus_name_of(self, pid):
        '''The unique name on the session bus of the process pid, or None.'''
        driver = dbus.Interface(self.session.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus'),
                                'org.freedesktop.DBus')
        for name in driver.ListNames():
            if name.startswith(':'):
                try:
                    if driver.GetConnectionUnixProcessID(name) == pid:
                        return str(name)
                except dbus.DBusException:
                    pass  # gone meanwhile
        return None

    def client(self, name, *flags, python=PYTHON):
        '''python: the interpreter the client runs in (a copy inside the main bundle is the main app).'''
        c = Client(self, name, *flags, python=python)
        self.clients.append(c)
        return c

    def ctl(self, *args, timeout=TIMEOUT, env=None):
        '''Runs ampora-ctl in the world (env: variables to change, such as the locale's).'''
        return subprocess.run([os.path.join(build_dir(), 'ampora-ctl'), *args], env=dict(self.env, **(env or {})),
                              capture_output=True, text=True, timeout=timeout)

    # notifications

    def notify_calls(self):
        mock = dbus.Interface(self.session.get_object('org.freedesktop.Notifications', '/org/freedesktop/Notifications'),
                              'org.freedesktop.DBus.Mock')
        return [call[1] for call in mock.GetMethodCalls('Notify')]

    # preferences

    def prefs_path(self):
        return os.path.join(self.env['XDG_CONFIG_HOME'], SUITE, SUITE + '.plist')

    def prefs(self):
        with open(self.prefs_path(), 'rb') as f:
            return plistlib.load(f)

    def write_prefs(self, content):
        os.makedirs(os.path.dirname(self.prefs_path()), exist_ok=True)
        with open(self.prefs_path(), 'wb') as f:
            plistlib.dump(content, f)

    def close(self, check=True):
        for c in self.clients:
            c.quit()
        if self.agent and self.agent.poll() is None:
            self.agent.send_signal(signal.SIGTERM)
            try:
                self.agent.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.agent.kill()
                self.agent.wait()
        if self.dunst:
            self.dunst.close()
        if self.session:
            self.session.close()
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                p.wait(TIMEOUT)
        self.upower.close()
        if self.socket:
            remove_socket(self.socket)
        if check:
            assert_no_sanitizer_report(self.log(), 'the agent')

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
