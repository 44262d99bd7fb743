'''UPower misbehaving under the running agent: restarts in the middle of reports, devices that
vanish before they can be read, properties of the wrong type. The agent keeps running, lists
no device that UPower no longer has, and logs one line per fault.'''
import random
import time

import dbus
import pytest

from agent_world import AgentWorld
from upower_world import DEVICE_IFACE, DEVICES_PATH, UPOWER, device_props, wait_until


@pytest.fixture
def world(tmp_path):
    w = AgentWorld(tmp_path, notifications=False)
    yield w
    w.close()


def listed(world):
    '''The agent's list as {identifier: level}.'''
    has, devices, error = world.devices()
    assert has and not error
    return {str(d[0]): int(d[2]) for d in devices}


def wait_listed(world, expected, what):
    wait_until(lambda: listed(world) == expected, what=f'{what}: {expected} (listed: {listed(world)})')


def error_lines(world, text):
    return [line for line in world.log().splitlines() if ' error ' in line and text in line]


def mouse(serial, percentage, native='hidpp_battery_0'):
    return device_props(Serial=serial, Percentage=percentage, NativePath=native)


def test_upower_restarting_during_reports_leaves_no_stale_device(world):
    rng = random.Random(7)
    up = world.upower
    a = up.add_device('hidpp_battery_1', mouse('AA', 60.0, 'hidpp_battery_1'))
    up.add_device('hidpp_battery_2', mouse('BB', 70.0, 'hidpp_battery_2'))
    wait_listed(world, {'AA@hidpp': 60, 'BB@hidpp': 70}, 'both devices')

    cycles = 6
    for cycle in range(cycles):
        # A report on its way (the change waits out the provider's quiet period), then UPower
        # goes away and comes back with another set: AA renumbered, BB gone, a new CC at times.
        up.set_properties(a, {'Percentage': 50.0 - cycle})
        time.sleep(rng.uniform(0, 0.3))
        up.stop_upower()
        fresh = {f'hidpp_battery_{10 + cycle}': mouse('AA', 40.0 - cycle, f'hidpp_battery_{10 + cycle}')}
        if cycle % 2:
            fresh['hidpp_battery_99'] = mouse('CC', 30.0, 'hidpp_battery_99')
        up.start_upower(devices=fresh)
        a = DEVICES_PATH + f'hidpp_battery_{10 + cycle}'
        expected = {'AA@hidpp': 40 - cycle}
        if cycle % 2:
            expected['CC@hidpp'] = 30
        wait_listed(world, expected, f'cycle {cycle}')

    # UPower gone while its devices are still being read: nothing of that instance stays.
    many = {f'hidpp_battery_{200 + i}': mouse(f'M{i}', 20.0 + i, f'hidpp_battery_{200 + i}') for i in range(20)}
    up.stop_upower()
    up.start_upower(devices=many)
    up.stop_upower()
    up.start_upower(devices={'hidpp_battery_300': mouse('ZZ', 33.0, 'hidpp_battery_300')})
    wait_listed(world, {'ZZ@hidpp': 33}, 'after the interrupted listing')

    assert world.log_count('upower left the system bus') == cycles + 2
    assert world.log_count('upower joined the system bus') == cycles + 2
    assert world.agent.poll() is None


def test_devices_that_vanish_before_they_are_read(world):
    up = world.upower
    up.add_device('kept', mouse('KEPT', 80.0, 'kept'))
    # Announced, but never there to be read.
    ghosts = [DEVICES_PATH + f'ghost_{i}' for i in range(5)]
    for path in ghosts:
        up.announce(path)
    # There for an instant: added, announced and removed again before or while it is read.
    blinks = []
    for i in range(10):
        path = up.add_device(f'blink_{i}', mouse(f'B{i}', 10.0 + i, f'blink_{i}'))
        up.remove_device(path)
        blinks.append(path)
    wait_listed(world, {'KEPT@kept': 80}, 'only the device that stayed')
    for path in ghosts:
        wait_until(lambda path=path: len(error_lines(world, f'cannot read upower device {path}:')) >= 1,
                   what=f'the line for {path}')
    up.add_device('later', mouse('LATER', 55.0, 'later'))
    wait_listed(world, {'KEPT@kept': 80, 'LATER@later': 55}, 'a later device')
    for path in ghosts:
        assert len(error_lines(world, path)) == 1, path
    for path in blinks:
        assert len(error_lines(world, path + ' ')) + len(error_lines(world, path + ':')) <= 1, path


def test_properties_of_the_wrong_type_one_line_each_and_no_stale_value(world):
    up = world.upower
    path = up.add_device('mouse', mouse('AA', 50.0, 'mouse'))
    wait_listed(world, {'AA@mouse': 50}, 'the mouse')

    # Percentage as text: the old level is no longer true, so the device leaves the list.
    up.set_properties(path, {'Percentage': dbus.String('40')})
    wait_listed(world, {}, 'the mouse gone with its wrong level')
    assert len(error_lines(world, path)) == 1, error_lines(world, path)
    up.set_properties(path, {'Percentage': dbus.String('39')})
    wait_until(lambda: len(error_lines(world, path)) == 2, what='one line for the second bad value')
    up.set_properties(path, {'Percentage': 38.0})
    wait_listed(world, {'AA@mouse': 38}, 'the mouse back')

    # A wrong Type keeps the device, of unknown kind: one line.
    up.set_properties(path, {'Type': dbus.Int32(5)})
    wait_until(lambda: [int(d[4]) for d in world.devices()[1]] == [0], what='the kind unknown')
    assert len(error_lines(world, path)) == 3

    # A device read with several wrong types: one line for each of them, nothing more.
    bad = DEVICES_PATH + 'bad'
    up.mock.AddObject(bad, DEVICE_IFACE, dbus.Dictionary({
        'NativePath': dbus.String('bad'), 'Serial': dbus.UInt32(7), 'Model': dbus.Array([], signature='s'),
        'Type': dbus.UInt32(6), 'State': dbus.String('charging'), 'Percentage': dbus.Double(64.0),
        'IsPresent': dbus.Byte(1), 'PowerSupply': dbus.Boolean(False)}, signature='sv'),
        dbus.Array([], signature='(ssss)'))
    up.announce(bad)
    wait_until(lambda: 'bad@bad' in listed(world), what='the device with wrong types, by its native path')
    assert sorted(line.split(' property ')[1].split(' ')[0] for line in error_lines(world, bad)) == [
        'IsPresent', 'Model', 'Serial', 'State']
    assert world.agent.poll() is None


@pytest.mark.parametrize('member,signature,argument', [
    ('DeviceAdded', 's', dbus.String('not a path')),
    ('DeviceRemoved', 'u', dbus.UInt32(7)),
])
def test_a_malformed_device_signal_from_upower_is_one_error_line(world, member, signature, argument):
    up = world.upower
    path = up.add_device('mouse', mouse('AA', 50.0, 'mouse'))
    wait_listed(world, {'AA@mouse': 50}, 'the mouse')
    up.mock.EmitSignal(UPOWER, member, signature, [argument])
    wait_until(lambda: error_lines(world, f'malformed {member} signal'), what=f'the line for the malformed {member}')
    up.set_properties(path, {'Percentage': 45.0})
    wait_listed(world, {'AA@mouse': 45}, 'the mouse, still followed')
    assert len(error_lines(world, f'malformed {member} signal')) == 1
    assert world.agent.poll() is None
