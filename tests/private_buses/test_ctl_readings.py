'''ampora-ctl devices and watch showing how each level was read: a percentage, a coarse level's
word, or unknown, and "unknown" charging for a device that does not tell. The agent here is a
stand-in (python-dbusmock) on a private session bus, so that it can answer as a newer agent
does, as an older agent without the readings does, and with lists that differ between calls.'''
import json
import os
import select
import subprocess

import pytest

from agent_world import AgentWorld
from stand_in_agent import StandInAgent, device
from upower_world import TIMEOUT, build_dir, wait_until

# identifier, batteryLevel, isCharging, its reading (level, charging known; None: not among the
# readings), and the LEVEL and CHARGING that the table shows.
ROWS = [
    ('mouse', 15, False, ('percentage', True), '15%', 'no'),
    ('touchpad', 10, False, ('low', False), 'low', 'unknown'),
    ('headphones', 50, False, ('unknown', False), 'unknown', 'unknown'),
    ('pad', 5, False, ('critical', True), 'critical', 'no'),
    ('speaker', 55, False, ('normal', True), 'normal', 'no'),
    ('gamepad', 70, True, ('high', True), 'high', 'yes'),
    ('keyboard', 100, False, ('full', True), 'full', 'no'),
    ('pen', 55, False, ('empty', True), 'unknown', 'no'),  # a level this ampora-ctl does not know
    ('late', 40, False, None, '40%', 'no'),  # listed after the readings were read
]


@pytest.fixture
def world(tmp_path):
    with AgentWorld(tmp_path, notifications=False, start=False) as w:
        w.stand_ins = []

        def stand_in(rows, readings):
            w.stand_ins.append(StandInAgent(w, rows, readings))

        w.stand_in = stand_in
        yield w
        for agent in w.stand_ins:
            agent.close()


def readings_of(rows):
    return (True, [(i, *reading) for i, _, _, reading, *_ in rows if reading], {})


def table(world):
    done = world.ctl('devices')
    assert done.returncode == 0, done.stderr
    header, *lines = done.stdout.splitlines()
    assert header.split() == ['NAME', 'LEVEL', 'CHARGING', 'KIND', 'NOTIFY', 'IDENTIFIER']
    return {line.split()[-1]: tuple(line.split()[1:3]) for line in lines}


def test_levels_and_charging_as_read(world):
    world.stand_in(ROWS, readings_of(ROWS))
    assert table(world) == {i: (level, charging) for i, _, _, _, level, charging in ROWS}

    def read_as(reading):
        if reading is None:
            return 'percentage', True
        return ('unknown' if reading[0] == 'empty' else reading[0]), reading[1]

    listed = json.loads(world.ctl('devices', '--json').stdout)
    # The contract's numbers stay as the agent sent them; how they were read comes beside them.
    assert [(d['identifier'], d['batteryLevel'], d['isCharging'], d['batteryLevelKind'], d['isChargingKnown'])
            for d in listed] == [(i, level, charging, *read_as(reading)) for i, level, charging, reading, *_ in ROWS]


# An older agent, without the readings, and one whose readings have no list: the numbers as
# percentages, charging as known.
@pytest.mark.parametrize('readings', [None, (False, [], {'description': 'no list'})], ids=['older agent', 'no list'])
def test_without_readings_levels_are_percentages(world, readings):
    world.stand_in(ROWS, readings)
    assert table(world) == {i: (f'{level}%', 'yes' if charging else 'no') for i, level, charging, *_ in ROWS}


def test_watch_reads_the_readings_of_every_push(world):
    world.stand_in(ROWS[:1], readings_of(ROWS))
    watch = subprocess.Popen([os.path.join(build_dir(), 'ampora-ctl'), 'watch', '--json'], env=world.env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        def next_list():
            ready, _, _ = select.select([watch.stdout], [], [], TIMEOUT)
            assert ready, 'no list from ampora-ctl watch'
            return {d['identifier']: (d['batteryLevelKind'], d['isChargingKnown']) for d in json.loads(
                watch.stdout.readline())}

        assert next_list() == {'mouse': ('percentage', True)}
        # A stand-in agent cannot push: the test calls the delegate as the agent does.
        wait_until(lambda: world.bus_name_of(watch.pid), what='ampora-ctl watch on the bus')
        delegate = world.session.get_object(world.bus_name_of(watch.pid), '/com/ampora/DeviceObserverRemoteDelegate',
                                            introspect=False)
        delegate.DidUpdateDevices([device(i, level, charging) for i, level, charging, *_ in ROWS[1:3]],
                                  dbus_interface='com.ampora.DeviceObserverRemoteDelegate', signature='a(ssqbyuss)',
                                  timeout=TIMEOUT)
        assert next_list() == {'touchpad': ('low', False), 'headphones': ('unknown', False)}
    finally:
        watch.kill()
        watch.wait()
