'''A private system bus with a mock UPower (python-dbusmock's upower template), and the
observe_devices test program watching it.

    world = UPowerWorld(tmp_path)       # bus only; start_upower() brings the mock
    world.start_upower()
    path = world.add_device('mouse_1', device_props(Type=5, Percentage=15.0))
    observer = world.start_observer()
    report = observer.wait_for(lambda r: len(r['devices']) == 1)
'''

import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import dbus
import pytest

UPOWER = 'org.freedesktop.UPower'
UPOWER_PATH = '/org/freedesktop/UPower'
DEVICE_IFACE = 'org.freedesktop.UPower.Device'
MOCK_IFACE = 'org.freedesktop.DBus.Mock'
DEVICES_PATH = '/org/freedesktop/UPower/devices/'

PYTHON = sys.executable  # the interpreter CTest found with python3-dbusmock
TIMEOUT = 10.0

_BUS_CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
'''

# The distribution's own system-bus policy, as the machine's bus runs it, on a socket of the
# test's: only what makes it a private bus (address, no fork, user, pid file, syslog, activation)
# is left out. The test itself, as root, may also call the mock's control interface.
_DISTRIBUTION_CONFIG = '/usr/share/dbus-1/system.conf'
_DISTRIBUTION_TEST_POLICY = '''  <policy user="root">
    <allow send_destination="org.freedesktop.UPower" send_interface="org.freedesktop.DBus.Mock"/>
  </policy>
</busconfig>'''


def distribution_bus_config(socket):
    import re
    with open(_DISTRIBUTION_CONFIG) as f:
        text = f.read()
    for element in ('user', 'servicehelper', 'pidfile'):
        text = re.sub(rf'<{element}>[^<]*</{element}>', '', text)
    for element in ('fork', 'syslog', 'standard_system_servicedirs'):
        text = text.replace(f'<{element}/>', '')
    text = re.sub(r'<listen>[^<]*</listen>', f'<listen>unix:path={socket}</listen>', text)
    text = text.replace('<includedir>system.d</includedir>', '<includedir>/usr/share/dbus-1/system.d</includedir>')
    assert '<policy context="default">' in text and '/usr/share/dbus-1/system.d' in text
    return text.replace('</busconfig>', _DISTRIBUTION_TEST_POLICY)


# D-Bus types of the UPower device properties that tests set by name.
_TYPES = {
    'NativePath': dbus.String, 'Vendor': dbus.String, 'Model': dbus.String, 'Serial': dbus.String,
    'IconName': dbus.String,
    'Type': dbus.UInt32, 'State': dbus.UInt32, 'WarningLevel': dbus.UInt32, 'BatteryLevel': dbus.UInt32,
    'Percentage': dbus.Double, 'Energy': dbus.Double, 'EnergyFull': dbus.Double,
    'IsPresent': dbus.Boolean, 'PowerSupply': dbus.Boolean, 'Online': dbus.Boolean,
    'UpdateTime': dbus.UInt64, 'TimeToEmpty': dbus.Int64, 'TimeToFull': dbus.Int64,
}


# A upower template whose mock comes up with devices already in place (no DeviceAdded), the way
# a restarted UPower does. Parameter "devices": {object path: {property: value}}.
_TEMPLATE_WITH_DEVICES = '''
import dbus
from dbusmock.templates.upower import *  # noqa: F401,F403  (the template's methods and names)
from dbusmock.templates import upower as _upower

_TYPES = {types}


def load(mock, parameters):
    _upower.load(mock, parameters)
    for path, props in parameters.get('devices', {{}}).items():
        values = dbus.Dictionary({{k: getattr(dbus, _TYPES[k])(v) for k, v in props.items()}}, signature='sv')
        mock.AddObject(path, DEVICE_IFACE, values, [])
