'''The preferences file shared with the main application, under load and under crashes: the
main application rewriting its own key while device updates stream in, a main application that
hangs while it holds the lock, the agent killed at random points while it writes, a FIFO in
the file's place, and files shaped to take libplist's recursive readers down.'''
import fcntl
import glob
import json
import os
import plistlib
import random
import stat
import subprocess
import time

import pytest

from agent_world import AgentWorld
from upower_world import PYTHON, TIMEOUT, device_props, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
MOUSE = dict(Type=5, State=2, Serial='AA:00:00:00:00:01', Model='Test Mouse', NativePath='hidpp_battery_1')
ENTRY_ID = 'AA:00:00:00:00:01'
WRITE_LINE = 'updating device preference entries'


def entry_level(prefs):
    entries = [e for e in prefs.get('devicePreferenceEntries', []) if e.get('deviceIdentifier') == ENTRY_ID]
    return entries[0]['lastRecordedBatteryPercentageLevel'] if entries else None


def temporary_files(world):
    folder = os.path.dirname(world.prefs_path())
    return [p for p in glob.glob(os.path.join(folder, '.*')) if not p.endswith('.lock')]


def test_main_app_and_agent_writing_at_once_lose_nothing(tmp_path):
    count = 1000
    with AgentWorld(tmp_path, notifications=False, prefs={'mainAppTheme': 'dark'}) as world:
        mouse = world.upower.add_device('mouse', device_props(Percentage=100.0, **MOUSE))
        wait_until(lambda: os.path.exists(world.prefs_path()) and entry_level(world.prefs()) == 100,
                   what='the first entry')
        out = os.path.join(world.workdir, 'main_app.jsonl')
        writer = subprocess.Popen([PYTHON, os.path.join(HERE, 'main_app_writer.py'), world.prefs_path(), str(count), out])

        # A new level every quarter second (each its own report, each a write of the agent's)
        # for as long as the main application writes.
        writes_before = world.log_count(WRITE_LINE)
        level = 100
        deadline = time.monotonic() + 120
        while writer.poll() is None and time.monotonic() < deadline and level > 21:
            level -= 1
            world.upower.set_properties(mouse, {'Percentage': float(level)})
            time.sleep(0.25)
        assert writer.wait(TIMEOUT) == 0
        wait_until(lambda: entry_level(world.prefs()) == level, what=f'the last level {level} in the file')
        agent_writes = world.log_count(WRITE_LINE) - writes_before

        with open(out) as f:
            seen = [json.loads(line) for line in f]
        assert [s['i'] for s in seen] == list(range(count))
        # The main application found its own previous write every time...
        lost = [s for s in seen[1:] if s['found'] != s['i'] - 1]
        assert not lost, lost[:5]
        # ...and the agent's levels only ever went down, as they were reported: no write of the
        # agent's was undone by a main-application write made from an older read.
        levels = [s['levels'].get(ENTRY_ID) for s in seen]
        assert all(a >= b for a, b in zip(levels, levels[1:])), levels
        prefs = world.prefs()
        assert prefs['mainAppCounter'] == count - 1 and prefs['mainAppTheme'] == 'dark'
        # The two really took turns: the agent wrote many times while the main application did.
        distinct = len(set(levels))
        assert agent_writes >= 10 and distinct >= 10, (agent_writes, distinct)
        print(f'\nfigure: {count} main-app writes, {agent_writes} agent writes interleaved '
              f'({distinct} agent levels seen by the main app), no write lost')


def test_agent_killed_while_writing_never_leaves_a_broken_file(tmp_path):
    seed = int(os.environ.get('AMPORA_TEST_SEED', '20240604'))
    rng = random.Random(seed)
    # A large key of the main application's makes each write of the file take a while.
    blob = rng.randbytes(1024 * 1024)
    prefs = {'mainAppTheme': 'dark', 'mainAppBlob': blob}
    with AgentWorld(tmp_path, notifications=False, prefs=prefs, start=False) as world:
        mouse = world.upower.add_device('mouse', device_props(Percentage=100.0, **MOUSE))
        updates, kills, mid_write, level = 0, 0, 0, 100
        levels_set = {None, 100}
        left_before = set()
        while updates < 100:
            world.start_agent()
            for _ in range(rng.randint(1, 12)):
                if updates == 100:
                    break
                level = 100 - updates % 79  # 100 down to 22, again and again: always a change
                world.upower.set_properties(mouse, {'Percentage': float(level)})
                levels_set.add(level)
                updates += 1
                if rng.random() < 0.5:
                    # Inside the write: once its temporary file is there, at a random point of it.
                    deadline = time.monotonic() + 2
                    while time.monotonic() < deadline and not set(temporary_files(world)) - left_before:
                        pass
                    time.sleep(rng.uniform(0, 0.002))
                    break
                time.sleep(rng.uniform(0, 0.3))
            world.agent.kill()
            world.agent.wait()
            kills += 1
            left = set(temporary_files(world))
            mid_write += bool(left - left_before)  # a new temporary file: killed inside a write
            left_before = left

            with open(world.prefs_path(), 'rb') as f:
                after = plistlib.load(f)  # raises if the file does not parse
            assert after['mainAppBlob'] == blob and after['mainAppTheme'] == 'dark'
            assert entry_level(after) in levels_set  # none before the first write

        # Started once more, the agent writes the last level and clears what the killed ones left.
        world.start_agent()
        level = 50
        world.upower.set_properties(mouse, {'Percentage': float(level)})
        wait_until(lambda: entry_level(world.prefs()) == level, what='the level after the kills')
        assert temporary_files(world) == []
        assert world.agent.poll() is None
        print(f'\nfigure: seed {seed}: {updates} updates, {kills} SIGKILLs, {mid_write} inside a write '
              '(temporary file left), every file parsed')
        assert kills >= 10 and mid_write >= 1


