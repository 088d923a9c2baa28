"""A client of the replay server, written from the wire protocol alone.

It is not the consumer library: it speaks the protocol's frames directly with pyzmq, so that
the server is tested against an independent peer.

Control port (the server's ROUTER): the client's DEALER sets a 16-byte routing id, its
connection id, and sends [request id: 16 bytes][IV: empty in clear][JSON body]. Every server
message begins with a 9-byte header frame: byte 0 holds the protocol version (high nibble) and
the message type (low nibble), bytes 1..8 the send time in nanoseconds, big-endian.

  subscribe permission (type 2): [header][request id][code][key][topic]
                                 and for a grant [port: 2 bytes little-endian][IV][one-time topic]
  request response (type 3):     [header][request id][code][key]
  subscribe action (type 5):     [header][one-time topic][code][key][real topic]

Publisher ports (the server's XPUB in manual mode): the client's XSUB sends a subscription to
the one-time topic (byte 1, then the topic); the server subscribes the connection to the real
topic in its place. An XSUB does no filtering of its own, which matters here: a SUB would drop
the real topic it never subscribed to. Streamed messages are [topic][header, type 0][mInt].

mInt: byte 0 is 6; then fields back to back: id (2 bytes LE), size (1 byte), payload. The field
map gives each id its type; INT payloads are 1, 2 or 4 bytes, signed, little-endian.
"""

import json
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time
import uuid

import zmq

HEADER_SIZE = 9

# Control message types.
SUBSCRIBE_PERMISSION_RESPONSE = 2
REQUEST_RESPONSE = 3
SUBSCRIBE_ACTION_RESPONSE = 5
# Streaming message type.
STREAMING_UPDATE = 0


def timestamp(offset_seconds=0):
    """A request time stamp: UTC, %Y%m%dT%H%M%S."""
    return time.strftime("%Y%m%dT%H%M%S", time.gmtime(time.time() + offset_seconds))


def subscribe_body(topic, stamp=None):
    return json.dumps({
        "message_type": "subscribe_request",
        "protocol_version": 2,
        "message_timestamp": stamp or timestamp(),
        "topic": topic,
        "snapshot_required": "false",
    }, separators=(",", ":")).encode()


# ---- Field map and mInt ----

class FieldMap:
    """Text field map: one "NAME ID TYPE" record per line."""

    def __init__(self, path):
        self.by_id = {}
        self.by_name = {}
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) < 3 or not parts[1].isdigit():
                    continue
                name, fid, ftype = parts[0], int(parts[1]), parts[2]
                self.by_id[fid] = (name, ftype)
                self.by_name[name] = (fid, ftype)


def decode_mint(data, field_map):
    """The fields of an mInt message as {name: value}; raises ValueError on a malformed one."""
    if not data or data[0] != 6:
        raise ValueError("not an mInt message")
    fields = {}
    pos = 1
    while pos < len(data):
        if pos + 3 > len(data):
            raise ValueError("field header cut at %d" % pos)
        fid, size = struct.unpack_from("<HB", data, pos)
        payload = data[pos + 3:pos + 3 + size]
        if len(payload) != size:
            raise ValueError("field %d cut" % fid)
        pos += 3 + size
        name, ftype = field_map.by_id.get(fid, (str(fid), "?"))
        if ftype == "INT":
            fmt = {1: "<b", 2: "<h", 4: "<i"}.get(size)
            if fmt is None:
                raise ValueError("INT field %s of %d bytes" % (name, size))
            value = struct.unpack(fmt, payload)[0]
        elif ftype == "INT64":
            value = struct.unpack("<q", payload)[0]
        elif ftype in ("EPOCH_NSEC", "DATETIME"):
            value = struct.unpack("<Q", payload)[0]
        elif ftype == "DOUBLE":
            value = struct.unpack("<d", payload)[0]
        elif ftype == "FLOAT":
            value = struct.unpack("<f", payload)[0]
        elif ftype == "CHAR":
            value = chr(payload[0])
        elif ftype == "STRING":
            if size == 0 or payload[-1] != 0:
                raise ValueError("STRING field %s without its NUL" % name)
            value = payload[:-1].decode()
        else:
            value = bytes(payload)
        fields[name] = value
    return fields


