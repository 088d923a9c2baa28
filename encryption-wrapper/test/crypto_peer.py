"""Stand-in for the service side of the key agreement and the control-channel cipher.

Written from the wire format alone: secp521r1 ECDH, session key = SHA-256 of the shared
secret, AES-256-CBC with PKCS#7 padding and a random 16-byte IV. One command per line on
stdin, one answer per line on stdout; every byte string travels as hexadecimal text.
"""
import hashlib
import os
import sys

try:
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
except ImportError as exc:  # the caller skips its test with this reason
    print("SKIP python3-cryptography is not available: %s" % exc, flush=True)
    sys.exit(0)


def answer(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def main():
    private = None
    key = None
    answer("READY")
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd, args = words[0], words[1:]
        try:
            if cmd == "keygen":
                private = ec.generate_private_key(ec.SECP521R1())
                point = private.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)
                # Lower case on purpose: the reader must take either case.
                answer("PUB " + point.hex())
            elif cmd == "derive":
                peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP521R1(), bytes.fromhex(args[0]))
                secret = private.exchange(ec.ECDH(), peer)
                key = hashlib.sha256(secret).digest()
                answer("KEY %s %d" % (key.hex(), len(secret)))
            elif cmd == "setkey":
                key = bytes.fromhex(args[0])
                answer("OK")
            elif cmd == "encrypt":
                plain = bytes.fromhex(args[0]) if args else b""
                iv = os.urandom(16)
                padder = padding.PKCS7(128).padder()
                padded = padder.update(plain) + padder.finalize()
                enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
                answer("CIPHER %s %s" % (iv.hex(), (enc.update(padded) + enc.finalize()).hex()))
            elif cmd == "decrypt":
                iv = bytes.fromhex(args[0])
                data = bytes.fromhex(args[1]) if len(args) > 1 else b""
                dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
                padded = dec.update(data) + dec.finalize()
                unpadder = padding.PKCS7(128).unpadder()
                answer("PLAIN " + (unpadder.update(padded) + unpadder.finalize()).hex())
            elif cmd == "quit":
                return
            else:
                answer("ERROR unknown command " + cmd)
        except Exception as exc:  # report, and stay up for the next command
            answer("ERROR %s: %s" % (type(exc).__name__, exc))


if __name__ == "__main__":
    main()
