'''The devices people own, as the agent shows and tells them: one table of recordings (the fake
sysfs and the BlueZ objects that the distribution's upowerd reads), each with what the device's
row (Devices()) and its low-battery notification (dunst) must show. What the agent asked the
server is read from the session bus (BusRecord), so that a withdrawal is seen as it was sent.'''
import pytest

from desktop_world import BusRecord, by_name, desktop, still  # noqa: F401  (desktop is a fixture)
from upower_world import wait_until

MOUSE = '00:1F:20:96:33:47'
TITLE = 'Low Battery on Fancy Mouse'
MOUSE_KIND, COMPUTER_KIND, UNKNOWN_KIND = 1, 3, 0


class Row:
    '''recording(upower) builds the devices and starts upowerd, returning the kernel battery of
    the mouse if it has one; change(upower, agent, battery, record), if any, is what happens once
    the agent runs. shows is the
    device's row at the end as (level, charging, kind); told the notifications posted, as
    (title, body); withdrawn whether they were withdrawn; reads how the row's level and charging
    were read, as (level word, charging known).'''

    def __init__(self, id, recording, shows, told=(), change=None, withdrawn=False, device='Fancy Mouse',
                 reads=('percentage', True)):
        self.id, self.recording, self.change = id, recording, change
        self.shows, self.told, self.withdrawn, self.device = shows, list(told), withdrawn, device
        self.reads = reads


def row_of(agent, name='Fancy Mouse'):
    row = by_name(agent.devices()[1]).get(name)
    return None if row is None else (int(row[2]), bool(row[3]), int(row[4]))


def reading_of(agent, name='Fancy Mouse'):
    '''How the row's level and charging were read (com.ampora.DeviceReadings): (level, known).'''
    identifier = str(by_name(agent.devices()[1])[name][0])
    return next((str(r[1]), bool(r[2])) for r in agent.readings()[1] if str(r[0]) == identifier)


def posts(record):
    return [c for c in record.calls('Notify') if 'reply' in c]


# The recordings.

def mouse(percent=None, level=None, status='Discharging'):
    def recording(upower):
        battery = upower.add_bluetooth_peripheral(MOUSE, 'Fancy Mouse', percent=percent, level=level,
                                                  input='mouse', status=status)
        upower.start_upower()
        return battery
    return recording


def laptop_full(upower):
    upower.add_laptop_battery(percent=100, status='Full')
    upower.start_upower()


def two_links(kernel_first):
    '''One mouse through BlueZ (99 %) and through the kernel's HID battery (30 %). upowerd lists
    what it finds at its start before what comes later.'''
    def recording(upower):
        upower.start_bluez()
        if kernel_first:
            hid = upower.add_bluetooth_peripheral(MOUSE, 'Fancy Mouse', percent=30, input='mouse')
            upower.add_bluez_device(MOUSE, 'Fancy Mouse', percent=99)
            upower.start_upower()
        else:
            upower.add_bluez_device(MOUSE, 'Fancy Mouse', percent=99)
            upower.start_upower()
            hid = upower.add_bluetooth_peripheral(MOUSE, 'Fancy Mouse', percent=30, input='mouse')
        upower.wait_upower(lambda ds: len(ds) == 2, 'upowerd listing the mouse twice')
        listed = [str(d['NativePath']) for d in upower.upower_devices().values()]
        assert listed[0].startswith('/org/bluez/') != kernel_first, listed
        return hid
    return recording


def bluez_mouse(percent):
    def recording(upower):
        upower.start_bluez()
        upower.add_bluez_device(MOUSE, 'Fancy Mouse', percent=percent)
        upower.start_upower()
    return recording


def nothing_yet(upower):
    upower.start_upower()


# What happens once the agent runs.

def kernel_falls(upower, agent, hid, record):
    wait_until(lambda: row_of(agent) == (30, False, MOUSE_KIND), what="the kernel's 30 % shown")
    upower.set_battery(hid.battery, capacity=10)


def recharges(upower, agent, _, record):
    wait_until(lambda: posts(record), what='the warning')
    upower.set_bluez_percentage(MOUSE, 60)


def level_lost(upower, agent, mouse, record):
    wait_until(lambda: posts(record), what='the warning')
    upower.set_battery(mouse.battery, level='Unknown')


