'''What the benchmark scripts in this folder share: private buses with a mock UPower and the
built agent (UPowerWorld and make_bundles of the tests' worlds, imported), the fanout_clients
and fanout_baseline programs, and readers of /proc figures.

The private session bus carries the limits of the desktop's own session bus
(/usr/share/dbus-1/session.conf): with dbus-daemon's built-in defaults a connection may wait
for only 128 replies at once, which a fan-out to hundreds of clients would hit.
'''
import os
import re
import queue
import shlex
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'worlds'))

import agent_world  # noqa: E402
from agent_world import AGENT_ID, SUITE  # noqa: E402
from upower_world import UPowerWorld, device_props, wait_until  # noqa: E402

_SESSION_CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path={socket}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy>
<limit name="max_incoming_bytes">1000000000</limit>
<limit name="max_outgoing_bytes">1000000000</limit>
<limit name="max_message_size">1000000000</limit>
<limit name="max_completed_connections">100000</limit>
<limit name="max_incomplete_connections">10000</limit>
<limit name="max_connections_per_user">100000</limit>
<limit name="max_names_per_connection">50000</limit>
<limit name="max_match_rules_per_connection">50000</limit>
<limit name="max_replies_per_connection">50000</limit>
</busconfig>
'''

# Device kinds the bench cycles through: mouse, keyboard, headset, the computer's battery.
_KINDS = [dict(Type=5), dict(Type=6), dict(Type=17), dict(Type=2, PowerSupply=True, NativePath='BAT{i}')]
INITIAL_LEVEL = 95
# The most clients the agent keeps (ConnectionCenter's kMaxClients): beyond it, the client heard
# from least recently is dropped, so a crowd of n gets each push on its last REGISTRY_BOUND.
REGISTRY_BOUND = 64


def use_build(build):
    '''Points the imported helpers (and this module) at a build directory.'''
    os.environ['AMPORA_BUILD_DIR'] = os.path.abspath(build)


def tool(name):
    exe = os.path.join(os.environ['AMPORA_BUILD_DIR'], 'bench', name)
    if not os.path.exists(exe):
        sys.exit(f'{exe} is missing: build the {name} target')
    return exe


def serial(i):
    return f'BE:0C:00:00:{i // 256:02X}:{i % 256:02X}'


def bench_devices(count):
    '''count present, discharging devices at INITIAL_LEVEL percent; device 0 is a mouse.'''
    out = {}
    for i in range(count):
        kind = {k: (v.format(i=i) if isinstance(v, str) else v) for k, v in _KINDS[i % len(_KINDS)].items()}
        props = dict(NativePath=f'hidpp_battery_{i}', Serial=serial(i), Model=f'Bench Device {i}',
                     Percentage=float(INITIAL_LEVEL))
        props.update(kind)
        out[f'bench_{i}'] = device_props(**props)
    return out


def tracked_identifier():
    '''The agent's identifier of device 0: its serial has the form of a Bluetooth address, which
    the agent takes as the device's Bluetooth address.'''
    return serial(0) + '@bluez'


