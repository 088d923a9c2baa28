#!/usr/bin/python3
"""Black-box tests of the replay server: the real program on free ports, spoken to only over
the wire protocol by the independent client of replay_wire.

REPLAY_BINARY names the program and TICKWIRE_SOURCE_DIR the source tree (for the bundled
sample data); CTest sets both.
"""

import json
import os
import shutil
import signal
import struct
import sys
import tempfile
import time
import unittest

import zmq

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import replay_wire as wire  # noqa: E402

BINARY = os.environ.get("REPLAY_BINARY", "")
SOURCE_DIR = os.environ.get("TICKWIRE_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(
                                os.path.abspath(__file__)))))

FIELD_MAP = """SYMBOL 1 STRING
VENDOR_SYMBOL 2 STRING
ISO_CODE 3 STRING
SECURITY_TYPE 4 STRING
PRODUCT 5 INT
QVD_SEQ_NUM 6 INT
LAST_PRICE 30 DOUBLE
LAST_SIZE 31 INT
"""

WHITE_LIST = """<WhiteList><FieldDefinition>
<Entry><Code>6</Code><Name>QVD_SEQ_NUM</Name></Entry>
<Entry><Code>30</Code><Name>LAST_PRICE</Name></Entry>
<Entry><Code>31</Code><Name>LAST_SIZE</Name></Entry>
</FieldDefinition></WhiteList>
"""


def record(topic, line):
    product, sec_type, iso, symbol = topic.rstrip("|").split("|")
    return json.dumps({"PRODUCT": product, "SECURITY_TYPE": sec_type, "ISO_CODE": iso,
                       "VENDOR_SYMBOL": symbol, "QVD_SEQ_NUM": "7", "LAST_PRICE": "%d.25" % line,
                       "LAST_SIZE": str(line)})


