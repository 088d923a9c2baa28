#!/usr/bin/python3
"""A stand-in for a replay server's control port that grants every subscription on its first
publisher port and refuses it on the second, written from the wire format alone.

Prints "ready <control port> <first publisher port> <second publisher port>"; then, for each line
"log" on standard input, the number of subscribe requests it has answered.
"""

import json
import socket
import struct
import sys
import time
import uuid

import zmq

SUBSCRIBE_PERMISSION_RESPONSE = 2
PROTOCOL_VERSION = 1


def header(message_type):
    return bytes([(PROTOCOL_VERSION << 4) | message_type]) + struct.pack(">q", time.time_ns())


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    context = zmq.Context()
    router = context.socket(zmq.ROUTER)
    router.linger = 0
    port = router.bind_to_random_port("tcp://127.0.0.1")
    # Nothing needs to listen on the publisher ports: the refusal comes before any data.
    first, second = free_port(), free_port()
    print("ready %d %d %d" % (port, first, second), flush=True)
    answered = 0
    poller = zmq.Poller()
    poller.register(router, zmq.POLLIN)
    poller.register(sys.stdin, zmq.POLLIN)
    while True:
        for item, _ in poller.poll(1000):
            if item is router:
                frames = router.recv_multipart()
                # Routing id, request id, an empty frame, the request in clear.
                if len(frames) != 4:
                    continue
                peer, request_id, _, body = frames
                try:
                    request = json.loads(body.decode("utf-8"))
                except ValueError:
                    continue
                if request.get("message_type") != "subscribe_request":
                    continue
                topic = request.get("topic", "").encode()
                key = b"c_id:%s | r_id:%s" % (str(uuid.UUID(bytes=peer)).encode(),
                                              str(uuid.UUID(bytes=request_id)).encode())
                one_time_topic = str(uuid.uuid4()).encode()
                router.send_multipart([peer, header(SUBSCRIBE_PERMISSION_RESPONSE), request_id,
                                       b"OK", key, topic, struct.pack("=H", first), b"",
                                       one_time_topic])
                router.send_multipart([peer, header(SUBSCRIBE_PERMISSION_RESPONSE), request_id,
                                       b"SUBSCRIBE_FAIL", key, topic])
                answered += 1
            else:
                line = sys.stdin.readline()
                if not line:
                    return
                if line.strip() == "log":
                    print(answered, flush=True)


if __name__ == "__main__":
    main()
