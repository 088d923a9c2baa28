#!/usr/bin/python3
"""Black-box tests of the replay server against peers that do not play by the protocol's
rules: clients that leave at awkward moments, that send frames which are not subscriptions, or
that stop reading. The server is the real program on free ports; the clients are the
independent ones of replay_wire.

REPLAY_BINARY names the program and TICKWIRE_SOURCE_DIR the source tree; CTest sets both.
"""

import os
import sys
import time
import unittest

import zmq

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import replay_wire as wire  # noqa: E402
from test_replay_server import ServerCase  # noqa: E402


class Peers:
    """Every client socket of a test, polled together; each one may only ever receive the
    topics granted to it. A socket that is closed is checked up to its close."""

    def __init__(self, case):
        # The test's own list of sockets, which it closes whatever happens.
        self.sockets = case.sockets
        self.poller = zmq.Poller()
        self.allowed = {}   # socket -> set of topics it was granted
        self.counts = {}    # socket -> {topic: updates received}
        self.foreign = []   # (socket label, topic) of every update a socket was not granted
        self.labels = {}

    def add(self, subscriber, label, topics=()):
        self.poller.register(subscriber.socket, zmq.POLLIN)
        self.allowed[subscriber.socket] = set(topics)
        self.counts[subscriber.socket] = {}
        self.labels[subscriber.socket] = label
        if subscriber not in self.sockets:
            self.sockets.append(subscriber)
        return subscriber

    def close(self, subscriber):
        self.drain(0)
        self.poller.unregister(subscriber.socket)
        subscriber.close()
        self.sockets.remove(subscriber)

    def close_all(self):
        """Closes every socket still open, so that the server is left without clients."""
        for sock in list(self.allowed):
            if not sock.closed:
                self.poller.unregister(sock)
                sock.close(0)

    def drain(self, timeout_ms=0, limit=100000):
        """Reads what has come, waiting up to timeout_ms for the first; the number read."""
        read = 0
        while read < limit:
            ready = self.poller.poll(timeout_ms if read == 0 else 0)
            if not ready:
                break
            for sock, _ in ready:
                while read < limit:
                    try:
                        frames = sock.recv_multipart(zmq.NOBLOCK)
                    except zmq.Again:
                        break
                    read += 1
                    topic = frames[0].decode(errors="replace")
                    per = self.counts[sock]
                    per[topic] = per.get(topic, 0) + 1
                    if topic not in self.allowed[sock]:
                        self.foreign.append((self.labels[sock], topic))
        return read

    def received(self, subscriber, topic):
        return self.counts[subscriber.socket].get(topic, 0)


