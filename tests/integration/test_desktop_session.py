'''The agent in a desktop session of real peers: upowerd on a fake sysfs, a BlueZ stand-in,
dunst as the notification server (desktop_world).'''
from agent_world import AGENT_ID
from desktop_world import by_name, desktop, still  # noqa: F401  (desktop is a fixture)
from upower_world import wait_until

MOUSE = '00:1F:20:96:33:47'
KEYBOARD = '00:1F:20:96:33:48'


def test_peripherals_and_laptop_battery_through_a_low_battery_and_a_reconnect(desktop):
    upower = desktop.upower
    upower.add_laptop_battery(percent=80)
    mouse = upower.add_bluetooth_peripheral(MOUSE, 'Fancy Mouse', percent=30, input='mouse')
    upower.add_bluetooth_peripheral(KEYBOARD, 'Fancy Keyboard', percent=70, input='keyboard')
    upower.start_upower()
    agent = desktop.start_agent()
    client = agent.client('one')
    wait_until(lambda: len(agent.devices()[1]) == 3, what='three devices')
    devices = by_name(agent.devices()[1])
    assert {name: int(d[4]) for name, d in devices.items()} == {'Fancy Mouse': 1, 'Fancy Keyboard': 2, 'Battery': 3}
    identifier = str(devices['Fancy Mouse'][0])

    upower.set_battery(mouse.battery, capacity=15)
    client.wait_pushes(1)
    wait_until(lambda: by_name(client.pushes()[-1])['Fancy Mouse'][2] == 15, what='the low level pushed')
    shown = agent.dunst.wait_summaries(lambda s: 'Low Battery on Fancy Mouse' in s, 'the notification in dunst')
    assert shown == ['Low Battery on Fancy Mouse']
    assert agent.dunst.history()[0]['appname'] == 'Ampora'

    # The mouse goes and comes back under a new kernel number, lower still: the same device,
    # told once within the interval.
    upower.remove_sysfs(mouse.battery)
    wait_until(lambda: 'Fancy Mouse' not in by_name(agent.devices()[1]), what='the mouse gone')
    again = upower.add_bluetooth_peripheral(MOUSE, 'Fancy Mouse', percent=14, input='mouse')
    wait_until(lambda: by_name(agent.devices()[1]).get('Fancy Mouse', [0, 0, 0])[2] == 14, what='the mouse back')
    assert str(by_name(agent.devices()[1])['Fancy Mouse'][0]) == identifier
    assert still(lambda: agent.dunst.summaries() == ['Low Battery on Fancy Mouse'])
    assert again.battery != mouse.battery


def test_a_restarted_upowerd_leaves_the_list_whole(desktop):
    upower = desktop.upower
    upower.add_laptop_battery(percent=80)
    upower.add_bluetooth_peripheral(MOUSE, 'Fancy Mouse', percent=60, input='mouse')
    upower.start_upower()
    agent = desktop.start_agent()
    wait_until(lambda: len(agent.devices()[1]) == 2, what='two devices')
    before = sorted(map(tuple, agent.devices()[1]))
    upower.stop_upower()
    wait_until(lambda: len(agent.devices()[1]) == 0, what='the list emptied')
    upower.start_upower()
    wait_until(lambda: sorted(map(tuple, agent.devices()[1])) == before, what='the same list again')
