#!/usr/bin/python3
"""Fake of the live market-data service, the peer of the consumer library's tests.

Written from the wire format alone. One process serves these:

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
                  the epoch as a big-endian int64 in the other eight. Answered: login_request,
                  logout_request, heartbeat, subscribe_request, unsubscribe_request,
                  time_recovery_request, sequence_recovery_request, snapshot_request,
                  configuration_request; any other type is logged and left unanswered.
  publishers      N XPUBs (--publishers N, default 2) in manual mode, on ports of their own: a
                  subscribe_request is granted with one permission per port that carries the
                  topic, each with a fresh one-time topic (uuid text) encrypted under the session
                  key. When the peer's XSUB subscribes that one-time topic on that port, the fake
                  subscribes the peer to the topic and the one-time topic; once every granted
                  port has done so it sends the subscribe response, then the snapshot if one was
                  asked for. Withdrawing the one-time topic from every port ends the
                  subscription with an unsubscribe response; so does an XSUB that leaves, since
                  the XPUB turns a departing peer's subscriptions into withdrawals. Data mode
                  and compression are not heeded: nothing is ever sent compressed.
  recovery        an XPUB in manual mode: a granted recovery's updates and its recovery
                  complete follow the peer's subscription of the one-time topic.
  snapshot        an XPUB in manual mode: likewise for an out-of-band snapshot's images and
                  its final message.
  HTTPS           the login and session-token stand-in of otp-authenticator/test/otp_stand_in.py
                  on 127.0.0.1:443, which the consumer asks for the session token it then sends.

Frames (the header frame is written <header type>; integers after the header are in host byte
order; a snapshot or recovery subject is the one-time topic, "|", then the topic):
  subscribe permission   [<2>][request id][code][key][topic] + for "OK": [port u16][IV][cipher]
  request response       [<3>][request id][code][key]
  subscribe response     [<5>][one-time topic][code][key][topic]
  unsubscribe response   [<6>][one-time topic][code][key][topic]
  recovery permission    [<7>][request id][code][key][topic] + for "OK": [IV][cipher]
  recovery response      [<8>][request id][code][key][topic]
  configuration response [<9>][request id][code][key][file name] + for "OK": [contents]
  snapshot permission    [<11>][request id][code][key][topic] + for "OK": [IV][cipher]
  snapshot response      [<12>][request id][code][key][topic]
  live update            [topic][<0>][encoded message]                      (publisher)
  snapshot image         [subject][<1>][request id][subject][encoded image] (publisher, snapshot)
  snapshot complete      [one-time topic][<2>][request id][one-time topic][image count u32]
  snapshot error         [one-time topic][<3>][request id][one-time topic][error text]
  recovery update        [subject][<0>][encoded message]                    (recovery)
  recovery complete      [one-time topic][<1>][update count u32]            (recovery)

Commands, one per line on standard input, each answered "ok" (or "error <reason>"):
  config <json>          the stand-in's config: key, username, serial, keyId, use_key_id, host
  otp <case>             the login case named in endpoints responses (default ok)
  brel <case>            the session-token case named in endpoints responses (default token)
  endpoints <mode>       normal, minimal, invalid, garbage, silent, endless (a reply that never
                         ends: bytes without a "}" until the consumer hangs up)
  handshake <mode>       normal, silent, pubkey-error, pubkey-empty, pubkey-garbage,
                         exchange-error, exchange-garbage, auth-error, auth-garbage, auth-no-id,
                         auth-bad-id, auth-no-expiry, close-after-login, endless (in place of
                         the public key)
  control <mode>         normal, silent, login-refused
  refuse-logins <on|off> the login service refuses every login from now on (or no longer)
  force-disconnect <reason>
                         sends ForceDisconnect to every connection that has sent a control
                         message; answered once the socket has it
  topic <topic> <i,j,..> topics starting with <topic> are carried by the publisher ports of
                         these indexes (0 = first port of the ready line); the longest declared
                         prefix wins; undeclared topics are carried by port 0 alone
  refuse <topic> [<code>]
                         permissions for topics starting with <topic> carry <code> (such as
                         NOT_ENTITLED) on every port; without a code, no longer refused
  refuse-second-port <topic> <code>
                         likewise, but the first port carrying the topic still grants it
  snapshot <mode>        subscription snapshots: normal, error (a snapshot error in place of
                         images and completion), drop-complete (images without the completion),
                         complete-first (images and completion before the subscribe response),
                         error-first (the snapshot error before the subscribe response),
                         held-complete (images at once, the completion only at release-snapshots)
  release-snapshots      sends the completions that held-complete kept back
  one-time-topic <mode>  the one-time topic that subscribe, recovery and snapshot permissions
                         carry: normal (the text of a fresh uuid), empty, short (35 characters
                         of one), long (4096 characters), not-uuid (36 characters that are not)
  snapshot-request <mode>
                         out-of-band snapshots: normal, error, no-final (images without the
                         final message), refused (permission refused with NOT_ENTITLED),
                         response-refused (permission granted, then the snapshot response
                         carries NOT_ENTITLED and no images follow)
  recovery <mode>        normal, wrong-count (announces one update more than sent),
                         no-complete (the updates without the recovery complete), no-response
                         (permission granted, then nothing more), refused,
                         response-refused (permission granted, then the recovery response
                         carries NOT_ENTITLED and no data follows)
  snapshot-data <topic> [<hex>...]
                         the images (encoded messages in hexadecimal) of <topic>, replacing
                         earlier ones; a snapshot of T sends those of every topic starting with
                         T, in topic order; without images, removes them
  recovery-data <topic> [<hex>...]
                         likewise for the updates a recovery sends
  publish <topic> <hex>  one live update with this topic frame on every publisher port that has
                         accepted a subscription of a topic <topic> starts with; answered once
                         the socket has it
  flood-updates <topic> <count> <hex>
                         <count> such live updates, one after the other as fast as the sockets
                         take them; answered once the sockets have them
  file <name> [<hex>]    a file the configuration request serves (no contents: an empty file);
                         unknown names are answered with FILE_NOT_FOUND
  configuration <mode>   normal, no-contents (a request for a known file is answered "OK" by a
                         recovery response for its request id: an answer without contents)
  hold-subscribe-responses <on|off>
                         on: subscribe responses are held back once their subscription is
                         complete; off: the held ones are sent now, in order, and none is held
                         from then on
  hold-logout-responses <on|off>
                         on: logout responses are held back; off: the held ones are sent now, in
                         order, to every connection that has sent a control message (the one
                         that logged out may be gone), and none is held from then on
  unsolicited-logout     sends a logout response "OK" with a fresh request id, which no request
                         carried, to every connection that has sent a control message
  withdrawal-answers <on|off>
                         off: a subscription ended by the peer's withdrawal gets no unsubscribe
                         response (as when the answer is lost with the connection)
  keep-withdrawn <on|off>
                         on: a withdrawal ends the subscription as usual, but the peer stays
                         subscribed to its topic, so that what is published after it still goes
                         out (as the updates a service sent before it had the withdrawal do)
  fail-next-request [<code>]
                         the next control request other than a heartbeat is answered with a
                         request response carrying <code> (default REQUEST_FAIL_NO_CONNECTION)
  disconnect-before-permission <reason>
                         the next subscribe request is answered with ForceDisconnect first,
                         then with its permissions as usual, on the same connection
  refusal-key <bytes>    request responses carry a key of this many bytes ("k" each) in place of
                         their usual text; 0 gives the usual text again
  unsolicited-subscribe <topic> [<code> [<count> [<one-time topic>]]]
  unsolicited-unsubscribe <topic> [<code> [<count> [<one-time topic>]]]
                         sends a subscribe (unsubscribe) response nobody asked for, code
                         default OK, to every connection that has sent a control message, with
                         the one-time topic given, else that of a subscription of the topic if
                         there is one; <count> times (default once), one after the other
  flood-snapshot-complete <topic> <count>
                         sends <count> snapshot complete markers (image count 0) for the
                         subscription of <topic> on every port that carries it, whether or not
                         its snapshot is still coming; answered once the sockets have them
  log                    prints the number of events so far, then one line for each, then one
                         line "otp <path> <counter or -> <verdict>" per request the HTTPS
                         stand-in saw
  quit                   stops everything (so does the end of standard input)
On start it prints "ready <auth port> <control port> <CA file> <recovery port> <snapshot port>
<publisher port>..." once everything listens, or "SKIP <reason>" when it cannot run here.

Log lines beside those of authentication and login (<who> is the connection id); each is
logged before the message it reports is sent:
  control <who> <message type> <request id> encrypted|plain      every control request
  control <who> subscribe_permission <topic> port <port> <code> [<one-time topic>]
  control <who> subscribe_response <topic> <one-time topic> <code>|held
  control <who> unsubscribe_response <topic> <one-time topic> <code>
  control <who> recovery_permission|snapshot_permission <topic> <code> [<one-time topic>]
  control <who> configuration_response <name> <code>|no-contents
  control <who> request_response <request id> <code>
  control <who> bad <message type> without <field>    (answered with INVALID_REQUEST)
  publisher <port> subscribed|unsubscribed <one-time topic> <topic>
  publisher <port> refused <text>                  subscription of an unknown one-time topic
  publisher <port> unsubscribed unknown <text>     also what a departing peer's filters become
  publisher <port> malformed <n> frames
  publisher <port> snapshot <topic> <one-time topic> images <n> complete <count> [held]|error|none
  publish <topic> ports <port,...>|none
  flood <topic> snapshot-complete <count> ports <n>
  flood <topic> updates <count> ports <port>,...|none
  recovery <topic> <one-time topic> updates <n> announced <count>|none
  snapshot <topic> <one-time topic> images <n> complete <count>|error|none
  recovery|snapshot refused +<text>|-<text>|malformed
                         a subscription (+) or withdrawal (-) on the recovery or snapshot
                         XPUB of a one-time topic no granted request waits for: also each
                         subscription a reconnecting peer sends again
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
# Control channel message types.
LOGIN_RESPONSE = 0
LOGOUT_RESPONSE = 1
SUBSCRIBE_PERMISSION_RESPONSE = 2
REQUEST_RESPONSE = 3
FORCE_DISCONNECT = 4
SUBSCRIBE_RESPONSE = 5
UNSUBSCRIBE_RESPONSE = 6
RECOVERY_PERMISSION_RESPONSE = 7
RECOVERY_RESPONSE = 8
CONFIGURATION_RESPONSE = 9
SNAPSHOT_PERMISSION_RESPONSE = 11
SNAPSHOT_RESPONSE = 12
HEARTBEAT = 15
# Publisher and out-of-band snapshot message types.
STREAMING_UPDATE = 0
SNAPSHOT_UPDATE = 1
SNAPSHOT_COMPLETE = 2
SNAPSHOT_ERROR = 3
# Recovery message types.
RECOVERY_UPDATE = 0
RECOVERY_COMPLETE = 1

# No consumer message comes near this; a peer that sends more without a "}" is not one.
MAX_MESSAGE = 64 * 1024
READ_TIMEOUT = 30
MAX_PUBLISHERS = 16
# How long a command waits for the socket thread, which takes it only once it has read what
# the peer sent before (thousands of requests, on a loaded machine slowly): well within the
# minute the test's side waits for the answer, so that a stuck thread still shows as an error.
CALL_TIMEOUT = 45

ENDPOINT_MODES = {"normal", "minimal", "invalid", "garbage", "silent", "endless"}
HANDSHAKE_MODES = {"normal", "silent", "pubkey-error", "pubkey-empty", "pubkey-garbage",
                   "exchange-error", "exchange-garbage", "auth-error", "auth-garbage", "auth-no-id",
                   "auth-bad-id", "auth-no-expiry", "close-after-login", "endless"}
# How much an endless reply sends at most, should the consumer never hang up.
ENDLESS_LIMIT = 1024 * 1024 * 1024
CONTROL_MODES = {"normal", "silent", "login-refused"}
SNAPSHOT_MODES = {"normal", "error", "drop-complete", "complete-first", "error-first", "held-complete"}
RECOVERY_MODES = {"normal", "wrong-count", "no-complete", "no-response", "refused",
                  "response-refused"}
SNAPSHOT_REQUEST_MODES = {"normal", "error", "no-final", "refused", "response-refused"}
ONE_TIME_TOPIC_MODES = {"normal", "empty", "short", "long", "not-uuid"}
CONFIGURATION_MODES = {"normal", "no-contents"}

lock = threading.Lock()
events = []
settings = {"otp": "ok", "brel": "token", "endpoints": "normal", "handshake": "normal",
            "control": "normal", "snapshot": "normal", "recovery": "normal",
            "snapshot-request": "normal", "configuration": "normal", "fail-next-request": None,
            "disconnect-before-permission": None,
            "one-time-topic": "normal", "refusal-key": 0, "withdrawal-answers": "on",
            "keep-withdrawn": "off"}
topic_ports = {}           # topic or prefix -> indexes of the publisher ports that carry it
refusals = {}              # topic or prefix -> (code, only from the second port on)
snapshot_images = {}       # topic -> encoded images
recovery_updates = {}      # topic -> encoded updates
files = {}                 # file name -> contents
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


def new_one_time_topic():
    text = str(uuid.uuid4())
    mode = setting("one-time-topic")
    if mode == "empty":
        return ""
    if mode == "short":
        return text[:35]
    if mode == "long":
        return "A" * 4096
    if mode == "not-uuid":
        return "x" * 36
    return text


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

    def send_endless(self):
        """Bytes without a "}" until the peer hangs up (the send then fails) or ENDLESS_LIMIT."""
        chunk = b"x" * 65536
        sent = 0
        while sent < ENDLESS_LIMIT and not stopping.is_set():
            self.sock.sendall(chunk)
            sent += len(chunk)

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
    if mode == "endless":
        conn.send_endless()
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
    if mode == "endless":
        conn.send_endless()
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


def encrypt(key, iv, data):
    padder = padding.PKCS7(128).padder()
    padded = padder.update(data) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return encryptor.update(padded) + encryptor.finalize()


def topic_bytes(text):
    return text.encode("utf-8")


class Grant:
    """One publisher port's share of a subscription: its one-time topic and how far it got."""

    def __init__(self, subscription, port_index, one_time_topic):
        self.subscription = subscription
        self.port_index = port_index
        self.one_time_topic = one_time_topic
        self.accepted = False
        self.withdrawn = False


