#!/usr/bin/python3
"""Stand-in for the one-time-password login service and the session-token service.

Written from the HTTP exchange alone. It serves HTTPS on 127.0.0.1:443 with a certificate of
a throw-away certificate authority made at start, checks each request strictly (request line,
header names and order, exact JSON body, the password recomputed from the key and a counter)
and answers with the scripted case that the request path names:

  POST /otp/<case>   ok, ok-lowercase, short-lived, no-expires, expired, far-expiry, no-session-id,
                     no-session-value, no-token, no-cookie, unauthorized, server-error,
                     teapot, no-close-notify, garbage-after-answer, silent
  GET  /brel/<case>  token, empty, unauthorized, unavailable, silent

A request that breaks the expected form is answered 400 with the reason as its body.

Commands, one per line on standard input:
  config <json>      key, username, serial, keyId, use_key_id, host
  cert <name>        good (default), wrong-name, untrusted: the certificate for new connections;
                     stall: accept new connections but never start TLS on them;
                     full: stop accepting and fill the listen queue, so that the kernel drops
                     new connection requests and a client's connect never completes; this
                     lasts until quit
  log                prints the number of requests seen so far, then one line for each:
                     "<path> <counter or -> <verdict>"
  quit               stops the server
On start it prints "ready <dir>", where <dir>/ca.pem is the authority to trust, or
"SKIP <reason>" when it cannot run.
"""

import datetime
import errno
import hashlib
import hmac
import json
import os
import shutil
import socket
import socketserver
import ssl
import sys
import tempfile
import threading
import time
import http.server

try:
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    import ipaddress
except ImportError as e:  # pragma: no cover
    print("SKIP python3-cryptography missing: %s" % e, flush=True)
    sys.exit(0)

TOKEN = "token-1"
SESSION = "sess-1"
FEED_TOKEN = "feed-token-42"

lock = threading.Lock()
requests_seen = []
config = {"key": "", "username": "", "serial": "", "keyId": "", "use_key_id": True, "host": "127.0.0.1"}
contexts = {}
current_cert = ["good"]
# While the listen queue is held full: released to accept again, and the connections filling it.
accepting = threading.Event()
accepting.set()
fillers = []
# Set: every well-formed login is refused (401) whatever its case, as when the account is
# locked between a login and its renewal.
refusing_logins = threading.Event()
accepted = threading.Semaphore(0)   # released by the accepting thread for each connection


def write_pem(path, data):
    with open(path, "wb") as f:
        f.write(data)


def make_authority(name):
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder()
            .subject_name(subject).issuer_name(subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                         key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, key_cert_sign=True, crl_sign=True,
                                         encipher_only=False, decipher_only=False), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_leaf(ca_key, ca_cert, dns_names, ips, directory, stem):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.utcnow()
    names = [x509.DNSName(n) for n in dns_names] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "stand-in")]))
            .issuer_name(ca_cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName(names), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(ca_key, hashes.SHA256()))
    cert_path = os.path.join(directory, stem + ".pem")
    key_path = os.path.join(directory, stem + ".key")
    write_pem(cert_path, cert.public_bytes(serialization.Encoding.PEM))
    write_pem(key_path, key.private_bytes(serialization.Encoding.PEM,
                                          serialization.PrivateFormat.PKCS8,
                                          serialization.NoEncryption()))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_path, key_path)
    return context


def make_certificates(directory):
    ca_key, ca_cert = make_authority("stand-in test authority")
    write_pem(os.path.join(directory, "ca.pem"), ca_cert.public_bytes(serialization.Encoding.PEM))
    contexts["good"] = make_leaf(ca_key, ca_cert, ["localhost"], ["127.0.0.1"], directory, "good")
    contexts["wrong-name"] = make_leaf(ca_key, ca_cert, ["elsewhere.invalid"], ["192.0.2.1"],
                                       directory, "wrong-name")
    other_key, other_cert = make_authority("unrelated authority")
    contexts["untrusted"] = make_leaf(other_key, other_cert, ["localhost"], ["127.0.0.1"],
                                      directory, "untrusted")


