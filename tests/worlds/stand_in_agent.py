'''A stand-in for the agent (python-dbusmock) on a world's private session bus: its name and
object, answering as a newer agent does, as an older agent without the readings does, or with
lists that differ between calls.'''
import subprocess

import dbus

from agent_world import AGENT_ID
from upower_world import PYTHON, TIMEOUT, wait_until

OBSERVER_PATH = '/com/ampora/DeviceObserver'
OBSERVER = 'com.ampora.DeviceObserverRemote'
READINGS = 'com.ampora.DeviceReadings'


def device(identifier, level, charging):
    return (identifier, identifier.capitalize(), level, charging, 1, 1, identifier, identifier.capitalize())


class StandInAgent:
    '''The agent's name and object, answering Devices() with rows and, when readings is not
    None, Readings() with (has_devices, readings, error).'''

    def __init__(self, world, rows, readings):
        self.proc = subprocess.Popen([PYTHON, '-m', 'dbusmock', AGENT_ID, OBSERVER_PATH, OBSERVER], env=world.env,
                                     stdout=subprocess.DEVNULL)
        wait_until(lambda: world.session.name_has_owner(AGENT_ID), what='the stand-in agent')
        mock = dbus.Interface(world.session.get_object(AGENT_ID, OBSERVER_PATH), 'org.freedesktop.DBus.Mock')
        listed = [device(i, level, charging) for i, level, charging, *_ in rows]
        mock.AddMethod(OBSERVER, 'Devices', '', 'ba(ssqbyuss)a{sv}', f'ret = (True, {listed!r}, {{}})')
        if readings is not None:
            mock.AddMethod(READINGS, 'Readings', '', 'ba(ssb)a{sv}', f'ret = {readings!r}')

    def close(self):
        self.proc.terminate()
        self.proc.wait(TIMEOUT)
