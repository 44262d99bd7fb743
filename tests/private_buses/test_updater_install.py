"""The interactive flow on a private session bus with python-dbusmock's notification server:
what the user is shown, and an install into a temporary main bundle that ends the running main
application (SIGTERM), swaps the bundle, relaunches it, and changes nothing when the signature is bad."""
import shutil
import subprocess

import pytest

import helpers


@pytest.fixture
def bus():
    helpers.require_tools()
    session = helpers.PrivateSessionBus()
    yield session
    session.close()


@pytest.fixture
def world(tmp_path):
    """An installed bundle (version 100) and a loopback server with its update to 200."""
    helpers.require_tools()
    public, secret = helpers.keygen()
    site = tmp_path / "site"
    site.mkdir()
    new_bundle = helpers.make_bundle(tmp_path / "build" / "Ampora.app", "200", public, "new")
    archive = helpers.make_archive(new_bundle, site / "Ampora-200.tar.xz")
    installed = helpers.make_bundle(tmp_path / "Applications" / "Ampora.app", "100", public, "old")
    server = helpers.LoopbackServer(site)
    _, other_secret = helpers.keygen()

    def feed(name, version="200", signature=None):
        length = archive.stat().st_size
        signature = signature or helpers.sign(secret, archive)
        (site / name).write_text(helpers.feed_xml(
            helpers.item_xml(version, server.url(archive.name), length, signature)))
        return server.url(name)

    world = {"installed": installed, "feed": feed, "wrong_signature": helpers.sign(other_secret, archive),
             "tmp": tmp_path, "started": []}
    yield world
    helpers.end_test_world(installed, world["started"])
    server.close()