# ---- Server messages ----

class Reply:
    def __init__(self, frames):
        header = frames[0]
        if len(header) != HEADER_SIZE:
            raise ValueError("header of %d bytes" % len(header))
        self.version = header[0] >> 4
        self.type = header[0] & 0x0F
        self.sent_ns = struct.unpack(">q", header[1:])[0]
        self.frames = frames[1:]
        self.port = None
        self.one_time_topic = None
        text = [f.decode(errors="replace") for f in self.frames]
        if self.type == SUBSCRIBE_PERMISSION_RESPONSE:
            self.request_id = self.frames[0]
            self.code, self.key, self.topic = text[1], text[2], text[3]
            if len(self.frames) == 7:
                self.port = struct.unpack("<H", self.frames[4])[0]
                self.one_time_topic = text[6]
        elif self.type == REQUEST_RESPONSE:
            self.request_id = self.frames[0]
            self.code, self.key = text[1], text[2]
        elif self.type == SUBSCRIBE_ACTION_RESPONSE:
            self.one_time_topic, self.code, self.key, self.real_topic = text[:4]

    def __repr__(self):
        return "Reply(type=%d, frames=%r)" % (self.type, self.frames)


def key_of(connection_id, request_id):
    """The response key the server writes for a request."""
    return "c_id:%s | r_id:%s" % (uuid.UUID(bytes=connection_id), uuid.UUID(bytes=request_id))


class ControlClient:
    def __init__(self, context, port, connection_id=None):
        self.connection_id = connection_id if connection_id is not None else uuid.uuid4().bytes
        self.socket = context.socket(zmq.DEALER)
        self.socket.setsockopt(zmq.LINGER, 0)
        if self.connection_id:
            self.socket.setsockopt(zmq.ROUTING_ID, self.connection_id)
        self.socket.connect("tcp://127.0.0.1:%d" % port)

    def send(self, frames):
        self.socket.send_multipart(frames)

    def request(self, body, request_id=None):
        request_id = request_id if request_id is not None else uuid.uuid4().bytes
        self.send([request_id, b"", body])
        return request_id

    def subscribe(self, topic, stamp=None):
        return self.request(subscribe_body(topic, stamp))

    def recv(self, timeout=10.0):
        """The next reply, or None when none came in time."""
        if not self.socket.poll(int(timeout * 1000)):
            return None
        return Reply(self.socket.recv_multipart())

    def grant(self, topic, count):
        """Subscribes and returns the count permissions it expects, which all have to be grants;
        one more that follows at once fails it."""
        request_id = self.subscribe(topic)
        permissions = []
        while True:
            # Waiting for what must come is bounded far above what it takes; the look for one
            # more can only miss a late one, never fail a right answer.
            reply = self.recv(timeout=0.5 if len(permissions) == count else 60.0)
            if reply is None:
                break
            if reply.type != SUBSCRIBE_PERMISSION_RESPONSE or reply.code != "OK":
                raise AssertionError("not a grant: %r" % (reply,))
            assert reply.request_id == request_id
            permissions.append(reply)
        if len(permissions) != count:
            raise AssertionError("%d permissions for %s, not %d" % (len(permissions), topic, count))
        return permissions

    def close(self):
        self.socket.close(0)


class Subscriber:
    """An XSUB on one publisher port."""

    def __init__(self, context, port, rcvhwm=None):
        self.socket = context.socket(zmq.XSUB)
        self.socket.setsockopt(zmq.LINGER, 0)
        if rcvhwm is not None:
            self.socket.setsockopt(zmq.RCVHWM, rcvhwm)
        self.socket.connect("tcp://127.0.0.1:%d" % port)

    def subscribe(self, one_time_topic):
        self.socket.send(b"\x01" + one_time_topic.encode())

    def recv(self, timeout=10.0):
        """(topic, Reply header, mInt bytes) of the next update, or None."""
        if not self.socket.poll(int(timeout * 1000)):
            return None
        frames = self.socket.recv_multipart()
        if len(frames) != 3:
            raise AssertionError("update of %d frames" % len(frames))
        header = Reply([frames[1]])
        if header.type != STREAMING_UPDATE or header.version != 1:
            raise AssertionError("not a streaming update: %r" % frames[1])
        return frames[0].decode(), header, frames[2]

    def close(self):
        self.socket.close(0)


