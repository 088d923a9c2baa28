#!/usr/bin/python3
"""A small consumer of the replay server for the demo: subscribes topics over the wire
protocol and prints the decoded updates it receives.

    replay_consumer.py --control-port 27100 --field-map data/sample_field_map.txt \
        --topic '1|EQ|US|ACMX|' --topic '3|fx' --count 5

For each topic it sends a clear subscribe request on the control port, subscribes to the
granted one-time topic on every granted publisher port, waits for the final "OK" and then
prints the first --count updates of each recorded topic the subscription covers.
"""

import argparse
import os
import sys
import time

import zmq

sys.dont_write_bytecode = True  # leave no cache files in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests", "acceptance"))
import replay_wire as wire  # noqa: E402

SHOWN_FIELDS = ("SYMBOL", "BID_PRICE", "ASK_PRICE", "LAST_PRICE", "LAST_SIZE", "MSG_TYPE")


def subscribe(context, control, topic):
    """The subscribers of one subscription, after its final response."""
    permissions = control.grant(topic)
    if not permissions:
        raise SystemExit("no permission for %s" % topic)
    for p in permissions:
        print("granted %-16s port %d one-time topic %s" % (topic, p.port, p.one_time_topic))
    subscribers = []
    for p in permissions:
        sub = wire.Subscriber(context, p.port)
        sub.subscribe(p.one_time_topic)
        subscribers.append(sub)
    final = control.recv()
    if final is None or final.code != "OK":
        raise SystemExit("subscription of %s failed: %r" % (topic, final))
    print("subscribed %-15s real topic %s" % (topic, final.real_topic))
    return subscribers


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--control-port", type=int, required=True)
    parser.add_argument("--field-map", required=True)
    parser.add_argument("--topic", action="append", required=True)
    parser.add_argument("--count", type=int, default=5,
                        help="updates to print per recorded topic")
    parser.add_argument("--timeout", type=float, default=20.0)
    args = parser.parse_args()

    field_map = wire.FieldMap(args.field_map)
    context = zmq.Context()
    control = wire.ControlClient(context, args.control_port)
    subscribers = []
    for topic in args.topic:
        subscribers += subscribe(context, control, topic)

    poller = zmq.Poller()
    for sub in subscribers:
        poller.register(sub.socket, zmq.POLLIN)
    printed = {}
    deadline = time.monotonic() + args.timeout
    # A topic's first update announces it: stop once every topic seen has its count and no
    # new topic has appeared for a moment.
    last_new_topic = time.monotonic()
    while time.monotonic() < deadline:
        if printed and all(n >= args.count for n in printed.values()) and \
                time.monotonic() - last_new_topic > 0.5:
            break
        for sock, _ in poller.poll(100):
            topic_frame, header, body = sock.recv_multipart()
            topic = topic_frame.decode()
            n = printed.get(topic, 0)
            if n == 0:
                last_new_topic = time.monotonic()
            if n >= args.count:
                continue
            printed[topic] = n + 1
            fields = wire.decode_mint(body, field_map)
            shown = " ".join("%s=%s" % (k, fields[k]) for k in SHOWN_FIELDS if k in fields)
            print("%-22s seq %-4d %s" % (topic, fields.get("QVD_SEQ_NUM", -1), shown))
    for sub in subscribers:
        sub.close()
    control.close()
    context.term()
    if not printed:
        raise SystemExit("no update received")


if __name__ == "__main__":
    main()
