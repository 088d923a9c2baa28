#!/usr/bin/python3
"""Independent one-time passwords: for each line "<key text> <counter>" on standard input it
prints HMAC-SHA-512 of the counter (8 bytes, big-endian, two's complement) under the key, in
upper-case hex. The key text is read as hex digits of either case, other characters skipped,
an odd last digit dropped, at most 64 bytes used. "quit" ends it."""

import hashlib
import hmac
import sys

print("READY", flush=True)
for line in sys.stdin:
    line = line.rstrip("\n")
    if line == "quit":
        break
    key_text, _, counter_text = line.rpartition(" ")
    digits = "".join(c for c in key_text if c in "0123456789abcdefABCDEF")
    if len(digits) % 2:
        digits = digits[:-1]
    key = bytes.fromhex(digits)[:64]
    message = (int(counter_text) & 0xFFFFFFFFFFFFFFFF).to_bytes(8, "big")
    print(hmac.new(key, message, hashlib.sha512).hexdigest().upper(), flush=True)