@pytest.fixture
def mouse_world(tmp_path):
    '''The agent with a mouse at 60 percent, its entry written, and a client for its pushes.'''
    with AgentWorld(tmp_path, prefs={'mainAppTheme': 'dark'}) as world:
        mouse = world.upower.add_device('mouse', device_props(Percentage=60.0, **MOUSE))
        wait_until(lambda: os.path.exists(world.prefs_path()) and entry_level(world.prefs()) == 60,
                   what='the first entry')
        yield world, mouse, world.client('one')


def pushed_level(client):
    pushes = client.pushes()
    return pushes[-1][0][2] if pushes else None


def test_a_main_application_hung_with_the_lock_holds_back_no_push_and_no_notification(mouse_world):
    world, mouse, client = mouse_world
    with open(world.prefs_path() + '.lock', 'a+') as lock:
        # The main application takes the lock, writes its own key and hangs.
        fcntl.flock(lock, fcntl.LOCK_EX)
        prefs = world.prefs()
        prefs['mainAppTheme'] = 'light'
        with open(world.prefs_path() + '.main-app', 'wb') as f:
            plistlib.dump(prefs, f)
        os.rename(world.prefs_path() + '.main-app', world.prefs_path())

        seen = len(client.pushes())
        world.upower.set_properties(mouse, {'Percentage': 15.0})
        client.wait_pushes(seen + 1)
        wait_until(lambda: len(world.notify_calls()) == 1, what='the low-battery notification')
        world.upower.set_properties(mouse, {'Percentage': 14.0})
        wait_until(lambda: pushed_level(client) == 14, what='the push at 14 percent')
        assert entry_level(world.prefs()) == 60  # nothing written behind the lock
    # Released: the entries land at once, and the main application's write stays.
    wait_until(lambda: entry_level(world.prefs()) == 14, what='the write once the lock is free')
    assert world.prefs()['mainAppTheme'] == 'light'


def test_a_fifo_in_place_of_the_file_holds_up_neither_ampora_ctl_nor_the_pushes(mouse_world):
    world, mouse, client = mouse_world
    os.unlink(world.prefs_path())
    os.mkfifo(world.prefs_path())  # nobody ever writes to it: a read of it would wait for ever

    for level in (50.0, 40.0):
        world.upower.set_properties(mouse, {'Percentage': level})
        wait_until(lambda: pushed_level(client) == level, what=f'the push at {level}')
    began = time.monotonic()
    done = world.ctl('notify', 'Test Mouse', 'off', timeout=10)
    assert time.monotonic() - began < 3, 'ampora-ctl waited'
    assert done.returncode == 5 and 'not a regular file' in done.stderr, done.stderr
    world.upower.set_properties(mouse, {'Percentage': 30.0})
    wait_until(lambda: pushed_level(client) == 30, what='the push at 30')
    assert stat.S_ISFIFO(os.lstat(world.prefs_path()).st_mode)
    assert world.log_count('is neither read nor written') == 1, world.log()

    # The main application puts a file back: the agent writes into it from its next report on.
    os.unlink(world.prefs_path())
    world.write_prefs({'mainAppTheme': 'light'})
    world.upower.set_properties(mouse, {'Percentage': 20.0})
    wait_until(lambda: entry_level(world.prefs()) == 20, what='the entry written again')
    assert world.prefs()['mainAppTheme'] == 'light'


