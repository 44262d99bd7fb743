'''A real systemd user manager for the tests: `systemd --user` with its own socket-activated
session bus (dbus.socket from dbus-user-session), a private XDG_RUNTIME_DIR and HOME, the agent
installed into them the way a user installs it, and UPower on a private system bus handed to
the manager.

    um = UserManager(tmp_path)          # skips where no manager can run; placement='container': at the root
    um.install_per_user()               # cmake --install into ~/.local (unit in ~/.local/share/systemd/user)
    um.install_package(deb)             # or: the Debian package, as the manager alone sees it
    um.start(system_bus=upower.address)
    um.session                          # a connection to the manager's session bus
    um.show('ampora-helper.service', 'MainPID', 'ActiveState')
    um.close()                          # the manager and everything under it end

The manager runs as the test's own user in a mount and cgroup namespace of its own, so that
nothing of this machine changes:
- It sits below a folder of the fixture's own in each hierarchy systemd reads its place from
  (cgroup2, and name=systemd on a hybrid or legacy host), which becomes the root of its cgroup
  namespace and is removed afterwards. With placement='login' (the default) it sits in a
  user.slice/user-UID.slice/user@UID.service cgroup there, as after a login; with
  placement='container' at the namespace's root, as in a container, where it moves what is
  there (itself) into init.scope. Started at the machine's real cgroup root instead, a manager
  moves every process of the machine into init.scope: never start it other than here.
- Its /sys/fs/cgroup shows those hierarchies alone: it neither sees nor moves anything in the
  machine's cgroup v1 controllers.
- Its /run/systemd is a folder of the test's, which holds system/ (off a systemd-booted machine
  a user manager starts only when /run/systemd/system exists; made on the machine, package
  scripts would take it for a sign that systemd is PID 1) and the journal's sockets, where the
  fixture receives the manager's own log lines (manager.log) instead of the machine's journal
  or console (or a journald of its own does, below).
- With install_package, the package's files and dpkg's record of them lie in read-only layers
  over its /usr and /var/lib/dpkg: the manager and the session bus find the unit and the
  activation file where dpkg puts them, while the machine's /usr stays as it is.
The agent's unit gets a drop-in that appends its output to agent-unit.log (its lines are what it
writes to stderr when no journal is connected); log() gives both files.

UserManager(tmp_path, journald=True) runs the distribution's systemd-journald instead, on the
manager's /run/systemd/journal, and leaves the unit's output as the unit has it (the journal):
    um.journalctl('--output=json', user_unit=AGENT_UNIT)   # journalctl --user -u ampora-helper
What it takes, and what journald makes of the agent's lines here:
- journald runs as root in the manager's mount and cgroup namespaces, in a
  system.slice/systemd-journald.service cgroup of the fixture's, without the audit capabilities
  (at its start it would turn the kernel's auditing on, for the whole machine), with settings
  from /run/systemd/journald.conf.d (no kernel log, console or wall), and it ends with the
  manager. Its files are in the test's journal/ folder (LOGS_DIRECTORY, persistent storage),
  not in /run/log or /var/log.
- It names a message's user unit (_SYSTEMD_USER_UNIT) from the sender's cgroup, which must lie
  below a user@UID.service: only placement='login' gives the agent's lines their unit. At a
  container's root (placement='container') it takes the agent for a system unit
  (_SYSTEMD_UNIT), and journalctl --user -u shows only the manager's lines about it.
- It files a message by the sender's uid: a regular user's (uid 1000 and up) in
  user-UID.journal, which journalctl --user reads; a system account's, root's here, in
  system.journal, which journalctl --user leaves out of a folder (--directory). So the fixture
  hands journalctl the files themselves (--file), where --user -u still matches as for a user:
  the unit's own lines (_SYSTEMD_USER_UNIT with the reader's _UID) and the manager's lines about
  the unit (USER_UNIT).
'''
import array
import ctypes
import errno
import os
import pwd
import secrets
import select
import socket
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import dbus
import pytest

from agent_world import AGENT_ID
from tls_feed import TunnellingProxy
from upower_world import TIMEOUT, assert_no_sanitizer_report, build_dir, wait_until

