#!/usr/bin/python3
"""The real window as a screen reader meets it, through AT-SPI (run by atspi_session.sh on a private display):
the sign-in and test pages show their controls with names and roles, a screen reader's "activate" moves on to
the test page and to the settings, and a key press on a focused switch changes the state it reports.

    atspi_tree.py NIMBREL     (the system Python: pyatspi comes from Debian's python3-pyatspi)
"""
import os
import subprocess
import sys
import tempfile
import time

import pyatspi


def fail(message, app=None):
    print("FAIL: " + message, file=sys.stderr)
    if app is not None:
        print("tree:", file=sys.stderr)
        for role, name, _ in walk(app):
            print(f"  {role}: {name}", file=sys.stderr)
    sys.exit(1)


def walk(node, depth=0):
    """(role name, name, object) of every showing object below `node`."""
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        if child is None:
            continue
        try:
            showing = child.getState().contains(pyatspi.STATE_SHOWING)
            role, name = child.getRoleName(), child.name
        except Exception:
            continue
        if showing:
            yield role, name, child
            yield from walk(child, depth + 1)


def wait_for(condition, seconds=60):
    """Polls for up to `seconds`; the bound only keeps a broken run from hanging."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        result = condition()
        if result:
            return result
        time.sleep(0.2)
    return None


def find(app, role, name):
    """The first showing object named `name` whose role is `role` (or one of a tuple of roles)."""
    roles = role if isinstance(role, tuple) else (role,)
    for r, n, obj in walk(app):
        if r in roles and n == name:
            return obj
    return None


def expect_controls(app, page, wanted):
    missing = lambda: [w for w in wanted if find(app, *w) is None]
    if wait_for(lambda: not missing(), 30) is None:
        fail(f"{page}: not in the tree: {missing()}", app)


def activate(obj):
    action = obj.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    for wanted in ("press", "toggle", "Press", "Toggle"):
        if wanted in names:
            action.doAction(names.index(wanted))
            return
    fail(f"no press action on {obj.name}: {names}")


def main():
    nimbrel = sys.argv[1]
    work = tempfile.mkdtemp()
    env = dict(os.environ, LOCALAPPDATA=os.path.join(work, "data"), NBL_APP_MODE="CLIENT",
               XDG_RUNTIME_DIR=os.path.join(work, "run"), NBL_SITE_URL="https://127.0.0.1:9")
    os.makedirs(env["LOCALAPPDATA"])
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    log = open(os.path.join(work, "nimbrel.log"), "w")
    proc = subprocess.Popen([nimbrel], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        run(proc)
    finally:
        proc.kill()
        proc.wait()


def run(proc):
    desktop = pyatspi.Registry.getDesktop(0)

    def our_app():
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.get_process_id() == proc.pid:
                    return app
            except Exception:
                continue
        return None

    app = wait_for(our_app)
    if app is None:
        fail("the program never appeared on the accessibility bus")

    # The sign-in screen: tabs, the form's fields named by their placeholders, the buttons and links.
    expect_controls(app, "sign-in", [
        ("push button", "Вход в аккаунт"),
        ("text", "Email"),
        (("password text", "text"), "Пароль"),
        ("push button", "Продолжить без аккаунта"),
        ("push button", "Условия использования"),
    ])
    activate(find(app, "push button", "Продолжить без аккаунта"))

    # The test page: the icon-only buttons by their names, the page tabs with the shown one selected.
    expect_controls(app, "test page", [
        ("push button", "Начать тест"),
        ("push button", "Выбор сервера"),
        ("push button", "Обновить список серверов"),
        ("push button", "Уведомления"),
        ("page tab", "Тест скорости"),
        ("page tab", "Настройки"),
    ])
    tab = find(app, "page tab", "Тест скорости")
    if not tab.getState().contains(pyatspi.STATE_SELECTED):
        fail("the shown page's tab is not selected", app)

    # A switch on the settings page: focused as a screen reader focuses it, flipped by a real Space key.
    activate(find(app, "page tab", "Настройки"))
    expect_controls(app, "settings", [("check box", "Сворачивать в трей при закрытии")])
    switch = find(app, "check box", "Сворачивать в трей при закрытии")
    was = switch.getState().contains(pyatspi.STATE_CHECKED)
    window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(proc.pid)],
                            capture_output=True, text=True, timeout=60).stdout.split()
    if not window:
        fail("no visible window of the program")
    subprocess.run(["xdotool", "windowfocus", "--sync", window[0]], check=True, timeout=60)
    if not switch.queryComponent().grabFocus():
        fail("the switch refused the focus")
    if wait_for(lambda: switch.getState().contains(pyatspi.STATE_FOCUSED), 10) is None:
        fail("the switch did not report the focus", app)
    subprocess.run(["xdotool", "key", "space"], check=True, timeout=60)
    if wait_for(lambda: switch.getState().contains(pyatspi.STATE_CHECKED) != was, 10) is None:
        fail("Space on the focused switch did not change its checked state", app)
    print("ok: sign-in, test page and settings named with roles; Space flipped the switch")


if __name__ == "__main__":
    main()
