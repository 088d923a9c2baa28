#!/usr/bin/python3
"""A stand-in for a replay server whose subscribe permissions misbehave as it is told, written
from the wire format alone: a control ROUTER and publisher XPUBs in manual mode on ports the
system picks.

Usage: replay_hostile_grant_peer.py [--publishers N] [--mode MODE] [--keep-subscriptions]

Prints "ready <control port> <publisher port>..." once everything listens. Each subscribe
request is then answered as the current mode says:
  ok              one permission on the first publisher port with a fresh one-time topic (the
                  text of a UUID); once the consumer subscribes that one-time topic there, the
                  port sends it the requested topic and the subscribe response "OK" follows
  ott-empty       as ok, with an empty one-time topic
  ott-short       as ok, with the first 35 characters of a UUID's text
  ott-long        as ok, with 4096 characters
  ott-not-uuid    as ok, with 36 characters that are not a UUID's text
  topic-empty     as ok, the permission naming the empty topic
  topic-other     as ok, the permission naming "9|OTHER|" instead of the requested topic
  no-answer       as ok, but the subscribe response never comes
  held            as ok, but the subscribe response waits for the release command
  same-port-twice as ok, with the permission sent twice for the first port
  ports:<n>       permissions with fresh one-time topics on n distinct ports, of which only the
                  first is a publisher of this peer (nothing listens on the others); no subscribe
                  response
A subscription of a one-time topic that no permission gave is subscribed to nothing. With
--keep-subscriptions an unsubscription is logged and otherwise ignored, as a replay server does:
the connection stays subscribed to the topic.

Commands, one per line on standard input:
  mode <MODE>            the mode for later requests; answered "ok"
  publish <topic> <hex>  one live update (the encoded market-data message in hexadecimal) with
                         this topic frame on every publisher port; answered "ok" once sent
  release                sends the subscribe responses that mode held kept back; answered "ok"
  flood-markers <topic> <count>
                         <count> snapshot complete markers with this topic frame, each for a
                         one-time topic of its own that no grant gave, on the first publisher
                         port, as fast as the socket takes them (what it cannot queue it drops);
                         answered "ok" once sent
  flood-answers <count> [unsubscribe]
                         <count> subscribe (or unsubscribe) responses "OK" for topics
                         UNSOLICITED|<n>| that no request asked for, to the connection of
                         the last subscribe request,
                         as fast as the socket takes them (it queues them all); requests that
                         come meanwhile are answered between batches, among the flood; answered
                         "ok" once all are queued
  log                    the number of events so far, then one line for each:
                           request <topic>
                           permission <topic> port <port> ott-length <n>
                           subscribed <port> <one-time topic>
                           unsubscribed <port> <one-time topic>
                           response <topic>
  quit                   ends the peer (so does the end of standard input)

Frames (header = protocol version 1 and the type in one byte, then the send time in
nanoseconds, big-endian int64; the port is a u16 in host byte order):
  subscribe permission  [<2>][request id][code][key][topic][port][IV][one-time topic]
  subscribe response    [<5>][one-time topic][code][key][topic]
  live update           [topic][<0>][encoded message]
  snapshot complete     [topic][<2>][request id][one-time topic][image count, u32 host order]
"""

import struct
import sys
import uuid

import zmq

from replay_grant_frames import closed_port, grant_key, header, permission, subscribe_request

SUBSCRIBE_RESPONSE = 5
UNSUBSCRIBE_RESPONSE = 6
STREAMING_UPDATE = 0
SNAPSHOT_COMPLETE = 2


class Grant:
    def __init__(self, peer, request_id, topic, answer):
        self.peer = peer
        self.request_id = request_id
        self.topic = topic
        self.answer = answer      # send the subscribe response once subscribed
        self.answered = False
        self.held = False         # the response waits for the release command