SYSTEMD = '/usr/lib/systemd/systemd'
JOURNALD = '/usr/lib/systemd/systemd-journald'
# journald's settings for the fixture's instance: files in the folder that LOGS_DIRECTORY names
# (written there at once: the "flushed" marker beside its sockets says that the persistent
# storage is ready), and nothing read from or sent to the machine's kernel log, console or
# terminals.
_JOURNALD_CONF = '''[Journal]
Storage=persistent
SystemMaxUse=64M
ReadKMsg=no
ForwardToSyslog=no
ForwardToKMsg=no
ForwardToConsole=no
ForwardToWall=no
'''
_READY_LINE = 'namespaces ready, starting the user manager'
_JOURNALD_FAILED = 'journald made no socket within 5 s'
_PR_SET_PDEATHSIG = 1
AGENT_UNIT = 'ampora-helper.service'
# What a refused system call looks like in the agent's lines and in the manager's.
REFUSED = ('Operation not permitted', 'EPERM', 'SIGSYS', 'status=31/SYS', 'signal 31', 'Bad system call')
# The agent below an install prefix.
INSTALLED_AGENT = 'lib/ampora/Ampora.app/Contents/Library/LoginItems/AmporaHelper.app/Contents/MacOS/ampora-helper'
OBSERVER = ('/com/ampora/DeviceObserver', 'com.ampora.DeviceObserverRemote')
CGROUP_ROOT = '/sys/fs/cgroup'

# Run in the new namespaces: the cgroup hierarchies, the login's cgroup, the marker folder of a
# systemd-booted machine, then the manager itself (the same process throughout).
_LAUNCH = r'''
set -eu
uid=$(id -u)
if [ "$LAYOUT" = unified ]; then
    mount -t cgroup2 cgroup2 /sys/fs/cgroup
    hierarchies=/sys/fs/cgroup
else
    mount -t tmpfs -o mode=0755 tmpfs /sys/fs/cgroup
    mkdir /sys/fs/cgroup/systemd
    mount -t cgroup -o none,name=systemd cgroup /sys/fs/cgroup/systemd
    hierarchies=/sys/fs/cgroup/systemd
    if [ "$LAYOUT" = hybrid ]; then
        mkdir /sys/fs/cgroup/unified
        mount -t cgroup2 cgroup2 /sys/fs/cgroup/unified
        hierarchies="$hierarchies /sys/fs/cgroup/unified"
    fi
fi
if [ "$PLACEMENT" = login ]; then
    for h in $hierarchies; do
        mkdir -p "$h/user.slice/user-$uid.slice/user@$uid.service"
        echo $$ > "$h/user.slice/user-$uid.slice/user@$uid.service/cgroup.procs"
    done
fi
mkdir -p /run/systemd
mount --bind "$RUN_SYSTEMD" /run/systemd
if [ -n "$JOURNALD" ]; then
    # In a cgroup of its own, as on a booted machine, and ended with the manager. Without the
    # audit capabilities it cannot turn the kernel's auditing on, which is the machine's.
    for h in $hierarchies; do
        mkdir -p "$h/system.slice/systemd-journald.service"
    done
    HIERARCHIES="$hierarchies" /bin/sh -c '
        for h in $HIERARCHIES; do
            echo $$ > "$h/system.slice/systemd-journald.service/cgroup.procs"
        done
        exec env LOGS_DIRECTORY="$JOURNAL_FOLDER" setpriv --pdeathsig TERM \
            --bounding-set -audit_control,-audit_read,-audit_write "$JOURNALD"' &
    # The manager connects to the journal once, at its start.
    tries=0
    until [ -S /run/systemd/journal/socket ] && [ -S /run/systemd/journal/stdout ]; do
        tries=$((tries + 1))
        [ $tries -le 100 ] || { echo "$JOURNALD_FAILED"; exit 1; }
        sleep 0.05
    done
fi
# Installed files the manager alone sees: each layer read-only over the machine's folder.
for overlay in $OVERLAYS; do
    mount -t overlay overlay -o "lowerdir=${overlay#*=}:${overlay%%=*}" "${overlay%%=*}"
done
echo "$READY_LINE"
exec "$SYSTEMD" --user --log-target=journal
'''


def package_paths(deb):
    '''The paths the package installs, as dpkg lists them ("/." for the root).'''
    listing = subprocess.run(['dpkg-deb', '-c', deb], check=True, capture_output=True, text=True,
                             timeout=TIMEOUT).stdout
    paths = [line.split(None, 5)[5].split(' -> ')[0] for line in listing.splitlines()]
    return [p[1:].rstrip('/') or '/.' for p in paths]


