"""Background update checks against feeds served by a loopback HTTP server: the update-found
hook is called only for a newer version, and bad feeds end the check with a logged reason."""
import subprocess

import pytest

import helpers


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    helpers.require_tools()
    root = tmp_path_factory.mktemp("feeds")
    public, secret = helpers.keygen()
    new_bundle = helpers.make_bundle(root / "build" / "Ampora.app", "200", public, "new")
    archive = helpers.make_archive(new_bundle, root / "Ampora-200.tar.xz")
    length = archive.stat().st_size
    good = helpers.sign(secret, archive)
    _, other_secret = helpers.keygen()
    wrong = helpers.sign(other_secret, archive)
    url = "http://127.0.0.1/Ampora-200.tar.xz"  # never fetched by a check
    feeds = {
        "newer.xml": helpers.feed_xml(helpers.item_xml("150", url, length, good), helpers.item_xml("200", url, length, good)),
        "same.xml": helpers.feed_xml(helpers.item_xml("100", url, length, good)),
        "older.xml": helpers.feed_xml(helpers.item_xml("99", url, length, good)),
        "malformed.xml": helpers.feed_xml(helpers.item_xml("200", url, length, good))[:150],
        "huge.xml": helpers.feed_xml("<!--" + "x" * (2 * 1024 * 1024) + "-->", helpers.item_xml("200", url, length, good)),
        # A check cannot tell a wrong signature: the install refuses it (see test_updater_install).
        "wrong-signature.xml": helpers.feed_xml(helpers.item_xml("200", url, length, wrong)),
        "unreadable-signature.xml": helpers.feed_xml(helpers.item_xml("200", url, length, "not-base64!")),
        "plain-http-archive.xml": helpers.feed_xml(helpers.item_xml("200", "http://updates.ampora.example/a.tar.xz", length, good)),
    }
    # The version to show as a hostile feed writes it, and many items the reading leaves out.
    shown = "2.0\x1b[31m\u202e\nInstall now " + "x" * 500
    dirty = helpers.item_xml("200", url, length, good).replace(">200</au:displayVersion>",
                                                               f">{shown}</au:displayVersion>")
    bad = (helpers.item_xml(f"9.\u202e{i}", url, length, good) for i in range(300))
    feeds["dirty.xml"] = helpers.feed_xml(dirty, *bad)
    for name, text in feeds.items():
        (root / name).write_bytes(text.encode())
    installed = helpers.make_bundle(root / "Applications" / "Ampora.app", "100", public, "old")
    server = helpers.LoopbackServer(root)
    yield server, installed, root
    server.close()


def check(server, installed, tmp_path, feed):
    env = {"PATH": "/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS": f"unix:path={tmp_path}/no-bus", "HOME": str(tmp_path)}
    result = subprocess.run([str(helpers.DRIVER), "check", "--bundle", str(installed), "--feed", feed],
                            capture_output=True, text=True, timeout=90, env=env)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines(), result.stderr


@pytest.mark.parametrize("feed, found, error", [
    ("newer.xml", "200", None),
    ("same.xml", None, None),
    ("older.xml", None, None),
    ("wrong-signature.xml", "200", None),
    ("malformed.xml", None, "not well-formed XML"),
    ("huge.xml", None, "larger than"),
    ("unreadable-signature.xml", None, "no valid update"),
    ("plain-http-archive.xml", None, "no valid update"),
    ("missing.xml", None, "status 404"),
])
def test_background_check_calls_the_hook_only_for_a_newer_version(site, tmp_path, feed, found, error):
    server, installed, _ = site
    lines, stderr = check(server, installed, tmp_path, server.url(feed))
    hooks = [line for line in lines if line.startswith("found ")]
    assert hooks == ([f"found {found}"] if found else []), lines
    finished = [line for line in lines if line.startswith("finished ")]
    assert len(finished) == 1, lines
    assert f"update={found or 'none'}" in finished[0]
    assert "interactive=0" in finished[0]
    if error:
        assert error in finished[0], finished[0]
        assert "update check failed" in stderr
    else:
        assert finished[0].endswith("error=none")
    assert (installed / "Contents" / "marker").read_text() == "old"


def test_feed_address_must_be_https_or_loopback(site, tmp_path):
    server, installed, root = site
    lines, stderr = check(server, installed, tmp_path, f"file://{root}/newer.xml")
    assert [line for line in lines if line.startswith("found ")] == []
    assert "no update feed is set" in lines[-1]
    assert "file addresses are not accepted" in stderr


def test_feed_text_reaches_the_log_cleaned_and_bounded_and_skipped_items_in_one_line(site, tmp_path):
    server, installed, _ = site
    lines, stderr = check(server, installed, tmp_path, server.url("dirty.xml"))
    assert [line for line in lines if line.startswith("found ")] == ["found 200"], lines
    found = [line for line in stderr.splitlines() if "update found: version " in line]
    assert len(found) == 1, stderr
    replaced = "\ufffd"
    shown = f"2.0{replaced}[31m{replaced}{replaced}Install now "
    assert found[0].endswith(f"update found: version {shown}{'x' * (64 - len(shown.encode()))} (200)"), found[0]
    skipped = [line for line in stderr.splitlines() if "update feed: skipped" in line]
    assert len(skipped) == 1, stderr
    assert skipped[0].endswith(f'update feed: skipped item 2: build version "9.{replaced}0" is not a dotted number, '
                               "and 299 more"), skipped[0]
    assert "\x1b" not in stderr and "\u202e" not in stderr