class ChurnTest(ServerCase):
    """One publisher port, clients coming and going around their subscriptions."""

    ROUNDS = 40
    EARLY_LEAVERS = 8     # leave as soon as their subscription is out
    LATE_LEAVERS = 3      # leave mid-stream
    STAYERS = 3           # read to the end
    LINES = 10
    REPLAY = 100

    def grant_all(self, server, topics):
        """One control client per topic, all requests out before the first answer is read:
        {topic: (control client, one-time topic)}."""
        clients = {}
        for topic in topics:
            client = self.control(server)
            client.subscribe(topic)
            clients[topic] = client
        granted = {}
        for topic, client in clients.items():
            reply = client.recv(20.0)
            self.assertIsNotNone(reply, "no permission for " + topic)
            self.assertEqual((reply.type, reply.code), (wire.SUBSCRIBE_PERMISSION_RESPONSE, "OK"),
                             topic)
            granted[topic] = (client, reply.one_time_topic)
        return granted

    def wait_final(self, client, peers, deadline):
        """The subscribe response of a client, reading every socket meanwhile."""
        while time.monotonic() < deadline:
            peers.drain(0)
            reply = client.recv(0.01)
            if reply is not None:
                return reply
        self.fail("no subscribe response")

    def test_clients_leaving_around_their_subscriptions_hand_no_topic_to_newcomers(self):
        per_round = self.EARLY_LEAVERS + self.LATE_LEAVERS + self.STAYERS
        topics = ["1|EQ|US|T%04d|" % i for i in range(self.ROUNDS * per_round)]
        args = self.generated({t: self.LINES for t in topics})
        server = self.server(args, replay=self.REPLAY, publishers=1)
        port = server.publisher_ports[0]
        peers = Peers(self)
        stayers = []
        newcomers = []
        applied = []
        for r in range(self.ROUNDS):
            batch = topics[r * per_round:(r + 1) * per_round]
            early = batch[:self.EARLY_LEAVERS]
            late = batch[self.EARLY_LEAVERS:self.EARLY_LEAVERS + self.LATE_LEAVERS]
            stay = batch[self.EARLY_LEAVERS + self.LATE_LEAVERS:]
            granted = self.grant_all(server, batch)

            # Subscribe every one, then the early leavers go at once (their subscription still
            # leaves first: linger) and a newcomer connects in the place of each, which never
            # subscribes and so must never receive anything.
            subs = {}
            for topic in batch:
                linger = 1000 if topic in early else 0
                sub = wire.Subscriber(self.context, port)
                sub.socket.setsockopt(zmq.LINGER, linger)
                subs[topic] = peers.add(sub, topic, [topic])
                sub.subscribe(granted[topic][1])
            for i, topic in enumerate(early):
                peers.close(subs[topic])
                newcomers.append((r, peers.add(wire.Subscriber(self.context, port),
                                               "newcomer %d.%d" % (r, i))))
            # The others complete; the late leavers read a little and go, each replaced by a
            # newcomer as well.
            deadline = time.monotonic() + 30.0
            for topic in late + stay:
                reply = self.wait_final(granted[topic][0], peers, deadline)
                self.assertEqual((reply.type, reply.code), (wire.SUBSCRIBE_ACTION_RESPONSE, "OK"),
                                 topic)
            for i, topic in enumerate(late):
                while peers.received(subs[topic], topic) < 5:
                    self.assertGreater(deadline - time.monotonic(), 0, "no stream for " + topic)
                    peers.drain(10)
                peers.close(subs[topic])
                newcomers.append((r, peers.add(wire.Subscriber(self.context, port),
                                               "late newcomer %d.%d" % (r, i))))
            stayers += [(subs[topic], topic) for topic in stay]
            for topic in batch:
                granted[topic][0].close()
                self.sockets.remove(granted[topic][0])
            applied += early + late
            peers.drain(0)
            # Fewer connections at a time: a newcomer goes after two more rounds, a client
            # that stayed once it has its whole topic.
            while newcomers and newcomers[0][0] < r - 1:
                peers.close(newcomers.pop(0)[1])
            for sub, topic in list(stayers):
                if peers.received(sub, topic) == self.LINES * self.REPLAY:
                    peers.close(sub)
                    stayers.remove((sub, topic))

        # Every topic granted to a client that left has either ended or been stopped, so all
        # that was sent has been sent: read what is on its way, then check.
        deadline = time.monotonic() + 60.0
        for topic in applied:
            while not (server.has_line("Topic [%s] has finished replaying" % topic) or
                       server.has_line("no longer streaming " + topic) or
                       not server.has_line("to topic " + topic)):
                self.assertGreater(deadline - time.monotonic(), 0, "still streaming " + topic)
                peers.drain(10)
        for sub, topic in stayers:
            while peers.received(sub, topic) < self.LINES * self.REPLAY:
                self.assertGreater(deadline - time.monotonic(), 0,
                                   "%s: %d updates" % (topic, peers.received(sub, topic)))
                peers.drain(10)
        while peers.drain(200):
            pass
        self.assertEqual(sorted(set(peers.foreign)), [], "updates of topics not granted")
        peers.close_all()
        self.assert_stopped(server)


