#!/usr/bin/env python3
"""The CTest fixture `testbed`: starts vxtestbed on ephemeral ports in a fresh
state folder and waits for its endpoint file, or stops the one it started.

  fixture.py start <vxtestbed> <state folder>
  fixture.py stop <state folder>
"""
import os
import shutil
import signal
import subprocess
import sys
import time

# Upper bounds for a loaded machine; the waits end as soon as the condition holds.
START_LIMIT_S = 120
STOP_LIMIT_S = 60


def read_endpoint(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            values[key] = value
    return values


def start(program, state):
    # A repeated start (ctest --repeat runs the setup again) replaces the
    # server it started before: the stop only knows the last one.
    stop(state)
    shutil.rmtree(state, ignore_errors=True)
    os.makedirs(state)
    endpoint = os.path.join(state, "endpoint")
    with open(os.path.join(state, "testbed.log"), "wb") as log:
        proc = subprocess.Popen([program, "--state", state], stdout=log, stderr=log,
                                stdin=subprocess.DEVNULL, start_new_session=True)
    with open(os.path.join(state, "fixture.pid"), "w", encoding="utf-8") as f:
        f.write(str(proc.pid))
    deadline = time.monotonic() + START_LIMIT_S
    while not os.path.exists(endpoint):
        if proc.poll() is not None:
            sys.exit("vxtestbed exited with %d before it served" % proc.returncode)
        if time.monotonic() > deadline:
            proc.kill()
            sys.exit("vxtestbed did not write %s" % endpoint)
        time.sleep(0.05)
    print(open(endpoint, encoding="utf-8").read(), end="")


def serves(pid, state):
    """Whether pid is a vxtestbed of this state folder (a pid of a server
    long gone may name another process by now)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            args = f.read().split(b"\0")
    except OSError:
        return False
    folder = os.path.abspath(state)
    return any(os.path.abspath(os.fsdecode(arg)) == folder for arg in args if arg)


def stop(state):
    try:
        with open(os.path.join(state, "fixture.pid"), encoding="utf-8") as f:
            pid = int(f.read())
    except (OSError, ValueError):
        return
    if not serves(pid, state):
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + STOP_LIMIT_S
    while time.monotonic() < deadline:
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            done = pid if not os.path.exists("/proc/%d" % pid) else 0
        if done:
            return
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    sys.exit("vxtestbed did not stop within %d s" % STOP_LIMIT_S)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "start":
        start(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "stop":
        stop(sys.argv[2])
    else:
        sys.exit(__doc__)
