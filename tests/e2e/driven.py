"""The real window driven through WebKit's own WebDriver (WebKitWebDriver, from Debian's
webkit2gtk-driver) with Debian's python3-selenium: clicks are hit-tested and keys go through
WebKit's input path, as a user's would.

    app = driven.DrivenApp(sandbox, display, extra={...})   # or DrivenTestCase.drive(...)
    app.driver            # a selenium WebDriver on the main window's page
    driven.wait_for_text(app.driver, "Cài đặt & trạng thái")
    app.invoke("test_echo", {"value": 1})   # {"ok": 1}: a command through the page bridge
    app.app_pid()         # the application's process id
    app.close()           # quits the session, ends the driver and the application, reaps them

The test build (`quorvane-test`) is started with "--automation" and hands its main web view to the
session; the page stays ours (quorvane-app://localhost/) with its page bridge.

Importing this module under an interpreter without selenium runs the test again under Debian's
python3, which has it."""
import os
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402


def _selenium_here():
    try:
        import selenium  # noqa: F401
        return True
    except ImportError:
        return False


if not _selenium_here():
    # ctest may run the tests with another interpreter; Debian's selenium belongs to the system one.
    if os.path.realpath(sys.executable) != os.path.realpath(harness.SYSTEM_PYTHON) and os.path.exists(
            harness.SYSTEM_PYTHON) and subprocess.run([harness.SYSTEM_PYTHON, "-c", "import selenium"],
                                                      capture_output=True).returncode == 0:
        sys.stdout.flush()
        sys.stderr.flush()
        os.execv(harness.SYSTEM_PYTHON, [harness.SYSTEM_PYTHON, os.path.abspath(sys.argv[0]), *sys.argv[1:]])
    raise harness.MissingTool("python3 cannot import selenium: install the Debian package python3-selenium "
                              "(scripts/bootstrap does)")

from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

# Waits for the page: long enough for a loaded two-core machine.
WAIT = 60
APP_URL = "quorvane-app://localhost/"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class DrivenApp:
    """The test build started by WebKitWebDriver with the sandbox's environment (DISPLAY, HOME,
    XDG folders, the report file, `script` as QUORVANE_TEST_SCRIPT, and `extra`), and a selenium
    session on its main window. `args` are added to the application's command line."""

    def __init__(self, sandbox, display, script=None, extra=None, args=(), binary=None, driver_program=None):
        # `driver_program` runs in the driver's place with its arguments, e.g. to give it a private
        # session bus; it must exec WebKitWebDriver.
        program = driver_program or harness.require_tool("WebKitWebDriver", "webkit2gtk-driver")
        binary = self.binary = os.path.realpath(binary or harness.APP)
        self.log_path = os.path.join(sandbox.root, "driven.log")
        self.driver = None
        port = free_port()
        # The driver starts the application with its own environment: the sandbox's.
        with open(self.log_path, "ab") as log:
            self.service = subprocess.Popen([program, "--port=%d" % port], env=sandbox.env(display, script, extra),
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                            start_new_session=True)
        try:
            if not harness.wait_for(lambda: _listening(port) or self.service.poll() is not None):
                raise AssertionError("WebKitWebDriver did not listen on port %d" % port)
            if self.service.poll() is not None:
                raise AssertionError("WebKitWebDriver ended with status %d:\n%s" % (self.service.returncode, self.log()))
            options = webdriver.WebKitGTKOptions()
            options.binary_location = binary
            # The test build hands its main window to the session only when asked to.
            for a in ("--automation", *args):
                options.add_argument(a)
            # Selenium asks for WebKit's sample browser by name; the application is not it.
            options._caps.pop("browserName", None)
            try:
                self.driver = webdriver.Remote(command_executor="http://127.0.0.1:%d" % port, options=options)
            except WebDriverException as e:
                raise AssertionError("no WebDriver session: %s\n%s" % (e.msg, self.log()))
            self.driver.set_script_timeout(WAIT)
        except BaseException:
            self.close()
            raise

    def app_pid(self):
        """The application's process id (a descendant of the driver), or None once it has gone."""
        def children(pid):
            try:
                with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                    return [int(p) for p in f.read().split()]
            except OSError:
                return []
        waiting = children(self.service.pid)
        while waiting:
            pid = waiting.pop(0)
            try:
                if os.path.realpath("/proc/%d/exe" % pid) == self.binary:
                    return pid
            except OSError:
                continue
            waiting += children(pid)
        return None

    def log(self):
        """What the driver and the application wrote to their standard output and error."""
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def invoke(self, command, args=None):
        """Calls a command through the page bridge and returns {"ok": value} or {"err": text}."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__QUORVANE__.invoke(arguments[0], arguments[1])"
            ".then((ok) => done({ ok }), (err) => done({ err: String(err) }));",
            command, args or {})

    def close(self):
        """Ends the session, then the driver and everything it started (the application included)."""
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:  # the application may be gone already; the process group ends below
                pass
            self.driver = None
        if self.service.poll() is None:
            self.service.terminate()
            try:
                self.service.wait(harness.DEADLINE)
            except subprocess.TimeoutExpired:
                self.service.kill()
                self.service.wait()
        # The driver started the application in its own process group; nothing of it may outlive the test.
        try:
            os.killpg(self.service.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def wait_until(driver, condition, what, timeout=WAIT):
    """`condition(driver)` once it is truthy; fails naming `what` when the time runs out."""
    return WebDriverWait(driver, timeout).until(condition, "waited %d s for %s" % (timeout, what))


def wait_for_text(driver, text, timeout=WAIT):
    """Waits until the page's visible text holds `text`."""
    return wait_until(driver, lambda d: text in d.find_element(By.TAG_NAME, "body").text,
                      "the text %r on the page" % text, timeout)


def wait_for_element(driver, css, timeout=WAIT):
    """The first visible element matching the CSS selector."""
    return wait_until(driver, expected_conditions.visibility_of_element_located((By.CSS_SELECTOR, css)),
                      "a visible %s" % css, timeout)


def wait_for_clickable(driver, css, timeout=WAIT):
    return wait_until(driver, expected_conditions.element_to_be_clickable((By.CSS_SELECTOR, css)),
                      "a clickable %s" % css, timeout)


def wait_for_page(driver, timeout=WAIT):
    """Waits until our page's frame has been drawn (the sidebar is there)."""
    return wait_for_element(driver, "aside.sidebar", timeout)


class DrivenTestCase(unittest.TestCase):
    """A test with its own display and sandbox; `drive()` starts the application under WebDriver."""
    window_manager = False

    def setUp(self):
        self.display = harness.Display(self.window_manager)
        self.sandbox = harness.Sandbox()
        self.apps = []

    def tearDown(self):
        # The output of a failed test's application is shown; a passing test's is left unread.
        failed = not getattr(getattr(self, "_outcome", None), "success", True)
        for app in reversed(self.apps):
            if failed:
                sys.stderr.write("---- driver and application output\n" + app.log())
            app.close()
        self.display.close()
        self.sandbox.close()

    def drive(self, script=None, extra=None, args=(), driver_program=None):
        app = DrivenApp(self.sandbox, self.display, script=script, extra=extra, args=args,
                        driver_program=driver_program)
        self.apps.append(app)
        return app