def _journal_fields(data):
    '''The fields of one message in the journal's native protocol: KEY=value lines, or KEY, a
    newline, a 64-bit little-endian length and that many bytes.'''
    fields, at = {}, 0
    while (end := data.find(b'\n', at)) >= 0:
        line = data[at:end]
        if b'=' in line:
            key, value = line.split(b'=', 1)
            at = end + 1
        else:
            size = int.from_bytes(data[end + 1:end + 9], 'little')
            key, value = line, data[end + 9:end + 9 + size]
            at = end + 9 + size + 1
        fields[key.decode(errors='replace')] = value.decode(errors='replace')
    return fields


def unit_of(pid):
    '''The service whose cgroup holds pid, as journald names a message's unit; None for
    another cgroup, or once the process is gone.'''
    try:
        with open(f'/proc/{pid}/cgroup') as f:
            paths = [line.rstrip('\n').split(':', 2)[2] for line in f]
    except (OSError, IndexError):
        return None
    units = {path.rsplit('/', 1)[-1] for path in paths}
    return next((u for u in units if u.endswith('.service')), None)


class _JournalSocket:
    '''Receives what is sent to the journal at folder: messages on its socket, whose unit is
    their USER_UNIT or UNIT field or else the sender's cgroup (as journald has it), and the
    streams that the manager connects to units' standard output on its stdout socket. Appends
    one line a message or streamed line ("<priority> <unit>: <message>") to log_path.'''

    def __init__(self, folder, log_path):
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self._socket.bind(os.path.join(folder, 'socket'))
        self._stdout = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._stdout.bind(os.path.join(folder, 'stdout'))
        self._stdout.listen(16)
        self._streams = {}  # connection: [received bytes, header fields or None]
        self._wake_reader, self._wake = socket.socketpair()
        self._log = open(log_path, 'a', buffering=1)
        self._thread = threading.Thread(target=self._receive, daemon=True)
        self._thread.start()

    def _receive(self):
        while True:
            ready, _, _ = select.select([self._socket, self._stdout, self._wake_reader, *self._streams], [], [])
            if self._wake_reader in ready:
                return
            for source in ready:
                if source is self._socket:
                    self._message()
                elif source is self._stdout:
                    connection, _ = self._stdout.accept()
                    self._streams[connection] = [b'', None]
                else:
                    self._stream(source)

    def _message(self):
        data, ancillary, _, _ = self._socket.recvmsg(1 << 20, socket.CMSG_SPACE(4) + socket.CMSG_SPACE(12))
        pid = None
        for level, kind, payload in ancillary:
            # A large message comes as a sealed memory file.
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                fd = array.array('i', payload[:4])[0]
                with os.fdopen(fd, 'rb') as f:
                    data = f.read()
            elif level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                pid = int.from_bytes(payload[:4], 'little')
        fields = _journal_fields(data)
        unit = fields.get('USER_UNIT') or fields.get('UNIT') or (pid and unit_of(pid)) or ''
        self._log.write(f"{fields.get('PRIORITY', '?')} {unit}: {fields.get('MESSAGE', '')}\n")

    def _stream(self, connection):
        '''A stream begins with seven header lines (identifier, unit, priority, level prefix and
        three forwarding switches), then the unit's output, a message a line.'''
        data = connection.recv(1 << 16)
        state = self._streams[connection]
        state[0] += data
        *lines, state[0] = state[0].split(b'\n')
        for line in lines:
            if state[1] is None:
                state.append(line.decode(errors='replace'))
                if len(state) == 9:
                    state[1] = {'unit': state[3], 'priority': state[4]}
                continue
            self._log.write(f"{state[1]['priority']} {state[1]['unit']}: {line.decode(errors='replace')}\n")
        if not data:
            del self._streams[connection]
            connection.close()

    def close(self):
        self._wake.send(b'x')
        self._thread.join(TIMEOUT)
        for s in (self._socket, self._stdout, self._wake, self._wake_reader, *self._streams):
            s.close()
        self._log.close()


def _end_with_parent():
    '''In the launcher: the manager gets SIGTERM when the test process dies, so that a test
    killed at its time limit leaves no manager behind.'''
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def _read_text(path):
    '''The file's text; empty while it does not exist.'''
    if not os.path.exists(path):
        return ''
    with open(path, 'rb') as f:
        return f.read().decode(errors='replace')


