'''Names and identifiers that come from devices through UPower, and what others left in the
preference file, may hold control characters, bidi controls and any length. The file the
agent writes stays one that a conforming XML reader (Python's plistlib, as the main
application's) takes, and a notification's title is cleaned and bounded.'''
import os

from agent_world import AgentWorld
from upower_world import device_props, wait_until

TITLE = 'Low Battery on '
# A model name as a broken or hostile device may give it: C0 and C1 controls, a terminal's
# escape, a right-to-left override and an isolate left open (each would reorder the text after
# it), and far too long.
MODEL = 'Mouse\x01\x1b[2J\u202eevil\u2066 \x85' + '\u00e9' * 200
# Cleaned, then cut at 128 bytes: 28 bytes before the accented letters, 50 of them after.
NAME = 'Mouse\ufffd\ufffd[2J\ufffdevil\ufffd \ufffd' + '\u00e9' * 50
SERIAL = 'SN\x02\u202e1'
KEY = 'SN\ufffd\ufffd1'

# The file as an earlier agent left it: a key of the main application's with a control
# character written raw (libplist reads it; a conforming reader refuses the whole file), and
# one with a CR of its own.
EARLIER_FILE = (b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n'
                b'\t<key>mainAppTheme</key>\n\t<string>dark\x01</string>\n'
                b'\t<key>mainAppNote</key>\n\t<string>one&#13;\ntwo</string>\n</dict>\n</plist>\n')


def test_control_and_bidi_characters_reach_neither_the_file_nor_the_title(tmp_path):
    assert len(NAME.encode()) == 128
    with AgentWorld(tmp_path, start=False) as world:
        path = world.prefs_path()
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as f:
            f.write(EARLIER_FILE)
        world.start_agent()
        world.upower.add_device('mouse', device_props(Type=5, State=2, Percentage=15.0, Model=MODEL, Serial=SERIAL,
                                                      NativePath='hidpp_battery_0'))

        wait_until(lambda: len(world.notify_calls()) == 1, what='the low-battery notification')
        summary = str(world.notify_calls()[0][3])
        assert summary == TITLE + NAME

        has, devices, error = world.devices()
        assert has and not error
        assert [(str(d[0]), str(d[1])) for d in devices] == [(KEY + '@hidpp', NAME)]

        # plistlib reads the whole file: the entry, cleaned, and the main application's keys
        # with nothing lost that a conforming reader could have read.
        def written():
            try:
                return 'devicePreferenceEntries' in world.prefs()
            except Exception:  # the earlier file, until the agent writes; asserted below
                return False
        wait_until(written, what='the entry in a file that plistlib reads')
        prefs = world.prefs()
        assert [(e['deviceIdentifier'], e['deviceName']) for e in prefs['devicePreferenceEntries']] == [(KEY, NAME)]
        assert prefs['mainAppTheme'] == 'dark\ufffd'
        assert prefs['mainAppNote'] == 'one\r\ntwo'

        log = world.log()
        assert 'has 5 unsafe characters in its Model, replaced by U+FFFD' in log
        assert 'has a name of 428 bytes, cut to 128' in log  # 423 as sent, 428 with each U+FFFD
        assert 'property list holds 1 characters that XML cannot carry, written as U+FFFD' in log
        assert '\u202e' not in log and '\x01' not in log
