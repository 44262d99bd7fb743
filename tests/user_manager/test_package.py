'''The Debian package on this machine: built from the build tree, checked by lintian, installed
with dpkg, started through D-Bus activation from where it landed, then purged without a trace.
Needs root; leaves a machine that has the package installed alone.'''
import glob
import os
import plistlib
import shutil
import subprocess

import pytest

from activation import activated_agent
from agent_world import AGENT_ID, SUITE
from upower_world import build_dir, wait_until

PACKAGE = 'ampora-helper'
AGENT = '/usr/lib/ampora/Ampora.app/Contents/Library/LoginItems/AmporaHelper.app/Contents/MacOS/ampora-helper'
UNIT = '/usr/lib/systemd/user/ampora-helper.service'
ENABLED_LINK = '/etc/systemd/user/graphical-session.target.wants/ampora-helper.service'


def run(*command):
    result = subprocess.run(command, capture_output=True, text=True,
                            env=dict(os.environ, DEBIAN_FRONTEND='noninteractive'))
    assert result.returncode == 0, f'{command}: {result.stdout}{result.stderr}'
    return result.stdout


def installed():
    status = subprocess.run(['dpkg-query', '-W', '-f=${Status}', PACKAGE], capture_output=True, text=True)
    return status.returncode == 0 and status.stdout.strip() != ''


def tree(folder):
    return {os.path.join(root, name) for root, dirs, files in os.walk(folder) for name in dirs + files}


def unit_state():
    '''The links that enable user units for every user, and deb-systemd-helper's record of them.'''
    return tree('/etc/systemd/user') | {p for p in tree('/var/lib/systemd') if 'deb-systemd-user-helper' in p}


@pytest.fixture(scope='module')
def deb(tmp_path_factory):
    if os.geteuid() != 0 or not shutil.which('dpkg'):
        pytest.skip('installs a package into this machine: needs root and dpkg')
    if installed():
        pytest.skip(f'{PACKAGE} is installed on this machine already')
    out = tmp_path_factory.mktemp('deb')
    run('cpack', '-G', 'DEB', '--config', os.path.join(build_dir(), 'CPackConfig.cmake'), '-B', str(out))
    [path] = glob.glob(os.path.join(str(out), '*.deb'))
    return path


def test_package_fields_and_lintian(deb):
    with open(os.path.join(build_dir(), 'bundle', 'AmporaHelper.app', 'Contents', 'Info.plist'), 'rb') as f:
        version = plistlib.load(f)['CFBundleVersion']
    assert run('dpkg-deb', '-f', deb, 'Version').strip() == version
    # Dependencies come from the binaries' shared libraries.
    depends = run('dpkg-deb', '-f', deb, 'Depends')
    for library in ('libsdbus-c++', 'libcurl4', 'libplist', 'libc6'):
        assert library in depends, depends
    if shutil.which('lintian'):
        result = subprocess.run(['lintian', '--allow-root', '--fail-on', 'error', deb], capture_output=True, text=True)
        assert result.returncode == 0, result.stdout + result.stderr


def test_install_activate_purge(deb, tmp_path):
    contents = [line.split(None, 5)[5].split(' -> ')[0].lstrip('.').rstrip('/')
                for line in run('dpkg-deb', '-c', deb).splitlines()]
    new_paths = [p for p in contents if p and not os.path.lexists(p)]
    state_before = unit_state()

    run('dpkg', '-i', deb)
    try:
        for program in (AGENT, os.path.join(os.path.dirname(AGENT), 'ampora-transfer'), '/usr/bin/ampora-ctl'):
            assert os.access(program, os.X_OK), program
        assert f'ExecStart={AGENT}' in open(UNIT).read().splitlines()
        service = open(f'/usr/share/dbus-1/services/{AGENT_ID}.service').read().splitlines()
        assert f'Exec={AGENT}' in service
        for xml in ('com.ampora.DeviceObserverRemote.xml', 'com.ampora.DeviceObserverRemoteDelegate.xml',
                    'com.ampora.DeviceReadings.xml', 'com.ampora.Updater.xml'):
            assert os.path.isfile(os.path.join('/usr/share/dbus-1/interfaces', xml))
        assert os.path.isfile(f'/usr/share/doc/{PACKAGE}/copyright')
        assert 'ampora\\-ctl' in subprocess.run(['zcat', '/usr/share/man/man1/ampora-ctl.1.gz'], capture_output=True,
                                                text=True).stdout
        assert 'complete -F _ampora_ctl ampora-ctl' in open('/usr/share/bash-completion/completions/ampora-ctl').read()
        # The catalogues, found by the installed client from its own place.
        assert os.path.isfile('/usr/share/locale/de/LC_MESSAGES/ampora-helper.mo')
        german = subprocess.run(['/usr/bin/ampora-ctl', 'devices', 'extra'], capture_output=True, text=True,
                                env={'PATH': '/usr/bin:/bin', 'LANG': 'C.UTF-8', 'LANGUAGE': 'de'})
        assert german.stderr == 'ampora-ctl: devices erwartet 0 Argumente (siehe ampora-ctl --help)\n', german.stderr
        # Enabled for every user, through the global link that user managers read at login.
        assert os.readlink(ENABLED_LINK) == UNIT

        with activated_agent('/usr/share/dbus-1/services', tmp_path) as (home, log):
            preferences = os.path.join(home, '.config', SUITE, SUITE + '.plist')
            # The first answer may come before the report that writes the entries.
            wait_until(lambda: os.path.isfile(preferences), what='the preferences file')
            # The package manager updates the bundle: the agent's updater stays off, and says so once.
            agent_log = open(log).read()
            assert agent_log.count(f'belongs to the package {PACKAGE}: updates come from the package manager') == 1, \
                agent_log
            assert 'checking for updates' not in agent_log
    finally:
        run('dpkg', '--purge', PACKAGE)

    assert not installed()
    left = [p for p in new_paths if os.path.lexists(p)]
    assert left == []
    assert unit_state() == state_before
    # The preference files belong to the user and the main application.
    assert os.path.isfile(preferences)
