#!/usr/bin/python3
'''./dev demo: the whole road on a machine without a desktop. Starts private session and
system buses, a mock UPower with a mouse, a keyboard, a headset and the laptop battery, a
mock notification server, the agent bundle and `ampora-ctl watch`; then lowers the mouse to
15 percent and shows the push, the low-battery notification and the preference file. The update
feed and the analytics service are served on loopback at the build's own addresses, so the
agent's update check and start event succeed without the network. Ends by itself and stops
everything it started.'''
import os
import subprocess
import sys
import tempfile
import time
from urllib.parse import urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'worlds'))
os.environ.setdefault('AMPORA_BUILD_DIR', os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else 'build'))

from agent_world import AgentWorld  # noqa: E402
from tls_feed import Authority, HttpsFolderServer, TunnellingProxy  # noqa: E402
from upower_world import build_dir, device_props, wait_until  # noqa: E402


def step(text):
    print(f'\n\033[1m== {text}\033[0m', flush=True)


def show(path, title):
    step(title)
    with open(path) as f:
        print(f.read().rstrip(), flush=True)


def built_address(name):
    '''A build setting of the agent (CMakeCache.txt), such as AMPORA_UPDATE_FEED_URL.'''
    with open(os.path.join(build_dir(), 'CMakeCache.txt')) as f:
        for line in f:
            if line.startswith(name + ':'):
                return line.partition('=')[2].strip()
    raise SystemExit(f'demo: {name} is not in the build\'s CMakeCache.txt')


def serve_on_loopback(tmp, env):
    '''Serves an update feed without a newer version and an analytics service that takes every
    post at the build's https addresses, through a loopback proxy that env hands the agent (and
    its transfer program) with a test authority. Returns the server and the proxy.'''
    feed, ingest = urlsplit(built_address('AMPORA_UPDATE_FEED_URL')), urlsplit(built_address('AMPORA_ANALYTICS_URL'))
    site = os.path.join(tmp, 'site')
    os.makedirs(os.path.dirname(os.path.join(site, feed.path.lstrip('/'))), exist_ok=True)
    with open(os.path.join(site, feed.path.lstrip('/')), 'w') as f:
        f.write('<?xml version="1.0" encoding="utf-8"?><rss version="2.0" xmlns:au="urn:ampora:update-feed:1">'
                '<channel><title>Ampora</title></channel></rss>')
    tls = Authority(os.path.join(tmp, 'tls'), feed.hostname, ingest.hostname)
    server = HttpsFolderServer(site, tls)
    proxy = TunnellingProxy({f'{u.hostname}:{u.port or 443}': server.address for u in (feed, ingest)})
    env.update(https_proxy=proxy.url, SSL_CERT_FILE=tls.ca)
    return server, proxy


def main():
    with tempfile.TemporaryDirectory(prefix='ampora-demo-') as tmp:
        step('starting private buses, mock UPower with four devices, mock notification server, the agent')
        world = AgentWorld(tmp, start=False)
        server = proxy = None
        try:
            server, proxy = serve_on_loopback(tmp, world.env)
            world.start_agent()
            mouse = world.upower.add_device('mouse', device_props(
                Type=5, Percentage=55.0, Serial='AA:BB:CC:00:00:01', Model='Demo Mouse',
                NativePath='/org/bluez/hci0/dev_AA_BB_CC_00_00_01', State=0))
            world.upower.add_device('keyboard', device_props(
                Type=6, Percentage=80.0, Serial='AA:BB:CC:00:00:02', Model='Demo Keyboard',
                NativePath='hidpp_battery_3'))
            world.upower.add_device('headset', device_props(
                Type=17, Percentage=64.0, Serial='AA:BB:CC:00:00:03', Model='Demo Headset',
                NativePath='/org/bluez/hci0/dev_AA_BB_CC_00_00_03'))
            world.upower.add_device('battery', device_props(
                Type=2, Percentage=71.0, State=1, Serial='', Model='Laptop Battery', NativePath='BAT0',
                PowerSupply=True))
            wait_until(lambda: len(world.devices()[1]) == 4, what='four devices')

            step('ampora-ctl devices')
            print(world.ctl('devices').stdout.rstrip(), flush=True)

            watch_out = os.path.join(tmp, 'watch.txt')
            with open(watch_out, 'w') as out:
                watch = subprocess.Popen([os.path.join(build_dir(), 'ampora-ctl'), 'watch'], env=world.env,
                                         stdout=out, stderr=subprocess.STDOUT)
                wait_until(lambda: os.path.getsize(watch_out) > 0, what='ampora-ctl watch')
                step('lowering the mouse to 15 percent (not charging)')
                world.upower.set_properties(mouse, {'Percentage': 15.0})
                wait_until(lambda: world.notify_calls(), what='the notification')
                wait_until(lambda: open(watch_out).read().count('-- update') >= 1, what='the push')
                time.sleep(0.5)
                watch.terminate()
                watch.wait(5)
            show(watch_out, 'what `ampora-ctl watch` printed (the list once, then the push)')

            step('the notification the agent posted')
            for app, replaces, icon, summary, body, actions, hints, timeout in world.notify_calls():
                print(f'app_name={app!s} summary={summary!s} body={body!s} '
                      f'desktop-entry={hints.get("desktop-entry")!s} actions={list(map(str, actions))}')

            show(world.prefs_path(), f'the preference file {world.prefs_path()}')

            step('the update check and the start event, served on loopback')
            wait_until(lambda: world.log_count('no update found') and world.log_count('analytics: sent'),
                       what='the update check and the start event')
            for line in server.requests:
                print(line)
            show(world.agent_log, "the agent's log")
        finally:
            world.close()
            for service in (proxy, server):
                if service is not None:
                    service.close()
        step('done: every process started by the demo has ended')


if __name__ == '__main__':
    main()