def start_driver(world, bus, feed, *flags):
    # A state folder of the test's own: the time of the last feed read is kept there.
    env = dict(bus.env, XDG_STATE_HOME=str(world["tmp"] / "state"))
    process = subprocess.Popen([str(helpers.DRIVER), "check", "--bundle", str(world["installed"]), "--feed", feed,
                                *flags], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    world["started"].append(process)
    return process


def start_main_app(world):
    app = subprocess.Popen([str(world["installed"] / "Contents" / "MacOS" / "Ampora")])
    world["started"].append(app)
    assert helpers.wait_until(lambda: app.pid in helpers.launches(world["installed"]))
    return app


def wait_for_notification(bus, summary):
    found = helpers.wait_until(lambda: [n for n in bus.notifications() if n["summary"] == summary])
    assert found, f"no notification {summary!r}; shown: {bus.notifications()}"
    return found[-1]


def staging_left(world):
    return [p for p in world["installed"].parent.iterdir() if p.name.startswith(".Ampora.app.update-")]


@pytest.mark.parametrize("name, version, summary, body", [
    ("same.xml", "100", "Ampora is up to date", "Version 100 is the newest"),
    ("broken.xml", None, "Update check failed", "not well-formed XML"),
])
def test_interactive_check_shows_its_result(world, bus, name, version, summary, body):
    url = world["feed"](name, version) if version else world["feed"](name)
    if not version:
        path = world["tmp"] / "site" / name
        path.write_text(path.read_text()[:120])
    start_driver(world, bus, url, "--interactive")
    shown = wait_for_notification(bus, summary)
    assert body in shown["body"]
    assert shown["app_name"] == helpers.MAIN_APP_NAME
    assert shown["hints"].get("desktop-entry") == helpers.MAIN_APP_DESKTOP_ENTRY
    assert shown["actions"] == []


def test_a_flood_of_checks_pops_up_once(world, bus):
    driver = start_driver(world, bus, world["feed"]("feed.xml"), "--interactive", "--repeat", "50")
    finished = 0
    for line in driver.stdout:
        finished += line.startswith("finished ")
        if finished == 50:
            break
    assert finished == 50
    helpers.wait_until(lambda: False, timeout=0.5)  # room for a late notification
    assert [n["summary"] for n in bus.notifications()] == ["Ampora 200 is available"]
    helpers.stop(driver)
    assert driver.stderr.read().count("not shown again") == 49


def test_feed_text_shows_as_text_in_the_offer(world, bus):
    url = world["feed"]("notes.xml")
    path = world["tmp"] / "site" / "notes.xml"
    path.write_text(path.read_text().replace(
        "</au:displayVersion>",
        "</au:displayVersion><au:releaseNotes>https://notes.example/200?from=100&amp;to=200&amp;b=%3Cb%3E</au:releaseNotes>"))
    start_driver(world, bus, url, "--interactive")
    offer = wait_for_notification(bus, "Ampora 200 is available")
    # The notification server reads a body as markup: & < > come escaped.
    assert "Release notes: https://notes.example/200?from=100&amp;to=200&amp;b=" in offer["body"]
    assert "&to=" not in offer["body"]


def test_found_update_is_offered_then_installed_and_relaunched(world, bus):
    # An older copy of the same application, run from another folder, is not the one replaced.
    elsewhere = world["tmp"] / "Elsewhere" / "Ampora.app"
    shutil.copytree(world["installed"], elsewhere, symlinks=True)
    other = subprocess.Popen([str(elsewhere / "Contents" / "MacOS" / "Ampora")])
    world["started"].append(other)
    assert helpers.wait_until(lambda: other.pid in helpers.launches(elsewhere))
    app = start_main_app(world)
    # As at the agent's start: a background check whose hook asks for the interactive flow.
    driver = start_driver(world, bus, world["feed"]("feed.xml"), "--found-asks-interactive")
    offer = wait_for_notification(bus, "Ampora 200 is available")
    assert offer["actions"][0::2] == ["install", "dismiss"]
    assert offer["app_name"] == helpers.MAIN_APP_NAME
    assert offer["hints"].get("desktop-entry") == helpers.MAIN_APP_DESKTOP_ENTRY

    bus.invoke_action(offer["id"], "install")
    out, err = driver.communicate(timeout=60)
    assert driver.returncode == 0, err
    lines = out.splitlines()
    assert lines[0] == "found 200"
    assert [line for line in lines if line.startswith("finished ")] == ["finished update=200 interactive=1 error=none"]
    assert "relaunch-hook" in lines

    assert app.wait(timeout=10) == -15, "the running main application is asked to end, not killed"
    assert other.poll() is None, "the copy elsewhere keeps running"
    installed = world["installed"]
    assert (installed / "Contents" / "marker").read_text() == "new"
    relaunched = helpers.wait_until(lambda: helpers.launches(installed))
    assert relaunched and helpers.pid_alive(relaunched[0])
    assert staging_left(world) == []


def test_bad_signature_installs_nothing_and_says_so(world, bus):
    app = start_main_app(world)
    driver = start_driver(world, bus, world["feed"]("feed.xml", signature=world["wrong_signature"]), "--interactive")
    offer = wait_for_notification(bus, "Ampora 200 is available")
    bus.invoke_action(offer["id"], "install")
    failure = wait_for_notification(bus, "Update failed")
    assert "signature" in failure["body"]
    helpers.stop(driver)
    out = driver.stdout.read()
    assert "install-failed" in out and "relaunch-hook" not in out
    assert app.poll() is None, "the main application keeps running"
    assert (world["installed"] / "Contents" / "marker").read_text() == "old"
    assert helpers.launches(world["installed"]) == [app.pid]
    assert staging_left(world) == []


def test_dismissed_offer_installs_nothing(world, bus):
    driver = start_driver(world, bus, world["feed"]("feed.xml"), "--interactive")
    offer = wait_for_notification(bus, "Ampora 200 is available")
    bus.invoke_action(offer["id"], "dismiss")
    # A later click on the same, answered notification is not taken as a choice either.
    bus.invoke_action(offer["id"], "install")
    helpers.wait_until(lambda: False, timeout=1.0)
    helpers.stop(driver)
    assert "installing" not in driver.stderr.read()
    assert (world["installed"] / "Contents" / "marker").read_text() == "old"


def forge(bus, member, signature, *args):
    """Another program on the bus sends the notification server's signal straight to every
    connection (the bus delivers a signal addressed to a connection whatever its match rules)."""
    import dbus
    import dbus.lowlevel
    forger = dbus.bus.BusConnection(bus.address)
    try:
        for name in forger.list_names():
            if name.startswith(":") and name != forger.get_unique_name():
                message = dbus.lowlevel.SignalMessage("/org/freedesktop/Notifications",
                                                      "org.freedesktop.Notifications", member)
                message.set_destination(name)
                message.append(*args, signature=signature)
                forger.send_message(message)
        forger.list_names()  # a round trip: the bus has passed all of them on
    finally:
        forger.close()


def test_only_the_notification_server_presses_the_buttons(world, bus):
    import dbus
    driver = start_driver(world, bus, world["feed"]("feed.xml"), "--found-asks-interactive")
    offer = wait_for_notification(bus, "Ampora 200 is available")
    for notification_id in range(17):
        forge(bus, "ActionInvoked", "us", dbus.UInt32(notification_id), "install")
    for notification_id in range(17):
        forge(bus, "NotificationClosed", "uu", dbus.UInt32(notification_id), dbus.UInt32(2))
    assert not helpers.wait_until(lambda: (world["installed"] / "Contents" / "marker").read_text() == "new",
                                  timeout=2.0), "a forged press installed the update"
    assert driver.poll() is None

    # The offer still stands, and the server's own press installs.
    bus.invoke_action(offer["id"], "install")
    out, err = driver.communicate(timeout=60)
    assert driver.returncode == 0, err
    assert "finished update=200 interactive=1 error=none" in out.splitlines()
    assert (world["installed"] / "Contents" / "marker").read_text() == "new"


@pytest.fixture
def bus_without_buttons():
    helpers.require_tools()
    session = helpers.PrivateSessionBus(capabilities=["body", "body-markup", "persistence"])
    yield session
    session.close()


def ctl(bus, driver):
    """ampora-ctl against the driver, which serves the agent's install request on its connection."""
    line = driver.stdout.readline()
    assert line.startswith("bus :"), line
    return lambda *args: subprocess.run([str(helpers.BUILD / "ampora-ctl"), "--service", line.split()[1], *args],
                                        env=bus.env, capture_output=True, text=True, timeout=30)


def test_without_buttons_the_offer_names_the_command_that_installs(world, bus_without_buttons):
    bus = bus_without_buttons
    app = start_main_app(world)
    driver = start_driver(world, bus, world["feed"]("feed.xml"), "--interactive", "--install-requests")
    run = ctl(bus, driver)
    offer = wait_for_notification(bus, "Ampora 200 is available")
    assert 'run "ampora-ctl install-update"' in offer["body"]

    r = run("install-update")
    assert r.returncode == 0, r.stderr
    out, err = driver.communicate(timeout=60)
    assert driver.returncode == 0, err
    assert "relaunch-hook" in out.splitlines()
    assert app.wait(timeout=10) == -15
    assert (world["installed"] / "Contents" / "marker").read_text() == "new"


@pytest.mark.parametrize("name, version, signature, expected", [
    # Up to date: nothing is on offer.
    ("same.xml", "100", None, "no update is on offer"),
    # Offered, but its archive was not signed by the bundle's key: the install verifies it.
    ("feed.xml", "200", "wrong", "update not installed"),
])
def test_install_request_installs_nothing_unverified_or_unoffered(world, bus_without_buttons, name, version,
                                                                   signature, expected):
    bus = bus_without_buttons
    signature = world["wrong_signature"] if signature else None
    driver = start_driver(world, bus, world["feed"](name, version, signature), "--interactive", "--install-requests")
    run = ctl(bus, driver)
    assert helpers.wait_until(lambda: bus.notifications())
    r = run("install-update")
    if version == "100":
        assert r.returncode == 1 and "nothing installed: no update is on offer" in r.stderr
    else:
        assert r.returncode == 0, r.stderr
        wait_for_notification(bus, "Update failed")
    helpers.stop(driver)
    assert expected in driver.stderr.read()
    assert (world["installed"] / "Contents" / "marker").read_text() == "old"


@pytest.mark.parametrize("case, refusal", [
    ("declined", 'the update was put off with "Not Now"'),
    ("failed", "this version failed to install"),
])
def test_install_request_refuses_a_put_off_or_failed_offer(world, bus_without_buttons, case, refusal):
    bus = bus_without_buttons
    signature = world["wrong_signature"] if case == "failed" else None
    driver = start_driver(world, bus, world["feed"]("feed.xml", signature=signature), "--interactive",
                          "--install-requests")
    run = ctl(bus, driver)
    offer = wait_for_notification(bus, "Ampora 200 is available")
    if case == "declined":
        bus.invoke_action(offer["id"], "dismiss")
        helpers.wait_until(lambda: False, timeout=1.0)
    else:
        assert run("install-update").returncode == 0
        wait_for_notification(bus, "Update failed")
    r = run("install-update")
    assert r.returncode == 1 and refusal in r.stderr, r.stderr
    helpers.stop(driver)
    failures = [n for n in bus.notifications() if n["summary"] == "Update failed"]
    assert len(failures) == (1 if case == "failed" else 0), "a failed version is not downloaded again"
    assert (world["installed"] / "Contents" / "marker").read_text() == "old"