def decode_key(text):
    digits = "".join(c for c in text if c in "0123456789abcdefABCDEF")
    if len(digits) % 2:
        digits = digits[:-1]
    return bytes.fromhex(digits)[:64]


def password(key_text, counter):
    message = (counter & 0xFFFFFFFFFFFFFFFF).to_bytes(8, "big")
    return hmac.new(decode_key(key_text), message, hashlib.sha512).hexdigest().upper()


def cookie_time(seconds_from_now):
    when = datetime.datetime.utcfromtimestamp(time.time() + seconds_from_now)
    days = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
    months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
    return "%s, %02d-%s-%04d %02d:%02d:%02d GMT" % (days[when.weekday()], when.day, months[when.month - 1],
                                                   when.year, when.hour, when.minute, when.second)


class Refused(Exception):
    pass


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30

    def log_message(self, *args):
        pass

    def setup(self):
        # The handshake runs here, on the connection's own thread, so that a client that never
        # completes it holds up nobody else.
        self.request.settimeout(self.timeout)
        if not isinstance(self.request, ssl.SSLSocket):
            self.wait_for_close()
            raise ConnectionAbortedError("stalled connection ended")
        self.request.do_handshake()
        super().setup()

    def record(self, **entry):
        with lock:
            requests_seen.append(entry)

    def expect(self, condition, reason):
        if not condition:
            raise Refused(reason)

    def check_headers(self, names):
        got = [k for k, _ in self.headers.items()]
        self.expect(got == names, "header names %r, expected %r" % (got, names))
        self.expect(self.headers["Host"] == config["host"], "Host %r" % self.headers["Host"])
        self.expect(self.headers["User-Agent"] == "Boost.Beast/306",
                    "User-Agent %r" % self.headers["User-Agent"])

    def answer(self, status, reason, headers, body=b"", close_notify=True):
        lines = ["HTTP/1.1 %d %s" % (status, reason)]
        lines += ["%s: %s" % (k, v) for k, v in headers]
        lines.append("Content-Length: %d" % len(body))
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
        self.wfile.flush()
        self.close_connection = True
        if close_notify:
            try:
                self.request.unwrap()
            except (OSError, ssl.SSLError):
                pass

    def wait_for_close(self):
        # Holds the connection without answering until the client gives up.
        try:
            while self.request.recv(1024):
                pass
        except (OSError, ssl.SSLError):
            pass
        self.close_connection = True

    def refuse(self, reason):
        self.record(path=self.path, verdict="bad: " + reason)
        self.answer(400, "Bad Request", [], reason.encode("utf-8"))

    def do_POST(self):
        try:
            self.expect(self.request_version == "HTTP/1.1", "version %s" % self.request_version)
            self.expect(self.path.startswith("/otp/"), "POST to %s" % self.path)
            self.check_headers(["Host", "Content-Type", "User-Agent", "Content-Length"])
            self.expect(self.headers["Content-Type"] == "application/json",
                        "Content-Type %r" % self.headers["Content-Type"])
            body = self.rfile.read(int(self.headers["Content-Length"]))
            sent = json.loads(body.decode("utf-8"))
            otp = sent.get("otp", "")
            counter = next((c for c in range(0, 2000) if password(config["key"], c) == otp), None)
            self.expect(counter is not None, "password %r matches no counter below 2000" % otp)
            expected = {"username": config["username"], "serial": config["serial"], "otp": otp}
            if config["use_key_id"]:
                expected["keyId"] = config["keyId"]
            else:
                expected["appId"] = "STAT"
                expected["deviceId"] = "00000000-0000-0000-0000-000000000000"
            wanted = json.dumps(expected, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
            self.expect(body == wanted, "body %r, expected %r" % (body, wanted))
        except Refused as e:
            self.refuse(str(e))
            return
        except (ValueError, TypeError) as e:
            self.refuse("unreadable body: %s" % e)
            return
        case = self.path[len("/otp/"):]
        self.record(path=self.path, counter=counter, verdict="ok")
        if refusing_logins.is_set():
            case = "unauthorized"
        self.login_answer(case)

    def login_answer(self, case):
        cookie = "QvdSessionId=%s; Path=/; Expires=%s; Secure; HttpOnly" % (SESSION, cookie_time(3600))
        granted = [("X-Qvd-Auth-Token", TOKEN), ("Set-Cookie", cookie), ("Set-Cookie", "Other=1; Path=/")]
        if case == "ok":
            self.answer(200, "OK", granted)
        elif case == "short-lived":
            # Expires within seconds, so that a client renews it while a test watches.
            self.answer(200, "OK", [("X-Qvd-Auth-Token", TOKEN),
                                    ("Set-Cookie", "QvdSessionId=%s; Expires=%s" % (SESSION, cookie_time(3)))])
        elif case == "ok-lowercase":
            self.answer(200, "OK", [("x-qvd-auth-token", TOKEN), ("set-cookie", cookie)])
        elif case == "no-expires":
            self.answer(200, "OK", [("X-Qvd-Auth-Token", TOKEN), ("Set-Cookie", "QvdSessionId=%s; Path=/" % SESSION)])
        elif case == "expired":
            self.answer(200, "OK", [("X-Qvd-Auth-Token", TOKEN),
                                    ("Set-Cookie", "QvdSessionId=%s; Expires=%s" % (SESSION, cookie_time(-7200)))])
        elif case == "far-expiry":
            self.answer(200, "OK", [("X-Qvd-Auth-Token", TOKEN),
                                    ("Set-Cookie", "QvdSessionId=%s; Expires=Fri, 01-Jan-2100 00:00:00 GMT" % SESSION)])
        elif case == "no-session-id":
            self.answer(200, "OK", [("X-Qvd-Auth-Token", TOKEN),
                                    ("Set-Cookie", "Other=1; Expires=%s" % cookie_time(3600))])
        elif case == "no-session-value":
            self.answer(200, "OK", [("X-Qvd-Auth-Token", TOKEN),
                                    ("Set-Cookie", "QvdSessionId; Expires=%s" % cookie_time(3600))])
        elif case == "no-token":
            self.answer(200, "OK", [("Set-Cookie", cookie)])
        elif case == "no-cookie":
            self.answer(200, "OK", [("X-Qvd-Auth-Token", TOKEN)])
        elif case == "unauthorized":
            self.answer(401, "Unauthorized", [("X-Vistamere-Request-Key", "rk-9")], b"denied")
        elif case == "server-error":
            self.answer(500, "Internal Server Error", [], b"try later")
        elif case == "teapot":
            self.answer(418, "I'm a teapot", [], b"short and stout")
        elif case == "no-close-notify":
            self.answer(200, "OK", granted, close_notify=False)
        elif case == "garbage-after-answer":
            self.answer(200, "OK", granted, close_notify=False)
            # Bytes outside any TLS record: the client's shutdown reads them as a protocol error.
            try:
                os.write(self.request.fileno(), b"\x15\x03\x03\xff\xffnot a record")
            except OSError:
                pass
        elif case == "silent":
            self.wait_for_close()
        else:
            self.answer(404, "Not Found", [], b"no such case")

    def do_GET(self):
        try:
            self.expect(self.request_version == "HTTP/1.1", "version %s" % self.request_version)
            self.expect(self.path.startswith("/brel/"), "GET of %s" % self.path)
            self.check_headers(["Host", "X-Qvd-QvdSessionId", "X-Qvd-Auth-Token", "User-Agent"])
            self.expect(self.headers["X-Qvd-QvdSessionId"] == SESSION,
                        "session id %r" % self.headers["X-Qvd-QvdSessionId"])
            self.expect(self.headers["X-Qvd-Auth-Token"] == TOKEN,
                        "auth token %r" % self.headers["X-Qvd-Auth-Token"])
        except Refused as e:
            self.refuse(str(e))
            return
        case = self.path[len("/brel/"):]
        self.record(path=self.path, verdict="ok")
        if case == "token":
            self.answer(200, "OK", [], FEED_TOKEN.encode())
        elif case == "empty":
            self.answer(200, "OK", [])
        elif case == "unauthorized":
            self.answer(401, "Unauthorized", [], b"session unknown")
        elif case == "unavailable":
            self.answer(503, "Service Unavailable", [], b"down for maintenance")
        elif case == "silent":
            self.wait_for_close()
        else:
            self.answer(404, "Not Found", [], b"no such case")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    allow_reuse_address = True
    daemon_threads = True

    def get_request(self):
        sock, address = self.socket.accept()
        accepted.release()
        # The accepting thread waits here, so nothing leaves the listen queue meanwhile.
        accepting.wait()
        if current_cert[0] == "stall":
            return sock, address
        context = contexts[current_cert[0]]
        return context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):
        # A client that refuses the certificate or hangs up mid-handshake is part of the cases.
        pass


