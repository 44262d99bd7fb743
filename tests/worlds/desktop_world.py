'''A desktop session made of peers that nobody here wrote: the distribution's upowerd reading a
fake sysfs (umockdev), a BlueZ stand-in (python-dbusmock) on the same private system bus, and
dunst on a virtual X display as the notification server.

    with SysfsUPowerWorld(tmp_path) as upower:            # or AgentWorld(tmp_path, upower=..., notifications='dunst')
        upower.add_laptop_battery(percent=80)
        mouse = upower.add_bluetooth_peripheral('00:1F:20:96:33:47', 'Fancy Mouse', percent=30, input='mouse')
        upower.start_upower()
        upower.set_battery(mouse.battery, capacity=15)     # a kernel change event

The test process itself must run with LD_PRELOAD=libumockdev-preload.so.0 (CTest sets it for
every test_desktop_*.py): umockdev's testbed lives in it. upowerd gets the testbed and the
preload; every other program runs without them.
'''
import collections
import json
import os
import random
import struct
import subprocess
import time

import dbus
import pytest

from upower_world import DEVICE_IFACE, PYTHON, TIMEOUT, UPOWER, UPOWER_PATH, UPowerWorld, wait_until

import gi  # noqa: E402  (after the plain imports: the binding is only needed here)

gi.require_version('UMockdev', '1.0')
from gi.repository import UMockdev  # noqa: E402

UPOWERD = '/usr/libexec/upowerd'
PRELOAD = 'libumockdev-preload.so.0'
BLUEZ = 'org.bluez'
BLUEZ_ADAPTER = '/org/bluez/hci0'
MOCK_IFACE = 'org.freedesktop.DBus.Mock'

# What a fresh upowerd needs to know about its kernel: a BlueZ device's Appearance (mouse,
# keyboard) and Icon.
_INPUT_PROPERTIES = {'mouse': 'ID_INPUT_MOUSE', 'keyboard': 'ID_INPUT_KEYBOARD'}
_BLUEZ_LOOK = {'mouse': (0x03C2, 'input-mouse'), 'keyboard': (0x03C1, 'input-keyboard')}


def _attribute(text):
    '''A text attribute as the kernel shows it, ending in a newline: upowerd 0.99.20 cuts the last
    character of capacity_level, and takes "Lo" for no level at all.'''
    return text + '\n'


def _without_preload(env):
    env = dict(env)
    for name in ('LD_PRELOAD', 'UMOCKDEV_DIR'):
        env.pop(name, None)
    return env


class Peripheral:
    '''A Bluetooth peripheral in the fake sysfs: its bluetooth parent and its HID battery.'''

    def __init__(self, address, parent, battery, number):
        self.address, self.parent, self.battery, self.number = address, parent, battery, number
        self.inputs = []

    @property
    def native_path(self):
        return f'hid-{self.address.lower()}-battery'


