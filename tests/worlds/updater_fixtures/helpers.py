"""Shared pieces of the updater and crash-report integration tests: the test programs,
loopback servers, private session buses with a mock notification server, and test bundles."""
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import pytest

PYTHON = sys.executable  # the interpreter CTest found with python3-dbusmock
HERE = pathlib.Path(__file__).resolve().parent
BUILD = pathlib.Path(os.environ.get("AMPORA_BUILD_DIR", HERE.parents[2] / "build"))
TOOLS = BUILD / "tests" / "updater_tools"
DRIVER = TOOLS / "updater-driver"
FAKE_APP = TOOLS / "fake-main-app"
FAKE_AGENT = TOOLS / "fake-agent"
AGENT_BUNDLE = pathlib.Path("Contents/Library/LoginItems/AmporaHelper.app")

MAIN_APP_NAME = "Ampora"
MAIN_APP_DESKTOP_ENTRY = "com.ampora.Battery"
APP_ID = "com.example.AmporaTest"


def require_tools():
    if not DRIVER.exists() or not FAKE_APP.exists() or not FAKE_AGENT.exists():
        pytest.skip(f"test programs not built: {TOOLS} (tests/updater_tools)")


def stop(process, timeout=10):
    """Ends a process this test started: SIGTERM, then SIGKILL."""
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=timeout)


def wait_until(condition, timeout=20.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended too.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class LoopbackServer:
    def __init__(self, directory, record=None, fail_posts=False):
        args = [PYTHON, "-u", str(HERE / "loopback_server.py"), "--directory", str(directory)]
        if record:
            args += ["--record", str(record)]
        if fail_posts:
            args.append("--fail-posts")
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("PORT "):
            stop(self.process)
            raise RuntimeError("loopback server did not start")
        self.port = int(line.split()[1])

    def url(self, name=""):
        return f"http://127.0.0.1:{self.port}/{name}"

    def close(self):
        stop(self.process)
        self.process.stdout.close()


def keygen():
    out = subprocess.run([str(DRIVER), "keygen"], capture_output=True, text=True, check=True, timeout=30).stdout
    keys = dict(line.split(" ", 1) for line in out.splitlines())
    return keys["public"], keys["secret"]


def sign(secret, path):
    return subprocess.run([str(DRIVER), "sign", secret, str(path)], capture_output=True, text=True, check=True,
                          timeout=30).stdout.strip()


def make_bundle(path, version, public_key, marker, agent=False):
    """A main-application bundle whose executable is the fake main application; with agent, the
    fake agent in its place inside (AGENT_BUNDLE, executable ampora-helper)."""
    path = pathlib.Path(path)
    (path / "Contents" / "MacOS").mkdir(parents=True)
    key = f"<key>AmporaUpdatePublicKey</key><string>{public_key}</string>" if public_key else ""
    (path / "Contents" / "Info.plist").write_text(
        '<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>'
        f"<key>CFBundleIdentifier</key><string>{APP_ID}</string>"
        "<key>CFBundleExecutable</key><string>Ampora</string>"
        f"<key>CFBundleVersion</key><string>{version}</string>"
        f"<key>CFBundleShortVersionString</key><string>{version}</string>"
        f"{key}</dict></plist>")
    shutil.copy2(FAKE_APP, path / "Contents" / "MacOS" / "Ampora")
    (path / "Contents" / "marker").write_text(marker)
    if agent:
        helper = path / AGENT_BUNDLE
        (helper / "Contents" / "MacOS").mkdir(parents=True)
        (helper / "Contents" / "Info.plist").write_text(
            '<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>'
            f"<key>CFBundleIdentifier</key><string>{APP_ID}.Helper</string>"
            "<key>CFBundleExecutable</key><string>ampora-helper</string>"
            f"<key>CFBundleVersion</key><string>{version}</string></dict></plist>")
        program = helper / "Contents" / "MacOS" / "ampora-helper"
        shutil.copy2(FAKE_AGENT, program)
        if shutil.which("strip"):  # a smaller archive packs and unpacks much faster
            subprocess.run(["strip", "--strip-debug", str(program)], check=True, timeout=60)
    return path


def make_archive(bundle, out):
    subprocess.run(["tar", "--create", "--xz", "--file", str(out), "--directory", str(bundle.parent), bundle.name],
                   check=True, timeout=60)
    return out


def item_xml(version, url, length, signature):
    return (f"<item><title>Ampora {version}</title>"
            f"<au:buildVersion>{version}</au:buildVersion><au:displayVersion>{version}</au:displayVersion>"
            f'<enclosure url="{url}" length="{length}" type="application/x-xz" au:ed25519Signature="{signature}"/>'
            "</item>")


def feed_xml(*items):
    return ('<?xml version="1.0" encoding="utf-8"?>'
            '<rss version="2.0" xmlns:au="urn:ampora:update-feed:1"><channel><title>Ampora</title>'
            + "".join(items) + "</channel></rss>")


def launches(bundle):
    path = pathlib.Path(bundle) / "Contents" / "launches"
    return [int(line) for line in path.read_text().split()] if path.exists() else []


def kill_pids(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def end_test_world(installed, started):
    """Ends what a test left running: the main application relaunched after an install (it
    notes itself a moment after it starts) and the processes the test started."""
    if (pathlib.Path(installed) / "Contents" / "marker").read_text() == "new":
        wait_until(lambda: launches(installed), timeout=10)
    kill_pids(launches(installed))
    for process in started:
        stop(process)


class PrivateSessionBus:
    """A private session bus with python-dbusmock's notification daemon on it; capabilities: what
    its GetCapabilities answers (a list of names), when not the template's own."""

    def __init__(self, capabilities=None):
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                       stdout=subprocess.PIPE, text=True)
        self.address = self.daemon.stdout.readline().strip()
        self.env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        parameters = ["-p", json.dumps({"capabilities": " ".join(capabilities)})] if capabilities is not None else []
        self.mock = subprocess.Popen([PYTHON, "-m", "dbusmock", "--template", "notification_daemon", *parameters],
                                     env=self.env, stdout=subprocess.DEVNULL)
        import dbus
        self.bus = dbus.bus.BusConnection(self.address)
        if not wait_until(lambda: self.bus.name_has_owner("org.freedesktop.Notifications"), timeout=20):
            self.close()
            raise RuntimeError("mock notification server did not start")
        obj = self.bus.get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications")
        self.mock_iface = dbus.Interface(obj, "org.freedesktop.DBus.Mock")

    def notifications(self):
        """Notify calls so far: dicts with app_name, id (the answer), summary, body, actions, hints."""
        out = []
        next_id = 1  # the template numbers new notifications from 1
        for _, args in self.mock_iface.GetMethodCalls("Notify"):
            replaces = int(args[1])
            if not replaces:
                next_id += 1
            out.append({"app_name": str(args[0]), "replaces_id": replaces, "summary": str(args[3]),
                        "body": str(args[4]), "actions": [str(a) for a in args[5]],
                        "hints": {str(k): str(v) for k, v in args[6].items()},
                        "id": replaces if replaces else next_id - 1})
        return out

    def invoke_action(self, notification_id, key):
        import dbus
        self.mock_iface.EmitSignal("org.freedesktop.Notifications", "ActionInvoked", "us",
                                   [dbus.UInt32(notification_id), key])

    def close(self):
        stop(self.mock)
        stop(self.daemon)
        self.daemon.stdout.close()
