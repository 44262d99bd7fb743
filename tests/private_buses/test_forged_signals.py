'''Signals that another program forges. The bus delivers a signal addressed to a connection
whatever its match rules say: on the system bus any local account may send UPower's or the
bus's own signals straight to the agent (here: a program running as nobody, under the
distribution's own system-bus policy), and on the session bus any program of the user may send
the notification server's or the bus's. None of them may change what the user sees: the device
list, the notifications, the preferences file, a client's pushes.'''
import os
import subprocess
import sys

import dbus
import pytest

from agent_world import AGENT_ID, AgentWorld
from upower_world import PYTHON, TIMEOUT, UPOWER, UPOWER_PATH, UPowerWorld, device_props, wait_until

NOBODY = 65534
MOUSE = dict(Serial='AA:00:00:00:00:01', Model='Test Mouse', NativePath='hidpp_battery_0')
BUS = ('/org/freedesktop/DBus', 'org.freedesktop.DBus', 'NameOwnerChanged')
NOTIFICATIONS = ('/org/freedesktop/Notifications', 'org.freedesktop.Notifications')
REPORT = 'did receive call to refresh devices'

# Sends a signal to one connection (times times, from the one connection); argv: bus address,
# destination, path, interface, member, signature, the arguments as a Python expression over the
# dbus module, times.
FORGER = r'''
import sys, dbus, dbus.lowlevel
address, destination, path, interface, member, signature, args, times = sys.argv[1:]
bus = dbus.bus.BusConnection(address)
for _ in range(int(times)):
    message = dbus.lowlevel.SignalMessage(path, interface, member)
    message.set_destination(destination)
    message.append(*eval(args), signature=signature)
    bus.send_message(message)
bus.list_names()  # a round trip: the bus has passed the signal on
print(bus.get_unique_name())
'''


def as_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def forge(address, destination, path, interface, member, signature, args, account=None, times=1):
    '''Sends the signal times times from a connection of its own (as account, when given);
    returns the forger's unique name.'''
    done = subprocess.run([PYTHON, '-c', FORGER, address, destination, path, interface, member, signature, args,
                           str(times)],
                          preexec_fn=account, cwd='/', env={'PATH': os.environ.get('PATH', '/usr/bin')},
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def owner_of_pid(bus, pid):
    for name in bus.list_names():
        if name.startswith(':'):
            try:
                if bus.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
                                     'GetConnectionUnixProcessID', 's', (name,)) == pid:
                    return name
            except dbus.DBusException:
                pass
    raise AssertionError(f'no connection of process {pid}')


@pytest.fixture
def world(tmp_path):
    w = AgentWorld(tmp_path, upower=UPowerWorld(tmp_path, distribution_policy=True))
    yield w
    w.close()


