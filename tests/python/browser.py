"""Headless Chromium driven by Selenium, for tests that open a page as a
reader would: Debian's chromium, chromium-driver and python3-selenium.

The browser runs with a fresh profile of its own, no first-run, sync,
component update or background networking, and with the network off (a
proxy that leads nowhere and the driver's offline mode), so that a page
that reaches for any address outside itself shows it as a console error.
--no-sandbox is given only when running as root, where Chromium's sandbox
cannot start."""
import os
import shutil
import tempfile

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


class Unavailable(Exception):
    """Chromium or its driver cannot start here; the message says why."""


class Browser:
    def __init__(self, width=1280, height=900):
        try:
            from selenium import webdriver
            from selenium.webdriver.chrome.service import Service
        except ImportError as e:
            raise Unavailable("python3-selenium is not installed (%s)" % e)
        for path, package in ((CHROMIUM, "chromium"), (DRIVER, "chromium-driver")):
            if not os.path.exists(path):
                raise Unavailable("%s is not installed (Debian package %s)" % (path, package))
        self.profile = tempfile.mkdtemp(prefix="tarvik-chromium.")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-dev-shm-usage",
                     "--user-data-dir=" + self.profile, "--window-size=%d,%d" % (width, height),
                     # Any address outside the page goes to a port where nothing listens.
                     "--proxy-server=127.0.0.1:9", "--proxy-bypass-list=<-loopback>"):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        try:
            self.driver = webdriver.Chrome(service=Service(DRIVER), options=options)
        except Exception as e:  # the driver's own error types vary by version
            shutil.rmtree(self.profile, ignore_errors=True)
            raise Unavailable("Chromium did not start: %s" % str(e).strip().splitlines()[0])
        try:
            self.driver.set_network_conditions(offline=True, latency=0,
                                               download_throughput=0, upload_throughput=0)
        except Exception:
            pass

    def open(self, path):
        self.driver.get("file://" + os.path.abspath(path))

    def console_errors(self):
        return [e for e in self.driver.get_log("browser") if e.get("level") == "SEVERE"]

    def run(self, script, *args):
        return self.driver.execute_script(script, *args)

    def screenshot(self, path):
        """The whole page, resized to its full height first."""
        height = self.run("return document.documentElement.scrollHeight")
        width = self.run("return document.documentElement.scrollWidth")
        self.driver.set_window_size(max(1280, width), min(height + 100, 16000))
        self.driver.save_screenshot(path)

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)