'''


def variants(props):
    '''An a{sv} of props; values that already carry a D-Bus type keep it (for wrong types).'''
    out = dbus.Dictionary({}, signature='sv')
    for name, value in props.items():
        if not isinstance(value, (dbus.String, dbus.UInt32, dbus.Double, dbus.Boolean, dbus.UInt64,
                                  dbus.Int64, dbus.Int32, dbus.Byte, dbus.Array, dbus.Struct)):
            value = _TYPES[name](value)
        out[name] = value
    return out


def device_props(**overrides):
    '''A present, discharging mouse at 50 percent, with every property a test may change later.
    An override of None leaves the property out.'''
    props = {
        'NativePath': 'hidpp_battery_0', 'Vendor': 'Acme', 'Model': 'Acme Mouse', 'Serial': '',
        'Type': 5, 'State': 2, 'Percentage': 50.0, 'IsPresent': True, 'PowerSupply': False,
        'UpdateTime': 1000,
    }
    props.update(overrides)
    return {k: v for k, v in props.items() if v is not None}


def wait_until(predicate, timeout=TIMEOUT, what='condition'):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError(f'timed out waiting for {what}')


# How a sanitizer build (./dev asan, ./dev tsan) reports a fault in a program's output.
_SANITIZER_MARKERS = ('WARNING: ThreadSanitizer', 'ERROR: AddressSanitizer', 'ERROR: LeakSanitizer',
                      'runtime error:')


def assert_no_sanitizer_report(output, program):
    '''Fails with the report when a sanitizer found a fault in program, whose output is given.'''
    for marker in _SANITIZER_MARKERS:
        at = output.find(marker)
        if at >= 0:
            raise AssertionError(f'{program}: sanitizer report:\n{output[max(0, at - 200):at + 6000]}')


def socket_path(name):
    '''A path for a bus socket in a short folder of its own (D-Bus takes at most 99 bytes of
    path, which a test's temporary folder can exceed); remove it with remove_socket().'''
    return os.path.join(tempfile.mkdtemp(prefix='ampora-bus-'), name)


def remove_socket(path):
    shutil.rmtree(os.path.dirname(path), ignore_errors=True)


def connect(socket, what):
    '''A connection to the bus listening on socket, once it takes connections (its socket file
    appears a moment before the daemon listens on it).'''
    connection = []

    def attempt():
        if not os.path.exists(socket):
            return False
        try:
            connection.append(dbus.bus.BusConnection('unix:path=' + socket))
            return True
        except dbus.DBusException:
            return False

    wait_until(attempt, what=what)
    return connection[0]


def build_dir():
    return os.environ.get('AMPORA_BUILD_DIR') or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), '..', '..', 'build')


class Observer:
    '''The observe_devices program: its reports as dicts, its log lines as text.'''

    def __init__(self, env, workdir):
        exe = os.path.join(build_dir(), 'tests', 'tools', 'observe_devices')
        if not os.path.exists(exe):
            pytest.fail(f'{exe} is missing: build the observe_devices target')
        self.stderr_path = os.path.join(workdir, 'observe_devices.log')
        self._stderr = open(self.stderr_path, 'wb')
        self.proc = subprocess.Popen([exe], env=env, stdout=subprocess.PIPE, stderr=self._stderr)
        self._lines = queue.Queue()
        self.reports = []
        self._events = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.wait_event('started')

    def _read(self):
        for raw in self.proc.stdout:
            self._lines.put(json.loads(raw))
        self._lines.put(None)

    def _pump(self, timeout):
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            return False
        if line is None:
            raise AssertionError(f'observe_devices ended early (status {self.proc.wait()}):\n{self.log()}')
        if line['event'] == 'report':
            self.reports.append(line)
        else:
            self._events.append(line['event'])
        return True

    def wait_event(self, name, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while name not in self._events:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f'no "{name}" from observe_devices:\n{self.log()}')
            self._pump(remaining)

    def wait_for(self, predicate, timeout=TIMEOUT, since=0):
        '''The first report from index since on whose device list satisfies predicate.'''
        deadline = time.monotonic() + timeout
        index = since
        while True:
            while index < len(self.reports):
                if predicate(self.reports[index]['devices']):
                    return self.reports[index]
                index += 1
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(
                    f'no matching report; reports since {since}: {self.reports[since:]}\nlog:\n{self.log()}')
            self._pump(remaining)

    def settle(self, seconds=1.5):
        '''Collects whatever arrives in the next seconds; returns the reports that did.'''
        start = len(self.reports)
        deadline = time.monotonic() + seconds
        while (remaining := deadline - time.monotonic()) > 0:
            self._pump(remaining)
        return self.reports[start:]

    def wait_log(self, text, timeout=TIMEOUT):
        wait_until(lambda: self.log_count(text) > 0, timeout, what=f'log line "{text}"')

    def log(self):
        with open(self.stderr_path, 'rb') as f:
            return f.read().decode(errors='replace')

    def log_count(self, text):
        return sum(1 for line in self.log().splitlines() if text in line)

    def stop(self):
        '''Stops the program with SIGTERM; returns its exit status.'''
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._stderr.close()
        assert_no_sanitizer_report(self.log(), 'observe_devices')
        return self.proc.returncode


