'''The texts a person reads, in that person's language: the low-battery notification as dunst
shows it and ampora-ctl's device table, under a language that has a catalogue, the C locale
(which outranks LANGUAGE) and a language that has none.'''
import os
import re
import unicodedata

import pytest

from desktop_world import by_name, desktop  # noqa: F401  (desktop is a fixture)
from upower_world import wait_until

MOUSE = '00:1F:20:96:33:47'
ENGLISH = ('Low Battery on Fancy Mouse', '10% of battery remaining')

# (the locale variables, the notification's title and body, ampora-ctl's header and mouse row)
CASES = {
    'catalogue': ({'LANG': 'C.UTF-8', 'LANGUAGE': 'de'},
                  ('Niedriger Batteriestand: Fancy Mouse', 'Noch 10\u00a0% Batterieladung'),
                  ['NAME', 'LADUNG', 'LÄDT', 'ART', 'MELDEN', 'KENNUNG'], ['Fancy Mouse', '10\u00a0%', 'nein', 'Maus', 'an']),
    'C': ({'LANG': 'C', 'LANGUAGE': 'de'}, ENGLISH, None, None),
    'no catalogue': ({'LANG': 'C.UTF-8', 'LANGUAGE': 'eo'}, ENGLISH, None, None),
}


def cell_columns(line):
    '''Where each cell of a table line starts, in terminal columns (a wide character takes two);
    cells stand apart by two spaces or more.'''
    starts, column, gap = [], 0, 2
    for c in line:
        if c != ' ' and gap >= 2:
            starts.append(column)
        gap = gap + 1 if c == ' ' else 0
        column += 2 if unicodedata.east_asian_width(c) in 'WF' else 1
    return starts


@pytest.mark.parametrize('case', CASES, ids=list(CASES))
def test_notification_and_table_in_the_users_language(desktop, case):
    locale, (title, body), header, row = CASES[case]
    upower = desktop.upower
    upower.add_bluetooth_peripheral(MOUSE, 'Fancy Mouse', percent=10, input='mouse')
    upower.start_upower()
    agent = desktop.start_agent(locale=locale)
    shown = agent.dunst.wait_summaries(lambda s: s, 'a notification in dunst')
    assert shown == [title]
    assert agent.dunst.history()[0]['body'] == body
    # Logs stay English.
    agent.wait_log('succesfully sent low battery notification for device')

    identifier = str(by_name(agent.devices()[1])['Fancy Mouse'][0])
    wait_until(lambda: os.path.isfile(agent.prefs_path()), what="the mouse's entry written")
    table = agent.ctl('devices')
    assert table.returncode == 0, table.stderr
    if header is None:  # today's table, byte for byte
        assert table.stdout == ('NAME         LEVEL  CHARGING  KIND   NOTIFY  IDENTIFIER\n'
                                f'Fancy Mouse  10%    no        mouse  on      {identifier}\n')
        return
    lines = table.stdout.splitlines()
    assert lines[0].split() == header
    assert re.split(' {2,}', lines[1])[:5] == row
    # Japanese headers are two columns a character wide: the columns still line up.
    wide = agent.ctl('devices', env={'LANGUAGE': 'ja'}).stdout.splitlines()
    assert wide[0].split()[:3] == ['名前', '残量', '充電中']
    assert cell_columns(wide[0]) == cell_columns(wide[1]), wide