# ---- The server process ----

def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("", 0))
        return s.getsockname()[1]


class ReplayServer:
    """The real replay program on ports picked free; its log (standard error) is collected."""

    READY = "Phase 2 prework done. Starting Phase 2: streaming"

    def __init__(self, binary, cwd, args, publishers=2):
        self.binary = binary
        self.cwd = cwd
        self.args = list(args)
        self.publishers = publishers
        self.lines = []
        self.cond = threading.Condition()
        self.process = None

    def start(self, attempts=5):
        for _ in range(attempts):
            self.control_port = free_port()
            self.publisher_ports = sorted(free_port() for _ in range(self.publishers))
            self._launch()
            if self._wait_ready():
                return self
            self.kill()
            # Another process took a port between our pick and the bind: try other ports.
            if not self.has_line("failed to create"):
                raise AssertionError("server did not start:\n" + self.log())
        raise AssertionError("server found no free ports:\n" + self.log())

    def _launch(self):
        with self.cond:
            self.lines = []
            self.eof = False
        argv = [self.binary] + self.args + [
            "-c", str(self.control_port), "-p"] + [str(p) for p in self.publisher_ports]
        self.process = subprocess.Popen(argv, cwd=self.cwd, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        threading.Thread(target=self._read, args=(self.process,), daemon=True).start()

    def _read(self, process):
        for raw in process.stdout:
            with self.cond:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.eof = True
            self.cond.notify_all()

    def _wait_ready(self, timeout=30.0):
        """True once every port the server binds takes connections."""
        if not self.wait_line(self.READY, timeout):
            return False
        ports = [self.control_port] + self.publisher_ports[:self.publishers]
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                self.wait_eof()
                return False
            if all(self._accepts(p) for p in ports):
                return True
            time.sleep(0.01)
        return False

    @staticmethod
    def _accepts(port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            return False

    def has_line(self, text):
        with self.cond:
            return any(text in line for line in self.lines)

    def wait_line(self, text, timeout=10.0):
        """True once a log line holds text; false at the deadline or when the log ended."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while not any(text in line for line in self.lines):
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.eof:
                    return False
                self.cond.wait(remaining)
            return True

    def wait_eof(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not self.eof:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return False
                self.cond.wait(remaining)
            return True

    def index_of(self, text):
        with self.cond:
            for i, line in enumerate(self.lines):
                if text in line:
                    return i
        return -1

    def log(self):
        with self.cond:
            return "\n".join(self.lines)

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        """Sends the signal; the exit status and the seconds until the process ended."""
        started = time.monotonic()
        self.process.send_signal(sig)
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("server did not end on signal %d:\n%s" % (sig, self.log()))
        elapsed = time.monotonic() - started
        self.wait_eof()
        return status, elapsed

    def kill(self):
        """Ends the process if it still runs and releases its pipe."""
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.wait_eof()
        self.process.stdout.close()

    def cpu_seconds(self):
        """User and system time the server has used so far."""
        with open("/proc/%d/stat" % self.process.pid) as f:
            stat = f.read()
        fields = stat[stat.rindex(")") + 2:].split()
        ticks = os.sysconf("SC_CLK_TCK")
        return (int(fields[11]) + int(fields[12])) / ticks


def topic_of(record):
    return "%s|%s|%s|%s|" % (record["PRODUCT"], record["SECURITY_TYPE"], record["ISO_CODE"],
                             record["VENDOR_SYMBOL"])


def read_records(paths):
    """Recorded lines per upper-case topic, in file order."""
    per_topic = {}
    for path in paths:
        with open(path) as f:
            for line in f:
                if line.strip():
                    record = json.loads(line)
                    per_topic.setdefault(topic_of(record).upper(), []).append(record)
    return per_topic


def white_list_names(path):
    with open(path) as f:
        return set(re.findall(r"<Name>\s*([A-Za-z0-9_]+)\s*</Name>", f.read()))