class UPowerWorld:
    def __init__(self, workdir, distribution_policy=False):
        '''distribution_policy: the bus runs the distribution's system-bus policy (and its socket
        is open to every local account, as the real one is) instead of allowing everything.'''
        self.workdir = str(workdir)
        socket = self.socket = socket_path('system_bus_socket')
        config = os.path.join(self.workdir, 'system.conf')
        with open(config, 'w') as f:
            f.write(distribution_bus_config(socket) if distribution_policy else _BUS_CONFIG.format(socket=socket))
        if distribution_policy:
            os.chmod(os.path.dirname(socket), 0o755)
        self.address = 'unix:path=' + socket
        self.bus_proc = subprocess.Popen([shutil.which('dbus-daemon') or '/usr/bin/dbus-daemon',
                                          '--config-file=' + config, '--nofork', '--nopidfile'])
        self.upower_proc = None
        self.observers = []
        try:
            self.bus = connect(socket, 'the private system bus')
        except BaseException:
            self.bus_proc.terminate()
            self.bus_proc.wait(timeout=TIMEOUT)
            remove_socket(socket)
            raise
        self.env = dict(os.environ)
        self.env['DBUS_SYSTEM_BUS_ADDRESS'] = self.address
        self.env.pop('JOURNAL_STREAM', None)

    # UPower

    def start_upower(self, devices=None):
        '''Starts the mock; devices ({name: props}) are there from the start, unannounced.'''
        assert self.upower_proc is None
        command = [PYTHON, '-m', 'dbusmock', '--template', 'upower']
        if devices:
            template = os.path.join(self.workdir, 'upower_with_devices.py')
            with open(template, 'w') as f:
                f.write(_TEMPLATE_WITH_DEVICES.format(
                    types=repr({k: t.__name__ for k, t in _TYPES.items()})))
            parameters = {'devices': {DEVICES_PATH + name: props for name, props in devices.items()}}
            command = [PYTHON, '-m', 'dbusmock', '--template', template, '-p', json.dumps(parameters)]
        self.upower_proc = subprocess.Popen(command, env=self.env, stdout=subprocess.DEVNULL)
        wait_until(lambda: self.bus.name_has_owner(UPOWER), what='the mock upower')
        self.mock = dbus.Interface(self.bus.get_object(UPOWER, UPOWER_PATH), MOCK_IFACE)

    def stop_upower(self):
        if self.upower_proc is None:
            return
        self.upower_proc.terminate()
        self.upower_proc.wait(timeout=TIMEOUT)
        self.upower_proc = None
        wait_until(lambda: not self.bus.name_has_owner(UPOWER), what='the mock upower to leave')

    def add_device(self, name, props):
        '''Adds a device object and announces it with DeviceAdded; returns its path.'''
        path = DEVICES_PATH + name
        self.mock.AddObject(path, DEVICE_IFACE, variants(props), dbus.Array([], signature='(ssss)'))
        self.announce(path)
        return path

    def announce(self, path):
        self.mock.EmitSignal(UPOWER, 'DeviceAdded', 'o', [dbus.ObjectPath(path)])

    def set_properties(self, path, props):
        '''Sets each property in turn; every one sends its own PropertiesChanged.'''
        self.mock.SetDeviceProperties(dbus.ObjectPath(path), variants(props))

    def remove_device(self, path):
        self.mock.RemoveDevice(dbus.ObjectPath(path))

    # The program under test

    def start_observer(self):
        '''Starts observe_devices and waits until its provider follows UPower's signals: its first
        report, of the listing it asks for once every subscription is in place.'''
        observer = Observer(self.env, self.workdir)
        self.observers.append(observer)
        observer.wait_for(lambda devices: True)
        return observer

    def close(self):
        for observer in self.observers:
            observer.stop()
        self.stop_upower()
        self.bus.close()
        self.bus_proc.terminate()
        self.bus_proc.wait(timeout=TIMEOUT)
        remove_socket(self.socket)


@pytest.fixture
def upower_world(tmp_path):
    world = UPowerWorld(tmp_path)
    yield world
    world.close()
