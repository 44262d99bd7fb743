"""A child process that started the analytics client crashes: it leaves a report, and the next
start sends it, with the app secret in its header, to a loopback ingestion server; with the
user's switch off nothing is written, sent or kept, and what is sent never names the home
folder."""
import json
import os
import shutil
import signal
import subprocess

import helpers

SECRET = "0b7d2c1e-5a4f-4e3b-9c8d-7f6e5d4c3b2a"


def run(state, url, *flags, driver=None, env=None):
    return subprocess.run([str(driver or helpers.DRIVER), "analytics", "--state", str(state), "--url", url,
                           "--secret", SECRET, *flags], capture_output=True, text=True, timeout=90, env=env)


def received(record):
    return [json.loads(line) for line in record.read_text().splitlines()] if record.exists() else []


def test_crash_report_is_sent_at_the_next_start(tmp_path):
    helpers.require_tools()
    state = tmp_path / "state"
    record = tmp_path / "received.jsonl"

    # The ingestion service is down at first: everything stays spooled.
    down = helpers.LoopbackServer(tmp_path, record=record, fail_posts=True)
    try:
        crashed = run(state, down.url("v1/events"), "--crash")
    finally:
        down.close()
    assert crashed.returncode == -signal.SIGSEGV
    assert crashed.stdout.strip() == "sent 0 kept 1"
    reports = list((state / "crashes").glob("*.crash"))
    assert len(reports) == 1
    assert "signal: 11 (SIGSEGV)" in reports[0].read_text()

    record.unlink()
    up = helpers.LoopbackServer(tmp_path, record=record)
    try:
        started = run(state, up.url("v1/events"))
    finally:
        up.close()
    assert started.returncode == 0, started.stderr
    assert started.stdout.strip() == "sent 3 kept 0"  # the report and both start events
    posts = received(record)
    assert len(posts) == 3
    for post in posts:
        assert post["path"] == "/v1/events"
        assert post["headers"].get("X-Ampora-App-Secret") == SECRET
        assert post["headers"].get("Content-Type") == "application/json"
    bodies = [json.loads(post["body"]) for post in posts]
    crashes = [b for b in bodies if b["type"] == "crash"]
    assert len(crashes) == 1 and "SIGSEGV" in crashes[0]["report"] and "backtrace:" in crashes[0]["report"]
    assert sorted(b["type"] for b in bodies) == ["crash", "start", "start"]
    assert all(b["appVersion"] and b["os"] for b in bodies)
    assert list((state / "crashes").iterdir()) == [] and list((state / "events").iterdir()) == []
    assert SECRET not in started.stderr + crashed.stderr, "the secret is never logged"


def test_home_folder_never_leaves_and_the_switch_stops_everything(tmp_path):
    helpers.require_tools()
    # The program runs from inside the user's home, as a bundle installed there does.
    home = tmp_path / "home" / "alice"
    driver = home / "Applications" / "updater-driver"
    driver.parent.mkdir(parents=True)
    shutil.copy2(helpers.DRIVER, driver)
    env = dict(os.environ, HOME=str(home))
    # With the switch off no handler of ours is installed, so a sanitizer build's own handler
    # would take the fault and end with its exit code; let the signal's default action end it.
    for name in ("ASAN_OPTIONS", "TSAN_OPTIONS"):
        env[name] = (env.get(name, "") + " handle_segv=0").strip()
    state = home / ".local" / "state" / "helper"
    record = tmp_path / "received.jsonl"

    def crash_then_start(*flags):
        down = helpers.LoopbackServer(tmp_path, record=tmp_path / "unused.jsonl", fail_posts=True)
        try:
            crashed = run(state, down.url("v1/events"), "--crash", *flags, driver=driver, env=env)
        finally:
            down.close()
        assert crashed.returncode == -signal.SIGSEGV
        written = [p.read_text() for p in (state / "crashes").glob("*.crash")]
        up = helpers.LoopbackServer(tmp_path, record=record)
        try:
            started = run(state, up.url("v1/events"), *flags, driver=driver, env=env)
        finally:
            up.close()
        assert started.returncode == 0, started.stderr
        return written, started.stdout.strip()

    written, summary = crash_then_start()
    assert len(written) == 1 and str(driver) in written[0], "the report on disk keeps its paths"
    assert summary == "sent 3 kept 0"
    bodies = [post["body"] for post in received(record)]
    assert bodies and all(str(home) not in body for body in bodies), bodies
    report = next(json.loads(b)["report"] for b in bodies if json.loads(b)["type"] == "crash")
    assert "~/Applications/updater-driver" in report, report

    # Off: the crash leaves no report, and what was spooled while on is removed unsent.
    record.unlink()
    down = helpers.LoopbackServer(tmp_path, record=tmp_path / "unused.jsonl", fail_posts=True)
    try:
        assert run(state, down.url("v1/events"), driver=driver, env=env).stdout.strip() == "sent 0 kept 1"
    finally:
        down.close()
    written, summary = crash_then_start("--off")
    assert written == [] and summary == "sent 0 kept 0"
    assert received(record) == [], "nothing reaches the ingestion server"
    assert list((state / "crashes").iterdir()) == [] and list((state / "events").iterdir()) == []
