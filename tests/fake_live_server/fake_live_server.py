#!/usr/bin/python3
"""Fake of the live market-data service, the peer of the consumer library's session tests.

Written from the wire format alone. One process serves three things:

  authentication  plain TCP on 127.0.0.1, a port the system picks. Messages are compact JSON
                  objects without framing: each one ends at its first "}" byte. The first
                  message names the exchange: "endpoints_request" (answered with where the other
                  services are, then closed) or "login_request" (key agreement on secp521r1,
                  session key = SHA-256 of the shared secret, then the session token sent
                  encrypted with AES-256-CBC; answered with a new connection id).
  control         a ZeroMQ ROUTER on 127.0.0.1. A consumer's DEALER takes its connection id
                  (16 bytes) as routing id and sends [request id][IV][cipher text], or
                  [request id][empty][plain JSON]. Answers start with a 9-byte header: protocol
                  version 1 and message type in the first byte, send time in nanoseconds since
                  the epoch as a big-endian int64 in the other eight.
  HTTPS           the login and session-token stand-in of otp-authenticator/test/otp_stand_in.py
                  on 127.0.0.1:443, which the consumer asks for the session token it then sends.

Commands, one per line on standard input, each answered "ok" (or "error <reason>"):
  config <json>          the stand-in's config: key, username, serial, keyId, use_key_id, host
  otp <case>             the login case named in endpoints responses (default ok)
  brel <case>            the session-token case named in endpoints responses (default token)
  endpoints <mode>       normal, minimal, invalid, garbage, silent
  handshake <mode>       normal, silent, pubkey-error, pubkey-empty, pubkey-garbage,
                         exchange-error, exchange-garbage, auth-error, auth-garbage, auth-no-id,
                         auth-bad-id, auth-no-expiry, close-after-login
  control <mode>         normal, silent, login-refused
  refuse-logins <on|off> the login service refuses every login from now on (or no longer)
  force-disconnect <reason>
                         sends ForceDisconnect to every connection that has sent a control
                         message; answered once the socket has it
  log                    prints the number of events so far, then one line for each
  quit                   stops everything (so does the end of standard input)
On start it prints "ready <auth port> <control port> <CA file>" once everything listens, or
"SKIP <reason>" when it cannot run here.
"""

import datetime
import hashlib
import json
import os
import queue
import re
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
import uuid

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "otp-authenticator", "test"))
import otp_stand_in as stand_in  # noqa: E402  (prints SKIP and exits without python3-cryptography)

try:
    import zmq
except ImportError as e:  # pragma: no cover
    print("SKIP python3-zmq missing: %s" % e, flush=True)
    sys.exit(0)

from cryptography.hazmat.primitives import padding  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat  # noqa: E402

PROTOCOL_VERSION = 1
LOGIN_RESPONSE = 0
LOGOUT_RESPONSE = 1
FORCE_DISCONNECT = 4
HEARTBEAT = 15

# No consumer message comes near this; a peer that sends more without a "}" is not one.
MAX_MESSAGE = 64 * 1024
READ_TIMEOUT = 30

ENDPOINT_MODES = {"normal", "minimal", "invalid", "garbage", "silent"}
HANDSHAKE_MODES = {"normal", "silent", "pubkey-error", "pubkey-empty", "pubkey-garbage",
                   "exchange-error", "exchange-garbage", "auth-error", "auth-garbage", "auth-no-id",
                   "auth-bad-id", "auth-no-expiry", "close-after-login"}
CONTROL_MODES = {"normal", "silent", "login-refused"}

lock = threading.Lock()
events = []
settings = {"otp": "ok", "brel": "token", "endpoints": "normal", "handshake": "normal",
            "control": "normal"}
session_keys = {}          # connection id (16 bytes) -> session key (32 bytes)
stopping = threading.Event()


def record(event):
    # One event per line of the log answer, whatever the peer put in its text.
    event = event.replace("\r", " ").replace("\n", " ")
    with lock:
        events.append(event)