class Subscription:
    def __init__(self, peer, request_id, topic, snapshot):
        self.peer = peer
        self.request_id = request_id
        self.topic = topic
        self.snapshot = snapshot
        self.grants = []           # the ports that said "OK", in order
        self.answered = False      # SubscribeResponse sent
        self.ended = False         # UnsubscribeResponse sent

    def who(self):
        return connection_text(self.peer)


class Pending:
    """A granted recovery or out-of-band snapshot, waiting for its one-time topic's subscription."""

    def __init__(self, peer, request_id, topic):
        self.peer = peer
        self.request_id = request_id
        self.topic = topic


class Control:
    """Owns the ROUTER and every XPUB: one thread uses them all. Commands that must touch a
    socket hand a function to that thread (call) and wait for it."""

    def __init__(self, context, publishers):
        self.router = context.socket(zmq.ROUTER)
        self.recovery = context.socket(zmq.XPUB)
        self.snapshot = context.socket(zmq.XPUB)
        self.publishers = [context.socket(zmq.XPUB) for _ in range(publishers)]
        for s in [self.router, self.recovery, self.snapshot] + self.publishers:
            s.setsockopt(zmq.LINGER, 0)
            # A burst the tests ask for reaches the consumer whole, however slowly it reads.
            s.setsockopt(zmq.SNDHWM, 0)
            if s is not self.router:
                # The fake, like the service, decides which subscriptions take effect.
                s.setsockopt(zmq.XPUB_MANUAL, 1)
            s.bind("tcp://127.0.0.1:0")
        self.publisher_ports = [int(Control.endpoint(s).rsplit(":", 1)[1]) for s in self.publishers]
        self.outbox = queue.Queue()
        # Wakes the socket thread's poll for a command: without it each command waited out the
        # poll's time-out, and a test that publishes thousands of updates spent minutes on it.
        self.wake_read, self.wake_write = os.pipe()
        os.set_blocking(self.wake_read, False)
        os.set_blocking(self.wake_write, False)
        self.peers = []        # routing ids that sent anything, in order of their first message
        self.grants = [dict() for _ in self.publishers]   # per port: one-time topic -> Grant
        self.kept = [set() for _ in self.publishers]      # per port: topics kept after withdrawal
        self.subscriptions = []
        self.recoveries = {}   # one-time topic -> Pending
        self.snapshots = {}    # one-time topic -> Pending
        self.holding = False   # subscribe responses are held back while set
        self.held = []         # (subscription, grant) whose responses are held back
        self.held_completions = []   # (port index, snapshot complete) kept back
        self.holding_logouts = False
        self.held_logouts = []       # request ids whose logout responses are held back
        self.thread = threading.Thread(target=self.run, daemon=True)

    @staticmethod
    def endpoint(s):
        return s.getsockopt(zmq.LAST_ENDPOINT).decode()

    @staticmethod
    def port_of(s):
        return int(Control.endpoint(s).rsplit(":", 1)[1])

    def call(self, function):
        """Runs function on the socket thread and returns its result, or raises what it raised;
        TimeoutError when the thread does not take it within CALL_TIMEOUT."""
        done = threading.Event()
        outcome = {}
        self.outbox.put((function, done, outcome))
        try:
            os.write(self.wake_write, b"x")
        except BlockingIOError:
            pass  # the pipe is full of wake-ups the thread has yet to read: it will look
        if not done.wait(CALL_TIMEOUT):
            raise TimeoutError("control thread did not take it")
        if "error" in outcome:
            raise outcome["error"]
        return outcome.get("result")

    def force_disconnect(self, reason):
        """Hands ForceDisconnect to the socket thread; True once the socket has taken it."""
        data = reason.encode("utf-8")

        def send():
            for peer in self.peers:
                self.router.send_multipart([peer, header(FORCE_DISCONNECT), data])
        try:
            self.call(send)
            return True
        except TimeoutError:
            return False

    def run(self):
        poller = zmq.Poller()
        readers = {self.router: self.handle}
        readers[self.recovery] = self.on_recovery_subscription
        readers[self.snapshot] = self.on_snapshot_subscription
        for index, s in enumerate(self.publishers):
            readers[s] = (lambda frames, index=index: self.on_publisher_subscription(index, frames))
        for s in readers:
            poller.register(s, zmq.POLLIN)
        poller.register(self.wake_read, zmq.POLLIN)
        try:
            while not stopping.is_set():
                try:
                    ready = dict(poller.poll(20))
                    if self.wake_read in ready:
                        try:
                            while os.read(self.wake_read, 4096):
                                pass
                        except BlockingIOError:
                            pass
                    for s, handler in readers.items():
                        if s in ready:
                            # One message at a time: a manual XPUB applies a subscription to the
                            # peer whose message it received last.
                            while s.getsockopt(zmq.EVENTS) & zmq.POLLIN:
                                handler(s.recv_multipart(zmq.NOBLOCK))
                    self.drain_outbox()
                except Exception as e:  # one bad exchange must not end the service
                    if stopping.is_set():
                        break
                    record("control error %s: %s" % (type(e).__name__, e))
        finally:
            for s in [self.router, self.recovery, self.snapshot] + self.publishers:
                s.close(linger=0)

    def drain_outbox(self):
        while True:
            try:
                function, done, outcome = self.outbox.get_nowait()
            except queue.Empty:
                return
            try:
                outcome["result"] = function()
            except Exception as e:
                outcome["error"] = e
            done.set()

    # --- requests on the ROUTER -------------------------------------------------------------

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
        if kind != "heartbeat":
            with lock:
                failure = settings["fail-next-request"]
                settings["fail-next-request"] = None
            if failure is not None:
                self.send_request_response(peer, request_id, failure)
                return
        if kind == "login_request":
            if mode == "login-refused":
                code, key_text = b"NOT_PERMITTED", "denied by fake"
            else:
                code, key_text = b"OK", "c_id:%s | r_id:%s" % (who, request_text)
            self.router.send_multipart([peer, header(LOGIN_RESPONSE), request_id, code,
                                        key_text.encode()])
        elif kind == "logout_request":
            if self.holding_logouts:
                record("control %s logout_response %s held" % (who, request_text))
                self.held_logouts.append(request_id)
            else:
                self.send_logout_response(peer, request_id)
        elif kind == "heartbeat":
            self.router.send_multipart([peer, header(HEARTBEAT), request_id])
        elif kind in REQUEST_FIELDS:
            for field in REQUEST_FIELDS[kind]:
                if not isinstance(message.get(field), str):
                    record("control %s bad %s without %s" % (who, kind, field))
                    self.send_request_response(peer, request_id, "INVALID_REQUEST")
                    return
            getattr(self, "on_" + kind)(peer, request_id, message)

    def send_logout_response(self, peer, request_id):
        record("control %s logout_response %s OK" % (connection_text(peer), connection_text(request_id)))
        self.router.send_multipart([peer, header(LOGOUT_RESPONSE), request_id, b"OK",
                                    self.response_key(peer, request_id)])

    def hold_logout_responses(self, on):
        self.holding_logouts = on
        if not on:
            held, self.held_logouts = self.held_logouts, []
            for request_id in held:
                for peer in self.peers:
                    self.send_logout_response(peer, request_id)

    def unsolicited_logout(self):
        request_id = uuid.uuid4().bytes
        for peer in self.peers:
            self.send_logout_response(peer, request_id)

    def response_key(self, peer, request_id):
        return ("c_id:%s | r_id:%s" % (connection_text(peer), connection_text(request_id))).encode()

    def send_request_response(self, peer, request_id, code):
        # Logged first: a test that has the answer finds its line.
        record("control %s request_response %s %s" % (connection_text(peer),
                                                       connection_text(request_id), code))
        with lock:
            key_size = settings["refusal-key"]
        key = b"k" * key_size if key_size else self.response_key(peer, request_id)
        self.router.send_multipart([peer, header(REQUEST_RESPONSE), request_id, code.encode(), key])

    def encrypted_topic(self, peer, one_time_topic):
        with lock:
            key = session_keys.get(peer)
        if key is None:
            return None
        iv = os.urandom(16)
        return iv, encrypt(key, iv, one_time_topic.encode())

    def on_subscribe_request(self, peer, request_id, message):
        who = connection_text(peer)
        topic = message["topic"]
        with lock:
            reason = settings["disconnect-before-permission"]
            settings["disconnect-before-permission"] = None
        if reason is not None:
            record("control %s force_disconnect before permission" % who)
            self.router.send_multipart([peer, header(FORCE_DISCONNECT), reason.encode("utf-8")])
        subscription = Subscription(peer, request_id, topic,
                                    message.get("snapshot_required") == "Y")
        key = self.response_key(peer, request_id)
        for position, index in enumerate(ports_for(topic, len(self.publishers))):
            port = self.publisher_ports[index]
            code = refusal_for(topic, position)
            frames = [peer, header(SUBSCRIBE_PERMISSION_RESPONSE), request_id, code.encode(), key,
                      topic_bytes(topic)]
            one_time_topic = new_one_time_topic()
            sealed = self.encrypted_topic(peer, one_time_topic) if code == "OK" else None
            if code == "OK" and sealed is None:
                code = "NO_SESSION"
                frames[3] = code.encode()
            if code == "OK":
                frames += [struct.pack("=H", port), sealed[0], sealed[1]]
                grant = Grant(subscription, index, one_time_topic)
                subscription.grants.append(grant)
                self.grants[index][one_time_topic] = grant
            record("control %s subscribe_permission %s port %d %s%s"
                   % (who, topic, port, code, " " + one_time_topic if code == "OK" else ""))
            self.router.send_multipart(frames)
        if subscription.grants:
            self.subscriptions.append(subscription)

    def on_unsubscribe_request(self, peer, request_id, message):
        topic = message["topic"]
        found = [s for s in self.subscriptions
                 if s.peer == peer and s.topic == topic and not s.ended]
        if not found:
            self.send_unsubscribe_response(peer, str(uuid.uuid4()), "NOT_SUBSCRIBED", topic)
        for subscription in found:
            # The publisher keeps the peer's filter: only the peer's withdrawal can remove it.
            for grant in subscription.grants:
                grant.withdrawn = True
            self.end_subscription(subscription, subscription.grants[-1].one_time_topic)

    def on_time_recovery_request(self, peer, request_id, message):
        self.grant_pending(peer, request_id, message["topic"], "recovery", "recovery",
                           RECOVERY_PERMISSION_RESPONSE, self.recoveries)

    def on_sequence_recovery_request(self, peer, request_id, message):
        self.on_time_recovery_request(peer, request_id, message)

    def on_snapshot_request(self, peer, request_id, message):
        self.grant_pending(peer, request_id, message["topic"], "snapshot", "snapshot-request",
                           SNAPSHOT_PERMISSION_RESPONSE, self.snapshots)

    def grant_pending(self, peer, request_id, topic, what, mode_name, message_type, table):
        who = connection_text(peer)
        code = "NOT_ENTITLED" if setting(mode_name) == "refused" else "OK"
        frames = [peer, header(message_type), request_id, code.encode(),
                  self.response_key(peer, request_id), topic_bytes(topic)]
        one_time_topic = new_one_time_topic()
        if code == "OK":
            sealed = self.encrypted_topic(peer, one_time_topic)
            if sealed is None:
                code = "NO_SESSION"
                frames[3] = code.encode()
            else:
                frames += [sealed[0], sealed[1]]
                table[one_time_topic] = Pending(peer, request_id, topic)
        record("control %s %s_permission %s %s%s"
               % (who, what, topic, code, " " + one_time_topic if code == "OK" else ""))
        self.router.send_multipart(frames)

    def on_configuration_request(self, peer, request_id, message):
        name = message["key"]
        with lock:
            contents = files.get(name)
        code = "OK" if contents is not None else "FILE_NOT_FOUND"
        if code == "OK" and setting("configuration") == "no-contents":
            record("control %s configuration_response %s no-contents" % (connection_text(peer), name))
            self.router.send_multipart([peer, header(RECOVERY_RESPONSE), request_id, b"OK",
                                        self.response_key(peer, request_id), name.encode("utf-8")])
            return
        frames = [peer, header(CONFIGURATION_RESPONSE), request_id, code.encode(),
                  self.response_key(peer, request_id), name.encode("utf-8")]
        if contents is not None:
            frames.append(contents)
        record("control %s configuration_response %s %s" % (connection_text(peer), name, code))
        self.router.send_multipart(frames)

    # --- subscriptions arriving on the XPUBs ------------------------------------------------

    @staticmethod
    def read_subscription(frames):
        """(True for subscribe / False for unsubscribe, topic text) or None for anything else."""
        if len(frames) != 1 or not frames[0] or frames[0][0] not in (0, 1):
            return None
        return frames[0][0] == 1, frames[0][1:].decode("utf-8", "replace")

    def on_publisher_subscription(self, index, frames):
        xpub = self.publishers[index]
        port = self.publisher_ports[index]
        read = self.read_subscription(frames)
        if read is None:
            record("publisher %d malformed %d frames" % (port, len(frames)))
            return
        subscribing, text = read
        grant = self.grants[index].get(text)
        if subscribing:
            if grant is None or grant.withdrawn or grant.accepted:
                record("publisher %d refused %s" % (port, text))
                return
            # The peer that sent this message gets its topic, and its one-time topic for the
            # snapshot, whose topic frames start with it.
            xpub.setsockopt(zmq.SUBSCRIBE, topic_bytes(grant.subscription.topic))
            xpub.setsockopt(zmq.SUBSCRIBE, topic_bytes(text))
            grant.accepted = True
            record("publisher %d subscribed %s %s" % (port, text, grant.subscription.topic))
            subscription = grant.subscription
            if all(g.accepted for g in subscription.grants) and not subscription.answered:
                self.complete_subscription(subscription, grant)
            return
        if grant is None or not grant.accepted or grant.withdrawn:
            # Also what a departing peer's filters turn into.
            record("publisher %d unsubscribed unknown %s" % (port, text))
            return
        try:
            if setting("keep-withdrawn") != "on":
                xpub.setsockopt(zmq.UNSUBSCRIBE, topic_bytes(grant.subscription.topic))
            xpub.setsockopt(zmq.UNSUBSCRIBE, topic_bytes(text))
        except zmq.ZMQError:
            pass  # the peer is gone, and its filters with it
        grant.withdrawn = True
        record("publisher %d unsubscribed %s %s" % (port, text, grant.subscription.topic))
        subscription = grant.subscription
        if all(g.withdrawn for g in subscription.grants) and not subscription.ended:
            self.end_subscription(subscription, text)

    def hold_subscribe_responses(self, on):
        self.holding = on
        if not on:
            held, self.held = self.held, []
            for subscription, grant in held:
                self.complete_subscription(subscription, grant)

    def complete_subscription(self, subscription, grant):
        if self.holding:
            record("control %s subscribe_response %s %s held"
                   % (subscription.who(), subscription.topic, grant.one_time_topic))
            self.held.append((subscription, grant))
            return
        mode = setting("snapshot") if subscription.snapshot else None
        if mode == "complete-first":
            self.send_snapshot(subscription, grant, mode)
        elif mode == "error-first":
            self.send_snapshot(subscription, grant, "error")
        subscription.answered = True
        record("control %s subscribe_response %s %s OK"
               % (subscription.who(), subscription.topic, grant.one_time_topic))
        self.router.send_multipart([subscription.peer, header(SUBSCRIBE_RESPONSE),
                                    grant.one_time_topic.encode(), b"OK",
                                    self.response_key(subscription.peer, subscription.request_id),
                                    topic_bytes(subscription.topic)])
        if mode is not None and mode not in ("complete-first", "error-first"):
            self.send_snapshot(subscription, grant, mode)

    def send_snapshot(self, subscription, grant, mode):
        held = mode == "held-complete"
        messages, final = self.snapshot_messages(grant.one_time_topic, subscription.request_id,
                                                 subscription.topic, "normal" if held else mode)
        if held:
            self.held_completions.append((grant.port_index, messages.pop()))
            final += " held"
        record("publisher %d snapshot %s %s %s"
               % (self.publisher_ports[grant.port_index], subscription.topic,
                  grant.one_time_topic, final))
        for message in messages:
            self.publishers[grant.port_index].send_multipart(message)

    @staticmethod
    def snapshot_messages(one_time_topic, request_id, topic, mode):
        """The images, then the final message as the mode says; and the log text of them."""
        ott = one_time_topic.encode()
        if mode == "error":
            return [[ott, header(SNAPSHOT_ERROR), request_id, ott, b"snapshot refused by fake"]], \
                "images 0 error"
        messages = []
        for image_topic, images in matching(snapshot_images, topic):
            subject = ott + b"|" + topic_bytes(image_topic)
            for image in images:
                messages.append([subject, header(SNAPSHOT_UPDATE), request_id, subject, image])
        sent = len(messages)
        if mode in ("drop-complete", "no-final"):
            return messages, "images %d none" % sent
        messages.append([ott, header(SNAPSHOT_COMPLETE), request_id, ott, struct.pack("=I", sent)])
        return messages, "images %d complete %d" % (sent, sent)

    def release_snapshots(self):
        held, self.held_completions = self.held_completions, []
        for index, message in held:
            self.publishers[index].send_multipart(message)

    def end_subscription(self, subscription, one_time_topic):
        subscription.ended = True
        if setting("withdrawal-answers") == "on":
            self.send_unsubscribe_response(subscription.peer, one_time_topic, "OK", subscription.topic)
        else:
            record("control %s unsubscribe_response %s %s unsent"
                   % (connection_text(subscription.peer), subscription.topic, one_time_topic))
        for grant in subscription.grants:
            self.grants[grant.port_index].pop(grant.one_time_topic, None)
            if grant.accepted and setting("keep-withdrawn") == "on":
                self.kept[grant.port_index].add(subscription.topic)
        self.subscriptions.remove(subscription)

    def send_unsubscribe_response(self, peer, one_time_topic, code, topic):
        record("control %s unsubscribe_response %s %s %s"
               % (connection_text(peer), topic, one_time_topic, code))
        self.router.send_multipart([peer, header(UNSUBSCRIBE_RESPONSE), one_time_topic.encode(),
                                    code.encode(), b"unsubscribed by fake", topic_bytes(topic)])

    @staticmethod
    def take_grant(kind, table, frames):
        """The Pending whose one-time topic this subscription of the recovery or snapshot XPUB
        takes up, with that one-time topic; (None, None) for anything else."""
        read = Control.read_subscription(frames)
        pending = table.pop(read[1], None) if read is not None and read[0] else None
        if pending is None:
            record("%s refused %s" % (kind, "malformed" if read is None else
                                      ("+" if read[0] else "-") + read[1]))
            return None, None
        return pending, read[1]

    def send_grant_response(self, message_type, pending, code):
        self.router.send_multipart([pending.peer, header(message_type), pending.request_id,
                                    code, self.response_key(pending.peer, pending.request_id),
                                    topic_bytes(pending.topic)])

    def on_recovery_subscription(self, frames):
        pending, one_time_topic = self.take_grant("recovery", self.recoveries, frames)
        if pending is None:
            return
        if setting("recovery") == "response-refused":
            record("recovery %s %s response NOT_ENTITLED" % (pending.topic, one_time_topic))
            self.send_grant_response(RECOVERY_RESPONSE, pending, b"NOT_ENTITLED")
            return
        if setting("recovery") == "no-response":
            record("recovery %s %s no-response" % (pending.topic, one_time_topic))
            return
        ott = one_time_topic.encode()
        self.recovery.setsockopt(zmq.SUBSCRIBE, ott)
        messages = [[ott + b"|" + topic_bytes(update_topic), header(RECOVERY_UPDATE), update]
                    for update_topic, updates in matching(recovery_updates, pending.topic)
                    for update in updates]
        sent = len(messages)
        if setting("recovery") == "no-complete":
            record("recovery %s %s updates %d announced none" % (pending.topic, one_time_topic, sent))
        else:
            announced = sent + 1 if setting("recovery") == "wrong-count" else sent
            messages.append([ott, header(RECOVERY_COMPLETE), struct.pack("=I", announced)])
            record("recovery %s %s updates %d announced %d" % (pending.topic, one_time_topic, sent,
                                                              announced))
        self.send_grant_response(RECOVERY_RESPONSE, pending, b"OK")
        for message in messages:
            self.recovery.send_multipart(message)

    def on_snapshot_subscription(self, frames):
        pending, one_time_topic = self.take_grant("snapshot", self.snapshots, frames)
        if pending is None:
            return
        if setting("snapshot-request") == "response-refused":
            record("snapshot %s %s response-refused" % (pending.topic, one_time_topic))
            self.send_grant_response(SNAPSHOT_RESPONSE, pending, b"NOT_ENTITLED")
            return
        self.snapshot.setsockopt(zmq.SUBSCRIBE, one_time_topic.encode())
        messages, final = self.snapshot_messages(one_time_topic, pending.request_id,
                                                 pending.topic, setting("snapshot-request"))
        record("snapshot %s %s %s" % (pending.topic, one_time_topic, final))
        self.send_grant_response(SNAPSHOT_RESPONSE, pending, b"OK")
        for message in messages:
            self.snapshot.send_multipart(message)

    # --- commands that reach the sockets ----------------------------------------------------

    def carries(self, index, topic):
        """Whether publisher port index sends topic: a grant it falls under was accepted (and,
        unless keep-withdrawn is on, not withdrawn since)."""
        keep = setting("keep-withdrawn") == "on"
        return (any(g.accepted and (keep or not g.withdrawn) and topic.startswith(g.subscription.topic)
                    for g in self.grants[index].values())
                or (keep and any(topic.startswith(kept) for kept in self.kept[index])))

    def publish(self, topic, data):
        """One live update on every port that has granted a subscription the topic falls under."""
        ports = []
        for index, xpub in enumerate(self.publishers):
            if self.carries(index, topic):
                xpub.send_multipart([topic_bytes(topic), header(STREAMING_UPDATE), data])
                ports.append(str(self.publisher_ports[index]))
        record("publish %s ports %s" % (topic, ",".join(ports) or "none"))

    def flood_updates(self, topic, data, count):
        """count live updates as publish sends one, logged once."""
        ports = []
        for index, xpub in enumerate(self.publishers):
            if self.carries(index, topic):
                frames = [topic_bytes(topic), header(STREAMING_UPDATE), data]
                for _ in range(count):
                    xpub.send_multipart(frames)
                ports.append(str(self.publisher_ports[index]))
        record("flood %s updates %d ports %s" % (topic, count, ",".join(ports) or "none"))

    def unsolicited(self, kind, topic, code, count=1, one_time_topic=None):
        grants = [s.grants[-1].one_time_topic for s in self.subscriptions if s.topic == topic]
        if one_time_topic is None:
            one_time_topic = grants[0] if grants else str(uuid.uuid4())
        for peer in self.peers:
            for _ in range(count):
                if kind == "subscribe":
                    record("control %s subscribe_response %s %s %s"
                           % (connection_text(peer), topic, one_time_topic, code))
                    self.router.send_multipart([peer, header(SUBSCRIBE_RESPONSE),
                                                one_time_topic.encode(), code.encode(),
                                                b"restored by fake", topic_bytes(topic)])
                else:
                    self.send_unsubscribe_response(peer, one_time_topic, code, topic)

    def flood_snapshot_complete(self, topic, count):
        """count snapshot complete markers on every port that carries the subscription of the
        topic; the number of such ports."""
        grants = [g for s in self.subscriptions if s.topic == topic and not s.ended
                  for g in s.grants if g.accepted and not g.withdrawn]
        for grant in grants:
            ott = grant.one_time_topic.encode()
            marker = [ott, header(SNAPSHOT_COMPLETE), grant.subscription.request_id, ott,
                      struct.pack("=I", 0)]
            for _ in range(count):
                self.publishers[grant.port_index].send_multipart(marker)
        record("flood %s snapshot-complete %d ports %d" % (topic, count, len(grants)))
        return len(grants)


