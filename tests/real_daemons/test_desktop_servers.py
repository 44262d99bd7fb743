'''The desktop-session roads against each common notification server, each on a virtual display:
a server that starts after the agent, a low mouse told with its icon and urgency, a keyboard at a
critical level, the mouse's warning withdrawn on its charger, the update offer whose Install
button the server itself reports (ActionInvoked), and on a server that lets the offer expire, the
offer installed afterwards with ampora-ctl. What each server was asked and answered is read
from the session bus (BusRecord). The table in docs/notifications.md comes from this test.'''
import os
import pathlib
import signal
import subprocess

import pytest

from agent_world import AGENT_ID
import helpers
from desktop_world import NOTIFICATION_SERVERS, BusRecord, GnomeShell, still
from desktop_world import desktop  # noqa: F401  (a fixture)
from upower_world import wait_until

MOUSE = '00:1F:20:96:33:47'
KEYBOARD = '00:1F:20:96:33:48'
NOTIFICATIONS = 'org.freedesktop.Notifications'
# How long a server may keep the update offer's popup before it counts as one that never expires
# it (Plasma's expires after about 5 s, lxqt-notificationd's after 10 s).
OFFER_EXPIRY = 15


def offer_world(tmp_path):
    '''A loopback feed with the main bundle's update to 200, and a maker of installed main bundles
    at version 100 (tmp_path/<name>/Ampora.app) that it updates.'''
    public, secret = helpers.keygen()
    site = tmp_path / 'site'
    site.mkdir()
    archive = helpers.make_archive(helpers.make_bundle(tmp_path / 'build' / 'Ampora.app', '200', public, 'new'),
                                   site / 'Ampora-200.tar.xz')
    server = helpers.LoopbackServer(site)
    (site / 'feed.xml').write_text(helpers.feed_xml(helpers.item_xml(
        '200', server.url(archive.name), archive.stat().st_size, helpers.sign(secret, archive))))
    return server, lambda name: helpers.make_bundle(tmp_path / name / 'Ampora.app', '100', public, 'old')


def answered(record, member, count, what):
    '''The first count calls of member that the server has answered.'''
    wait_until(lambda: len([c for c in record.calls(member) if 'reply' in c]) >= count, what=what)
    return [c for c in record.calls(member) if 'reply' in c][:count]


def require_server(kind):
    '''Skips where the server's packages are not installed (the desktops are large: packages.txt).'''
    missing = [p for p in getattr(NOTIFICATION_SERVERS[kind], 'PROGRAMS', ()) if not os.path.exists(p)]
    if missing:
        pytest.skip(f'{kind} is not installed (no {", ".join(missing)})')


