#!/usr/bin/env python3
"""Runs scripts/demo on the built programs and checks its report.
   demo_test.py good|refused|long <scripts/demo> <build dir>"""
import os
import re
import subprocess
import sys

case, demo, build = sys.argv[1:4]
TOKEN = "demo-token-0123456789"


def run(*link, update=False, legs=True):
    """legs=False leaves out the media and shared UI legs, which never see the link."""
    env = dict(os.environ, KRX_DEMO_NO_BUILD="1", KRX_BUILD_DIR=build, KRX_DEMO_WAIT="30",
               KRX_DEMO_UPDATE="1" if update else "0",
               KRX_DEMO_MEDIA="1" if legs else "0", KRX_DEMO_SHAREDUI="1" if legs else "0",
               # The media program's own tests run long clips; here the leg only has to run.
               KRX_DEMO_MEDIA_SECONDS="3")
    p = subprocess.run([demo, *link], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, errors="replace", timeout=220 if update else 100)
    return p.returncode, p.stdout


def section(out, title):
    """The lines under '== title' up to the next '== ' heading."""
    m = re.search(r"^== " + re.escape(title) + r"[^\n]*\n(.*?)(?=^== |\Z)", out, re.S | re.M)
    return m.group(1) if m else ""


failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


if case == "good":
    rc, out = run(update=True)
    started = section(out, "programs started")
    check(rc == 0, f"exit status {rc}, expected 0")
    for name, by in (("KRXLaunch", "UrlSchemeHelper"), ("open", "KRXLaunch"),
                     ("KRXViewer", "open"), ("HUpgradeRunner", "KRXLaunch")):
        check(re.search(rf"^   {name} \(pid \d+, started by {by}\), exit status 0:", started, re.M),
              f"{name} not reported as started by {by}")
    # The viewer host gets the rewritten link, secrets masked; the updater its options.
    viewer = started.split("KRXViewer (pid", 1)[-1].split("\n   HUpgradeRunner", 1)[0]
    check("ovcloud://localhost/uiStyle=1" in viewer and "token=<21 chars>" in viewer,
          "viewer host's link not shown masked")
    check(re.search(r"-rawToken\n\s+<21 chars>", started), "updater's raw token not masked")
    check(TOKEN not in out, "the token appears in the report")
    log = section(out, "the launcher's log")
    check("[main]start to launch KRXViewer and updater" in log, "launcher log lines missing")
    check("The KRXViewer process is started successfully." in log, "launcher's viewer start missing")
    check("The Updater process is started successfully." in log, "launcher's updater start missing")
    # The two start side by side, so either may be seen first.
    check(re.search(r"^   started: (KRXViewer, HUpgradeRunner|HUpgradeRunner, KRXViewer)", section(out, "result"), re.M),
          "result does not name the viewer host and the updater")
    # The update leg: the real tool installs the signed package and refuses the changed one.
    check("updater exit status 0" in section(out, "update leg result"), "update pass did not end with 0")
    check("KRXDemoPlugin=24.1.0" in section(out, "installed versions"), "signed package not installed")
    check("KRXDemoChanged" not in section(out, "installed versions"), "changed package installed")
    check("KRXDemoChanged_24.1.0.zip: -1001 do not meet the upgrade requirement, error: wrong package: cms check failed"
          in section(out, "what the portal received"), "refusal not reported to the portal")
    check("KRXDemoChanged" not in section(out, "the scripts that ran"), "a script of the changed package ran")
    check("task status -2000, 0 package record(s)" in section(out, "the status file"), "task left in the status file")
    # Every picture the demo names for a person to open is still there after it ended.
    pictures = re.findall(r"(/\S+\.png)\b", out)
    media = os.path.join(os.path.realpath(build), "demo", "media", "latency.png")
    check(media in pictures, f"the media leg's picture is not named as {media}")
    for picture in pictures:
        with open(picture, "rb") if os.path.exists(picture) else open(os.devnull, "rb") as f:
            check(f.read(8) == b"\x89PNG\r\n\x1a\n", f"{picture} is gone or not a PNG after the demo")
else:
    links = {"refused": ["ovcloud2://", "ovqel"],
             "long": ["ovcloud2://localhost/" + "a" * 20000]}[case]
    for link in links:
        # The legs run in the good link's case; here only the launcher's refusal matters.
        rc, out = run(link, legs=False)
        started = section(out, "programs started")
        check(rc != 0, f"{link[:20]}: exit status 0 for a refused link")
        check(re.search(r"^   KRXLaunch \(pid \d+, started by UrlSchemeHelper\), exit status 1:", started, re.M),
              f"{link[:20]}: launcher run not reported")
        check("KRXViewer" not in started and "HUpgradeRunner" not in started,
              f"{link[:20]}: a program is reported as started")
        check("The login url has no pxUrl or token" in section(out, "the launcher's log"),
              f"{link[:20]}: launcher log lines missing")
        check("nothing was started: The login url has no pxUrl or token, neither program is started."
              " (launcher exit status 1)" in section(out, "result"), f"{link[:20]}: no reason given")

if failures:
    print(out)
    print("\n".join("FAILED: " + f for f in failures))
    sys.exit(1)
print("ok")
