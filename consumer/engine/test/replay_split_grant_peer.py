#!/usr/bin/python3
"""A stand-in for a replay server's control port that grants every subscription on its first
publisher port and refuses it on the second, written from the wire format alone.

Prints "ready <control port> <first publisher port> <second publisher port>"; then, for each line
"log" on standard input, the number of subscribe requests it has answered. With the argument
"slow" it lets half a second pass between the grant and the refusal, in which the client's
connects to the first port fail again and again.
"""

import sys
import time
import uuid

import zmq

from replay_grant_frames import SUBSCRIBE_PERMISSION_RESPONSE, closed_port, grant_key, header, permission, subscribe_request


def main():
    context = zmq.Context()
    router = context.socket(zmq.ROUTER)
    router.linger = 0
    port = router.bind_to_random_port("tcp://127.0.0.1")
    # Nothing needs to listen on the publisher ports: the refusal comes before any data.
    first, second = closed_port(), closed_port()
    print("ready %d %d %d" % (port, first, second), flush=True)
    answered = 0
    poller = zmq.Poller()
    poller.register(router, zmq.POLLIN)
    poller.register(sys.stdin, zmq.POLLIN)
    while True:
        for item, _ in poller.poll(1000):
            if item is router:
                request = subscribe_request(router.recv_multipart())
                if request is None:
                    continue
                peer, request_id, topic = request
                key = grant_key(peer, request_id)
                router.send_multipart(permission(peer, request_id, key, topic, first, str(uuid.uuid4()).encode()))
                if "slow" in sys.argv[1:]:
                    time.sleep(0.5)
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
