"""Debian's chromium, headless, driven over its DevTools protocol on a pipe
(--remote-debugging-pipe: the browser reads commands on its fd 3 and
answers on fd 4, each message JSON ended by a NUL byte).

    with Browser() as browser:
        page = browser.open("file:///tmp/report/index.html")
        page.evaluate("document.title")
"""

import base64
import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path
import sys
import unittest
from typing import List, Optional

CANDIDATES = ("chromium", "chromium-browser", "google-chrome")


def find_browser() -> Optional[str]:
    for name in CANDIDATES:
        path = shutil.which(name)
        if path:
            return path
    return None


class BrowserError(Exception):
    pass


class Browser:
    def __init__(self, program: Optional[str] = None, width: int = 1100, height: int = 900):
        self.program = program or find_browser()
        if self.program is None:
            raise BrowserError("no chromium found")
        self.width, self.height = width, height
        self.next_id = 0
        self.buffer = b""
        self.events: List[dict] = []

    def __enter__(self):
        self.profile = tempfile.mkdtemp(prefix="roofline-browser-")
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        # The browser expects its ends of the pipes as fds 3 and 4.
        def child_fds():
            # Out of the way first, so that neither end lands on the other's place.
            read_end, write_end = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(read_end, 3)
            os.dup2(write_end, 4)

        arguments = [self.program, "--headless", "--remote-debugging-pipe", "--no-first-run",
                     "--no-default-browser-check", "--disable-gpu", "--disable-extensions",
                     "--hide-scrollbars", f"--user-data-dir={self.profile}",
                     f"--window-size={self.width},{self.height}", "about:blank"]
        if os.geteuid() == 0:
            # Chromium refuses to run as root inside its sandbox.
            arguments.insert(1, "--no-sandbox")
        self.process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, pass_fds=(3, 4),
                                        preexec_fn=child_fds)
        os.close(to_browser_r)
        os.close(from_browser_w)
        return self

    def __exit__(self, *exc):
        try:
            self.send("Browser.close")
        except (BrowserError, OSError):
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        for fd in (self.to_browser, self.from_browser):
            try:
                os.close(fd)
            except OSError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)

    def _read_message(self) -> dict:
        while b"\0" not in self.buffer:
            chunk = os.read(self.from_browser, 1 << 16)
            if not chunk:
                raise BrowserError("the browser closed its pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def send(self, method: str, session: Optional[str] = None, **params) -> dict:
        self.next_id += 1
        request = {"id": self.next_id, "method": method, "params": params}
        if session:
            request["sessionId"] = session
        os.write(self.to_browser, json.dumps(request).encode() + b"\0")
        while True:
            message = self._read_message()
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise BrowserError(f"{method}: {message['error']}")
                return message.get("result", {})
            self.events.append(message)

    def wait_for(self, method: str, session: str) -> dict:
        for index, event in enumerate(self.events):
            if event.get("method") == method and event.get("sessionId") == session:
                return self.events.pop(index)
        while True:
            message = self._read_message()
            if message.get("method") == method and message.get("sessionId") == session:
                return message
            self.events.append(message)

    def open(self, url: str) -> "Page":
        target = self.send("Target.createTarget", url="about:blank")["targetId"]
        session = self.send("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        page = Page(self, session)
        for domain in ("Page.enable", "Runtime.enable", "Log.enable"):
            self.send(domain, session)
        self.send("Emulation.setDeviceMetricsOverride", session, width=self.width, height=self.height,
                  deviceScaleFactor=1, mobile=False)
        page.goto(url)
        return page


class Page:
    def __init__(self, browser: Browser, session: str):
        self.browser, self.session = browser, session

    def goto(self, url: str):
        self.browser.send("Page.navigate", self.session, url=url)
        self.browser.wait_for("Page.loadEventFired", self.session)

    def evaluate(self, expression: str):
        result = self.browser.send("Runtime.evaluate", self.session, expression=expression, returnByValue=True,
                                   awaitPromise=True)
        if "exceptionDetails" in result:
            raise BrowserError(f"{expression[:80]}...: {result['exceptionDetails']}")
        return result["result"].get("value")

    def console_errors(self) -> List[str]:
        """Errors the page logged or threw so far."""
        errors = []
        for event in self.browser.events:
            if event.get("sessionId") != self.session:
                continue
            method, params = event.get("method"), event.get("params", {})
            if method == "Runtime.exceptionThrown":
                errors.append(str(params.get("exceptionDetails", {}).get("text")))
            elif method == "Runtime.consoleAPICalled" and params.get("type") == "error":
                errors.append(" ".join(str(a.get("value")) for a in params.get("args", [])))
            elif method == "Log.entryAdded" and params.get("entry", {}).get("level") == "error":
                errors.append(params["entry"].get("text", ""))
        return errors

    def hover(self, x: float, y: float):
        self.browser.send("Input.dispatchMouseEvent", self.session, type="mouseMoved", x=x, y=y)

    def screenshot(self, path: Path, full_page: bool = True):
        params = {"format": "png"}
        if full_page:
            width, height = self.evaluate("[document.documentElement.scrollWidth, document.documentElement.scrollHeight]")
            params.update(captureBeyondViewport=True,
                          clip={"x": 0, "y": 0, "width": width, "height": height, "scale": 1})
        data = self.browser.send("Page.captureScreenshot", self.session, **params)["data"]
        Path(path).write_bytes(base64.b64decode(data))


BROWSER = find_browser()
IN_CI = os.environ.get("CI", "").lower() == "true"


class BrowserTestCase(unittest.TestCase):
    """A test case with one headless chromium for its class: skipped where
    there is none, failed instead with CI=true; a screenshot of a page whose
    test failed, named after failure_prefix and the test."""

    failure_prefix = "browser_failure"
    browser = None

    @classmethod
    def setUpClass(cls):
        if BROWSER is None:
            if IN_CI:
                raise AssertionError("chromium is not installed, and CI=true asks for the browser tests "
                                     "(Debian: apt-get install chromium)")
            raise unittest.SkipTest("chromium is not installed (Debian: apt-get install chromium): "
                                    "the page is not checked in a browser")
        cls.browser = Browser(BROWSER, width=1100, height=900).__enter__()

    @classmethod
    def tearDownClass(cls):
        if cls.browser is not None:
            cls.browser.__exit__(None, None, None)

    def open(self, folder: Path, file: str = "index.html"):
        page = self.browser.open((folder / file).as_uri())
        self.addCleanup(self.screenshot_on_failure, page)
        return page

    def screenshot_on_failure(self, page):
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        failed = outcome is not None and not outcome.success or result is not None and any(
            test is self or getattr(test, "test_case", None) is self for test, _ in result.failures + result.errors)
        if failed:
            path = Path.cwd() / f"{self.failure_prefix}_{self._testMethodName}.png"
            try:
                page.screenshot(path)
                sys.stderr.write(f"screenshot of the failing page: {path}\n")
            except Exception as failure:  # the screenshot must not hide the failure
                sys.stderr.write(f"no screenshot: {failure}\n")
