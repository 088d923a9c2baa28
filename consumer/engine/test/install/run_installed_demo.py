#!/usr/bin/python3
"""Runs the installed demo as a newcomer would, from the installed copy only.

    run_installed_demo.py BINDIR SAMPLEDIR WORKDIR

Starts BINDIR/replay on the sample in SAMPLEDIR with ports picked free, waits until it
streams, runs BINDIR/replay-consumer against it for a few messages, then stops the server with
SIGINT. Fails unless both exit 0 and the consumer printed its messages. Every wait has a
deadline; the server's log is shown on any failure.
"""

import os
import re
import signal
import socket
import subprocess
import sys
import time

STREAMING = "Starting Phase 2: streaming"
STARTUP_S = 60
CONSUMER_S = 60
SHUTDOWN_S = 30
COUNT = 5


def free_ports(count):
    # Held together until all are known, so that the three differ.
    socks = [socket.socket() for _ in range(count)]
    try:
        for s in socks:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def fail(what, log_path):
    with open(log_path, errors="replace") as log:
        sys.exit("%s\n-- the server's log:\n%s" % (what, log.read()))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    bindir, sampledir, workdir = sys.argv[1:]
    sample = lambda name: os.path.join(sampledir, name)
    for name in ("sample_field_map.txt", "sample_white_list.xml", "sample_md_1.json",
                 "sample_md_2.json", "field_map.txt"):
        if not os.path.isfile(sample(name)):
            sys.exit("not installed: " + sample(name))

    control, pub1, pub2 = free_ports(3)
    log_path = os.path.join(workdir, "replay.log")
    # The server's working directory holds nothing of the source tree: the installed sample is
    # named by its full paths.
    with open(log_path, "w") as log:
        server = subprocess.Popen(
            [os.path.join(bindir, "replay"), "-m", sample("sample_field_map.txt"),
             "-w", sample("sample_white_list.xml"),
             "-f", sample("sample_md_1.json"), sample("sample_md_2.json"),
             "-s", "500000", "-r", "2", "-t", "2",
             "-c", str(control), "-p", str(pub1), str(pub2)],
            cwd=workdir, stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + STARTUP_S
        while True:
            with open(log_path, errors="replace") as log:
                if STREAMING in log.read():
                    break
            if server.poll() is not None:
                fail("replay ended with status %d before streaming" % server.returncode, log_path)
            if time.monotonic() > deadline:
                fail("replay did not stream within %d s" % STARTUP_S, log_path)
            time.sleep(0.05)

        try:
            consumer = subprocess.run(
                [os.path.join(bindir, "replay-consumer"),
                 "--field-map", sample("sample_field_map.txt"), "--count", str(COUNT),
                 "tcp://127.0.0.1:%d" % control, "1|EQ|US|ACMX|"],
                cwd=workdir, capture_output=True, text=True, errors="replace",
                timeout=CONSUMER_S)
        except subprocess.TimeoutExpired:
            fail("replay-consumer did not print %d messages within %d s" % (COUNT, CONSUMER_S),
                 log_path)
        if consumer.returncode != 0:
            fail("replay-consumer exited with status %d:\n%s\n%s"
                 % (consumer.returncode, consumer.stdout, consumer.stderr), log_path)
        printed = re.findall(r"^#\d+ 1\|EQ\|US\|ACMX\|$", consumer.stdout, re.MULTILINE)
        if len(printed) != COUNT or "%d messages printed" % COUNT not in consumer.stdout:
            fail("replay-consumer did not print %d messages:\n%s" % (COUNT, consumer.stdout),
                 log_path)

        # The other way to the field map: CONFIG_PATH naming the installed sample folder, as the
        # README says. Without the map the printed fields would be labelled by number.
        env = dict(os.environ, CONFIG_PATH=sampledir)
        try:
            by_path = subprocess.run(
                [os.path.join(bindir, "replay-consumer"), "--count", "1",
                 "tcp://127.0.0.1:%d" % control, "1|EQ|US|ZEPH|"],
                cwd=workdir, env=env, capture_output=True, text=True, errors="replace",
                timeout=CONSUMER_S)
        except subprocess.TimeoutExpired:
            fail("replay-consumer with CONFIG_PATH did not print within %d s" % CONSUMER_S,
                 log_path)
        if by_path.returncode != 0 or not re.search(r"^VENDOR_SYMBOL += ZEPH$", by_path.stdout,
                                                    re.MULTILINE):
            fail("replay-consumer did not decode with the field map of CONFIG_PATH (status %d):"
                 "\n%s\n%s" % (by_path.returncode, by_path.stdout, by_path.stderr), log_path)

        server.send_signal(signal.SIGINT)
        try:
            status = server.wait(timeout=SHUTDOWN_S)
        except subprocess.TimeoutExpired:
            fail("replay did not end within %d s of SIGINT" % SHUTDOWN_S, log_path)
        if status != 0:
            fail("replay exited with status %d after SIGINT" % status, log_path)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    print("the installed replay-consumer printed %d messages from the installed replay" % COUNT)


if __name__ == "__main__":
    main()