class ServerCase(unittest.TestCase):
    """A private directory, a ZeroMQ context for the clients and the servers started."""

    def setUp(self):
        if not BINARY or not os.access(BINARY, os.X_OK):
            self.skipTest("REPLAY_BINARY is not set")
        self.dir = tempfile.mkdtemp(prefix="replay-acceptance-")
        self.context = zmq.Context()
        self.servers = []
        self.sockets = []

    def tearDown(self):
        for s in self.sockets:
            s.close()
        self.context.term()
        for server in self.servers:
            server.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    # topics: {topic: line count}; lines of all topics alternate in the file.
    def generated(self, topics):
        with open(os.path.join(self.dir, "fields.txt"), "w") as f:
            f.write(FIELD_MAP)
        with open(os.path.join(self.dir, "white.xml"), "w") as f:
            f.write(WHITE_LIST)
        with open(os.path.join(self.dir, "md.json"), "w") as f:
            for line in range(max(topics.values())):
                for topic, count in topics.items():
                    if line < count:
                        f.write(record(topic, line) + "\n")
        self.field_map = wire.FieldMap(os.path.join(self.dir, "fields.txt"))
        return ["-m", "fields.txt", "-w", "white.xml", "-f", "md.json", "-t", "2"]

    def server(self, args, replay=1, publishers=2, extra=()):
        server = wire.ReplayServer(BINARY, self.dir,
                                   args + ["-r", str(replay), "-s", str(250000 * publishers)] +
                                   list(extra), publishers)
        self.servers.append(server)
        return server.start()

    def control(self, server, connection_id=None):
        c = wire.ControlClient(self.context, server.control_port, connection_id)
        self.sockets.append(c)
        return c

    def subscriber(self, port, rcvhwm=None):
        s = wire.Subscriber(self.context, port, rcvhwm)
        self.sockets.append(s)
        return s

    def complete(self, client, topic):
        """Grant, subscribe on every granted port, final OK: the subscribers by port."""
        request_id = client.subscribe(topic)
        permissions = []
        subs = {}
        # Each port is subscribed as its permission comes; the final answer follows only once
        # every granted port has been, so it ends the permissions without a pause to wait out.
        while True:
            reply = client.recv(60.0)
            self.assertIsNotNone(reply, "no subscribe response")
            if reply.type != wire.SUBSCRIBE_PERMISSION_RESPONSE:
                break
            self.assertEqual(reply.code, "OK", "not a grant: %r" % (reply,))
            self.assertEqual(reply.request_id, request_id)
            permissions.append(reply)
            ott = permissions[0].one_time_topic
            self.assertEqual(reply.one_time_topic, ott)
            self.assertEqual(reply.key, permissions[0].key)
            self.assertEqual(reply.topic, topic)
            subs[reply.port] = self.subscriber(reply.port)
            subs[reply.port].subscribe(ott)
        final = reply
        self.assertTrue(permissions, "no permission for " + topic)
        self.assertEqual(sorted(p.port for p in permissions), [p.port for p in permissions])
        self.assertEqual((final.type, final.code, final.one_time_topic),
                         (wire.SUBSCRIBE_ACTION_RESPONSE, "OK", ott))
        self.assertEqual(final.key, permissions[0].key)
        return subs, ott, final

    def receive(self, subscriber, count, timeout=20.0):
        """count decoded updates as (topic, fields)."""
        out = []
        deadline = time.monotonic() + timeout
        while len(out) < count:
            update = subscriber.recv(max(0.0, deadline - time.monotonic()))
            self.assertIsNotNone(update, "only %d of %d updates came" % (len(out), count))
            topic, header, body = update
            out.append((topic, wire.decode_mint(body, self.field_map)))
        return out

    def collect(self, subscribers, want, timeout=30.0):
        """Updates from several subscribers until every topic has its count: {topic: [fields]}."""
        poller = zmq.Poller()
        for sub in subscribers:
            poller.register(sub.socket, zmq.POLLIN)
        got = {t: [] for t in want}
        deadline = time.monotonic() + timeout
        while any(len(got[t]) < n for t, n in want.items()):
            remaining = deadline - time.monotonic()
            self.assertGreater(remaining, 0, {t: len(m) for t, m in got.items()})
            for sock, _ in poller.poll(int(remaining * 1000)):
                frames = sock.recv_multipart()
                topic = frames[0].decode()
                self.assertIn(topic, got, "a topic nobody subscribed to")
                got[topic].append(wire.decode_mint(frames[2], self.field_map))
        return got

    def assert_stopped(self, server, sig=signal.SIGTERM, within=30.0):
        # Every wait of the server's threads ends on an event: a shutdown that hangs never ends,
        # so the bound only has to stay far above what a loaded machine takes.
        status, elapsed = server.stop(sig, timeout=within)
        self.assertEqual(status, 0, server.log())
        self.assertLess(elapsed, within, server.log())
        lines = ["Received signal [%d].  Exiting." % sig, "Phase 2 done.",
                 "Destroying resources.", "Exiting Application."]
        where = [server.index_of(line) for line in lines]
        self.assertTrue(all(i >= 0 for i in where), (lines, where, server.log()))
        self.assertEqual(where, sorted(where), server.log())