class SysfsUPowerWorld(UPowerWorld):
    '''The private system bus of UPowerWorld with the real upowerd on a umockdev testbed.'''

    def __init__(self, workdir):
        if 'libumockdev-preload' not in os.environ.get('LD_PRELOAD', ''):
            pytest.fail(f'run this test with LD_PRELOAD={PRELOAD} (CTest does)')
        super().__init__(workdir)
        self.env = _without_preload(self.env)
        self.testbed = UMockdev.Testbed.new()
        self.bluez_proc = None
        self.upowerd_log = os.path.join(self.workdir, 'upowerd.log')
        self._peripherals = 0
        self._upowerd_log_file = None
        self._closed = False

    # upowerd

    def start_upower(self, devices=None):
        '''Starts upowerd on the testbed and waits until it is on the bus.'''
        assert devices is None, 'the real upowerd reads its devices from the fake sysfs'
        assert self.upower_proc is None
        state = os.path.join(self.workdir, 'upower-state')
        os.makedirs(state, exist_ok=True)
        conf = os.path.join(state, 'UPower.conf')
        with open(conf, 'w') as f:
            f.write('[UPower]\n')
        env = dict(self.env, UMOCKDEV_DIR=self.testbed.get_root_dir(), LD_PRELOAD=PRELOAD,
                   UPOWER_CONF_FILE_NAME=conf, UPOWER_HISTORY_DIR=state)
        self._upowerd_log_file = open(self.upowerd_log, 'ab')
        self.upower_proc = subprocess.Popen([UPOWERD, '-v'], env=env, stdout=self._upowerd_log_file,
                                            stderr=subprocess.STDOUT)
        wait_until(lambda: self.bus.name_has_owner(UPOWER) or self.upower_proc.poll() is not None,
                   what='upowerd on the system bus')
        assert self.upower_proc.poll() is None, self.upowerd_output()

    def stop_upower(self):
        super().stop_upower()
        if self._upowerd_log_file:
            self._upowerd_log_file.close()
            self._upowerd_log_file = None

    def upowerd_output(self):
        with open(self.upowerd_log, 'rb') as f:
            return f.read().decode(errors='replace')

    def upower_devices(self):
        '''What upowerd lists: {object path: {property: value}}.'''
        manager = self.bus.get_object(UPOWER, UPOWER_PATH)
        out = {}
        for path in manager.EnumerateDevices(dbus_interface=UPOWER):
            props = self.bus.get_object(UPOWER, path).GetAll(DEVICE_IFACE,
                                                             dbus_interface='org.freedesktop.DBus.Properties')
            out[str(path)] = {str(k): v for k, v in props.items()}
        return out

    def wait_upower(self, predicate, what):
        '''Waits until upowerd's list satisfies predicate (given the list of property dicts).'''
        wait_until(lambda: predicate(list(self.upower_devices().values())), what=what)

    # the fake sysfs

    def add_laptop_battery(self, name='BAT0', percent=80, status='Discharging'):
        full = 60000000
        return self.testbed.add_device('power_supply', name, None, [
            'type', 'Battery', 'present', '1', 'status', status, 'energy_full', str(full),
            'energy_full_design', str(full), 'energy_now', str(full * percent // 100), 'voltage_now', '12000000',
        ], ['POWER_SUPPLY_ONLINE', '1'])

    def add_bluetooth_peripheral(self, address, model, percent=None, input=None, status='Discharging', level=None):
        """A Bluetooth HID device with its kernel battery (NativePath hid-<address>-battery);
        input ('mouse', 'keyboard' or None) adds its input device at once. A battery gives its
        capacity in percent, or only a coarse level (the kernel's capacity_level: Unknown,
        Critical, Low, Normal, High, Full) and no capacity."""
        assert (percent is None) != (level is None), 'a percentage or a coarse level'
        self._peripherals += 1
        n = self._peripherals
        parent = self.testbed.add_device('bluetooth', f'bluetooth/hci0/hci0:{n}', None, [], [])
        reading = ['capacity', str(percent)] if level is None else ['capacity_level', _attribute(level)]
        battery = self.testbed.add_device(
            'power_supply', f'bluetooth/hci0/hci0:{n}/power_supply/hid-{address.lower()}-battery', parent,
            ['type', 'Battery', 'scope', 'Device', 'present', '1', 'online', '1', 'status', status,
             *reading, 'model_name', model], [])
        peripheral = Peripheral(address, parent, battery, n)
        if input:
            self.add_input(peripheral, input)
        return peripheral

    def add_input(self, peripheral, kind):
        '''The input device beside the battery, from which upowerd learns the battery's kind.'''
        index = len(peripheral.inputs)
        path = f'bluetooth/hci0/hci0:{peripheral.number}/input{peripheral.number}{index}/event{peripheral.number}{index}'
        peripheral.inputs.append(self.testbed.add_device(
            'input', path, peripheral.parent, [], ['DEVNAME', f'input/event{peripheral.number}{index}',
                                                    'ID_INPUT', '1', _INPUT_PROPERTIES[kind], '1']))

    def set_battery(self, syspath, capacity=None, status=None, level=None):
        '''Changes the battery's attributes and sends the kernel's change event.'''
        if capacity is not None:
            self.testbed.set_attribute(syspath, 'capacity', str(capacity))
        if level is not None:
            self.testbed.set_attribute(syspath, 'capacity_level', _attribute(level))
        if status is not None:
            self.testbed.set_attribute(syspath, 'status', status)
        self.testbed.uevent(syspath, 'change')

    def remove_sysfs(self, syspath):
        self.testbed.uevent(syspath, 'remove')
        self.testbed.remove_device(syspath)

    # BlueZ

    def start_bluez(self):
        '''An org.bluez object manager on the system bus (no devices yet).'''
        assert self.bluez_proc is None
        self.bluez_proc = subprocess.Popen(
            [PYTHON, '-m', 'dbusmock', '--system', '--is-object-manager', BLUEZ, '/',
             'org.freedesktop.DBus.ObjectManager'], env=self.env, stdout=subprocess.DEVNULL)
        wait_until(lambda: self.bus.name_has_owner(BLUEZ), what='the BlueZ stand-in')
        self.bluez = dbus.Interface(self.bus.get_object(BLUEZ, '/'), MOCK_IFACE)

    @staticmethod
    def bluez_path(address):
        return f'{BLUEZ_ADAPTER}/dev_' + address.upper().replace(':', '_')

    def add_bluez_device(self, address, alias, percent, kind='mouse'):
        '''A connected BlueZ device with a battery; upowerd lists it with Serial = address. upowerd
        reads BlueZ's objects when BlueZ appears: add the device before start_upower().'''
        appearance, icon = _BLUEZ_LOOK[kind]
        path = self.bluez_path(address)
        device = {'Address': address.upper(), 'Alias': alias, 'Icon': icon, 'Appearance': dbus.UInt16(appearance),
                  'Connected': True, 'Adapter': dbus.ObjectPath(BLUEZ_ADAPTER)}
        battery = {'Percentage': dbus.Byte(percent)}
        self.bluez.AddObject(path, 'org.bluez.Device1', device, [])
        self._bluez_device(address).AddProperties('org.bluez.Battery1', battery)
        return path

    def set_bluez_percentage(self, address, percent):
        self._bluez_device(address).UpdateProperties('org.bluez.Battery1', {'Percentage': dbus.Byte(percent)})

    def _bluez_device(self, address):
        return dbus.Interface(self.bus.get_object(BLUEZ, self.bluez_path(address)), MOCK_IFACE)

    def close(self):
        if self._closed:  # an AgentWorld that failed to start closed it already
            return
        self._closed = True
        try:
            super().close()
        finally:
            if self.bluez_proc and self.bluez_proc.poll() is None:
                self.bluez_proc.terminate()
                self.bluez_proc.wait(TIMEOUT)
            if self._upowerd_log_file:
                self._upowerd_log_file.close()
            # Let go of the testbed now: a skipped test's traceback keeps this world, and a second
            # testbed alive in the process confuses the fake sysfs of the next test.
            self.testbed = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class NotificationServer:
    '''A desktop's notification server on an Xvfb display of its own, serving
    org.freedesktop.Notifications on the session bus of env. Both write to <name>.log. Each kind
    says how to start it and how the user presses a notification's button there.'''

    name = None
    # Whether the test starts it after the agent (the agent then tells it what it owes).
    starts_late = True
    screen = '640x480x24'

    def __init__(self, workdir, env, session):
        self.procs = []
        self.workdir = workdir
        self.log = open(os.path.join(workdir, f'{self.name}.log'), 'wb')
        try:
            display = self._start_display(env)
            # A home of its own: no settings of the machine's user reach the server.
            home = os.path.join(workdir, f'{self.name}-home')
            os.makedirs(home, mode=0o700, exist_ok=True)
            self.env = dict(_without_preload(env), HOME=home, XDG_CONFIG_HOME=os.path.join(home, '.config'),
                            XDG_RUNTIME_DIR=home)
            if display:
                self.env['DISPLAY'] = ':' + display
            self.start(session)
        except BaseException:
            self.close()  # no display outlives a failed start
            raise

    def start(self, session):
        '''Starts the server's programs; returns once the server owns its name.'''
        self.run(self.command())
        self.wait_name(session, 'org.freedesktop.Notifications')

    def run(self, command):
        self.procs.append(subprocess.Popen(command, env=self.env, stdout=self.log, stderr=subprocess.STDOUT))

    def wait_name(self, session, name):
        wait_until(lambda: session.name_has_owner(name) or self.procs[-1].poll() is not None,
                   what=f'{self.name}: {name} on the session bus')
        assert self.procs[-1].poll() is None, f'{self.name} ended at its start'

    def command(self):
        raise NotImplementedError

    # The name of the server's notification windows.
    window_name = None
    # Whether its windows never stand still (a countdown drawn in them): no wait for a picture
    # that stays the same.
    animated = False

    def press(self, notification_id, action_key, position):
        '''Presses the button of that action (the position-th of the notification's buttons) as
        the user would, so that the server itself sends ActionInvoked: a click on the button's
        label, found on a picture of the newest notification window once its bottom line of text
        holds the buttons' labels (labels stand apart by more than a word space).'''
        deadline = time.monotonic() + TIMEOUT
        last, seen = {}, []
        while time.monotonic() < deadline:
            out = subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', f'^{self.window_name}$'],
                                 env=self.env, capture_output=True, text=True, timeout=TIMEOUT)
            # The newest window first; a server that keeps its windows (Plasma) may show the
            # notification in an older one.
            for window in sorted((int(w) for w in out.stdout.split()), reverse=True):
                picture = _window_picture(window, self.env)
                seen.append(window)
                # The same picture twice: it has stopped fading in. A window that went between
                # the search and the picture gives none: look again.
                if picture is None or (last.get(window) != picture and not self.animated):
                    last[window] = picture
                    continue
                if len(picture[0]) >= int(self.screen.split('x')[0]):
                    continue  # as wide as the screen: a panel (Plasma's has no name either)
                labels, line = _bottom_labels(picture)
                if len(labels) > max(position, 1):
                    x, y = sum(labels[position]) // 2, sum(line) // 2
                    clicked = subprocess.run(['xdotool', 'mousemove', '--window', str(window), str(x), str(y),
                                              'click', '1'], env=self.env, timeout=TIMEOUT)
                    if clicked.returncode == 0:
                        return
            time.sleep(0.2)
        names = subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', '.', 'getwindowname', '%@'],
                               env=self.env, capture_output=True, text=True, timeout=TIMEOUT).stdout.split('\n')
        raise AssertionError(f'no {self.name} window with buttons; its windows seen: {sorted(set(seen))}; '
                             f'every window shown: {names}; server running: {self.procs[-1].poll() is None}')

    def _start_display(self, env):
        '''Xvfb on the first free display number of a few random ones.'''
        for number in random.sample(range(100, 1000), 20):
            if os.path.exists(f'/tmp/.X{number}-lock'):
                continue
            xvfb = subprocess.Popen(['Xvfb', f':{number}', '-screen', '0', self.screen, '-nolisten', 'tcp'],
                                    env=_without_preload(env), stdout=self.log, stderr=subprocess.STDOUT)
            socket = f'/tmp/.X11-unix/X{number}'
            wait_until(lambda: os.path.exists(socket) or xvfb.poll() is not None, what='Xvfb')
            if xvfb.poll() is None:
                self.procs.append(xvfb)
                return str(number)
        raise AssertionError('no free X display')

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(TIMEOUT)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.log.close()