@pytest.mark.parametrize('kind', list(NOTIFICATION_SERVERS))
def test_desktop_roads_on_each_notification_server(desktop, tmp_path, kind):
    require_server(kind)
    helpers.require_tools()
    upower = desktop.upower
    mouse = upower.add_bluetooth_peripheral(MOUSE, 'Fancy Mouse', percent=15, input='mouse')
    keyboard = upower.add_bluetooth_peripheral(KEYBOARD, 'Fancy Keyboard', percent=4, input='keyboard')
    upower.start_upower()
    kind = NOTIFICATION_SERVERS[kind]
    agent = desktop.start_agent(notifications=False, start=kind.starts_late)
    record = BusRecord(agent.workdir, agent.session_address, agent.env)
    try:
        if kind.starts_late:
            # Both devices low before any server: not shown, remembered.
            agent.wait_log('error requesting notification authorization', count=2)
        server = agent.dunst = kind(agent.workdir, agent.env, agent.session)
        if not kind.starts_late:
            agent.start_agent()
        owner = agent.session.get_name_owner(NOTIFICATIONS)
        told = answered(record, 'Notify', 2, 'both devices told once the server is up')
        assert {c['replier'] for c in told} == {owner}
        by_summary = {c['args'][3]: c for c in told}
        assert set(by_summary) == {'Low Battery on Fancy Mouse', 'Low Battery on Fancy Keyboard'}
        mouse_call, keyboard_call = by_summary['Low Battery on Fancy Mouse'], by_summary['Low Battery on Fancy Keyboard']
        assert (mouse_call['args'][2], mouse_call['args'][6]['urgency']) == ('input-mouse', 1)
        assert (keyboard_call['args'][2], keyboard_call['args'][6]['urgency']) == ('input-keyboard', 2)
        assert mouse_call['args'][4] == '15% of battery remaining'
        # The capabilities were read from this server once, whatever the posts.
        capabilities = [c for c in record.calls('GetCapabilities') if c.get('replier') == owner]
        assert len(capabilities) == 1, capabilities
        print(kind.name, 'capabilities:', ' '.join(capabilities[0]['reply'][0]))

        # On the charger: the mouse's warning is withdrawn, and the server says it closed it.
        mouse_id = mouse_call['reply'][0]
        upower.set_battery(mouse.battery, status='Charging')
        wait_until(lambda: [c['args'][0] for c in record.calls('CloseNotification')] == [mouse_id],
                   what='the mouse warning withdrawn')
        wait_until(lambda: any(s['args'][0] == mouse_id and s['sender'] == owner
                               for s in record.signals('NotificationClosed')), what='the server closing it')
        assert [s['args'][1] for s in record.signals('NotificationClosed')
                if s['args'][0] == mouse_id and s['sender'] == owner] == [3]

        # The keyboard on its charger too: the offer is then the one notification on screen.
        upower.set_battery(keyboard.battery, status='Charging')
        wait_until(lambda: len(record.calls('CloseNotification')) == 2, what='the keyboard warning withdrawn')

        # The update offer. A check of a main bundle of its own finds the update and asks the
        # user; it serves the install request on the bus as the agent does (the agent's feed is
        # the build's), so ampora-ctl is pointed at it.
        feed, make_installed = offer_world(tmp_path)
        checks = []  # (bundle, checking program)

        def offer(name):
            bundle = make_installed(name)
            driver = subprocess.Popen([str(helpers.DRIVER), 'check', '--bundle', str(bundle), '--feed',
                                       feed.url('feed.xml'), '--found-asks-interactive', '--install-requests'],
                                      # A state folder of its own: the agent's launch check read its
                                      # feed just now, and a check at start within the minute would wait.
                                      env=dict(agent.env, XDG_STATE_HOME=str(tmp_path / name / 'state')),
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            checks.append((bundle, driver))
            line = driver.stdout.readline()
            assert line.startswith('bus :'), line
            wait_until(lambda: len(offers()) == len(checks), what='the update offer')
            call = offers()[-1]
            assert call['replier'] == owner and call['args'][5] == ['install', 'Install', 'dismiss', 'Not Now']
            # Where the server keeps nothing once expired, the offer stays until answered.
            assert (call['args'][7], mouse_call['args'][7]) == (-1 if persistent else 0, -1)
            return call['reply'][0], lambda *args: agent.ctl('--service', line.split()[1], *args)

        def offers():
            return [c for c in record.calls('Notify') if 'reply' in c and c['args'][3] == 'Ampora 200 is available']

        def installed():
            bundle, driver = checks[-1]
            out, err = driver.communicate(timeout=60)
            assert 'finished update=200 interactive=1 error=none' in out.splitlines(), err
            assert (bundle / 'Contents' / 'marker').read_text() == 'new'

        persistent = 'persistence' in capabilities[0]['reply'][0]
        try:
            # First an offer left alone: a server that lets its popup expire says so within
            # seconds (reason 1). Closed without a choice, it is still installed on the user's
            # command; where it never expires, the command installs it as shown, and withdraws it.
            # (It comes first: seen here, an offer left alone after a press did not expire on
            # Plasma or lxqt-notificationd within the bound.)
            offer_id, ctl = offer('expiring')
            expired = not still(lambda: not any(s['args'] == [offer_id, 1] and s['sender'] == owner
                                                for s in record.signals('NotificationClosed')), OFFER_EXPIRY)
            print(kind.name, 'offer expired:', expired)
            r = ctl('install-update')
            assert r.returncode == 0, r.stderr
            installed()

            # Then an offer pressed on the server.
            offer_id, _ = offer('pressed')
            server.press(offer_id, 'install', position=0)
            wait_until(lambda: any(s['args'] == [offer_id, 'install'] and s['sender'] == owner
                                   for s in record.signals('ActionInvoked')), what='the server reporting Install')
            installed()
        finally:
            for bundle, driver in checks:
                helpers.end_test_world(bundle, [driver])
            feed.close()
    finally:
        record.close()


def on_screen(server):
    '''The low-battery warnings the server holds for the user: their titles on GNOME Shell, their
    number on dunst (which names none of those it shows).'''
    if isinstance(server, GnomeShell):
        return sorted(t for t in server.summaries() if t.startswith('Low Battery'))
    count = lambda which: int(subprocess.run(['dunstctl', 'count', which], env=server.env, check=True,  # noqa: E731
                                             capture_output=True, text=True, timeout=30).stdout)
    return count('displayed') + count('waiting')


@pytest.mark.parametrize('kind', ['dunst', 'gnome-shell'])
def test_a_warning_stays_one_notification_across_an_agent_restart(desktop, kind):
    '''The agent stops (its unit restarts it, an update ends it, it crashes) and its warnings stay
    on screen: the next agent replaces the keyboard's, still low, and withdraws the mouse's, which
    went on its charger meanwhile, by the numbers the server gave them.'''
    require_server(kind)
    upower = desktop.upower
    mouse = upower.add_bluetooth_peripheral(MOUSE, 'Fancy Mouse', percent=15, input='mouse')
    keyboard = upower.add_bluetooth_peripheral(KEYBOARD, 'Fancy Keyboard', percent=4, input='keyboard')
    upower.start_upower()
    agent = desktop.start_agent(notifications=False, start=False)
    record = BusRecord(agent.workdir, agent.session_address, agent.env)
    try:
        server = agent.dunst = NOTIFICATION_SERVERS[kind](agent.workdir, agent.env, agent.session)
        agent.start_agent()
        ids = {c['args'][3]: c['reply'][0] for c in answered(record, 'Notify', 2, 'both warnings')}
        kept = pathlib.Path(agent.env['XDG_STATE_HOME']) / AGENT_ID / 'low-battery-notifications'
        wait_until(lambda: kept.exists() and kept.read_text().count('\t') == 2, what='both warnings kept')

        agent.agent.send_signal(signal.SIGTERM)
        agent.agent.wait(30)
        # Meanwhile the mouse went on its charger, and the keyboard drained on (a new text: dunst
        # would fold two warnings of the same text into one).
        upower.set_battery(mouse.battery, status='Charging')
        upower.set_battery(keyboard.battery, capacity=3)
        agent.start_agent()

        again = answered(record, 'Notify', 3, 'the keyboard told again')[2]
        assert (again['args'][3], again['args'][1]) == ('Low Battery on Fancy Keyboard',
                                                        ids['Low Battery on Fancy Keyboard'])
        wait_until(lambda: [c['args'][0] for c in record.calls('CloseNotification')]
                   == [ids['Low Battery on Fancy Mouse']], what='the mouse warning withdrawn')
        shown = ['Low Battery on Fancy Keyboard'] if kind == 'gnome-shell' else 1
        wait_until(lambda: on_screen(server) == shown, what=f'the keyboard warning shown once: {on_screen(server)}')
    finally:
        record.close()