class BenchWorld:
    '''System bus + mock UPower with devices, a session bus, the agent bundle; optionally the
    agent itself, wrapped by agent_prefix (for example a profiler).'''

    def __init__(self, workdir, devices=4, start=True, agent_prefix=''):
        self.workdir = str(workdir)
        self.device_count = devices
        self.upower = UPowerWorld(workdir)
        self.upower.start_upower(devices=bench_devices(devices))
        socket = os.path.join(self.workdir, 'session_bus_socket')
        config = os.path.join(self.workdir, 'session.conf')
        with open(config, 'w') as f:
            f.write(_SESSION_CONFIG.format(socket=socket))
        self.session_proc = subprocess.Popen(['dbus-daemon', '--config-file=' + config, '--nofork', '--nopidfile'])
        wait_until(lambda: os.path.exists(socket), what='the private session bus')
        home = os.path.join(self.workdir, 'home')
        os.makedirs(home)
        self.env = dict(self.upower.env, DBUS_SESSION_BUS_ADDRESS='unix:path=' + socket, HOME=home,
                        XDG_CONFIG_HOME=os.path.join(home, '.config'),
                        XDG_STATE_HOME=os.path.join(home, '.local', 'state'))
        self.exe = agent_world.make_bundles(self.workdir)
        # The bundle's executable was copied just now: written back, its pages count as clean
        # (shared with the page cache), as an installed agent's do, not as private dirty memory.
        fd = os.open(self.exe, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        self.agent_prefix = shlex.split(agent_prefix)
        self.agent_log = os.path.join(self.workdir, 'agent.log')
        self.agent = None
        self.helpers = []
        if start:
            self.start_agent()

    def device_path(self, i):
        return '/org/freedesktop/UPower/devices/bench_' + str(i)

    def start_agent_nowait(self):
        log = open(self.agent_log, 'ab')
        self.agent = subprocess.Popen([*self.agent_prefix, self.exe], env=self.env, stdout=log,
                                      stderr=subprocess.STDOUT)
        log.close()

    def start_agent(self, timeout=60):
        self.start_agent_nowait()
        # Every device the agent has reported has its entry in the preferences file.
        wait_until(lambda: self.stored_entries() >= self.device_count or self.agent.poll() is not None, timeout,
                   what='the agent to report the devices')
        assert self.agent.poll() is None, self.log()

    def stop_agent(self):
        if self.agent and self.agent.poll() is None:
            self.agent.send_signal(signal.SIGTERM)
            try:
                self.agent.wait(60)
            except subprocess.TimeoutExpired:
                self.agent.kill()
                self.agent.wait()
        self.agent = None

    def log(self):
        try:
            with open(self.agent_log, 'rb') as f:
                return f.read().decode(errors='replace')
        except FileNotFoundError:
            return ''

    def preferences_file(self):
        return os.path.join(self.env['XDG_CONFIG_HOME'], SUITE, SUITE + '.plist')

    def stored_entries(self):
        try:
            with open(self.preferences_file(), 'rb') as f:
                return f.read().count(b'<key>deviceIdentifier</key>')
        except FileNotFoundError:
            return 0

    def set_level(self, device, level):
        self.upower.set_properties(self.device_path(device), {'Percentage': float(level)})

    def clients(self, n, timeout=None, slow=False):
        '''n clients of the agent; a push counts as arrived once it reached as many as the agent
        keeps (the last REGISTRY_BOUND to ask, when there are more). slow: Python clients, one
        process each (slow_clients.py), instead of fanout_clients' n connections in one.'''
        program = [sys.executable, os.path.join(HERE, 'slow_clients.py')] if slow else [tool('fanout_clients')]
        c = Helper(self, [*program, str(n), AGENT_ID, tracked_identifier(), str(min(n, REGISTRY_BOUND))],
                   'clients')
        c.devices, c.names = [], []
        for line in c.lines_until(lambda l: l.startswith('ready'), timeout or 60 + 0.2 * n):
            if line.startswith('device\t'):
                c.devices.append(line)
            elif line.startswith('client '):
                c.names.append(line)
        return c

    def baseline(self, clients):
        '''The baseline for these clients; it sends one signal until told "calls".'''
        tracked = next(i for i, line in enumerate(clients.devices) if line.split('\t')[1] == tracked_identifier())
        b = Helper(self, [tool('fanout_baseline'), self.device_path(0), str(tracked)], 'baseline')
        b.send(*clients.devices, *clients.names, 'end')
        b.lines_until(lambda l: l == 'ready', 30)
        return b

    def close(self):
        for h in self.helpers:
            h.stop()
        self.stop_agent()
        if self.session_proc.poll() is None:
            self.session_proc.terminate()
            self.session_proc.wait(30)
        self.upower.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Helper:
    '''One of the bench programs: lines in on stdin, lines out from stdout.'''

    def __init__(self, world, command, name):
        self.name = name
        self.stderr = open(os.path.join(world.workdir, name + '.log'), 'w')
        self.proc = subprocess.Popen(command, env=world.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr, text=True, bufsize=1)
        self.queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        world.helpers.append(self)

    def _read(self):
        for line in self.proc.stdout:
            self.queue.put(line.rstrip('\n'))
        self.queue.put(None)

    def send(self, *lines):
        for line in lines:
            self.proc.stdin.write(line + '\n')
        self.proc.stdin.flush()

    def next_line(self, timeout):
        try:
            line = self.queue.get(timeout=max(timeout, 0))
        except queue.Empty:
            raise TimeoutError(f'{self.name}: no line in time')
        if line is None:
            raise RuntimeError(f'{self.name} ended (status {self.proc.wait()}), see {self.stderr.name}')
        return line

    def lines_until(self, done, timeout):
        '''Lines up to and including the first for which done is true.'''
        deadline = time.monotonic() + timeout
        out = []
        while True:
            line = self.next_line(deadline - time.monotonic())
            out.append(line)
            if done(line):
                return out

    def stop(self):
        '''Asks the program to quit; returns its last line (its totals, for fanout_clients).'''
        last = None
        if self.proc.poll() is None:
            try:
                self.send('quit')
                self.proc.stdin.close()
                self.proc.wait(30)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        while True:
            try:
                line = self.queue.get(timeout=1)
            except queue.Empty:
                break
            if line is None:
                break
            last = line
        self.stderr.close()
        return last


# /proc figures of a process

def _status_fields(path, keys):
    out = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.partition(':')
            if key in keys:
                out[key] = int(value.split()[0])
    return out


def proc_status(pid):
    '''VmRSS, RssAnon, RssFile, VmHWM (kB), Threads, and the voluntary and nonvoluntary
    context switches summed over every live thread (the process's own status line counts its
    main thread only).'''
    out = _status_fields(f'/proc/{pid}/status', ('VmRSS', 'RssAnon', 'RssFile', 'VmHWM', 'Threads'))
    switches = ('voluntary_ctxt_switches', 'nonvoluntary_ctxt_switches')
    out.update({k: 0 for k in switches})
    for task in os.listdir(f'/proc/{pid}/task'):
        try:
            counts = _status_fields(f'/proc/{pid}/task/{task}/status', switches)
        except FileNotFoundError:
            continue
        for k in switches:
            out[k] += counts.get(k, 0)
    return out


def proc_pss(pid):
    '''Pss, Pss_Anon and Pss_File (kB) of the process: its proportional share of the pages it
    maps, each shared page divided among the processes that map it; and Private_Clean and
    Private_Dirty: the pages that no other process maps.'''
    return _status_fields(f'/proc/{pid}/smaps_rollup',
                          ('Pss', 'Pss_Anon', 'Pss_File', 'Private_Clean', 'Private_Dirty'))


def proc_private_by_mapping(pid):
    '''Private_Clean + Private_Dirty (kB) of each segment of each file the process maps (code r-x,
    read-only data r--, data rw-), of the heap and of the rest of its anonymous memory, largest
    first: where the private pages are.'''
    out = {}
    name = None
    with open(f'/proc/{pid}/smaps') as f:
        for line in f:
            head = line.split()
            if re.match(r'^[0-9a-f]+-[0-9a-f]+ ', line):
                # Files by segment: code (r-xp), read-only data (r--p), data (rw-p).
                name = f'{os.path.basename(head[5])} {head[1][:3]}' if len(head) > 5 and head[5].startswith('/') \
                    else head[5] if len(head) > 5 else '[anonymous]'
            elif head[0] in ('Private_Clean:', 'Private_Dirty:'):
                out[name] = out.get(name, 0) + int(head[1])
    return sorted(((kb, n) for n, kb in out.items() if kb), reverse=True)


def proc_cpu_seconds(pid):
    '''utime + stime of the process (all its threads), in seconds.'''
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    # After the command: state is field 3; utime and stime are fields 14 and 15.
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def proc_run_ns(pid):
    '''Time on CPU of every live thread of the process, in nanoseconds (schedstat: finer than
    the clock ticks of /proc/<pid>/stat).'''
    total = 0
    for task in os.listdir(f'/proc/{pid}/task'):
        try:
            with open(f'/proc/{pid}/task/{task}/schedstat') as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return total


def loadavg():
    with open('/proc/loadavg') as f:
        return f.read().split()[0]


def median(values):
    return statistics.median(values)


def p90(values):
    '''Nearest-rank 90th percentile.'''
    ordered = sorted(values)
    return ordered[max(0, -(-len(ordered) * 9 // 10) - 1)]


def temp_dir(prefix, root=None):
    '''A temporary folder for one world (bus sockets, home with the preferences file), under
    root or the system's temporary folder.'''
    return tempfile.TemporaryDirectory(prefix=prefix, dir=root)