def _window_picture(window, env):
    '''The window's pixels (xwd, ZPixmap of 24 or 32 bits) as rows of (r, g, b) tuples; none
    when the window is gone.'''
    taken = subprocess.run(['xwd', '-id', str(window), '-silent'], env=env, capture_output=True, timeout=TIMEOUT)
    if taken.returncode != 0:
        return None
    data = taken.stdout
    header = struct.unpack('>25I', data[:100])
    size, width, height, byte_order = header[0], header[4], header[5], header[7]
    bits, line_bytes, colors = header[11], header[12], header[19]
    pixels, step = data[size + colors * 12:], bits // 8
    rows = []
    for y in range(height):
        line = pixels[y * line_bytes:y * line_bytes + width * step]
        # Least significant byte first: blue, green, red.
        rows.append([tuple(line[x * step:x * step + 3][::-1] if byte_order == 0 else line[x * step + step - 3:x * step + step])
                     for x in range(width)])
    return rows


def _bottom_labels(rows, margin=8, word_space=12):
    '''The bottom line of text of a notification window, as (top, bottom), and its labels as
    (left, right), left to right. Text is what is much darker than the window's most common colour;
    the margin keeps the window's frame and shadow out.'''
    inner = [row[margin:-margin] for row in rows[margin:-margin]]
    background = collections.Counter(p for row in inner[::3] for p in row[::3]).most_common(1)[0][0]

    def ink(p):
        return sum(p) < 330 and sum(background) - sum(p) > 150

    inked = [y for y, row in enumerate(inner) if any(ink(p) for p in row)]
    if not inked:
        return [], (0, 0)
    line = [inked[-1]]
    for y in reversed(inked[:-1]):
        if y < line[-1] - 2:
            break
        line.append(y)
    top, bottom = min(line), max(line)
    columns = [x for x in range(len(inner[0])) if any(ink(inner[y][x]) for y in range(top, bottom + 1))]
    labels = [[columns[0], columns[0]]]
    for x in columns[1:]:
        if x - labels[-1][1] > word_space:
            labels.append([x, x])
        else:
            labels[-1][1] = x
    return [(a + margin, b + margin) for a, b in labels], (top + margin, bottom + margin)