def connect_without_waiting():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", 443))
    except BlockingIOError:
        pass
    fillers.append(s)
    return s


def is_connected(s):
    try:
        s.getpeername()
        return True
    except OSError:
        return False


def fill_queue(server):
    while accepted.acquire(blocking=False):
        pass
    accepting.clear()
    # The first connection is taken by the accepting thread, which then waits.
    connect_without_waiting()
    if not accepted.acquire(timeout=5):
        return
    # The kernel queues backlog + 1 connections and then drops connection requests; a few more
    # than that are started so the queue is surely full.
    queued = [connect_without_waiting() for _ in range(server.request_queue_size + 4)]
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        if sum(1 for s in queued if is_connected(s)) >= server.request_queue_size + 1:
            break
        time.sleep(0.01)


def release_queue():
    # Lets the accepting thread go on, so that the server can shut down.
    for s in fillers:
        s.close()
    del fillers[:]
    accepting.set()


class Unavailable(Exception):
    """The service cannot start here; the text is the line to print in place of "ready"."""


# Seconds start_server waits for 127.0.0.1:443: by default within what the fake live server's
# users wait for its first line; run as a program, longer, and OtpLogin_test.cpp waits for the
# first line to match.
BIND_WAIT = 45
BIND_WAIT_ALONE = 180