def kind_comes_late(upower, agent, _, record):
    battery = upower.add_bluetooth_peripheral(MOUSE, 'Fancy Mouse', percent=12)
    # Reported without its kind once the agent's wait for it is over: notifications off.
    wait_until(lambda: row_of(agent) == (12, False, UNKNOWN_KIND), what='the battery of no kind')
    assert still(lambda: not posts(record), seconds=0.5)
    upower.add_input(battery, 'mouse')


ROWS = [
    # One device on two links: the kernel's reading, whichever UPower lists first.
    Row('two links, kernel listed first', two_links(kernel_first=True), (10, False, MOUSE_KIND),
        [(TITLE, '10% of battery remaining')], change=kernel_falls),
    Row('two links, BlueZ listed first', two_links(kernel_first=False), (10, False, MOUSE_KIND),
        [(TITLE, '10% of battery remaining')], change=kernel_falls),
    # Coarse levels: upowerd's stand-in in the row, the level in words in the notification.
    Row('critical', mouse(level='Critical'), (5, False, MOUSE_KIND), [(TITLE, 'Battery level is critical')],
        reads=('critical', True)),
    Row('low', mouse(level='Low'), (10, False, MOUSE_KIND), [(TITLE, 'Battery level is low')], reads=('low', True)),
    Row('normal', mouse(level='Normal'), (55, False, MOUSE_KIND), reads=('normal', True)),
    Row('high', mouse(level='High'), (70, False, MOUSE_KIND), reads=('high', True)),
    # upowerd says fully charged for a full level: no charging on that account, nor known.
    Row('full', mouse(level='Full'), (100, False, MOUSE_KIND), reads=('full', False)),
    Row('unknown', mouse(level='Unknown'), (50, False, MOUSE_KIND), reads=('unknown', True)),
    Row('low, then unknown: the warning stays', mouse(level='Low'), (50, False, MOUSE_KIND),
        [(TITLE, 'Battery level is low')], change=level_lost, reads=('unknown', True)),
    # Fully charged: line power for the computer's own battery, no word of a cable on a peripheral.
    Row('a peripheral at 100 %', mouse(percent=100), (100, False, MOUSE_KIND),
        reads=('percentage', False)),
    Row('the laptop full', laptop_full, (100, True, COMPUTER_KIND), device='Battery'),
    # A battery at 12 % whose input node, and so its kind, comes after the agent's wait.
    Row('the kind comes late while low', nothing_yet, (12, False, MOUSE_KIND),
        [(TITLE, '12% of battery remaining')], change=kind_comes_late),
    # BlueZ never tells charging: back above the threshold, the warning goes.
    Row('a Bluetooth battery recharging', bluez_mouse(15), (60, False, MOUSE_KIND),
        [(TITLE, '15% of battery remaining')], change=recharges, withdrawn=True, reads=('percentage', False)),
]


@pytest.mark.parametrize('row', ROWS, ids=[r.id for r in ROWS])
def test_what_a_device_shows_and_tells(desktop, row):
    upower = desktop.upower
    battery = row.recording(upower)
    agent = desktop.start_agent(start=False)
    record = BusRecord(agent.workdir, agent.session_address, agent.env)
    try:
        agent.start_agent()
        if row.change:
            row.change(upower, agent, battery, record)
        wait_until(lambda: row_of(agent, row.device) == row.shows, what=f'the row {row.shows}')
        wait_until(lambda: len(posts(record)) >= len(row.told), what=f'{len(row.told)} notifications')
        assert still(lambda: len(posts(record)) == len(row.told) and row_of(agent, row.device) == row.shows)
        assert reading_of(agent, row.device) == row.reads
        told = posts(record)
        assert [(c['args'][3], c['args'][4]) for c in told] == row.told
        ids = [c['reply'][0] for c in told]
        if row.withdrawn:
            wait_until(lambda: [c['args'][0] for c in record.calls('CloseNotification')] == ids,
                       what='the warning withdrawn')
        else:
            assert still(lambda: record.calls('CloseNotification') == [], seconds=0.5)
        # What dunst showed.
        assert [(n['summary'], n['body']) for n in agent.dunst.history()] == row.told
    finally:
        record.close()