class Dunst(NotificationServer):
    '''dunst: its history (dunstctl) says what it showed; a button is pressed through its context
    menu, whose menu program here picks the line of the action asked for.'''

    name = 'dunst'

    def command(self):
        self.menu_choice = os.path.join(self.workdir, 'dunst-menu-choice')
        menu = os.path.join(self.workdir, 'dunst-menu')
        with open(menu, 'w') as f:
            f.write(f'#!/bin/sh\nexec grep -m1 -F -e "$(cat {self.menu_choice})"\n')
        os.chmod(menu, 0o755)
        config = os.path.join(self.workdir, 'dunstrc')
        with open(config, 'w') as f:
            f.write(f'[global]\ndmenu = {menu}\n')
        return ['dunst', '-config', config]

    def press(self, notification_id, action_key, position):
        # The menu lists each action as "#<label> (<summary>) [<id>,<key>]".
        with open(self.menu_choice, 'w') as f:
            f.write(f'[{notification_id},{action_key}]')
        subprocess.run(['dunstctl', 'context'], env=self.env, check=True, timeout=TIMEOUT)

    def history(self):
        '''Every notification dunst showed, oldest first, as {field: value}.'''
        subprocess.run(['dunstctl', 'close-all'], env=self.env, check=True, timeout=TIMEOUT)
        out = subprocess.run(['dunstctl', 'history'], env=self.env, check=True, capture_output=True, text=True,
                             timeout=TIMEOUT)
        shown = [{k: v['data'] for k, v in n.items()} for n in json.loads(out.stdout)['data'][0]]
        return sorted(shown, key=lambda n: n['id'])

    def summaries(self):
        return [n['summary'] for n in self.history()]

    def wait_summaries(self, predicate, what, timeout=TIMEOUT):
        wait_until(lambda: predicate(self.summaries()), timeout, what=what)
        return self.summaries()