def _cgroup_layout():
    '''unified, hybrid or legacy, with the machine's folders that systemd reads its place from;
    (None, reason) where neither is mounted where systemd looks.'''
    mounts = {}
    with open('/proc/self/mountinfo') as f:
        for line in f:
            fields = line.split()
            dash = fields.index('-')
            mounts[fields[4]] = (fields[dash + 1], fields[dash + 3])
    if mounts.get(CGROUP_ROOT, ('',))[0] == 'cgroup2':
        return 'unified', [CGROUP_ROOT]
    named = mounts.get(CGROUP_ROOT + '/systemd')
    if not named or named[0] != 'cgroup' or 'name=systemd' not in named[1].split(','):
        return None, 'no cgroup2 at /sys/fs/cgroup and no name=systemd hierarchy at /sys/fs/cgroup/systemd'
    if mounts.get(CGROUP_ROOT + '/unified', ('',))[0] == 'cgroup2':
        return 'hybrid', [CGROUP_ROOT + '/systemd', CGROUP_ROOT + '/unified']
    return 'legacy', [CGROUP_ROOT + '/systemd']


def _skip_reason(journald):
    if os.geteuid() != 0:
        return 'the user manager needs root here: it runs in cgroups and mount namespaces the test creates'
    needed = [(SYSTEMD, 'systemd'), ('/usr/lib/systemd/user/dbus.socket', 'dbus-user-session'),
              ('/usr/bin/unshare', 'util-linux')]
    if journald:
        needed += [(JOURNALD, 'systemd'), ('/usr/bin/journalctl', 'systemd'), ('/usr/bin/setpriv', 'util-linux'),
                   ('/etc/machine-id', 'systemd: systemd-machine-id-setup')]
    for path, package in needed:
        if not os.path.exists(path):
            return f'{path} is missing (package {package})'
    layout, detail = _cgroup_layout()
    return None if layout else detail


PLACEMENTS = ('login', 'container')


def refusing_proxy():
    '''A loopback HTTPS proxy that records each tunnel asked for and refuses it: the update
    feed's and the crash reports' addresses are built in, so the agent under the manager
    (https_proxy) reaches this instead of the network.'''
    return TunnellingProxy({})


def owner_pid(um):
    '''The process that owns the agent's name on the manager's session bus.'''
    driver = um.session.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus')
    return int(driver.GetConnectionUnixProcessID(AGENT_ID, dbus_interface='org.freedesktop.DBus'))


def devices(um):
    '''The first request activates the agent; its list fills once UPower has answered.'''
    obj = um.session.get_object(AGENT_ID, OBSERVER[0], introspect=False)
    deadline = time.monotonic() + TIMEOUT
    while True:
        has, listed, _ = obj.Devices(dbus_interface=OBSERVER[1], timeout=TIMEOUT)
        if listed or time.monotonic() > deadline:
            return bool(has), [str(d[1]) for d in listed]
        time.sleep(0.05)