class StrayFrameTest(ServerCase):
    def test_a_peer_sending_frames_that_are_not_subscriptions_takes_no_other_clients_topic(self):
        # Behind a frame that is not a subscription, the publisher socket pairs each later
        # subscription with the connection of a later one: a peer that sends such frames and
        # subscriptions of its own in turn would be given the topics of the clients whose
        # subscriptions fall between them.
        topics = ["1|EQ|US|S%03d|" % i for i in range(21)]
        args = self.generated({t: 10 for t in topics})
        server = self.server(args, replay=100, publishers=1)
        port = server.publisher_ports[0]
        peers = Peers(self)
        hostile = peers.add(self.subscriber(port), "hostile")

        honest = []
        for topic in topics[:-1]:
            for _ in range(200):
                # A stray frame, then a subscription too short to name a topic, which the
                # server passes over without a line.
                hostile.socket.send(b"\x05")
                hostile.socket.send(b"\x01")
            client = self.control(server)
            client.subscribe(topic)
            reply = client.recv(10.0)
            self.assertEqual((reply.type, reply.code), (wire.SUBSCRIBE_PERMISSION_RESPONSE, "OK"))
            sub = peers.add(self.subscriber(port), topic, [topic])
            sub.subscribe(reply.one_time_topic)
            honest.append((topic, reply.one_time_topic))
            peers.drain(0)

        # Each subscription is either applied or refused; an applied one streams to its end.
        deadline = time.monotonic() + 60.0
        for topic, ott in honest:
            while not (server.has_line("to topic " + topic) or server.has_line(ott)):
                self.assertGreater(deadline - time.monotonic(), 0, "no answer for " + topic)
                peers.drain(10)
            while server.has_line("to topic " + topic) and not server.has_line(
                    "Topic [%s] has finished replaying" % topic):
                self.assertGreater(deadline - time.monotonic(), 0, "still streaming " + topic)
                peers.drain(10)
        while peers.drain(200):
            pass
        self.assertEqual(sorted(set(peers.foreign)), [], "updates of topics not granted")

        # Once the stray frames stop, a subscription is served as before.
        peers.close(hostile)
        subs, _, _ = self.complete(self.control(server), topics[-1])
        got = self.receive(subs[port], 1000)
        self.assertEqual({t for t, _ in got}, {topics[-1]})
        self.assert_stopped(server)


class StuckReaderTest(ServerCase):
    @staticmethod
    def rss_mb(server):
        with open("/proc/%d/status" % server.process.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
        raise AssertionError("no VmRSS")

    @staticmethod
    def sanitized(server):
        """Whether the server runs under ASan, whose allocator keeps memory its own way: a
        quarantine of freed memory that streaming keeps full, and no trim."""
        with open("/proc/%d/maps" % server.process.pid) as f:
            return "libasan" in f.read()

    def test_the_memory_queued_for_a_reader_that_stopped_is_given_back_when_it_leaves(self):
        # The reader's queue takes five times --hwm messages; the topic is a little longer, so
        # that the queue fills, and it ends soon after the reader has gone.
        args = self.generated({"1|EQ|US|AAA|": 100, "1|EQ|US|BBB|": 10})
        probe = self.server(args, publishers=1)
        sanitized = self.sanitized(probe)
        probe.kill()
        hwm = 20000 if sanitized else 300000
        # The topic is longer than the queue and what the client socket and TCP buffers take.
        server = self.server(args, replay=(5 * hwm + 100000) // 100, publishers=1,
                             extra=["--hwm", str(hwm)])
        client = self.control(server)
        subs, _, _ = self.complete(client, "1|EQ|US|AAA|")
        reader = subs[server.publisher_ports[0]]
        self.receive(reader, 5)
        before = self.rss_mb(server)

        # Read no more: the queue fills (each message takes well over 100 bytes in it), and
        # then the server grows no more. Its size is sampled as it goes.
        deadline = time.monotonic() + 60.0
        peak, peak_since = before, time.monotonic()
        while peak < before + 5 * hwm * 100 / 1e6 or time.monotonic() - peak_since < 1.0:
            self.assertGreater(deadline - time.monotonic(), 0,
                               "%.0f MB, from %.0f MB" % (peak, before))
            time.sleep(0.1)
            now = self.rss_mb(server)
            if now > peak * 1.02:
                peak_since = time.monotonic()
            peak = max(peak, now)
        self.assertIsNone(server.process.poll())
        self.assertFalse(server.has_line("Topic [1|EQ|US|AAA|] has finished replaying"),
                         "the topic fitted into the reader's queue")

        reader.close()
        self.sockets.remove(reader)
        self.assertTrue(server.wait_line(
            "Topic [1|EQ|US|AAA|] has finished replaying", timeout=60.0))
        if not sanitized:
            limit = before + (peak - before) / 4
            deadline = time.monotonic() + 15.0
            now = self.rss_mb(server)
            while now > limit:
                self.assertGreater(deadline - time.monotonic(), 0,
                                   "%.0f MB before the queue, %.0f MB full, %.0f MB after"
                                   % (before, peak, now))
                time.sleep(0.1)
                now = self.rss_mb(server)
        # The port serves again.
        subs, _, _ = self.complete(self.control(server), "1|EQ|US|BBB|")
        got = self.receive(subs[server.publisher_ports[0]], 10)
        self.assertEqual({t for t, _ in got}, {"1|EQ|US|BBB|"})
        self.assert_stopped(server)


if __name__ == "__main__":
    unittest.main()