class StreamingTest(ServerCase):
    def test_sample_topic_and_prefix_stream_every_line_over_two_ports(self):
        data = os.path.join(SOURCE_DIR, "data")
        for name in ("sample_field_map.txt", "sample_white_list.xml", "sample_md_1.json",
                     "sample_md_2.json"):
            shutil.copy(os.path.join(data, name), self.dir)
        self.field_map = wire.FieldMap(os.path.join(self.dir, "sample_field_map.txt"))
        recorded = wire.read_records([os.path.join(self.dir, "sample_md_1.json"),
                                      os.path.join(self.dir, "sample_md_2.json")])
        kept = wire.white_list_names(os.path.join(self.dir, "sample_white_list.xml"))
        replay = 2
        server = self.server(["-m", "sample_field_map.txt", "-w", "sample_white_list.xml",
                              "-f", "sample_md_1.json", "sample_md_2.json", "-t", "4"],
                             replay=replay)
        client = self.control(server)
        subs_topic, _, _ = self.complete(client, "1|EQ|US|ACMX|")
        # ACMX loads the first port, so the two FX topics go one to each port.
        subs_prefix, _, final = self.complete(client, "3|fx")
        self.assertEqual(final.real_topic, "3|FX|")
        self.assertEqual(len(subs_prefix), 2, "the prefix spread over both ports")

        want = {t: replay * len(lines) for t, lines in recorded.items()
                if t == "1|EQ|US|ACMX|" or t.startswith("3|FX|")}
        got = self.collect(list(subs_topic.values()) + list(subs_prefix.values()), want)
        for topic, messages in got.items():
            lines = recorded[topic]
            self.assertEqual(len(messages), replay * len(lines), topic)
            for n, fields in enumerate(messages):
                self.assertEqual(fields["QVD_SEQ_NUM"], n, topic)
                self.assert_same_values(fields, lines[n % len(lines)], kept)
        self.assert_stopped(server)

    def assert_same_values(self, fields, line, kept):
        """Every white-listed value of the recorded line, as the message carries it."""
        for name, text in line.items():
            if name not in kept or name == "QVD_SEQ_NUM" or name not in self.field_map.by_name:
                continue
            ftype = self.field_map.by_name[name][1]
            if ftype == "DATETIME":
                continue  # packed calendar form; its conversion has tests of its own
            self.assertIn(name, fields, (name, line))
            value = fields[name]
            if ftype in ("INT", "INT64", "EPOCH_NSEC"):
                self.assertEqual(value, int(text), name)
            elif ftype == "DOUBLE":
                self.assertEqual(value, float(text), name)
            elif ftype == "FLOAT":
                self.assertEqual(value, struct.unpack("<f", struct.pack("<f", float(text)))[0],
                                 name)
            elif ftype == "CHAR":
                self.assertEqual(value, text[0], name)
            elif ftype == "STRING":
                self.assertEqual(value, text, name)

    def test_sequence_numbers_follow_the_replay_count(self):
        args = self.generated({"1|EQ|US|AAA|": 3})
        for replay, lines in ((0, [0]), (1, [0, 1, 2]), (2, [0, 1, 2, 0, 1, 2])):
            with self.subTest(replay=replay):
                server = self.server(args, replay=replay, publishers=1)
                client = self.control(server)
                subs, _, _ = self.complete(client, "1|eq|us|aaa")
                sub = subs[server.publisher_ports[0]]
                got = self.receive(sub, len(lines))
                self.assertEqual([f["QVD_SEQ_NUM"] for _, f in got], list(range(len(lines))))
                self.assertEqual([f["LAST_SIZE"] for _, f in got], lines)
                self.assertEqual([f["LAST_PRICE"] for _, f in got], [x + 0.25 for x in lines])
                self.assertIsNone(sub.recv(0.2), "more than the replay count")
                self.assertTrue(server.wait_line(
                    "Topic [1|EQ|US|AAA|] has finished replaying, removing from queue"))
                self.assert_stopped(server)

    def test_topics_of_one_port_take_turns(self):
        args = self.generated({"1|EQ|US|AAA|": 2, "1|EQ|US|BBB|": 4})
        server = self.server(args, publishers=1)
        client = self.control(server)
        subs, _, _ = self.complete(client, "1|EQ|US")
        got = self.receive(subs[server.publisher_ports[0]], 6)
        topics = [t for t, _ in got]
        # One message of each topic in turn until the shorter one is done.
        self.assertNotEqual(topics[0], topics[1])
        self.assertEqual(topics[2:4], topics[0:2])
        self.assertEqual(topics[4:], ["1|EQ|US|BBB|"] * 2)
        for topic in ("1|EQ|US|AAA|", "1|EQ|US|BBB|"):
            seqs = [f["QVD_SEQ_NUM"] for t, f in got if t == topic]
            self.assertEqual(seqs, list(range(len(seqs))))
        self.assert_stopped(server, signal.SIGINT)

    def test_a_prefix_takes_only_the_topics_it_names(self):
        # All four on one port: the publisher streams every one of them on the same socket, so
        # only the subscriptions decide who receives what.
        args = self.generated({"1|EQ|US|AAA|": 3, "1|EQ|USX|BBB|": 3, "2|EQ|US|CCC|": 3,
                               "20|EQ|US|DDD|": 3})
        server = self.server(args, publishers=1)
        port = server.publisher_ports[0]
        client = self.control(server)
        # Without the trailing delimiter: as text "1|EQ|US" also begins "1|EQ|USX|BBB|", and
        # "2" begins "20|EQ|US|DDD|".
        narrow, _, final = self.complete(client, "1|eq|us")
        self.assertEqual(final.real_topic, "1|EQ|US|")
        product, _, final = self.complete(client, "2")
        self.assertEqual(final.real_topic, "2|")
        others = [self.complete(client, t)[0][port] for t in ("1|EQ|USX|BBB|", "20|EQ|US|DDD|")]

        got = self.collect(others, {"1|EQ|USX|BBB|": 3, "20|EQ|US|DDD|": 3})
        self.assertEqual([f["QVD_SEQ_NUM"] for f in got["20|EQ|US|DDD|"]], [0, 1, 2])
        for sub, topic in ((narrow[port], "1|EQ|US|AAA|"), (product[port], "2|EQ|US|CCC|")):
            self.assertEqual({t for t, _ in self.receive(sub, 3)}, {topic})
            self.assertTrue(server.wait_line(
                "Topic [20|EQ|US|DDD|] has finished replaying, removing from queue"))
            self.assertIsNone(sub.recv(0.3), "a topic that only shares the text of " + topic)
        self.assert_stopped(server)