class UserManager:
    def __init__(self, workdir, placement='login', journald=False):
        assert placement in PLACEMENTS, placement
        reason = _skip_reason(journald)
        if reason:
            pytest.skip(reason)
        self.workdir = str(workdir)
        self.placement = placement
        self.journald = journald
        self.layout, self._hierarchies = _cgroup_layout()
        # Sockets live in the runtime folder: a short path of its own (at most 108 bytes).
        self.runtime = tempfile.mkdtemp(prefix='ampora-um-')
        self._run_systemd = tempfile.mkdtemp(prefix='ampora-um-run-')
        os.mkdir(os.path.join(self._run_systemd, 'system'))
        os.mkdir(os.path.join(self._run_systemd, 'journal'))
        self._journal = None
        self.journal_folder = os.path.join(self.workdir, 'journal')
        if journald:
            os.mkdir(self.journal_folder)
            os.mkdir(os.path.join(self._run_systemd, 'journald.conf.d'))
            with open(os.path.join(self._run_systemd, 'journald.conf.d', 'zz-ampora-test.conf'), 'w') as f:
                f.write(_JOURNALD_CONF)
            open(os.path.join(self._run_systemd, 'journal', 'flushed'), 'w').close()
        self.home = os.path.join(self.workdir, 'home')
        os.makedirs(self.home)
        self._cgroup = 'ampora-test-' + secrets.token_hex(4)
        self.manager_log = os.path.join(self.workdir, 'manager.log')
        self.unit_log = os.path.join(self.workdir, 'agent-unit.log')
        self.proc = None
        self._session = None
        self._overlays = []  # (folder, layer shown over it)
        user = pwd.getpwuid(os.geteuid()).pw_name
        self.env = {
            'PATH': '/usr/bin:/bin', 'LANG': 'C.UTF-8', 'HOME': self.home, 'XDG_RUNTIME_DIR': self.runtime,
            # The session bus looks for per-user service files in the user database's home
            # folder unless this is set; the test's home is not that.
            'XDG_DATA_HOME': os.path.join(self.home, '.local', 'share'),
            'USER': user, 'LOGNAME': user,
        }
        self.session_address = 'unix:path=' + os.path.join(self.runtime, 'bus')
        self.client_env = dict(self.env, DBUS_SESSION_BUS_ADDRESS=self.session_address)

    # Installing, before the manager and its session bus start (the bus reads service folders
    # at its start)

    def install_per_user(self):
        '''cmake --install into ~/.local, which puts the unit where the user manager reads it. The
        agent's output goes to agent-unit.log, or under journald to the journal, as the unit has
        it. Returns the installed agent's path.'''
        prefix = os.path.join(self.home, '.local')
        # Every file is in the default component; naming it writes a manifest of its own, so
        # that this install never changes the one test_install reads while it runs.
        result = subprocess.run(['cmake', '--install', build_dir(), '--prefix', prefix, '--component', 'Unspecified'],
                                capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr
        if not self.journald:
            self._unit_output_to_log()
        return os.path.join(prefix, INSTALLED_AGENT)

    def install_package(self, deb):
        '''The package as dpkg installs it, for the manager alone: its files in a layer over /usr,
        and dpkg's list of them (which the agent reads) in a layer over /var/lib/dpkg. The
        maintainer scripts do not run: they only enable the unit for graphical sessions. The
        agent's output goes to agent-unit.log. Returns the installed agent's path.'''
        files = os.path.join(self.workdir, 'package')
        subprocess.run(['dpkg-deb', '-x', deb, files], check=True, timeout=TIMEOUT)
        name = subprocess.run(['dpkg-deb', '-f', deb, 'Package'], check=True, capture_output=True, text=True,
                              timeout=TIMEOUT).stdout.strip()
        records = os.path.join(self.workdir, 'dpkg')
        os.makedirs(os.path.join(records, 'info'))
        with open(os.path.join(records, 'info', name + '.list'), 'w') as f:
            f.write(''.join(p + '\n' for p in package_paths(deb)))
        self._overlays = [('/usr', os.path.join(files, 'usr')), ('/var/lib/dpkg', records)]
        self._unit_output_to_log()
        return os.path.join('/usr', INSTALLED_AGENT)

    def _unit_output_to_log(self):
        self.drop_in(AGENT_UNIT, 'test-output', f'[Service]\nStandardOutput=append:{self.unit_log}\nStandardError=inherit\n')

    def drop_in(self, unit, name, text):
        '''Adds a drop-in to unit (before start(), or run daemon-reload after it).'''
        folder = os.path.join(self.home, '.config', 'systemd', 'user', unit + '.d')
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name + '.conf'), 'w') as f:
            f.write(text)

    # The manager

    def start(self, system_bus=None, environment=None):
        '''Starts the manager; system_bus and environment ({name: value}) are handed to it
        with set-environment before any unit of the test starts.'''
        for hierarchy in self._hierarchies:
            try:
                os.mkdir(os.path.join(hierarchy, self._cgroup))
            except OSError as e:
                if e.errno in (errno.EROFS, errno.EACCES, errno.EPERM):
                    pytest.skip(f'cannot create a cgroup for the user manager in {hierarchy}: {e.strerror}')
                raise
        # The launcher joins the folder before it makes its cgroup namespace, whose root the
        # folder becomes.
        join = ' '.join(f'echo $$ > {os.path.join(h, self._cgroup, "cgroup.procs")};' for h in self._hierarchies)
        command = ['/bin/sh', '-c', join + ' exec unshare --mount --cgroup --propagation private /bin/sh -c "$0"',
                   _LAUNCH]
        if not self.journald:
            self._journal = _JournalSocket(os.path.join(self._run_systemd, 'journal'), self.manager_log)
        with open(self.manager_log, 'ab') as log:
            launch_env = dict(self.env, LAYOUT=self.layout, PLACEMENT=self.placement, SYSTEMD=SYSTEMD, RUN_SYSTEMD=self._run_systemd,
                              READY_LINE=_READY_LINE, OVERLAYS=' '.join(f'{d}={layer}' for d, layer in self._overlays),
                              JOURNALD=JOURNALD if self.journald else '', JOURNAL_FOLDER=self.journal_folder,
                              JOURNALD_FAILED=_JOURNALD_FAILED)
            self.proc = subprocess.Popen(command, env=launch_env, cwd=self.home, stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=log, start_new_session=True,
                                         preexec_fn=_end_with_parent)
        private = os.path.join(self.runtime, 'systemd', 'private')
        wait_until(lambda: os.path.exists(private) or self.proc.poll() is not None, what='the user manager')
        if self.proc.poll() is not None:
            log = self.log()
            if _JOURNALD_FAILED in log:
                pytest.skip(f'the distribution\'s journald cannot run here: {log.strip()}')
            if _READY_LINE not in log:  # no namespaces or mounts here (an unprivileged container)
                pytest.skip(f'cannot set up the user manager\'s namespaces: {log.strip()}')
            pytest.fail(f'the user manager ended at its start (status {self.proc.returncode}):\n{log}')
        wait_until(lambda: self.manager_property('SystemState') == 'running', what='the user manager to be running')
        # A sanitizer build's settings (./dev tsan) reach the units as they reach other programs.
        settings = {k: v for k, v in os.environ.items() if k in ('TSAN_OPTIONS', 'ASAN_OPTIONS', 'UBSAN_OPTIONS')}
        settings.update(environment or {})
        if system_bus:
            settings['DBUS_SYSTEM_BUS_ADDRESS'] = system_bus
        if settings:
            self.systemctl('set-environment', *(f'{k}={v}' for k, v in settings.items()))
        return self

    def systemctl(self, *args, check=True):
        result = subprocess.run(['systemctl', '--user', *args], env=self.client_env, capture_output=True,
                                text=True, timeout=TIMEOUT)
        if check:
            assert result.returncode == 0, f'systemctl --user {" ".join(args)}: {result.stderr}'
        return result

    def manager_property(self, name):
        result = self.systemctl('show', '-p', name, '--value', check=False)
        return result.stdout.strip() if result.returncode == 0 else None

    def show(self, unit, *names):
        '''{property: value} of unit, as systemctl --user show prints them.'''
        out = self.systemctl('show', unit, *(f'--property={n}' for n in names)).stdout
        return dict(line.split('=', 1) for line in out.splitlines() if '=' in line)

    @property
    def session(self):
        '''A connection to the manager's session bus (the first one starts the bus).'''
        if self._session is None:
            self._session = dbus.bus.BusConnection(self.session_address)
        return self._session

    def reconnect(self):
        '''A new connection to the session bus on the next use of session (after the bus ended).'''
        if self._session is not None:
            self._session.close()
            self._session = None

    def log(self):
        '''What the manager logged (its output, and under journald the whole journal), then what
        the agent's unit wrote.'''
        journal = self.journalctl('--output=short-iso').stdout if self.journald else ''
        return _read_text(self.manager_log) + '\n' + journal + '\n' + self.unit_output()

    def journalctl(self, *args, user_unit=None):
        '''journalctl on the fixture's journal. With user_unit, as a user reads the unit's lines:
        journalctl --user -u user_unit, on the journal files themselves (see the module's notes).'''
        if user_unit:
            where = [f'--file={self.journal_folder}/*.journal', '--user', '--unit', user_unit]
        else:
            where = [f'--directory={self.journal_folder}']
        return subprocess.run(['journalctl', '--no-pager', *where, *args], capture_output=True, text=True,
                              timeout=TIMEOUT)

    def unit_output(self):
        return _read_text(self.unit_log)

    # Ending

    def _cgroup_folders(self):
        '''The test's cgroup folders in every hierarchy, deepest first.'''
        folders = []
        for hierarchy in self._hierarchies:
            for root, _, _ in os.walk(os.path.join(hierarchy, self._cgroup), topdown=False):
                folders.append(root)
        return folders

    def _pids(self):
        pids = set()
        for folder in self._cgroup_folders():
            try:
                with open(os.path.join(folder, 'cgroup.procs')) as f:
                    pids.update(int(p) for p in f.read().split())
            except FileNotFoundError:
                pass
        return pids

    def close(self):
        if self._session is not None:
            self._session.close()
            self._session = None
        if self.proc is not None and self.proc.poll() is None:
            # The manager stops its units, then exits.
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        # Whatever outlived the manager, in any of its cgroups.
        deadline = time.monotonic() + TIMEOUT
        while (pids := self._pids()) and time.monotonic() < deadline:
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.05)
        for folder in self._cgroup_folders():
            os.rmdir(folder)
        if self._journal is not None:
            self._journal.close()
            self._journal = None
        shutil.rmtree(self.runtime, ignore_errors=True)
        shutil.rmtree(self._run_systemd, ignore_errors=True)
        assert_no_sanitizer_report(self.unit_output(), 'the agent under the user manager')
