'''The UPower device provider, seen through a device observer's delegate, against a mock
UPower on a private system bus.'''

import time

import dbus

from upower_world import device_props, upower_world  # noqa: F401  (fixture)

MOUSE_SERIAL = 'AA:BB:CC:DD:EE:01'


def by_identifier(devices):
    return {d['identifier']: d for d in devices}


def test_mouse_appears_with_the_mapping_and_its_removal_is_reported(upower_world):
    upower_world.start_upower()
    observer = upower_world.start_observer()

    path = upower_world.add_device('hidpp_battery_7', device_props(
        NativePath='hidpp_battery_7', Serial=MOUSE_SERIAL, Vendor='Acme', Model=' Acme Glide ',
        Type=5, State=2, Percentage=15.0))
    report = observer.wait_for(lambda devices: len(devices) == 1)
    assert report['devices'] == [{
        'identifier': MOUSE_SERIAL + '@bluez',  # a Bluetooth address is a Bluetooth device
        'name': 'Acme Glide',
        'batteryLevel': 15,
        'isCharging': False,
        'kind': 1,
        'sortOrder': 1,
        'preferenceIdentifier': MOUSE_SERIAL,
        'preferenceName': 'Acme Glide',
    }]

    since = len(observer.reports)
    upower_world.remove_device(path)
    observer.wait_for(lambda devices: devices == [], since=since)
    assert observer.stop() == 0


def test_listing_at_start_leaves_out_line_power_display_and_absent_devices(upower_world):
    upower_world.start_upower()
    upower_world.mock.AddAC('line_power_AC', 'Mains')
    upower_world.add_device('BAT0', device_props(
        NativePath='BAT0', Serial='', Model='', Vendor='Acme', Type=2, PowerSupply=True, State=1,
        Percentage=80.4))
    upower_world.add_device('absent_kbd', device_props(NativePath='hid-absent', Type=6, IsPresent=False))
    upower_world.add_device('headphones', device_props(
        NativePath='/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02', Serial='AA:BB:CC:DD:EE:02', Model='Acme Buds',
        Type=19, State=0, Percentage=60.0))

    observer = upower_world.start_observer()
    report = observer.wait_for(lambda devices: len(devices) == 2)
    # One report for the whole listing, in the order UPower listed the devices.
    assert observer.reports.index(report) == 0
    battery, headphones = report['devices']
    assert battery == {
        'identifier': 'BAT0@BAT', 'name': 'Acme Battery', 'batteryLevel': 80, 'isCharging': True,
        'kind': 3, 'sortOrder': 0, 'preferenceIdentifier': 'BAT0', 'preferenceName': 'Acme Battery',
    }
    assert headphones['identifier'] == 'AA:BB:CC:DD:EE:02@bluez'
    assert (headphones['kind'], headphones['sortOrder'], headphones['isCharging']) == (4, 4, False)
    assert observer.settle(0.5) == []


def test_changes_reach_the_delegate_at_once_and_a_storm_is_spaced_out(upower_world):
    upower_world.start_upower()
    path = upower_world.add_device('mouse', device_props(Serial=MOUSE_SERIAL, Percentage=50.0, State=2))
    observer = upower_world.start_observer()
    observer.wait_for(lambda devices: [d['batteryLevel'] for d in devices] == [50])

    # A lone change is reported without waiting for a calm: before the next one comes.
    since = len(observer.reports)
    upower_world.set_properties(path, {'Percentage': 49.0, 'UpdateTime': 1001})
    time.sleep(0.15)
    upower_world.set_properties(path, {'State': 1})
    observer.wait_for(lambda devices: [(d['batteryLevel'], d['isCharging']) for d in devices] == [(49, True)],
                      since=since)
    assert [(d['batteryLevel'], d['isCharging']) for d in observer.reports[since]['devices']] == [(49, False)]

    # A storm of changes: far fewer reports than changes, the last one with the last state.
    since = len(observer.reports)
    for level in range(48, 28, -1):
        upower_world.set_properties(path, {'Percentage': float(level)})
        time.sleep(0.01)
    observer.wait_for(lambda devices: [d['batteryLevel'] for d in devices] == [29], since=since)
    late = observer.reports[since:] + observer.settle(0.5)
    assert len(late) <= 10, late
    assert [d['batteryLevel'] for d in late[-1]['devices']] == [29]

    # A change that alters no mapped field is no change.
    upower_world.set_properties(path, {'UpdateTime': 1003, 'Percentage': 29.2})
    assert observer.settle(1.0) == []

    # The type can change after the device appeared.
    upower_world.set_properties(path, {'Type': 6})
    observer.wait_for(lambda devices: [d['kind'] for d in devices] == [2], since=since)


