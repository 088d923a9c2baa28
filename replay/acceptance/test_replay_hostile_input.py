#!/usr/bin/python3
"""Black-box tests of the replay server against hostile inputs: nested JSON on the control port
and in data files, nested XML configuration files, oversized frames, data files that are not
regular files or never end a line, and a log reader that goes away.

REPLAY_BINARY names the program and TICKWIRE_SOURCE_DIR the source tree; CTest sets both.
"""

import json
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

import zmq

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import replay_wire as wire  # noqa: E402

BINARY = os.environ.get("REPLAY_BINARY", "")

FIELD_MAP = """SYMBOL 1 STRING
VENDOR_SYMBOL 2 STRING
ISO_CODE 3 STRING
SECURITY_TYPE 4 STRING
PRODUCT 5 INT
QVD_SEQ_NUM 6 INT
LAST_PRICE 30 DOUBLE
"""

WHITE_LIST = """<WhiteList><FieldDefinition>
<Entry><Code>6</Code><Name>QVD_SEQ_NUM</Name></Entry>
<Entry><Code>30</Code><Name>LAST_PRICE</Name></Entry>
</FieldDefinition></WhiteList>
"""

TOPIC = "7|EQ|US|ACMX|"
FILTER_PANIC = "Unable to convert and publish data from file, ending process now"


def record(line, **extra):
    members = {"PRODUCT": "7", "SECURITY_TYPE": "EQ", "ISO_CODE": "US", "VENDOR_SYMBOL": "ACMX",
               "QVD_SEQ_NUM": "1", "LAST_PRICE": "%d.5" % line}
    members.update(extra)
    return json.dumps(members)


def nested_xml(depth):
    return "<r>" + "<n>" * depth + "</n>" * depth + "</r>\n"


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


# ---- A raw ZMTP 3.0 peer, for frames no ZeroMQ library would send ----