def setting(name):
    with lock:
        return settings[name]


def connection_text(raw):
    return str(uuid.UUID(bytes=raw)) if len(raw) == 16 else raw.hex()


def compact(obj):
    return json.dumps(obj, separators=(",", ":")).encode("utf-8")


def base(message_type):
    now = datetime.datetime.now(datetime.timezone.utc)
    return {"message_type": message_type, "protocol_version": PROTOCOL_VERSION,
            "message_timestamp": now.strftime("%Y-%m-%dT%H:%M:%S.%fZ")}


def header(message_type):
    return bytes([(PROTOCOL_VERSION << 4) | message_type]) + struct.pack(">q", time.time_ns())


class Failed(Exception):
    """The consumer broke the exchange; the text goes into the log."""


def is_hex(text, lower_only=False):
    pattern = r"[0-9a-f]*" if lower_only else r"[0-9a-fA-F]*"
    return isinstance(text, str) and len(text) % 2 == 0 and re.fullmatch(pattern, text) is not None


# --- authentication ------------------------------------------------------------------------


class AuthConnection:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        sock.settimeout(READ_TIMEOUT)

    def read_message(self, expected_type, required):
        """The next message, which must be a JSON object of expected_type (None: any) carrying
        the base keys and the required keys (name -> type)."""
        while b"}" not in self.buffer:
            if len(self.buffer) > MAX_MESSAGE:
                raise Failed("message longer than %d bytes without an end" % MAX_MESSAGE)
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                raise Failed("no %s within %d s" % (expected_type or "message", READ_TIMEOUT))
            if not chunk:
                raise Failed("connection closed before a complete %s" % (expected_type or "message"))
            self.buffer += chunk
        end = self.buffer.index(b"}") + 1
        text, self.buffer = self.buffer[:end], self.buffer[end:]
        try:
            message = json.loads(text.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise Failed("unreadable message %r: %s" % (text[:200], e))
        if not isinstance(message, dict):
            raise Failed("message is not an object: %r" % text[:200])
        wanted = {"message_type": str, "protocol_version": int, "message_timestamp": str}
        wanted.update(required)
        for key, kind in wanted.items():
            value = message.get(key)
            # bool is an int to Python, never to the peer.
            if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
                raise Failed("%s without %s of type %s: %r" % (message.get("message_type", "message"),
                                                               key, kind.__name__, text[:200]))
        if expected_type is not None and message["message_type"] != expected_type:
            raise Failed("%s where %s was due" % (message["message_type"], expected_type))
        return message

    def send(self, data):
        self.sock.sendall(data)

    def reply(self, message_type, **fields):
        message = base(message_type)
        message.update(fields)
        self.send(compact(message))

    def hold_until_closed(self):
        self.sock.settimeout(None)
        try:
            while not stopping.is_set() and self.sock.recv(4096):
                pass
        except OSError:
            pass

    def close(self):
        # Ending our side first and reading what is left keeps the kernel from answering unread
        # bytes with a reset, which could destroy our last reply before the consumer reads it.
        try:
            self.sock.shutdown(socket.SHUT_WR)
            self.sock.settimeout(1)
            while self.sock.recv(4096):
                pass
        except OSError:
            pass
        self.sock.close()


def serve_endpoints(conn, request, control_endpoint, recovery_endpoint, snapshot_endpoint):
    record("auth endpoints_request inhouse=%d" % (1 if request.get("inhouse_request") is True else 0))
    mode = setting("endpoints")
    if mode == "silent":
        conn.hold_until_closed()
        return
    if mode == "garbage":
        conn.send(b"not json}")
        return
    answer = {"broadcast_control": control_endpoint, "broadcast_host": "tcp://127.0.0.1"}
    if mode != "minimal":
        answer["broadcast_recovery"] = recovery_endpoint
        answer["broadcast_snapshot"] = snapshot_endpoint
    answer["otp_auth_host"] = "127.0.0.1"
    answer["otp_auth_service"] = "/otp/" + setting("otp")
    answer["brel_auth_host"] = "127.0.0.1"
    answer["brel_auth_service"] = "" if mode == "invalid" else "/brel/" + setting("brel")
    conn.reply("endpoints_response", **answer)


def decrypt(key, iv, data):
    decryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    padded = decryptor.update(data) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


def serve_login(conn):
    record("auth login_request")
    mode = setting("handshake")
    if mode == "silent":
        conn.hold_until_closed()
        return
    if mode == "close-after-login":
        return
    if mode == "pubkey-garbage":
        conn.send(b"garbage}")
        return
    if mode == "pubkey-empty":
        conn.reply("public_key", public_key="", error="")
        return
    private = ec.generate_private_key(ec.SECP521R1())
    point = private.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint).hex()
    if mode == "pubkey-error":
        # A usable key beside the error: the consumer must heed the error, not the key.
        conn.reply("public_key", public_key=point, error="refused by fake")
        return
    conn.reply("public_key", public_key=point, error="")

    theirs = conn.read_message("public_key", {"public_key": str, "error": str})
    try:
        if not is_hex(theirs["public_key"]) or not theirs["public_key"]:
            raise ValueError("not hexadecimal text")
        peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP521R1(),
                                                            bytes.fromhex(theirs["public_key"]))
        session_key = hashlib.sha256(private.exchange(ec.ECDH(), peer)).digest()
    except ValueError as e:
        conn.reply("key_exchange_complete", error="unusable public key")
        raise Failed("unusable public key %r: %s" % (theirs["public_key"][:300], e))
    if mode == "exchange-garbage":
        conn.send(b"garbage}")
        return
    if mode == "exchange-error":
        conn.reply("key_exchange_complete", error="exchange refused by fake")
        return
    conn.reply("key_exchange_complete", error="")

    request = conn.read_message("authentication_request", {"iv": str, "payload": str})
    refusal = None
    if len(request["iv"]) != 32 or not is_hex(request["iv"], lower_only=True):
        refusal = "iv %r is not 32 lower-case hex digits" % request["iv"][:100]
    elif not request["payload"] or not is_hex(request["payload"]):
        refusal = "payload is not hexadecimal text"
    else:
        try:
            token = decrypt(session_key, bytes.fromhex(request["iv"]), bytes.fromhex(request["payload"]))
            if token != stand_in.FEED_TOKEN.encode():
                refusal = "token mismatch: %r" % token[:100]
        except ValueError as e:
            refusal = "payload does not decrypt: %s" % e
    if refusal is not None:
        conn.reply("authentication_response", error="invalid session token", connection_id="",
                   expire_time="")
        raise Failed(refusal)
    if mode == "auth-garbage":
        conn.send(b"garbage}")
        return
    if mode == "auth-error":
        conn.reply("authentication_response", error="token refused by fake", connection_id="",
                   expire_time="")
        return
    if mode == "auth-no-id":
        conn.reply("authentication_response", error="", connection_id="",
                   expire_time="2099-01-01T00:00:00Z")
        return
    if mode == "auth-bad-id":
        conn.reply("authentication_response", error="", connection_id="not-a-uuid",
                   expire_time="2099-01-01T00:00:00Z")
        return
    connection_id = uuid.uuid4()
    if mode == "auth-no-expiry":
        conn.reply("authentication_response", error="", connection_id=str(connection_id),
                   expire_time="")
        return
    # Known to the control server before the consumer can learn the id and use it.
    with lock:
        session_keys[connection_id.bytes] = session_key
    record("auth authenticated %s" % connection_id)
    conn.reply("authentication_response", error="", connection_id=str(connection_id),
               expire_time="2099-01-01T00:00:00Z")


