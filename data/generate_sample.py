#!/usr/bin/python3
"""Writes the bundled recorded sample of the replay server.

Two recorded data files of one JSON object per line, every value a string, over a dozen
invented instruments: a reference record per instrument at the start of the first file, then
quotes and trades. The second file is the afternoon of the same day. A fixed seed makes the
output the same on every run, so the committed files can be checked against it:

    data/generate_sample.py --out data && git diff --exit-code data/

--out names the directory of the two files; it has no default, so that a run made to try the
generator, or one with --scale N (N times as many lines, a recording the size of a real day's,
for benchmarks), never writes over the bundled sample unless asked to.
"""

import argparse
import json
import os
import random

SEED = 20260512

# (product, security type, ISO code, vendor symbol, currency, price, tick, lot, description)
INSTRUMENTS = [
    ("1", "EQ", "US", "ACMX", "USD", 184.20, 0.01, 100, "Acmex Industrial Holdings"),
    ("1", "EQ", "US", "ZEPH", "USD", 42.75, 0.01, 100, "Zephyrine Networks"),
    ("1", "EQ", "US", "QLVR", "USD", 9.31, 0.005, 100, "Quillverge Biotherapeutics"),
    ("1", "EQ", "GB", "NORV", "GBP", 1275.0, 0.5, 1, "Norvale Utilities plc"),
    ("1", "EQ", "DE", "TOLA", "EUR", 63.48, 0.02, 1, "Tolamark Werke AG"),
    ("1", "EQ", "JP", "7731", "JPY", 2841.0, 1.0, 100, "Kirisame Optical"),
    ("2", "FUT", "US", "XRZ6", "USD", 5218.25, 0.25, 1, "Index future Dec"),
    ("2", "FUT", "US", "CLQF7", "USD", 71.62, 0.01, 1, "Crude blend future Jan"),
    ("2", "FUT", "DE", "BNDZ6", "EUR", 131.42, 0.01, 1, "Bund-style future Dec"),
    ("3", "FX", "GB", "GBPUSD", "USD", 1.27184, 0.00001, 1000, "Sterling / dollar spot"),
    ("3", "FX", "JP", "USDJPY", "JPY", 151.322, 0.001, 1000, "Dollar / yen spot"),
    ("4", "OPT", "US", "ACMX C190", "USD", 3.85, 0.01, 100, "Acmex call 190"),
]

EXCHANGES = ["XNYS", "XNAS", "ARCX", "BATS", "IEXG"]
CONDITIONS = ["@", "F", "T", "I", "O"]
SESSION_DATE = "Tue Mar 10"  # the weekday is recorded but never checked
YEAR = "2026"


class Instrument:
    def __init__(self, row):
        (self.product, self.sec_type, self.iso, self.symbol, self.currency, self.price,
         self.tick, self.lot, self.description) = row
        self.seq = 0
        self.trade_id = 0
        self.volume = 0
        self.trades = 0
        self.open = self.high = self.low = None

    def topic_members(self):
        return {
            "PRODUCT": self.product,
            "SECURITY_TYPE": self.sec_type,
            "ISO_CODE": self.iso,
            "VENDOR_SYMBOL": self.symbol,
        }

    def decimals(self):
        text = "%.10f" % self.tick
        return len(text.rstrip("0").split(".")[1])

    def fmt(self, value):
        return "%.*f" % (self.decimals(), value)

    def next_seq(self):
        self.seq += 1
        return str(self.seq)


def epoch_ns(seconds_of_day, rng):
    # 2026-03-10 00:00:00 UTC
    base = 1773100800
    return str((base + seconds_of_day) * 1_000_000_000 + rng.randrange(1_000_000_000))


def hhmmss(seconds_of_day):
    return "%02d:%02d:%02d" % (seconds_of_day // 3600, seconds_of_day // 60 % 60,
                               seconds_of_day % 60)


def reference(inst, second, rng):
    record = inst.topic_members()
    record.update({
        "QVD_SEQ_NUM": inst.next_seq(),
        "MSG_TYPE": "R",
        "SYMBOL": inst.symbol,
        "CURRENCY": inst.currency,
        "DESCRIPTION": inst.description,
        "TRADING_STATUS": "T",
        "TICK_SIZE": inst.fmt(inst.tick),
        "LOT_SIZE": str(inst.lot),
        "PREV_CLOSE_PRICE": inst.fmt(inst.price),
        "SESSION_DATETIME": "%s %s %s" % (SESSION_DATE, hhmmss(second), YEAR),
        "EXCHANGE_TIME": epoch_ns(second, rng),
    })
    record["MSG_GENESIS"] = record["EXCHANGE_TIME"]
    if inst.sec_type in ("FUT", "OPT"):
        record["EXPIRY_DATETIME"] = "Fri Dec 18 21:00:00 2026"
        record["CONTRACT_MULTIPLIER"] = "50" if inst.sec_type == "FUT" else "100"
    if inst.sec_type == "OPT":
        record["STRIKE_PRICE"] = "190.00"
        record["PUT_CALL"] = "C"
    # Recorders add members of their own, which the field map does not know.
    record["RECORDER_HOST"] = "rec-%02d" % rng.randrange(1, 4)
    return record