class RequestTest(ServerCase):
    def test_bad_requests_get_their_refusals(self):
        args = self.generated({"1|EQ|US|AAA|": 2, "1|EQ|US|BBB|": 2})
        server = self.server(args)
        client = self.control(server)

        rid = client.request(b"{not json")
        reply = client.recv()
        self.assertEqual((reply.type, reply.request_id, reply.code),
                         (wire.REQUEST_RESPONSE, rid, "REQUEST_FAIL_INVALID_REQUEST"))
        self.assertEqual(reply.key, wire.key_of(client.connection_id, rid))

        rid = client.subscribe("1|EQ|US|AAA|", stamp=wire.timestamp(-120))
        reply = client.recv()
        self.assertEqual((reply.type, reply.request_id, reply.code),
                         (wire.REQUEST_RESPONSE, rid, "REQUEST_FAIL_INVALID_REQUEST"))

        rid = client.subscribe("9|NO|NE|")
        reply = client.recv()
        self.assertEqual((reply.type, reply.request_id, reply.code, reply.topic, reply.port),
                         (wire.SUBSCRIBE_PERMISSION_RESPONSE, rid,
                          "SUBSCRIBE_FAIL_INVALID_PRODUCT", "9|NO|NE|", None))

        # Malformed frames are dropped without an answer: the next answer is the next grant's.
        client.send([b"short", b"", wire.subscribe_body("1|EQ|US|AAA|")])
        client.send([wire.subscribe_body("1|EQ|US|AAA|")])
        anonymous = self.control(server, connection_id=b"")
        anonymous.subscribe("1|EQ|US|AAA|")
        self.complete(client, "1|EQ|US|AAA|")
        self.assertIsNone(anonymous.recv(0.2))

        # Granted once per run.
        rid = client.subscribe("1|EQ|US|AAA|")
        reply = client.recv()
        self.assertEqual((reply.type, reply.request_id, reply.code),
                         (wire.SUBSCRIBE_PERMISSION_RESPONSE, rid, "SUBSCRIBE_FAIL"))
        self.assertTrue(server.wait_line(
            "Incomplete message received, frame count is [2].  Ignoring it."))
        self.assert_stopped(server)

    def test_a_second_subscription_to_a_completed_one_time_topic_is_already_subscribed(self):
        args = self.generated({"1|EQ|US|AAA|": 2})
        server = self.server(args, publishers=1)
        client = self.control(server)
        subs, ott, _ = self.complete(client, "1|EQ|US|AAA|")
        subs[server.publisher_ports[0]].subscribe(ott)
        reply = client.recv()
        self.assertEqual((reply.type, reply.code, reply.one_time_topic, reply.real_topic),
                         (wire.SUBSCRIBE_ACTION_RESPONSE, "SUBSCRIBE_FAIL_ALREADY_SUBSCRIBED",
                          ott, "1|EQ|US|AAA|"))
        self.assert_stopped(server)

    def test_failed_completion_and_failed_prefix_grant_roll_back(self):
        args = self.generated({"1|EQ|US|AAA|": 3, "1|EQ|US|BBB|": 2, "1|EQ|GB|CCC|": 4,
                               "2|FUT|US|DDD|": 1})
        server = self.server(args)
        client = self.control(server)

        # Reported twice by one port before the other reported: refused, rolled back.
        permissions = client.grant("1|EQ|US|", 2)
        ott = permissions[0].one_time_topic
        sub = self.subscriber(permissions[0].port)
        sub.subscribe(ott)
        sub.subscribe(ott)
        reply = client.recv()
        self.assertEqual((reply.type, reply.code, reply.one_time_topic),
                         (wire.SUBSCRIBE_ACTION_RESPONSE, "SUBSCRIBE_FAIL", ott))
        # Its topics stay assigned.
        rid = client.subscribe("1|EQ|US|AAA|")
        self.assertEqual(client.recv().code, "SUBSCRIBE_FAIL")

        # A prefix that reaches an assigned topic fails as a whole and releases the rest.
        rid = client.subscribe("1|EQ|")
        reply = client.recv()
        self.assertEqual((reply.request_id, reply.code), (rid, "SUBSCRIBE_FAIL"))
        self.complete(client, "1|EQ|GB|CCC|")
        self.assert_stopped(server)


