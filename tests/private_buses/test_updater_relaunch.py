"""What runs once an update is installed: the new version of the agent, with no client's help,
whether the bus daemon activated the agent or it was started without a service manager. A stand-in
agent in a test bundle installs the update it finds on a loopback server. And the relaunched
main application runs outside the agent's sandbox where a user service manager runs."""
import os
import shutil
import subprocess

import pytest

import helpers

AGENT_NAME = "com.example.AmporaTest.Helper"


@pytest.fixture
def world(tmp_path):
    """An installed bundle (version 100) with the stand-in agent, its update to 200 on a loopback
    server, and a private session bus whose service folder can activate the installed agent."""
    helpers.require_tools()
    public, secret = helpers.keygen()
    site = tmp_path / "site"
    site.mkdir()
    new_bundle = helpers.make_bundle(tmp_path / "build" / "Ampora.app", "200", public, "new", agent=True)
    archive = helpers.make_archive(new_bundle, site / "Ampora-200.tar.xz")
    installed = helpers.make_bundle(tmp_path / "Applications" / "Ampora.app", "100", public, "old", agent=True)
    server = helpers.LoopbackServer(site)
    (site / "feed.xml").write_text(helpers.feed_xml(helpers.item_xml(
        "200", server.url(archive.name), archive.stat().st_size, helpers.sign(secret, archive))))
    agent = installed / helpers.AGENT_BUNDLE / "Contents" / "MacOS" / "ampora-helper"

    services = tmp_path / "services"
    services.mkdir()
    (services / f"{AGENT_NAME}.service").write_text(f"[D-BUS Service]\nName={AGENT_NAME}\nExec={agent}\n")
    socket = tmp_path / "bus"
    config = tmp_path / "session.conf"
    config.write_text(f'''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path={socket}</listen><servicedir>{services}</servicedir>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>''')
    address = f"unix:path={socket}"
    # The bus daemon passes its environment on to what it activates.
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address, AMPORA_TEST_AGENT_NAME=AGENT_NAME,
               AMPORA_TEST_FEED=server.url("feed.xml"), HOME=str(tmp_path),
               AMPORA_TEST_HELD_FILE=str(tmp_path / "held"))
    daemon = subprocess.Popen(["dbus-daemon", "--config-file", str(config), "--nofork", "--nopidfile"], env=env)
    assert helpers.wait_until(socket.exists)
    import dbus
    bus = dbus.bus.BusConnection(address)
    driver = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"), "org.freedesktop.DBus")
    old = os.stat(agent)
    world = {"installed": installed, "agent": agent, "old_agent": (old.st_dev, old.st_ino), "env": env,
             "driver": driver, "started": []}
    yield world
    owner = agent_pid(world)
    if owner:
        helpers.kill_pids([owner])
    helpers.end_test_world(installed, world["started"])
    bus.close()
    helpers.stop(daemon)
    server.close()


def agent_pid(world):
    """The process that owns the agent's name now, or None; asks the bus daemon only (no activation)."""
    if not world["driver"].NameHasOwner(AGENT_NAME):
        return None
    try:
        return int(world["driver"].GetConnectionUnixProcessID(AGENT_NAME))
    except Exception:  # the owner left in between
        return None


def running_agent(world):
    """The program file that the name's owner runs: "old", "new" (the one the update put in place)
    or None."""
    pid = agent_pid(world)
    try:
        running = os.stat(f"/proc/{pid}/exe") if pid else None
        on_disk = os.stat(world["agent"])
    except OSError:
        return None
    if not running:
        return None
    running = (running.st_dev, running.st_ino)
    if running == world["old_agent"]:
        return "old"
    return "new" if running == (on_disk.st_dev, on_disk.st_ino) else None


@pytest.mark.parametrize("started_by", ["bus activation", "hand"])
def test_new_version_owns_the_name_after_an_install(world, started_by):
    if started_by == "hand":
        world["started"].append(subprocess.Popen([str(world["agent"])], env=world["env"]))
    else:
        world["driver"].StartServiceByName(AGENT_NAME, 0)  # the one activation: a client's first call
    assert helpers.wait_until(lambda: running_agent(world)) in ("old", "new")
    assert helpers.wait_until(lambda: (world["installed"] / "Contents" / "marker").read_text() == "new", timeout=60)
    # Nobody asks for the agent from here on: the new version must come up by itself and stay.
    assert helpers.wait_until(lambda: running_agent(world) == "new", timeout=30), "the new version does not own the name"
    helpers.wait_until(lambda: False, timeout=1.0)
    assert running_agent(world) == "new"
    # A file the old version held without O_CLOEXEC did not follow it into the new one.
    pid = agent_pid(world)
    held = [fd for fd in os.listdir(f"/proc/{pid}/fd")
            if os.readlink(f"/proc/{pid}/fd/{fd}") == str(world["env"]["AMPORA_TEST_HELD_FILE"])]
    assert len(held) == 1, held
    assert not [p for p in world["installed"].parent.iterdir() if p.name.startswith(".Ampora.app.update-")]


def user_manager_runs():
    if not shutil.which("systemctl"):
        return False
    return subprocess.run(["systemctl", "--user", "show-environment"], capture_output=True,
                          timeout=30).returncode == 0


def test_relaunched_application_runs_outside_the_agents_sandbox(tmp_path):
    helpers.require_tools()
    if not user_manager_runs():
        pytest.skip("no user service manager answers here; the unit tests check what it would be asked")
    bundle = helpers.make_bundle(tmp_path / "Ampora.app", "100", None, "old")
    try:
        result = subprocess.run([str(helpers.DRIVER), "launch", "--bundle", str(bundle), "--sandbox"],
                                capture_output=True, text=True, timeout=60)
        assert result.stdout.strip() == "launched", result.stdout + result.stderr
        pids = helpers.wait_until(lambda: helpers.launches(bundle))
        assert pids
        status = dict(line.split(":", 1) for line in open(f"/proc/{pids[0]}/status").read().splitlines())
        assert status["NoNewPrivs"].strip() == "0"
        assert status["Seccomp"].strip() == "0"
    finally:
        helpers.kill_pids(helpers.launches(bundle))
