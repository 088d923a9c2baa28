"""What the stand-ins for a replay server's control port share, written from the wire format
alone: the header, a loopback port nothing listens on, reading a subscribe request off the
control ROUTER and the frames of a subscribe permission.

Frames (header = protocol version 1 and the type in one byte, then the send time in nanoseconds,
big-endian int64; the port is a u16 in host byte order):
  subscribe request     [routing id][request id][][JSON with "message_type" "subscribe_request"]
  subscribe permission  [<2>][request id][code][key][topic][port][IV][one-time topic]
"""

import json
import socket
import struct
import time
import uuid

PROTOCOL_VERSION = 1
SUBSCRIBE_PERMISSION_RESPONSE = 2


def header(message_type):
    return bytes([(PROTOCOL_VERSION << 4) | message_type]) + struct.pack(">q", time.time_ns())


# The sockets of the ports closed_port gave, bound for as long as the peer runs.
_held_ports = []


def closed_port():
    """A loopback port that nothing listens on: a socket of this process stays bound to it
    without listening, so a connect there is refused, no later call gives the same port (a port
    freed at once could come back from the very next one), and nothing else can take it."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    _held_ports.append(s)
    return s.getsockname()[1]


def subscribe_request(frames):
    """(routing id, request id, topic) of a subscribe request read off the ROUTER, else None."""
    if len(frames) != 4:
        return None
    peer, request_id, _, body = frames
    try:
        request = json.loads(body.decode("utf-8"))
    except ValueError:
        return None
    if request.get("message_type") != "subscribe_request":
        return None
    return peer, request_id, str(request.get("topic", "")).encode()


def grant_key(peer, request_id):
    return b"c_id:%s | r_id:%s" % (str(uuid.UUID(bytes=peer)).encode(),
                                  str(uuid.UUID(bytes=request_id)).encode())


def permission(peer, request_id, key, topic, port, one_time_topic):
    """The frames of a subscribe permission, as the ROUTER sends them to peer."""
    return [peer, header(SUBSCRIBE_PERMISSION_RESPONSE), request_id, b"OK", key, topic,
            struct.pack("=H", port), b"", one_time_topic]