class Xfce4Notifyd(NotificationServer):
    name = 'xfce4-notifyd'
    window_name = 'xfce4-notifyd'

    def command(self):
        return ['/usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd']


class NotificationDaemon(NotificationServer):
    name = 'notification-daemon'
    window_name = 'Notification'

    def command(self):
        return ['/usr/lib/notification-daemon/notification-daemon']


class LXQtNotificationd(NotificationServer):
    name = 'lxqt-notificationd'
    window_name = 'lxqt-notificationd'

    def press(self, notification_id, action_key, position):
        # Seen here: after the two warnings were withdrawn, lxqt-notificationd 1.2.0 keeps its
        # window unmapped for the offer, lets it expire after 10 s (NotificationClosed reason 1)
        # and files it among its "unattended" notifications; a bare Notify after two
        # CloseNotification calls shows it. With nothing on screen there is nothing to press.
        pytest.skip('lxqt-notificationd does not map its window for the offer after the withdrawals here')

    def command(self):
        return ['lxqt-notificationd']


class GnomeShell(NotificationServer):
    '''GNOME Shell, headless (a virtual monitor, no X display), with a settings keyfile of its own
    and no session manager. Its notification service is a program of its own (gjs), started once
    the shell is up. What the shell shows, and a press on a button there, go through its Eval, open in unsafe mode, which a small extension of this test turns on (a system-wide one by
    its folder, so the shell looks for no update of it).'''

    name = 'gnome-shell'
    PROGRAMS = ('/usr/bin/gnome-shell', '/usr/share/gnome-shell/org.gnome.Shell.Notifications', '/usr/bin/gjs')
    # Seen here: the front asks for the name before its object is exported, so a client that
    # hears of the new owner at once (as the agent does) is told "Object does not exist" now and
    # then. It is started before the agent.
    starts_late = False
    _EXTENSION = 'unsafe-mode@tests.ampora.com'

    def _start_display(self, env):
        return None

    def start(self, session):
        data = os.path.join(self.workdir, 'gnome-shell-data')
        extension = os.path.join(data, 'gnome-shell', 'extensions', self._EXTENSION)
        os.makedirs(extension, exist_ok=True)
        with open(os.path.join(extension, 'metadata.json'), 'w') as f:
            json.dump({'uuid': self._EXTENSION, 'name': 'unsafe mode', 'description': 'Eval for tests',
                       'shell-version': ['43']}, f)
        with open(os.path.join(extension, 'extension.js'), 'w') as f:
            f.write('function init() {}\n'
                    'function enable() { global.context.unsafe_mode = true; }\n'
                    'function disable() { global.context.unsafe_mode = false; }\n')
        settings = os.path.join(self.env['XDG_CONFIG_HOME'], 'glib-2.0', 'settings')
        os.makedirs(settings, exist_ok=True)
        with open(os.path.join(settings, 'keyfile'), 'w') as f:
            f.write(f"[org/gnome/shell]\nenabled-extensions=['{self._EXTENSION}']\n")
        self.env.update(GSETTINGS_BACKEND='keyfile', XDG_DATA_DIRS=data + ':/usr/share',
                        XDG_DATA_HOME=os.path.join(self.env['HOME'], '.local', 'share'))
        self.session = session
        self.run(['gnome-shell', '--headless', '--virtual-monitor', '1280x800', '--no-x11'])
        self.wait_name(session, 'org.gnome.Shell')
        wait_until(lambda: self.eval('global.context.unsafe_mode') is True, what='the shell in unsafe mode')
        # The name is served by a front of its own (gjs), which a desktop starts by bus activation
        # and which passes each call on to the shell.
        self.run(['gjs', self.PROGRAMS[1]])
        self.wait_name(session, 'org.freedesktop.Notifications')

    def eval(self, script):
        '''The value of script in the shell (JSON), or None when it failed.'''
        try:
            ok, out = self.session.call_blocking('org.gnome.Shell', '/org/gnome/Shell', 'org.gnome.Shell', 'Eval',
                                                 's', (f'JSON.stringify({script})',), timeout=TIMEOUT)
        except dbus.exceptions.DBusException:
            return None
        return json.loads(json.loads(str(out))) if ok and out else None

    def summaries(self):
        '''The titles of the notifications the shell holds (on screen or in its list).'''
        return self.eval('Main.messageTray.getSources().flatMap(s => s.notifications).map(n => n.title)')

    def press(self, notification_id, action_key, position):
        # The buttons are the notification's actions, in order (without "default").
        found = self.eval(f'(() => {{ const n = Main.notificationDaemon._fdoNotificationDaemon'
                          f'._notifications[{int(notification_id)}]?.notification;'
                          f' if (!n) return false; n.actions[{int(position)}].callback(); return true; }})()')
        assert found, f'no notification {notification_id} in the shell'