REQUEST_FIELDS = {"subscribe_request": ("topic",), "unsubscribe_request": ("topic",),
                  "time_recovery_request": ("topic",), "sequence_recovery_request": ("topic",),
                  "snapshot_request": ("topic",), "configuration_request": ("key",)}


def matching(table, topic):
    """The entries of a topic -> list table that fall under the topic, in topic order."""
    with lock:
        return [(name, list(items)) for name, items in sorted(table.items())
                if name.startswith(topic)]


def declared(table, topic):
    """The value of the longest declared prefix of the topic, or None."""
    with lock:
        best = None
        for prefix, value in table.items():
            if topic.startswith(prefix) and (best is None or len(prefix) > len(best[0])):
                best = (prefix, value)
    return None if best is None else best[1]


def ports_for(topic, count):
    indexes = declared(topic_ports, topic)
    return [i for i in (indexes if indexes is not None else [0]) if i < count]


def refusal_for(topic, position):
    """The code of the permission for the topic on the position-th port that carries it."""
    refusal = declared(refusals, topic)
    if refusal is None:
        return "OK"
    code, second_only = refusal
    return code if position >= 1 or not second_only else "OK"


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
        with stand_in.lock:
            lines += ["otp %s %s %s" % (r["path"], r.get("counter", "-"), r["verdict"])
                      for r in stand_in.requests_seen]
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
    elif command in ("withdrawal-answers", "keep-withdrawn"):
        if argument not in ("on", "off"):
            answer("error %s needs on or off" % command)
            return True
        with lock:
            settings[command] = argument
        answer("ok")
    elif command == "refuse-logins":
        if argument not in ("on", "off"):
            answer("error refuse-logins needs on or off")
            return True
        (stand_in.refusing_logins.set if argument == "on" else stand_in.refusing_logins.clear)()
        answer("ok")
    elif command == "force-disconnect":
        answer("ok" if control.force_disconnect(argument) else "error control thread did not take it")
    elif command in ("snapshot", "recovery", "snapshot-request", "one-time-topic", "configuration"):
        allowed = {"snapshot": SNAPSHOT_MODES, "recovery": RECOVERY_MODES,
                   "snapshot-request": SNAPSHOT_REQUEST_MODES,
                   "one-time-topic": ONE_TIME_TOPIC_MODES,
                   "configuration": CONFIGURATION_MODES}[command]
        mode = argument or "normal"
        if mode not in allowed:
            answer("error unknown %s mode %s" % (command, mode))
            return True
        with lock:
            settings[command] = mode
        answer("ok")
    elif command == "release-snapshots":
        try:
            control.call(control.release_snapshots)
        except TimeoutError as e:
            answer("error %s" % e)
            return True
        answer("ok")
    elif command == "hold-subscribe-responses":
        if argument not in ("on", "off"):
            answer("error hold-subscribe-responses needs on or off")
            return True
        try:
            control.call(lambda: control.hold_subscribe_responses(argument == "on"))
        except TimeoutError as e:
            answer("error %s" % e)
            return True
        answer("ok")
    elif command == "hold-logout-responses":
        if argument not in ("on", "off"):
            answer("error hold-logout-responses needs on or off")
            return True
        try:
            control.call(lambda: control.hold_logout_responses(argument == "on"))
        except TimeoutError as e:
            answer("error %s" % e)
            return True
        answer("ok")
    elif command == "unsolicited-logout":
        try:
            control.call(control.unsolicited_logout)
        except TimeoutError as e:
            answer("error %s" % e)
            return True
        answer("ok")
    elif command == "fail-next-request":
        if " " in argument:
            answer("error fail-next-request needs at most one code")
            return True
        with lock:
            settings["fail-next-request"] = argument or "REQUEST_FAIL_NO_CONNECTION"
        answer("ok")
    elif command == "disconnect-before-permission":
        if not argument:
            answer("error disconnect-before-permission needs a reason")
            return True
        with lock:
            settings["disconnect-before-permission"] = argument
        answer("ok")
    elif command == "refusal-key":
        if not argument.isdigit():
            answer("error refusal-key needs a number of bytes")
            return True
        with lock:
            settings["refusal-key"] = int(argument)
        answer("ok")
    elif command in DATA_COMMANDS:
        answer(run_data_command(command, argument.split(), control))
    elif command == "":
        answer("error empty command")
    else:
        answer("error unknown command %s" % command)
    return True