def zmtp_connect(port, socket_type):
    """A TCP connection past the greeting and the NULL handshake, as a socket_type peer."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    greeting = (b"\xff" + b"\x00" * 8 + b"\x7f" + b"\x03\x00" + b"NULL".ljust(20, b"\x00") +
                b"\x00" + b"\x00" * 31)
    s.sendall(greeting)
    got = b""
    while len(got) < 64:
        chunk = s.recv(64 - len(got))
        if not chunk:
            raise AssertionError("greeting cut short")
        got += chunk
    name, value = b"Socket-Type", socket_type
    body = b"\x05READY" + bytes([len(name)]) + name + struct.pack(">I", len(value)) + value
    s.sendall(b"\x04" + bytes([len(body)]) + body)
    return s


def closed_by_peer(s, timeout=10.0):
    """True once the peer closed the connection (whatever it sent before)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([s], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            continue
        try:
            if not s.recv(65536):
                return True
        except ConnectionResetError:
            return True
    return False


class HostileCase(unittest.TestCase):
    """A private directory with a field map, a white list and a data file of one topic."""

    def setUp(self):
        if not BINARY or not os.access(BINARY, os.X_OK):
            self.skipTest("REPLAY_BINARY is not set")
        self.dir = tempfile.mkdtemp(prefix="replay-hostile-")
        self.context = zmq.Context()
        self.servers = []
        self.sockets = []
        self.processes = []
        self.write("fields.txt", FIELD_MAP)
        self.write("white.xml", WHITE_LIST)
        self.write("md.json", "".join(record(i) + "\n" for i in range(5)))

    def tearDown(self):
        for s in self.sockets:
            s.close()
        self.context.term()
        for server in self.servers:
            server.kill()
        for p in self.processes:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def args(self, data="md.json", white="white.xml"):
        return ["-m", "fields.txt", "-w", white, "-f", data, "-t", "2", "-s", "250000"]

    def server(self):
        server = wire.ReplayServer(BINARY, self.dir, self.args(), publishers=1)
        self.servers.append(server)
        return server.start()

    def control(self, server):
        c = wire.ControlClient(self.context, server.control_port)
        self.sockets.append(c)
        return c

    def run_to_end(self, args, timeout=60.0, env=None):
        """Runs the server where it must end by itself: (exit status, log)."""
        argv = [BINARY] + args + ["-c", str(wire.free_port()), "-p", str(wire.free_port())]
        p = subprocess.Popen(argv, cwd=self.dir, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self.processes.append(p)
        try:
            out, _ = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            out, _ = p.communicate()
            self.fail("server did not end within %ds:\n%s" % (timeout, out.decode()[-4000:]))
        return p.returncode, out.decode(errors="replace")

    def assert_serves(self, server):
        """A subscription to the recorded topic is still granted and streamed."""
        client = self.control(server)
        try:
            permissions = client.grant(TOPIC, 1)
        except AssertionError as e:
            self.fail("%s\n%s" % (e, server.log()))
        sub = wire.Subscriber(self.context, permissions[0].port)
        self.sockets.append(sub)
        sub.subscribe(permissions[0].one_time_topic)
        final = client.recv()
        self.assertIsNotNone(final, server.log())
        self.assertEqual((final.type, final.code), (wire.SUBSCRIBE_ACTION_RESPONSE, "OK"))
        update = sub.recv()
        self.assertIsNotNone(update, server.log())
        self.assertEqual(update[0], TOPIC)

    def assert_stops_cleanly(self, server):
        status, _ = server.stop()
        self.assertEqual(status, 0, server.log())
        self.assertTrue(server.has_line("Exiting Application."), server.log())


class NestedJsonTest(HostileCase):
    def test_a_control_request_nested_200000_deep_is_refused_and_the_server_serves_on(self):
        server = self.server()
        client = self.control(server)
        request_id = client.request(b"[" * 200000)
        reply = client.recv()
        self.assertIsNotNone(reply, server.log()[-4000:])
        self.assertEqual((reply.type, reply.code, reply.request_id),
                         (wire.REQUEST_RESPONSE, "REQUEST_FAIL_INVALID_REQUEST", request_id))
        self.assert_serves(server)
        self.assert_stops_cleanly(server)

    def test_a_data_line_nested_1000000_deep_ends_phase_1_with_the_filter_panic(self):
        self.write("deep.json", record(0) + "\n" + "[" * 1000000 + "\n")
        status, log = self.run_to_end(self.args(data="deep.json"))
        self.assertEqual(status, 1, log[-4000:])
        self.assertTrue(FILTER_PANIC in log, log[-4000:])


class NestedXmlTest(HostileCase):
    def test_a_field_definition_file_nested_50000_deep_on_the_config_path_is_refused(self):
        # The text field map named by -m is valid; the default search of the message library
        # still reads the XML form it finds on CONFIG_PATH first.
        self.write("cfg/FieldDefinition.xml", nested_xml(50000))
        env = dict(os.environ, CONFIG_PATH=os.path.join(self.dir, "cfg"))
        status, log = self.run_to_end(self.args(), env=env)
        self.assertEqual(status, 1, log[-4000:])
        refusal = ("Unable to read field map at fields.txt with exception Failed to load field "
                   "def file: " + os.path.join(self.dir, "cfg", "FieldDefinition.xml"))
        self.assertTrue(refusal in log, log[-4000:])
        self.assertTrue("Failure to start: check field map file for correct path" in log,
                        log[-4000:])

    def test_a_white_list_nested_50000_deep_is_refused(self):
        self.write("deep.xml", "<WhiteList><FieldDefinition>" + nested_xml(50000) +
                   "</FieldDefinition></WhiteList>\n")
        status, log = self.run_to_end(self.args(white="deep.xml"))
        self.assertEqual(status, 1, log[-4000:])
        self.assertTrue("Failed to load whitelist file: deep.xml" in log, log[-4000:])


class FrameSizeTest(HostileCase):
    def test_an_oversized_subscription_frame_drops_the_peer_and_keeps_no_memory(self):
        server = self.server()
        before = rss_bytes(server.process.pid)
        s = zmtp_connect(server.publisher_ports[0], b"XSUB")
        size = 10 * 1000 * 1000
        frame = b"\x02" + struct.pack(">Q", size) + b"\x01" + b"x" * (size - 1)
        try:
            s.sendall(frame)
        except (BrokenPipeError, ConnectionResetError):
            pass  # dropped before the whole frame went out
        self.assertTrue(closed_by_peer(s), server.log()[-4000:])
        s.close()
        grown = rss_bytes(server.process.pid) - before
        self.assertLess(grown, 64 * 1024 * 1024, "RSS grew by %d bytes" % grown)
        self.assert_serves(server)
        self.assert_stops_cleanly(server)

    def test_frame_headers_announcing_1_5e19_bytes_drop_the_peer_on_every_port(self):
        server = self.server()
        for port, socket_type in ((server.publisher_ports[0], b"XSUB"),
                                  (server.control_port, b"DEALER")):
            with self.subTest(port=port):
                s = zmtp_connect(port, socket_type)
                s.sendall(b"\x02" + struct.pack(">Q", 15 * 10 ** 18) + b"\x01abc")
                self.assertTrue(closed_by_peer(s), server.log()[-4000:])
                s.close()
        self.assertIsNone(server.process.poll(), server.log()[-4000:])
        self.assert_serves(server)
        self.assert_stops_cleanly(server)


class DataFileTest(HostileCase):
    def test_a_line_longer_than_one_mebibyte_is_refused_with_its_file_and_line(self):
        # Valid JSON: without the bound the member the field map does not know is skipped and
        # the line is cached.
        self.write("long.json", record(0) + "\n\n" + record(1, NOTE="x" * (1024 * 1024)) + "\n")
        status, log = self.run_to_end(self.args(data="long.json"))
        self.assertEqual(status, 1, log[-4000:])
        self.assertTrue("Data file long.json line 3 is longer than 1048576 bytes" in log,
                        log[-4000:])

    def test_a_fifo_and_a_device_are_refused_as_data_files(self):
        os.mkfifo(os.path.join(self.dir, "fifo.json"))
        for data in ("fifo.json", "/dev/zero"):
            with self.subTest(data=data):
                status, log = self.run_to_end(self.args(data=data), timeout=20.0)
                self.assertEqual(status, 1, log[-4000:])
                self.assertTrue("Data file %s is not a regular file" % data in log, log[-4000:])
                self.assertTrue("Failure to start: check inputs files for correct path" in log,
                                log[-4000:])


class LogReaderTest(HostileCase):
    def test_the_server_serves_on_after_the_reader_of_its_log_goes_away(self):
        control_port, publisher_port = wire.free_port(), wire.free_port()
        argv = [BINARY] + self.args() + ["-c", str(control_port), "-p", str(publisher_port)]
        p = subprocess.Popen(argv, cwd=self.dir, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.processes.append(p)
        log = b""
        deadline = time.monotonic() + 30
        while wire.ReplayServer.READY.encode() not in log:
            remaining = deadline - time.monotonic()
            self.assertGreater(remaining, 0, log.decode(errors="replace"))
            if select.select([p.stdout], [], [], remaining)[0]:
                chunk = os.read(p.stdout.fileno(), 65536)
                self.assertTrue(chunk, log.decode(errors="replace"))
                log += chunk
        while not all(wire.ReplayServer._accepts(port) for port in (control_port,
                                                                      publisher_port)):
            self.assertGreater(deadline - time.monotonic(), 0, "ports not open")
            time.sleep(0.01)
        p.stdout.close()  # the reader goes away, as when `tee` ends

        server = wire.ReplayServer(BINARY, self.dir, [], publishers=1)
        server.control_port, server.publisher_ports = control_port, [publisher_port]
        server.process = p
        client = self.control(server)
        client.request(b"not json")  # an ERROR line into the closed pipe
        reply = client.recv()
        self.assertIsNotNone(reply, "no answer; exit status %r" % p.poll())
        self.assertEqual(reply.code, "REQUEST_FAIL_INVALID_REQUEST")
        self.assert_serves(server)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(10), 0)


if __name__ == "__main__":
    unittest.main()