class Plasma(NotificationServer):
    '''Plasma's shell on Xvfb: it needs the desktop's package (its "corona") and the activity
    manager, no window manager. Its popups are windows without a name.'''

    name = 'plasma'
    window_name = ''  # its popups have none
    animated = True  # the expiry's countdown, drawn in the popup's corner
    screen = '1280x800x24'  # its popups stand in a corner of a desktop's size
    PROGRAMS = ('/usr/bin/plasmashell', '/usr/lib/x86_64-linux-gnu/libexec/kactivitymanagerd')

    def start(self, session):
        self.run([self.PROGRAMS[1]])
        self.run([self.PROGRAMS[0]])
        self.wait_name(session, 'org.freedesktop.Notifications')


NOTIFICATION_SERVERS = {kind.name: kind for kind in (Dunst, Xfce4Notifyd, NotificationDaemon, LXQtNotificationd,
                                                      GnomeShell, Plasma)}


class BusRecord:
    '''Every call to the notification server, its answers and its signals, as the session bus
    carried them: a monitor connection (BecomeMonitor) in a process of its own, one JSON line per
    message in <workdir>/bus-record.jsonl.'''

    def __init__(self, workdir, address, env):
        self.path = os.path.join(workdir, 'bus-record.jsonl')
        self.proc = subprocess.Popen([PYTHON, os.path.abspath(__file__), 'record', address, self.path],
                                     env=_without_preload(env), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(self.path) or self.proc.poll() is not None, what='the bus monitor')
        assert self.proc.poll() is None, 'the bus monitor ended at its start'

    def messages(self):
        with open(self.path) as f:
            return [json.loads(line) for line in f if line.endswith('\n')]

    def calls(self, member):
        '''Calls of that method, each with 'reply' (the answer's arguments, or the error name
        under 'error') once it came.'''
        messages = self.messages()
        answers = {(m['destination'], m['reply_serial']): m for m in messages if m['type'] in ('return', 'error')}
        out = []
        for m in messages:
            # Calls to the name (not those a server's front passes on to its shell).
            if m['type'] == 'call' and m['member'] == member and m['destination'] == 'org.freedesktop.Notifications':
                answer = answers.get((m['sender'], m['serial']))
                if answer:
                    m = dict(m, reply=answer['args'] if answer['type'] == 'return' else None,
                             error=answer.get('error'), replier=answer['sender'])
                out.append(m)
        return out

    def signals(self, member):
        return [m for m in self.messages() if m['type'] == 'signal' and m['member'] == member]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(TIMEOUT)


