'''Low-battery notifications in a desktop session of real peers (upowerd on a fake sysfs, dunst
on a virtual display): a server that comes after the agent, and a device taken off its charger
while low.'''
from desktop_world import Dunst, by_name, desktop, still  # noqa: F401  (desktop is a fixture)
from upower_world import wait_until

MOUSE = '00:1F:20:96:33:47'


def test_device_low_at_login_is_told_once_dunst_is_up(desktop):
    upower = desktop.upower
    upower.add_bluetooth_peripheral(MOUSE, 'Fancy Mouse', percent=10, input='mouse')
    upower.start_upower()
    agent = desktop.start_agent(notifications=False)
    wait_until(lambda: by_name(agent.devices()[1]).get('Fancy Mouse', [0, 0, 0])[2] == 10, what='the mouse listed')
    agent.wait_log('error requesting notification authorization')

    agent.dunst = Dunst(agent.workdir, agent.env, agent.session)  # closed with the agent's world
    shown = agent.dunst.wait_summaries(lambda s: s, 'a notification in dunst')
    assert shown == ['Low Battery on Fancy Mouse']
    assert agent.dunst.history()[0]['body'] == '10% of battery remaining'
    assert still(lambda: agent.dunst.summaries() == ['Low Battery on Fancy Mouse'])


def test_device_unplugged_while_low_is_told_once(desktop):
    upower = desktop.upower
    mouse = upower.add_bluetooth_peripheral(MOUSE, 'Fancy Mouse', percent=5, input='mouse', status='Charging')
    upower.start_upower()
    agent = desktop.start_agent()
    client = agent.client('one')
    wait_until(lambda: bool(by_name(agent.devices()[1]).get('Fancy Mouse', [0, 0, 0, False])[3]),
               what='the mouse listed as charging')
    assert still(lambda: agent.dunst.summaries() == [], seconds=0.5)

    upower.set_battery(mouse.battery, status='Discharging')
    shown = agent.dunst.wait_summaries(lambda s: s, 'a notification in dunst')
    assert shown == ['Low Battery on Fancy Mouse']
    upower.set_battery(mouse.battery, capacity=4)
    wait_until(lambda: by_name(client.pushes()[-1])['Fancy Mouse'][2] == 4, what='the push at 4 percent')
    assert still(lambda: agent.dunst.summaries() == ['Low Battery on Fancy Mouse'])