def serve_auth_connection(sock, endpoints):
    conn = AuthConnection(sock)
    try:
        first = conn.read_message(None, {})
        if first["message_type"] == "endpoints_request":
            serve_endpoints(conn, first, *endpoints)
        elif first["message_type"] == "login_request":
            serve_login(conn)
        else:
            raise Failed("unexpected first message %s" % first["message_type"])
    except Failed as e:
        record("auth failed %s" % e)
    except OSError as e:
        record("auth failed connection error: %s" % e)
    except Exception as e:  # a fault of the fake must not take the other services down
        record("auth failed %s: %s" % (type(e).__name__, e))
    finally:
        conn.close()


def accept_auth(listener, endpoints):
    while not stopping.is_set():
        try:
            sock, _ = listener.accept()
        except OSError:
            return  # closed on quit
        threading.Thread(target=serve_auth_connection, args=(sock, endpoints), daemon=True).start()


# --- control -------------------------------------------------------------------------------


class Control:
    """Owns the ROUTER (and the two XPUBs nobody publishes on yet): one thread uses them all."""

    def __init__(self, context):
        self.router = context.socket(zmq.ROUTER)
        self.recovery = context.socket(zmq.XPUB)
        self.snapshot = context.socket(zmq.XPUB)
        for s in (self.router, self.recovery, self.snapshot):
            s.setsockopt(zmq.LINGER, 0)
            s.bind("tcp://127.0.0.1:0")
        self.outbox = queue.Queue()
        self.peers = []        # routing ids that sent anything, in order of their first message
        self.thread = threading.Thread(target=self.run, daemon=True)

    @staticmethod
    def endpoint(s):
        return s.getsockopt(zmq.LAST_ENDPOINT).decode()

    def force_disconnect(self, reason):
        """Hands ForceDisconnect to the socket thread; True once the socket has taken it."""
        done = threading.Event()
        self.outbox.put((reason.encode("utf-8"), done))
        return done.wait(10)

    def run(self):
        poller = zmq.Poller()
        poller.register(self.router, zmq.POLLIN)
        try:
            while not stopping.is_set():
                try:
                    ready = dict(poller.poll(20))
                    if self.router in ready:
                        while self.router.getsockopt(zmq.EVENTS) & zmq.POLLIN:
                            self.handle(self.router.recv_multipart(zmq.NOBLOCK))
                    self.drain_outbox()
                except Exception as e:  # one bad exchange must not end the service
                    if stopping.is_set():
                        break
                    record("control error %s: %s" % (type(e).__name__, e))
        finally:
            for s in (self.router, self.recovery, self.snapshot):
                s.close(linger=0)

    def drain_outbox(self):
        while True:
            try:
                reason, done = self.outbox.get_nowait()
            except queue.Empty:
                return
            for peer in self.peers:
                self.router.send_multipart([peer, header(FORCE_DISCONNECT), reason])
            done.set()

    def handle(self, frames):
        peer = frames[0]
        who = connection_text(peer)
        if peer not in self.peers:
            self.peers.append(peer)
        if len(frames) != 4 or len(frames[1]) != 16:
            record("control malformed %s %d frames, request id of %d bytes"
                   % (who, len(frames), len(frames[1]) if len(frames) > 1 else 0))
            return
        request_id, iv, body = frames[1], frames[2], frames[3]
        if iv:
            with lock:
                key = session_keys.get(peer)
            try:
                if key is None or len(iv) != 16:
                    raise ValueError("no session key or no 16-byte IV")
                message = json.loads(decrypt(key, iv, body).decode("utf-8"))
                if not isinstance(message, dict) or not isinstance(message.get("message_type"), str):
                    raise ValueError("not a message")
            except ValueError:  # includes bad padding, bad UTF-8 and bad JSON
                record("control undecryptable %s" % who)
                return
            how = "encrypted"
        else:
            try:
                message = json.loads(body.decode("utf-8"))
                if not isinstance(message, dict) or not isinstance(message.get("message_type"), str):
                    raise ValueError("not a message")
            except ValueError:
                record("control malformed %s unreadable plain message" % who)
                return
            how = "plain"
        kind = message["message_type"]
        request_text = str(uuid.UUID(bytes=request_id))
        record("control %s %s %s %s" % (who, kind.replace(" ", "_") or "-", request_text, how))
        mode = setting("control")
        if mode == "silent":
            return
        if kind == "login_request":
            if mode == "login-refused":
                code, key_text = b"NOT_PERMITTED", "denied by fake"
            else:
                code, key_text = b"OK", "c_id:%s | r_id:%s" % (who, request_text)
            self.router.send_multipart([peer, header(LOGIN_RESPONSE), request_id, code,
                                        key_text.encode()])
        elif kind == "logout_request":
            key_text = "c_id:%s | r_id:%s" % (who, request_text)
            self.router.send_multipart([peer, header(LOGOUT_RESPONSE), request_id, b"OK",
                                        key_text.encode()])
        elif kind == "heartbeat":
            self.router.send_multipart([peer, header(HEARTBEAT), request_id])