def _record(address, path):
    '''The monitor of BusRecord: runs until ended.'''
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib
    DBusGMainLoop(set_as_default=True)
    connection = dbus.bus.BusConnection(address)
    out = open(path + '.part', 'w', buffering=1)
    kinds = {1: 'call', 2: 'return', 3: 'error', 4: 'signal'}

    def plain(value):
        if isinstance(value, (list, tuple)):
            return [plain(v) for v in value]
        if isinstance(value, dict):
            return {str(k): plain(v) for k, v in value.items()}
        if isinstance(value, (dbus.Byte, int)):
            return int(value)
        return str(value)

    def seen(_, message):
        kind = kinds.get(message.get_type())
        if kind in ('call', 'signal') and message.get_interface() != 'org.freedesktop.Notifications':
            return
        try:
            args = plain(message.get_args_list())
        except Exception as e:  # a type this binding cannot read (a file descriptor): not the server's
            args = f'unreadable: {e}'
        out.write(json.dumps({'type': kind, 'member': message.get_member(), 'sender': message.get_sender(),
                              'destination': message.get_destination(), 'serial': message.get_serial(),
                              'reply_serial': message.get_reply_serial(),
                              'error': message.get_error_name() if kind == 'error' else None,
                              'args': args}) + '\n')

    connection.add_message_filter(seen)
    # The server's calls and signals, and its answers (an answer does not say its interface). A
    # desktop shell passes file descriptors in its other messages, and a monitor that is sent one
    # is cut off.
    server = "sender='org.freedesktop.Notifications'"
    rules = ["interface='org.freedesktop.Notifications'", f"type='method_return',{server}", f"type='error',{server}"]
    connection.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.Monitoring',
                             'BecomeMonitor', 'asu', (rules, 0))
    os.rename(path + '.part', path)  # the record is there once the monitor is in place
    GLib.MainLoop().run()


def still(predicate, seconds=1.5):
    '''True when predicate holds for the whole time (for "nothing more happens").'''
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not predicate():
            return False
        time.sleep(0.05)
    return True


def by_name(devices):
    """Devices of a Devices() reply or a push (D-Bus structs or lists) as {name: device}."""
    return {str(d[1]): d for d in devices}


class Desktop:
    '''The system-bus world of a desktop session, and the agent on it once start_agent() is called
    (an AgentWorld with dunst as the notification server).'''

    def __init__(self, workdir):
        self.workdir = workdir
        self.upower = SysfsUPowerWorld(workdir)
        self.agent = None

    def start_agent(self, **kwargs):
        from agent_world import AgentWorld
        kwargs.setdefault('notifications', 'dunst')
        self.agent = AgentWorld(self.workdir, upower=self.upower, **kwargs)
        return self.agent

    def close(self):
        if self.agent:
            self.agent.close()  # closes the system-bus world too
        else:
            self.upower.close()


@pytest.fixture
def desktop(tmp_path):
    d = Desktop(tmp_path)
    yield d
    d.close()


if __name__ == '__main__':
    import sys
    if sys.argv[1:2] == ['record']:
        _record(*sys.argv[2:4])