def test_the_same_device_over_hid_and_bluetooth_is_one_row(upower_world):
    upower_world.start_upower()
    observer = upower_world.start_observer()
    upower_world.add_device('hid_kbd', device_props(
        NativePath='hid-aa:bb:cc:dd:ee:03-battery', Serial='', Type=6, Model='Acme Keys', State=1))
    upower_world.add_device('bt_kbd', device_props(
        NativePath='/org/bluez/hci0/dev_AA_BB_CC_DD_EE_03', Serial='AA:BB:CC:DD:EE:03', Type=6,
        Model='Acme Keys BT', State=0))
    observer.wait_for(lambda devices: len(devices) == 1 and devices[0]['isCharging'])
    assert observer.settle(0.5) == [] or len(observer.reports[-1]['devices']) == 1
    row, = observer.reports[-1]['devices']
    assert (row['identifier'], row['preferenceIdentifier'], row['name']) == (
        'AA:BB:CC:DD:EE:03@bluez', 'AA:BB:CC:DD:EE:03', 'Acme Keys')


def test_bad_input_is_logged_and_survived(upower_world):
    upower_world.start_upower()
    observer = upower_world.start_observer()

    upower_world.add_device('wrong_type', device_props(NativePath='wrong_type', Percentage=dbus.String('50')))
    upower_world.add_device('no_percentage', device_props(NativePath='no_percentage', Percentage=None))
    upower_world.add_device('nan', device_props(NativePath='nan', Percentage=float('nan')))
    upower_world.add_device('over', device_props(NativePath='over', Serial='S-OVER', Percentage=150.0))
    upower_world.add_device('nameless', device_props(NativePath='nameless', Serial='S-NAMELESS', Model='',
                                                     Vendor='Acme'))
    # Announced, but gone before it could be read.
    upower_world.announce('/org/freedesktop/UPower/devices/vanished')

    report = observer.wait_for(lambda devices: len(devices) == 2)
    devices = by_identifier(report['devices'])
    over, nameless = devices['S-OVER@over'], devices['S-NAMELESS@nameless']
    assert over['batteryLevel'] == 100
    assert nameless['name'] == 'Acme Mouse'
    assert observer.settle(0.5) == []

    assert observer.log_count('upower device /org/freedesktop/UPower/devices/wrong_type property Percentage '
                              'has type "s" instead of "d", ignored') == 1
    for line in ['upower device /org/freedesktop/UPower/devices/no_percentage has no percentage, left out',
                 'upower device /org/freedesktop/UPower/devices/nan has percentage nan, left out',
                 'upower device /org/freedesktop/UPower/devices/over has percentage 150 outside 0 to 100, '
                 'clamped to 100',
                 'cannot read upower device /org/freedesktop/UPower/devices/vanished']:
        assert observer.log_count(line) == 1, line

    # A later change of an unrelated property does not repeat the lines.
    upower_world.set_properties('/org/freedesktop/UPower/devices/over', {'UpdateTime': 2000})
    observer.settle(0.5)
    assert observer.log_count('clamped to 100') == 1
    assert observer.stop() == 0


def test_upower_absent_leaving_and_coming_back(upower_world):
    observer = upower_world.start_observer()
    observer.wait_log('upower is not on the system bus')
    upower_world.start_upower()
    path = upower_world.add_device('mouse', device_props(Serial=MOUSE_SERIAL, Percentage=30.0))
    observer.wait_for(lambda devices: [d['batteryLevel'] for d in devices] == [30])

    since = len(observer.reports)
    upower_world.stop_upower()
    observer.wait_for(lambda devices: devices == [], since=since)
    assert observer.settle(0.5) == []

    upower_world.start_upower()
    path = upower_world.add_device('mouse_2', device_props(Serial=MOUSE_SERIAL, Percentage=25.0))
    observer.wait_for(lambda devices: [d['batteryLevel'] for d in devices] == [25], since=since)
    # The subscriptions were renewed with the new owner.
    upower_world.set_properties(path, {'Percentage': 24.0})
    observer.wait_for(lambda devices: [d['batteryLevel'] for d in devices] == [24], since=since)

    log = observer.log()
    assert observer.log_count('upower is not on the system bus') == 1, log
    assert observer.log_count('upower left the system bus') == 1, log
    assert observer.log_count('upower joined the system bus') == 2, log
    assert observer.stop() == 0


def test_identity_survives_a_upower_restart_that_renumbers_the_device(upower_world):
    upower_world.start_upower()
    upower_world.add_device('hidpp_battery_7', device_props(NativePath='hidpp_battery_7', Serial=MOUSE_SERIAL))
    observer = upower_world.start_observer()
    before = observer.wait_for(lambda devices: len(devices) == 1)['devices'][0]

    since = len(observer.reports)
    upower_world.stop_upower()
    observer.wait_for(lambda devices: devices == [], since=since)
    # Back with the device already listed (and numbered anew by the kernel), never announced.
    upower_world.start_upower(devices={'hidpp_battery_12': device_props(
        NativePath='hidpp_battery_12', Serial=MOUSE_SERIAL, Percentage=45.0)})
    after = observer.wait_for(lambda devices: len(devices) == 1, since=since)['devices'][0]
    assert after['batteryLevel'] == 45
    assert (after['identifier'], after['preferenceIdentifier']) == (before['identifier'], MOUSE_SERIAL)