class Peer:
    def __init__(self, publishers, mode, keep_subscriptions):
        self.keep_subscriptions = keep_subscriptions
        self.context = zmq.Context()
        self.router = self.context.socket(zmq.ROUTER)
        self.router.linger = 0
        # A flood is queued whole, however slowly the consumer reads it: what reaches the
        # consumer is what the test asked for, not what a full queue let through.
        self.router.sndhwm = 0
        self.last_peer = None
        self.control_port = self.router.bind_to_random_port("tcp://127.0.0.1")
        self.publishers = []
        self.ports = []
        for _ in range(publishers):
            xpub = self.context.socket(zmq.XPUB)
            xpub.linger = 0
            xpub.setsockopt(zmq.XPUB_MANUAL, 1)
            self.ports.append(xpub.bind_to_random_port("tcp://127.0.0.1"))
            self.publishers.append(xpub)
        self.mode = mode
        self.grants = {}   # one-time topic -> Grant
        self.events = []
        self.sockets = zmq.Poller()
        self.sockets.register(self.router, zmq.POLLIN)
        for xpub in self.publishers:
            self.sockets.register(xpub, zmq.POLLIN)

    def permission(self, peer, request_id, key, topic, port, one_time_topic):
        self.events.append("permission %s port %d ott-length %d"
                           % (topic.decode(errors="replace"), port, len(one_time_topic)))
        self.router.send_multipart(permission(peer, request_id, key, topic, port, one_time_topic))

    def on_subscribe_request(self, peer, request_id, topic):
        self.events.append("request %s" % topic.decode(errors="replace"))
        self.last_peer = peer
        key = grant_key(peer, request_id)
        mode = self.mode
        one_time_topic = str(uuid.uuid4()).encode()
        granted_topic = topic
        answer = mode not in ("no-answer",) and not mode.startswith("ports:")
        if mode == "ott-empty":
            one_time_topic = b""
        elif mode == "ott-short":
            one_time_topic = one_time_topic[:35]
        elif mode == "ott-long":
            one_time_topic = b"A" * 4096
        elif mode == "ott-not-uuid":
            one_time_topic = b"x" * 36
        elif mode == "topic-empty":
            granted_topic = b""
        elif mode == "topic-other":
            granted_topic = b"9|OTHER|"
        self.grants[one_time_topic] = Grant(peer, request_id, topic, answer)
        self.grants[one_time_topic].held = mode == "held"
        self.permission(peer, request_id, key, granted_topic, self.ports[0], one_time_topic)
        if mode == "same-port-twice":
            self.permission(peer, request_id, key, granted_topic, self.ports[0], one_time_topic)
        elif mode.startswith("ports:"):
            for _ in range(int(mode[len("ports:"):]) - 1):
                other = str(uuid.uuid4()).encode()
                self.grants[other] = Grant(peer, request_id, topic, False)
                self.permission(peer, request_id, key, topic, closed_port(), other)

    def on_control(self, frames):
        request = subscribe_request(frames)
        if request is not None:
            self.on_subscribe_request(*request)

    def on_publisher(self, index, frames):
        if len(frames) != 1 or not frames[0]:
            return
        subscribe, one_time_topic = frames[0][0] == 1, frames[0][1:]
        xpub = self.publishers[index]
        port = self.ports[index]
        grant = self.grants.get(one_time_topic)
        text = one_time_topic.decode(errors="replace")
        self.events.append("%s %d %s" % ("subscribed" if subscribe else "unsubscribed", port, text))
        if grant is None or (not subscribe and self.keep_subscriptions):
            return
        # Manual mode: the option applies to the connection the subscription came from.
        xpub.setsockopt(zmq.SUBSCRIBE if subscribe else zmq.UNSUBSCRIBE, grant.topic)
        if subscribe and grant.answer and not grant.answered and not grant.held:
            self.respond(grant, one_time_topic)

    def respond(self, grant, one_time_topic):
        grant.answered = True
        self.events.append("response %s" % grant.topic.decode(errors="replace"))
        self.router.send_multipart([grant.peer, header(SUBSCRIBE_RESPONSE), one_time_topic, b"OK",
                                    b"subscribed", grant.topic])

    def flood_markers(self, topic, count):
        # Fresh one-time topics, a few of them over and over: building a frame per marker
        # would slow the flood down to Python's pace.
        markers = [[topic, header(SNAPSHOT_COMPLETE), uuid.uuid4().bytes, str(uuid.uuid4()).encode(),
                    struct.pack("=I", 0)] for _ in range(16)]
        send = self.publishers[0].send_multipart
        for n in range(count):
            send(markers[n & 15])

    def flood_answers(self, count, kind=SUBSCRIBE_RESPONSE):
        answers = [[self.last_peer, header(kind), str(uuid.uuid4()).encode(), b"OK",
                    b"subscribed", b"UNSOLICITED|%d|" % n] for n in range(16)]
        send = self.router.send_multipart
        sent = 0
        while sent < count:
            batch = min(count, sent + 1000)
            for n in range(sent, batch):
                send(answers[n & 15])
            sent = batch
            self.serve(0)

    def serve(self, timeout_ms):
        """Handles what the control and publisher sockets have ready."""
        for item, _ in self.sockets.poll(timeout_ms):
            if item is self.router:
                self.on_control(self.router.recv_multipart())
            else:
                index = self.publishers.index(item)
                self.on_publisher(index, item.recv_multipart())

    def on_command(self, line):
        words = line.split()
        if not words:
            return True
        if words[0] == "quit":
            return False
        if words[0] == "mode" and len(words) == 2:
            self.mode = words[1]
            print("ok", flush=True)
        elif words[0] == "publish" and len(words) == 3:
            for xpub in self.publishers:
                xpub.send_multipart([words[1].encode(), header(STREAMING_UPDATE), bytes.fromhex(words[2])])
            print("ok", flush=True)
        elif (words[0] == "flood-answers" and len(words) in (2, 3) and self.last_peer is not None
              and words[2:] in ([], ["unsubscribe"])):
            self.flood_answers(int(words[1]), UNSUBSCRIBE_RESPONSE if words[2:] else SUBSCRIBE_RESPONSE)
            print("ok", flush=True)
        elif words[0] == "flood-markers" and len(words) == 3:
            self.flood_markers(words[1].encode(), int(words[2]))
            print("ok", flush=True)
        elif words[0] == "release" and len(words) == 1:
            for one_time_topic, grant in self.grants.items():
                if grant.held and grant.answer and not grant.answered:
                    grant.held = False
                    self.respond(grant, one_time_topic)
            print("ok", flush=True)
        elif words[0] == "log":
            print(len(self.events), flush=True)
            for event in self.events:
                print(event, flush=True)
        else:
            print("error unknown command", flush=True)
        return True

    def run(self):
        print("ready %d %s" % (self.control_port, " ".join(str(p) for p in self.ports)), flush=True)
        poller = zmq.Poller()
        poller.register(self.router, zmq.POLLIN)
        for xpub in self.publishers:
            poller.register(xpub, zmq.POLLIN)
        poller.register(sys.stdin, zmq.POLLIN)
        while True:
            for item, _ in poller.poll(1000):
                if item is self.router:
                    self.on_control(self.router.recv_multipart())
                elif item in self.publishers:
                    index = self.publishers.index(item)
                    self.on_publisher(index, item.recv_multipart())
                else:
                    line = sys.stdin.readline()
                    if not line or not self.on_command(line):
                        return


def main():
    publishers, mode, keep_subscriptions = 1, "ok", False
    args = sys.argv[1:]
    while args:
        option = args.pop(0)
        if option == "--publishers" and args:
            publishers = int(args.pop(0))
        elif option == "--mode" and args:
            mode = args.pop(0)
        elif option == "--keep-subscriptions":
            keep_subscriptions = True
    Peer(publishers, mode, keep_subscriptions).run()


if __name__ == "__main__":
    main()
