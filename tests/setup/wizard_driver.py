#!/usr/bin/python3
"""Drives the real orv-setup through its accessibility tree, as a person
would with the mouse: reads the labels of each page, waits for what the page
must show, and presses its buttons.

    wizard_driver.py PROGRAM install|uninstall

Exits 0 when the wizard went through to its done page and ended by itself,
1 with the labels it saw when a page did not come in time."""
import subprocess
import sys
import time
import traceback

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def nodes(node):
    try:
        count = node.get_child_count()
    except Exception:
        return
    yield node
    for index in range(count):
        child = node.get_child_at_index(index)
        if child is not None:
            yield from nodes(child)


def showing(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.SHOWING)
    except Exception:
        return False


class Wizard:
    def __init__(self, program):
        self.process = subprocess.Popen([program])
        self.application = None

    def find_application(self, limit=20):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            desktop = Atspi.get_desktop(0)
            for index in range(desktop.get_child_count()):
                child = desktop.get_child_at_index(index)
                if child is not None and child.get_name() == "orv-setup":
                    self.application = child
                    return
            time.sleep(0.2)
        self.fail("the wizard did not appear")

    # A page being replaced removes its accessible objects while they are
    # read; such a reading counts as nothing shown yet, and the caller's next
    # poll reads the new page.
    def labels(self):
        try:
            return [n.get_name() for n in nodes(self.application) if n.get_role_name() == "label" and showing(n)]
        except GLib.Error:
            return []

    def element(self, role, name):
        try:
            for node in nodes(self.application):
                if node.get_role_name() == role and node.get_name() == name and showing(node):
                    return node
        except GLib.Error:
            pass
        return None

    def wait_for(self, *texts, limit=30):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            seen = self.labels()
            if all(text in seen for text in texts):
                print("page:", " | ".join(seen), flush=True)
                return
            if self.process.poll() is not None:
                self.fail(f"the wizard ended with {self.process.returncode} while waiting for {texts}")
            time.sleep(0.1)
        self.fail(f"no page showed {texts}")

    def press(self, name, limit=10):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            button = self.element("push button", name)
            if button is not None and button.get_state_set().contains(Atspi.StateType.SENSITIVE):
                Atspi.Action.do_action(button, 0)
                print("pressed:", name, flush=True)
                return
            time.sleep(0.1)
        self.fail(f"no sensitive button {name!r}")

    def choose(self, combo_name, entry):
        combo = self.element("combo box", combo_name)
        if combo is None:
            self.fail(f"no choice showing {combo_name!r}")
        menu = combo.get_child_at_index(0)
        for index in range(menu.get_child_count()):
            if menu.get_child_at_index(index).get_name() == entry:
                Atspi.Selection.select_child(combo, index)
                print("chose:", entry, flush=True)
                return
        self.fail(f"no entry {entry!r}")

    def wait_end(self, limit=15):
        try:
            status = self.process.wait(limit)
        except subprocess.TimeoutExpired:
            self.fail("the wizard did not end after Finish")
        if status != 0:
            self.fail(f"the wizard ended with status {status}")

    def fail(self, message):
        try:
            seen = self.labels() if self.application is not None else []
        except Exception as error:  # the accessibility bus itself may be what failed
            seen = [f"unreadable: {error}"]
        print(f"wizard_driver: {message}; labels shown: {seen}", file=sys.stderr, flush=True)
        if self.process.poll() is None:
            self.process.kill()
        sys.exit(1)


def drive(wizard, operation):
    wizard.find_application()
    wizard.wait_for("Welcome to ORV Stream")
    wizard.press("Continue")
    if operation == "install":
        wizard.wait_for("Package integrity", "Verified", "Not installed")
        wizard.press("Continue")
        wizard.wait_for("Installation options", "Host and Player included")
        wizard.press("Continue")
        wizard.wait_for("Ready to install", "Start at sign-in", "Off")
        wizard.press("Install ORV Stream")
        wizard.wait_for("ORV Stream is installed", limit=180)
        launch = wizard.element("check box", "Launch ORV Stream")
        if launch is None:
            wizard.fail("no launch choice")
        Atspi.Action.do_action(launch, 0)  # the host application is not part of this test
    else:
        wizard.wait_for("Package integrity", "Verified", "Installed version", "1.0.29")
        wizard.press("Continue")
        wizard.wait_for("Installation options", "Reinstall this version to repair the installation. "
                        "Your settings and paired devices will be kept.")
        wizard.choose("Repair", "Uninstall")
        wizard.wait_for("Installation options")
        wizard.press("Continue")
        wizard.wait_for("Uninstall ORV Stream?")
        wizard.press("Uninstall ORV Stream")
        wizard.wait_for("ORV Stream is uninstalled", limit=120)
    wizard.press("Finish")
    wizard.wait_end()
    print("done:", operation, flush=True)


def main():
    program, operation = sys.argv[1], sys.argv[2]
    wizard = Wizard(program)
    try:
        drive(wizard, operation)
    except Exception:
        # An error of the accessibility calls must not leave the wizard running:
        # it holds the test's output pipe open.
        traceback.print_exc()
        wizard.fail("the driver stopped on an error")


if __name__ == "__main__":
    main()