class ShutdownTest(ServerCase):
    def test_a_client_that_stops_reading_holds_neither_other_ports_nor_the_shutdown(self):
        args = self.generated({"1|EQ|US|AAA|": 100, "1|EQ|US|BBB|": 50})
        server = self.server(args, replay=1000000, extra=["--hwm", "100"])
        stuck = self.control(server)
        permissions = stuck.grant("1|EQ|US|AAA|", 1)
        stuck_port = permissions[0].port
        reader = self.subscriber(stuck_port, rcvhwm=10)
        reader.subscribe(permissions[0].one_time_topic)
        self.assertEqual(stuck.recv().code, "OK")
        # Read a little, then never again.
        self.receive(reader, 5)

        other = self.control(server)
        subs, _, _ = self.complete(other, "1|EQ|US|BBB|")
        self.assertNotIn(stuck_port, subs, "least-loaded port is the other one")
        got = self.receive(list(subs.values())[0], 2000)
        self.assertEqual([f["QVD_SEQ_NUM"] for _, f in got], list(range(2000)))
        self.assert_stopped(server, signal.SIGTERM)

    def test_a_client_that_disconnects_mid_stream_leaves_the_server_serving(self):
        args = self.generated({"1|EQ|US|AAA|": 10, "1|EQ|US|BBB|": 10})
        server = self.server(args, replay=100000, publishers=1)
        client = self.control(server)
        subs, _, _ = self.complete(client, "1|EQ|US|AAA|")
        sub = subs[server.publisher_ports[0]]
        self.receive(sub, 100)
        sub.close()
        client.close()
        self.sockets.remove(sub)
        self.sockets.remove(client)
        again = self.control(server)
        subs, _, _ = self.complete(again, "1|EQ|US|BBB|")
        got = self.receive(subs[server.publisher_ports[0]], 100)
        self.assertEqual({t for t, _ in got}, {"1|EQ|US|BBB|"})
        self.assert_stopped(server, signal.SIGINT)

    def test_an_idle_server_waits_without_spinning(self):
        args = self.generated({"1|EQ|US|AAA|": 2})
        server = self.server(args, publishers=1)
        # Measured over one second of idleness: a polling loop would take about that much.
        before = server.cpu_seconds()
        started = time.monotonic()
        while time.monotonic() - started < 1.0:
            time.sleep(0.05)
        self.assertLess(server.cpu_seconds() - before, 0.3)
        self.assert_stopped(server)


if __name__ == "__main__":
    unittest.main()