def test_forged_signals_change_nothing_the_user_sees(world):
    system = world.upower
    mouse = system.add_device('mouse', device_props(Percentage=15.0, **MOUSE))
    system.mock.AddObject(UPOWER_PATH + '/devices/hidden', 'org.freedesktop.UPower.Device',
                          dbus.Dictionary({'Model': 'Hidden', 'Type': dbus.UInt32(5), 'Percentage': 3.0,
                                           'IsPresent': True, 'NativePath': 'hidden'}, signature='sv'),
                          dbus.Array([], signature='(ssss)'))  # UPower has not announced it
    wait_until(lambda: len(world.notify_calls()) == 1, what='the low mouse notified')
    # The warning goes out before the report's durable write: wait for the file too.
    wait_until(lambda: os.path.exists(world.prefs_path()), what='the mouse written')
    victim = world.client('victim')
    victim_name = victim.reply()['name']
    agent_on_system = owner_of_pid(system.bus, world.agent.pid)
    upower_owner = system.bus.get_name_owner(UPOWER)
    agent_on_session = world.session.get_name_owner(AGENT_ID)

    def seen():
        with open(world.prefs_path(), 'rb') as f:
            prefs = f.read()
        return world.devices(), len(world.notify_calls()), prefs, world.log_count('did receive notification response')

    before = seen()
    pushes = len(victim.pushes())
    device = (UPOWER_PATH + '/devices/mouse', 'org.freedesktop.DBus.Properties', 'PropertiesChanged')
    manager = (UPOWER_PATH, 'org.freedesktop.UPower')
    # (bus, destination, path, interface, member, signature, arguments, what the agent logs of it)
    rows = [
        ('system', agent_on_system, *device, 'sa{sv}as',
         "['org.freedesktop.UPower.Device', {'Percentage': dbus.Double(3.0), 'State': dbus.UInt32(2), "
         "'Model': 'Forged name', 'Serial': '$(touch /tmp/forged)'}, dbus.Array([], signature='s')]",
         'ignored PropertiesChanged signal from'),
        ('system', agent_on_system, *manager, 'DeviceAdded', 'o',
         f"[dbus.ObjectPath('{UPOWER_PATH}/devices/hidden')]", 'ignored DeviceAdded signal from'),
        ('system', agent_on_system, *manager, 'DeviceRemoved', 'o', f"[dbus.ObjectPath('{mouse}')]",
         'ignored DeviceRemoved signal from'),
        ('system', agent_on_system, *BUS, 'sss', f"['{UPOWER}', '{upower_owner}', '']",
         f'ignored a NameOwnerChanged for {UPOWER} sent by'),
        ('session', agent_on_session, *NOTIFICATIONS, 'ActionInvoked', 'us',
         "[dbus.UInt32(1), 'default']", 'ignored ActionInvoked signal from'),
        ('session', agent_on_session, *NOTIFICATIONS, 'NotificationClosed', 'uu',
         "[dbus.UInt32(1), dbus.UInt32(2)]", 'ignored NotificationClosed signal from'),
        ('session', agent_on_session, *BUS, 'sss', f"['{victim_name}', '{victim_name}', '']",
         f'ignored a NameOwnerChanged for {victim_name} sent by'),
        ('session', agent_on_session, *BUS, 's', f"['{victim_name}']",
         f'ignored a NameOwnerChanged for {victim_name} sent by'),
        ('session', agent_on_session, *BUS, 'sss', f"['{AGENT_ID}', '{agent_on_session}', '']",
         f'ignored a NameOwnerChanged for {AGENT_ID} sent by'),
    ]
    for bus, destination, path, interface, member, signature, args, logged in rows:
        count = world.log_count(logged)
        if bus == 'system':
            forger = forge(system.address, destination, path, interface, member, signature, args, as_nobody)
        else:
            forger = forge(world.session_address, destination, path, interface, member, signature, args)
        # The signal reached the agent, which said whom it did not believe.
        try:
            world.wait_log(f'{logged} {forger}', count=1, timeout=3)
        finally:
            assert world.agent.poll() is None, (member, args, world.log())
            assert seen() == before, (member, args)
        assert world.log_count(logged) == count + 1, (member, args)
    assert not os.path.exists('/tmp/forged')

    # The agent still follows the real UPower, and the client still gets its pushes.
    system.set_properties(mouse, {'Percentage': 40.0})
    wait_until(lambda: world.devices()[1][0][2] == 40, what='the real change reported')
    victim.wait_pushes(pushes + 1)


def test_a_flood_of_forged_signals_from_one_sender_makes_one_line_a_minute(world):
    '''Each dropped signal once had a line of its own: another account could fill the user's
    journal, whose rate limit then drops the agent's real lines too. The count of the drops that
    follow goes out with the sender's next drop after its minute (the unit test
    DroppedSignals.AFloodFromOneSenderGivesOneLineAMinuteWithTheCount runs the clock).'''
    system = world.upower
    system.add_device('mouse', device_props(Percentage=50.0, **MOUSE))
    wait_until(lambda: len(world.devices()[1]) == 1, what='the mouse listed')
    agent_on_system = owner_of_pid(system.bus, world.agent.pid)
    device = (UPOWER_PATH + '/devices/mouse', 'org.freedesktop.DBus.Properties', 'PropertiesChanged')
    forged = "['org.freedesktop.UPower.Device', {'Percentage': dbus.Double(3.0)}, dbus.Array([], signature='s')]"
    flooder = forge(system.address, agent_on_system, *device, 'sa{sv}as', forged, as_nobody, times=2000)
    # Another sender's signal comes after the whole flood: its line says the flood was read.
    other = forge(system.address, agent_on_system, *device, 'sa{sv}as', forged, as_nobody)
    world.wait_log(f'ignored PropertiesChanged signal from {other},')
    assert world.log_count(f'ignored PropertiesChanged signal from {flooder},') == 1, world.log()
    assert world.agent.poll() is None
    assert world.devices()[1][0][2] == 50