def hex_bytes(words):
    """The bytes of each hexadecimal word, or None when one is not hexadecimal."""
    if not all(is_hex(word) for word in words):
        return None
    return [bytes.fromhex(word) for word in words]


def run_data_command(command, words, control):
    """The commands that take a topic or name and more words; the answer line."""
    if not words:
        return "error %s needs a topic" % command
    name, rest = words[0], words[1:]
    if command == "topic":
        try:
            indexes = sorted({int(i) for i in rest[0].split(",")}) if len(rest) == 1 else None
        except ValueError:
            indexes = None
        if indexes is None or any(i < 0 or i >= len(control.publishers) for i in indexes):
            return "error topic needs port indexes below %d, separated by commas" % len(control.publishers)
        with lock:
            topic_ports[name] = indexes
        return "ok"
    if command in ("refuse", "refuse-second-port"):
        if len(rest) > 1 or (command == "refuse-second-port" and not rest):
            return "error %s needs a topic and %s code" % (command, "one" if rest else "a")
        with lock:
            if rest:
                refusals[name] = (rest[0], command == "refuse-second-port")
            else:
                refusals.pop(name, None)
        return "ok"
    if command in ("unsolicited-subscribe", "unsolicited-unsubscribe"):
        if len(rest) > 3 or (len(rest) >= 2 and not rest[1].isdigit()):
            return "error %s needs a topic, at most a code, a count and a one-time topic" % command
        count = int(rest[1]) if len(rest) >= 2 else 1
        one_time_topic = rest[2] if len(rest) == 3 else None
        try:
            control.call(lambda: control.unsolicited(command.split("-")[1], name,
                                                     rest[0] if rest else "OK", count, one_time_topic))
        except TimeoutError as e:
            return "error %s" % e
        return "ok"
    if command == "flood-updates":
        data = hex_bytes(rest[1:])
        if len(rest) != 2 or not rest[0].isdigit() or data is None:
            return "error %s needs a topic, a count and hexadecimal data" % command
        try:
            control.call(lambda: control.flood_updates(name, data[0], int(rest[0])))
        except TimeoutError as e:
            return "error %s" % e
        return "ok"
    if command == "flood-snapshot-complete":
        if len(rest) != 1 or not rest[0].isdigit():
            return "error %s needs a topic and a count" % command
        try:
            ports = control.call(lambda: control.flood_snapshot_complete(name, int(rest[0])))
        except TimeoutError as e:
            return "error %s" % e
        return "ok" if ports else "error no port carries a subscription of %s" % name
    data = hex_bytes(rest)
    if data is None:
        return "error %s needs hexadecimal data" % command
    if command == "publish":
        if len(data) != 1:
            return "error publish needs a topic and one message"
        try:
            control.call(lambda: control.publish(name, data[0]))
        except TimeoutError as e:
            return "error %s" % e
        return "ok"
    if command == "file" and len(data) > 1:
        return "error file needs a name and at most one word of contents"
    table = {"snapshot-data": snapshot_images, "recovery-data": recovery_updates,
             "file": files}[command]
    with lock:
        if command == "file":
            table[name] = data[0] if data else b""
        elif data:
            table[name] = data
        else:
            table.pop(name, None)
    return "ok"