@pytest.mark.parametrize('mode', [0o600, 0o400], ids=['writable', 'read-only'])
def test_a_fifo_as_the_lock_file_holds_up_neither_ampora_ctl_nor_the_reports(mouse_world, mode):
    world, mouse, client = mouse_world
    lock = world.prefs_path() + '.lock'
    os.unlink(lock)
    os.mkfifo(lock, mode)  # nobody ever writes to it: an open of it could wait for ever
    with open(world.prefs_path(), 'rb') as f:
        before = f.read()
    refused = f'cannot open preferences lock {lock}: it is not a regular file'

    for level in (50.0, 40.0):  # the second report waits for the first one's write
        world.upower.set_properties(mouse, {'Percentage': level})
        wait_until(lambda: pushed_level(client) == level, what=f'the push at {level}')
    world.wait_log(refused)
    began = time.monotonic()
    done = world.ctl('notify', 'Test Mouse', 'off', timeout=10)
    assert time.monotonic() - began < 3, 'ampora-ctl waited'
    assert done.returncode == 5 and refused in done.stderr, done.stderr
    world.upower.set_properties(mouse, {'Percentage': 30.0})
    wait_until(lambda: pushed_level(client) == 30, what='the push at 30')
    with open(world.prefs_path(), 'rb') as f:
        assert f.read() == before, 'nothing is written without the lock'
    assert stat.S_ISFIFO(os.lstat(lock).st_mode)
    assert world.agent.poll() is None


def bplist(objects):
    '''A binary property list made object by object (4-byte references, the top object first), so
    that objects can nest and share as no writer makes them.'''
    out = bytearray(b'bplist00')
    offsets = []
    for obj in objects:
        offsets.append(len(out))
        out += obj
    table = len(out)
    for offset in offsets:
        out += offset.to_bytes(4, 'big')
    return bytes(out + bytes(6) + bytes([4, 4]) + len(objects).to_bytes(8, 'big') + bytes(8)
                 + table.to_bytes(8, 'big'))


def b_array(refs):
    head = bytes([0xA0 | len(refs)]) if len(refs) < 15 else bytes([0xAF, 0x12]) + len(refs).to_bytes(4, 'big')
    return head + b''.join(r.to_bytes(4, 'big') for r in refs)


def b_shared(levels, fan_out):
    '''{"mainAppTheme": a1}, each array referring fan_out times to the next, the last to one text.'''
    objects = [bytes([0xD1]) + (1).to_bytes(4, 'big') + (2).to_bytes(4, 'big'), bytes([0x5C]) + b'mainAppTheme']
    for _ in range(levels):
        objects.append(b_array([len(objects) + 1] * fan_out))
    objects.append(bytes([0x55]) + b'light')
    return bplist(objects)


DEEP = 100_000
SHAPES = {
    # 900 KB: a list in a list, a hundred thousand deep.
    'deep binary': lambda: bplist([b_array([i + 1]) for i in range(DEEP)] + [b_array([])]),
    # 1.5 MB of the same in XML.
    'deep XML': lambda: (b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">' + b'<array>' * DEEP
                         + b'</array>' * DEEP + b'</plist>\n'),
    # 1.3 KB that libplist would make a million objects.
    'shared 3 levels x 100': lambda: b_shared(3, 100),
    'FIFO': None,
}


@pytest.mark.parametrize('shape', SHAPES)
def test_a_file_shaped_against_libplist_is_kept_aside_and_the_agent_serves_on(mouse_world, shape):
    world, mouse, client = mouse_world
    path = world.prefs_path()
    if SHAPES[shape]:
        written = SHAPES[shape]()
        with open(path + '.main-app', 'wb') as f:
            f.write(written)
        os.rename(path + '.main-app', path)
    else:
        os.unlink(path)
        os.mkfifo(path)

    # ampora-ctl reads the stored entries as the agent does, and neither crashes nor waits.
    done = world.ctl('devices', timeout=10)
    assert done.returncode == 0 and 'Test Mouse' in done.stdout, (done.returncode, done.stderr)
    world.upower.set_properties(mouse, {'Percentage': 50.0})
    wait_until(lambda: pushed_level(client) == 50, what='the push at 50')
    assert world.agent.poll() is None, world.log()
    assert len(world.devices()[1]) == 1

    if SHAPES[shape]:
        # Read as empty, written afresh, the main application's bytes beside it as they were.
        wait_until(lambda: entry_level(world.prefs()) == 50, what='the entry written afresh')
        aside = glob.glob(path + '.unreadable-*')
        assert len(aside) == 1, aside
        with open(aside[0], 'rb') as f:
            assert f.read() == written
        assert world.log_count('cannot be parsed; reading it as empty (it ') >= 1, world.log()
    else:
        assert stat.S_ISFIFO(os.lstat(path).st_mode)
        assert world.log_count('is neither read nor written: it is not a regular file') == 1, world.log()