def move_price(inst, rng):
    steps = rng.choice([-2, -1, -1, 0, 0, 0, 1, 1, 2])
    inst.price = max(inst.tick, inst.price + steps * inst.tick)


def quote(inst, second, rng):
    move_price(inst, rng)
    spread = inst.tick * rng.choice([1, 1, 2, 3])
    exchange_time = epoch_ns(second, rng)
    record = inst.topic_members()
    record.update({
        "QVD_SEQ_NUM": inst.next_seq(),
        "MSG_TYPE": "Q",
        "BID_PRICE": inst.fmt(inst.price - spread / 2),
        "BID_SIZE": str(inst.lot * rng.randrange(1, 40)),
        "BID_EXCHANGE": rng.choice(EXCHANGES),
        "BID_TIME": exchange_time,
        "ASK_PRICE": inst.fmt(inst.price + spread / 2),
        "ASK_SIZE": str(inst.lot * rng.randrange(1, 40)),
        "ASK_EXCHANGE": rng.choice(EXCHANGES),
        "ASK_TIME": exchange_time,
        "EXCHANGE_TIME": exchange_time,
        # When the feed generated the message, in nanoseconds since the epoch.
        "MSG_GENESIS": exchange_time,
    })
    return record


def trade(inst, second, rng):
    move_price(inst, rng)
    size = inst.lot * rng.randrange(1, 25)
    inst.trade_id += 1
    inst.trades += 1
    inst.volume += size
    inst.open = inst.price if inst.open is None else inst.open
    inst.high = inst.price if inst.high is None else max(inst.high, inst.price)
    inst.low = inst.price if inst.low is None else min(inst.low, inst.price)
    exchange_time = epoch_ns(second, rng)
    record = inst.topic_members()
    record.update({
        "QVD_SEQ_NUM": inst.next_seq(),
        "MSG_TYPE": "T",
        "LAST_PRICE": inst.fmt(inst.price),
        "LAST_SIZE": str(size),
        "LAST_EXCHANGE": rng.choice(EXCHANGES),
        "LAST_TIME": exchange_time,
        "TRADE_ID": str(inst.trade_id * 7919 + 1000000),
        "TRADE_CONDITION": rng.choice(CONDITIONS),
        "AGGRESSOR_SIDE": rng.choice("BS"),
        "OPEN_PRICE": inst.fmt(inst.open),
        "HIGH_PRICE": inst.fmt(inst.high),
        "LOW_PRICE": inst.fmt(inst.low),
        "TOTAL_VOLUME": str(inst.volume),
        "TRADE_COUNT": str(inst.trades),
        "NET_CHANGE": "%.4f" % (inst.price - inst.open),
        "EXCHANGE_TIME": exchange_time,
        # When the feed generated the message, in nanoseconds since the epoch.
        "MSG_GENESIS": exchange_time,
    })
    return record


def session(instruments, rng, first_second, last_second, lines, with_reference):
    records = []
    if with_reference:
        for inst in instruments:
            records.append(reference(inst, first_second, rng))
    # Busier instruments come up more often.
    weights = [6, 5, 3, 2, 3, 2, 5, 4, 2, 6, 5, 1]
    while len(records) < lines:
        second = first_second + (last_second - first_second) * len(records) // lines
        inst = rng.choices(instruments, weights)[0]
        records.append(trade(inst, second, rng) if rng.random() < 0.3 else quote(inst, second, rng))
    return records


def write(directory, name, records):
    with open(os.path.join(directory, name), "w", encoding="ascii") as out:
        for record in records:
            out.write(json.dumps(record, separators=(",", ":")) + "\n")


def main():
    parser = argparse.ArgumentParser(description="Writes the recorded sample of the replay server.")
    parser.add_argument("--scale", type=int, default=1,
                        help="lines per session times this (default 1, the bundled sample)")
    parser.add_argument("--out", required=True,
                        help="directory of the two files (data/ rewrites the bundled sample)")
    args = parser.parse_args()
    if args.scale < 1:
        parser.error("--scale must be at least 1")
    rng = random.Random(SEED)
    instruments = [Instrument(row) for row in INSTRUMENTS]
    write(args.out, "sample_md_1.json",
          session(instruments, rng, 14 * 3600 + 30 * 60, 17 * 3600, 1700 * args.scale, True))
    write(args.out, "sample_md_2.json",
          session(instruments, rng, 17 * 3600, 21 * 3600, 1500 * args.scale, False))


if __name__ == "__main__":
    main()