DATA_COMMANDS = {"topic", "refuse", "refuse-second-port", "unsolicited-subscribe",
                 "unsolicited-unsubscribe", "flood-snapshot-complete", "flood-updates", "publish", "snapshot-data",
                 "recovery-data", "file"}


def publisher_count(arguments):
    """The number of publisher ports asked for on the command line (--publishers N), or None."""
    if not arguments:
        return 2
    if len(arguments) == 2 and arguments[0] == "--publishers" and arguments[1].isdigit():
        count = int(arguments[1])
        if 1 <= count <= MAX_PUBLISHERS:
            return count
    return None


def main():
    publishers = publisher_count(sys.argv[1:])
    if publishers is None:
        answer("error usage: fake_live_server.py [--publishers 1..%d]" % MAX_PUBLISHERS)
        sys.exit(2)
    directory = tempfile.mkdtemp(prefix="fake-live-server-")
    try:
        try:
            https = stand_in.start_server(directory)
        except stand_in.Unavailable as e:
            answer(str(e))
            return
        context = zmq.Context()
        control = Control(context, publishers)
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        endpoints = (Control.endpoint(control.router), Control.endpoint(control.recovery),
                     Control.endpoint(control.snapshot))
        control.thread.start()
        threading.Thread(target=accept_auth, args=(listener, endpoints), daemon=True).start()
        control_port = endpoints[0].rsplit(":", 1)[1]
        answer("ready %d %s %s %d %d %s" % (listener.getsockname()[1], control_port,
                                            os.path.join(directory, "ca.pem"),
                                            Control.port_of(control.recovery),
                                            Control.port_of(control.snapshot),
                                            " ".join(str(p) for p in control.publisher_ports)))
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
