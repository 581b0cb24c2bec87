#!/usr/bin/python3
"""Drives headless Chromium through the DevTools protocol for the account page tests.

Reads a JSON list of scenarios on standard input; each is
  {"url": "...", "accept_language": "cs" (optional), "fill": [["#pw", "text"], ...],
   "submit": "button[type=submit]" (optional)}
For each it opens the page, types every value into its field (as a user would, so the browser's
own form validation applies), presses the submit button and waits for the answer page. It prints
one JSON list: per scenario the status, title, lang and text of the first page and, when
submitted, of the result page. Any failure (Chromium does not start, a timeout) ends the script
with a message on standard error and status 1: the tests never skip silently.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket  # Debian: python3-websocket

STEP_TIMEOUT = 30.0


def die(message):
    sys.stderr.write("browser.py: " + message + "\n")
    sys.exit(1)


def find_chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    die("chromium is not installed (scripts/setup.sh installs it)")


class Browser:
    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="zd-chromium-")
        args = [
            find_chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-default-apps", "--disable-extensions", "--no-first-run", "--no-default-browser-check",
            "--metrics-recording-only", "--password-store=basic", "--use-mock-keychain",
            "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0", "--remote-allow-origins=*",
            "--user-data-dir=" + self.profile, "about:blank",
        ]
        self.log = open(os.path.join(self.profile, "chromium.log"), "w+")
        # Everything Chromium writes stays in the throw-away profile, whatever HOME the runner has.
        env = dict(os.environ, HOME=self.profile, XDG_CONFIG_HOME=self.profile, XDG_CACHE_HOME=self.profile)
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL, env=env)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.time() + STEP_TIMEOUT
        port = None
        while time.time() < deadline:
            if self.proc.poll() is not None:
                self.fail_start("chromium exited with status %d" % self.proc.returncode)
            try:
                with open(port_file) as f:
                    first = f.readline().strip()
                if first:
                    port = int(first)
                    break
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
        if port is None:
            self.fail_start("chromium did not open its DevTools port")
        self.port = port
        page = None
        while time.time() < deadline and page is None:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=5) as r:
                    targets = json.load(r)
                page = next((t for t in targets if t.get("type") == "page"), None)
            except OSError:
                pass
            if page is None:
                time.sleep(0.05)
        if page is None:
            self.fail_start("chromium shows no page target")
        self.ws = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=STEP_TIMEOUT,
                                              suppress_origin=True)
        self.next_id = 0
        self.events = []
        self.call("Page.enable")
        self.call("Network.enable")
        self.call("Runtime.enable")

    def fail_start(self, why):
        self.log.flush()
        self.log.seek(0)
        tail = self.log.read()[-2000:]
        self.close()
        die(why + "\n" + tail)

    def close(self):
        try:
            if getattr(self, "ws", None):
                self.ws.close()
        except Exception:
            pass
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)

    def receive(self, deadline):
        remaining = deadline - time.time()
        if remaining <= 0:
            raise TimeoutError()
        self.ws.settimeout(remaining)
        try:
            return json.loads(self.ws.recv())
        except websocket.WebSocketTimeoutException:
            raise TimeoutError()

    def call(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        self.ws.send(json.dumps({"id": my_id, "method": method, "params": params}))
        deadline = time.time() + STEP_TIMEOUT
        while True:
            try:
                msg = self.receive(deadline)
            except TimeoutError:
                die("no answer to " + method)
            if msg.get("id") == my_id:
                if "error" in msg:
                    die(method + " failed: " + json.dumps(msg["error"]))
                return msg.get("result", {})
            if "method" in msg:
                self.events.append(msg)

    def wait_event(self, method, what):
        deadline = time.time() + STEP_TIMEOUT
        while True:
            for i, ev in enumerate(self.events):
                if ev["method"] == method:
                    del self.events[i]
                    return ev
            try:
                msg = self.receive(deadline)
            except TimeoutError:
                die("timed out waiting for " + what)
            if "method" in msg:
                self.events.append(msg)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            die("script failed: " + expression + ": " + json.dumps(result["exceptionDetails"]))
        return result["result"].get("value")

    def snapshot(self):
        status = None
        for ev in self.events:
            if ev["method"] == "Network.responseReceived" and ev["params"].get("type") == "Document":
                status = ev["params"]["response"]["status"]
        self.events = []
        state = self.evaluate(
            "({title: document.title, lang: document.documentElement.lang, text: document.body.innerText,"
            " url: location.href, h1: (document.querySelector('h1') || {}).className || ''})")
        state["status"] = status
        return state

    def run(self, scenario):
        headers = {}
        if scenario.get("accept_language"):
            headers["Accept-Language"] = scenario["accept_language"]
        self.call("Network.setExtraHTTPHeaders", headers=headers)
        self.events = []
        self.call("Page.navigate", url=scenario["url"])
        self.wait_event("Page.loadEventFired", "the page " + scenario["url"])
        out = {"before": self.snapshot()}
        for selector, text in scenario.get("fill", []):
            found = self.evaluate("(() => { const e = document.querySelector(%s); if (!e) return false;"
                                  " e.focus(); e.select && e.select(); return true; })()" % json.dumps(selector))
            if not found:
                die("no field " + selector + " on " + scenario["url"])
            if text:
                self.call("Input.insertText", text=text)
            else:
                self.call("Input.dispatchKeyEvent", type="keyDown", key="Delete", code="Delete",
                          windowsVirtualKeyCode=46)
                self.call("Input.dispatchKeyEvent", type="keyUp", key="Delete", code="Delete",
                          windowsVirtualKeyCode=46)
        if scenario.get("submit"):
            self.events = []
            clicked = self.evaluate("(() => { const b = document.querySelector(%s); if (!b) return false;"
                                    " b.click(); return true; })()" % json.dumps(scenario["submit"]))
            if not clicked:
                die("no button " + scenario["submit"])
            self.wait_event("Page.loadEventFired", "the answer to the form of " + scenario["url"])
            out["after"] = self.snapshot()
        return out


def main():
    scenarios = json.load(sys.stdin)
    browser = Browser()
    try:
        results = [browser.run(s) for s in scenarios]
    finally:
        browser.close()
    json.dump(results, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