def start_server(directory, bind_wait=BIND_WAIT):
    """Makes the certificates in directory, binds 127.0.0.1:443 and serves it on a daemon thread.

    Waits up to bind_wait seconds for the port. Returns the server, or raises Unavailable.
    """
    make_certificates(directory)
    # The port is shared with every other run of these tests on the machine: the resource lock
    # keeps the tests of one ctest run apart, not those of another build directory's run, whose
    # test may hold the port for the whole of a long case. Wait for it to come free rather than
    # fail at once.
    deadline = time.monotonic() + bind_wait
    while True:
        try:
            server = Server(("127.0.0.1", 443), Handler)
            break
        except PermissionError as e:
            raise Unavailable("SKIP binding 127.0.0.1:443 needs privileges: %s" % e)
        except OSError as e:
            if e.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                raise Unavailable("error: cannot bind 127.0.0.1:443: %s" % e)
            time.sleep(0.1)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    return server


def main():
    directory = tempfile.mkdtemp(prefix="otp-stand-in-")
    try:
        try:
            server = start_server(directory, BIND_WAIT_ALONE)
        except Unavailable as e:
            print(str(e), flush=True)
            return
        print("ready " + directory, flush=True)
        for line in sys.stdin:
            command, _, argument = line.strip().partition(" ")
            if command == "config":
                config.update(json.loads(argument))
                print("ok", flush=True)
            elif command == "cert":
                if argument == "full":
                    fill_queue(server)
                else:
                    current_cert[0] = argument
                print("ok", flush=True)
            elif command == "log":
                with lock:
                    lines = ["%s %s %s" % (r["path"], r.get("counter", "-"), r["verdict"]) for r in requests_seen]
                print("\n".join([str(len(lines))] + lines), flush=True)
            elif command == "quit":
                break
        release_queue()
        server.shutdown()
        server.server_close()
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