# --- commands ------------------------------------------------------------------------------


def answer(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def run_command(line, control):
    """Carries out one command; False for quit."""
    command, _, argument = line.strip().partition(" ")
    argument = argument.strip()
    if command == "quit":
        return False
    if command == "log":
        with lock:
            lines = list(events)
        answer("\n".join([str(len(lines))] + lines))
    elif command == "config":
        try:
            update = json.loads(argument)
            if not isinstance(update, dict):
                raise ValueError("not an object")
        except ValueError as e:
            answer("error config needs a JSON object: %s" % e)
            return True
        with lock:
            stand_in.config.update(update)
        answer("ok")
    elif command in ("otp", "brel"):
        if not argument or " " in argument:
            answer("error %s needs one case name" % command)
            return True
        with lock:
            settings[command] = argument
        answer("ok")
    elif command in ("endpoints", "handshake", "control"):
        allowed = {"endpoints": ENDPOINT_MODES, "handshake": HANDSHAKE_MODES,
                   "control": CONTROL_MODES}[command]
        mode = argument or "normal"
        if mode not in allowed:
            answer("error unknown %s mode %s" % (command, mode))
            return True
        with lock:
            settings[command] = mode
        answer("ok")
    elif command == "refuse-logins":
        if argument not in ("on", "off"):
            answer("error refuse-logins needs on or off")
            return True
        (stand_in.refusing_logins.set if argument == "on" else stand_in.refusing_logins.clear)()
        answer("ok")
    elif command == "force-disconnect":
        answer("ok" if control.force_disconnect(argument) else "error control thread did not take it")
    elif command == "":
        answer("error empty command")
    else:
        answer("error unknown command %s" % command)
    return True


def main():
    directory = tempfile.mkdtemp(prefix="fake-live-server-")
    try:
        try:
            https = stand_in.start_server(directory)
        except stand_in.Unavailable as e:
            answer(str(e))
            return
        context = zmq.Context()
        control = Control(context)
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        endpoints = (Control.endpoint(control.router), Control.endpoint(control.recovery),
                     Control.endpoint(control.snapshot))
        control.thread.start()
        threading.Thread(target=accept_auth, args=(listener, endpoints), daemon=True).start()
        control_port = endpoints[0].rsplit(":", 1)[1]
        answer("ready %d %s %s" % (listener.getsockname()[1], control_port,
                                   os.path.join(directory, "ca.pem")))
        for line in sys.stdin:
            if not run_command(line, control):
                break
        stopping.set()
        try:
            # Wakes the accepting thread; closing alone would leave it blocked on Linux.
            listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        listener.close()
        control.thread.join(2)
        https.shutdown()
        https.socket.close()
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    sys.stdout.flush()
    # Connection threads may sit in blocking reads; nothing they hold needs saving.
    os._exit(0)


if __name__ == "__main__":
    main()
