'''The interface XML in dbus/ is the contract: what the running agent serves, and what a client
built from the same XML (ampora-ctl watch) exports, must be exactly what the XML says --
interfaces, members, their signatures and the direction of each argument.'''
import os
import subprocess
import xml.etree.ElementTree as ET

import pytest

from agent_world import AGENT_ID, AgentWorld
from upower_world import build_dir, wait_until

DBUS_DIR = os.path.join(os.environ.get('AMPORA_SOURCE_DIR', os.path.join(os.path.dirname(__file__), '..', '..')),
                        'dbus')
STANDARD = {'org.freedesktop.DBus.Introspectable', 'org.freedesktop.DBus.Peer', 'org.freedesktop.DBus.Properties'}


def interfaces(node):
    '''{interface: {(kind, member): [(direction, type), ...]}} of an introspection <node>; a
    method argument without a direction is "in", a signal's is "out".'''
    out = {}
    for iface in node.findall('interface'):
        members = {}
        for member in iface:
            if member.tag not in ('method', 'signal', 'property'):
                continue
            if member.tag == 'property':
                members[('property', member.get('name'))] = [(member.get('access'), member.get('type'))]
                continue
            default = 'in' if member.tag == 'method' else 'out'
            members[(member.tag, member.get('name'))] = [(a.get('direction', default), a.get('type'))
                                                        for a in member.findall('arg')]
        out[iface.get('name')] = members
    return out


def xml_file(interface):
    return interfaces(ET.parse(os.path.join(DBUS_DIR, interface + '.xml')).getroot())


def served(bus, name, path):
    xml = bus.get_object(name, path, introspect=False).Introspect(
        dbus_interface='org.freedesktop.DBus.Introspectable', timeout=10)
    found = interfaces(ET.fromstring(str(xml)))
    return {k: v for k, v in found.items() if k not in STANDARD}


@pytest.fixture
def world(tmp_path):
    w = AgentWorld(tmp_path)
    yield w
    w.close()


def test_the_agent_and_a_generated_client_serve_exactly_the_xml(world):
    assert sorted(f[:-4] for f in os.listdir(DBUS_DIR) if f.endswith('.xml')) == [
        'com.ampora.DeviceObserverRemote', 'com.ampora.DeviceObserverRemoteDelegate', 'com.ampora.DeviceReadings',
        'com.ampora.Updater', 'org.freedesktop.DBus.Properties',
        'org.freedesktop.Notifications']  # the last two are peers', for the agent's generated proxies

    # The contract's object serves the readings too, and nothing else.
    agent = served(world.session, AGENT_ID, '/com/ampora/DeviceObserver')
    assert agent == {**xml_file('com.ampora.DeviceObserverRemote'), **xml_file('com.ampora.DeviceReadings')}
    # The signatures, so that the XML itself cannot drift unnoticed: the contract's, and the
    # readings' that clients (ampora-ctl) are built against.
    assert agent['com.ampora.DeviceObserverRemote'] == {
        ('method', 'Devices'): [('out', 'b'), ('out', 'a(ssqbyuss)'), ('out', 'a{sv}')],
        ('method', 'CheckForUpdates'): []}
    assert agent['com.ampora.DeviceReadings'] == {
        ('method', 'Readings'): [('out', 'b'), ('out', 'a(ssb)'), ('out', 'a{sv}')]}
    # The install request, beside the contract's object under the same name.
    updater = served(world.session, AGENT_ID, '/com/ampora/Updater')
    assert updater == xml_file('com.ampora.Updater')
    assert updater['com.ampora.Updater'] == {('method', 'InstallUpdate'): []}

    watch = subprocess.Popen([os.path.join(build_dir(), 'ampora-ctl'), 'watch'], env=world.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: world.bus_name_of(watch.pid) is not None or watch.poll() is not None,
                   what='ampora-ctl watch on the bus')
        name = world.bus_name_of(watch.pid)
        assert name, 'ampora-ctl watch ended'
        # Its delegate is exported before it asks for the list: once the agent has it as a client,
        # the object is there.
        delegate = served(world.session, name, '/com/ampora/DeviceObserverRemoteDelegate')
        assert delegate == xml_file('com.ampora.DeviceObserverRemoteDelegate')
        assert delegate['com.ampora.DeviceObserverRemoteDelegate'] == {
            ('method', 'DidUpdateDevices'): [('in', 'a(ssqbyuss)')]}
    finally:
        watch.kill()
        watch.wait()
