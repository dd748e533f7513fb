#!/usr/bin/env python3
"""Independent computation of the secret store's fixed test vectors.

Uses the `cryptography` package only (HKDF, ChaCha20, ChaCha20-Poly1305, Argon2id). XChaCha20 is
built from its definition: HChaCha20 is the ChaCha20 block function without the final addition,
recovered here from a ChaCha20 keystream block by subtracting the known input state.
Run it to re-check the constants pinned in the *_test.cpp files beside this folder.
"""
import base64
import json
import struct

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.argon2 import Argon2id
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

KEYRING_LABEL = b"ombrel-keyring-datakey-1"
CONN_V1 = b"ombrel-connections-v1"
CONN_V2 = b"ombrel-connections-v2"
EXPORT_LABEL = b"ombrel-export1"


def hchacha20(key, nonce16):
    block = Cipher(algorithms.ChaCha20(key, nonce16), None).encryptor().update(bytes(64))
    out = struct.unpack("<16I", block)
    state = list(struct.unpack("<4I", b"expand 32-byte k")) + list(struct.unpack("<8I", key)) + \
        list(struct.unpack("<4I", nonce16))
    raw = [(o - s) & 0xFFFFFFFF for o, s in zip(out, state)]
    return struct.pack("<8I", *(raw[0:4] + raw[12:16]))


def xchacha_encrypt(key, nonce24, msg, ad):
    sub = hchacha20(key, nonce24[:16])
    return ChaCha20Poly1305(sub).encrypt(bytes(4) + nonce24[16:], msg, ad)


def b64(b):
    return base64.b64encode(b).decode()


def pretty(obj):
    return json.dumps(obj, indent=2, sort_keys=True, separators=(",", ": "), ensure_ascii=False)


salt32 = bytes(range(32))
ikm = b"0123456789abcdef0123456789abcdef" + b"\0" + b"alice"
mkey = HKDF(hashes.SHA256(), 32, salt32, CONN_V1).derive(ikm)
print("machine_key", mkey.hex())

dek = bytes(range(0x80, 0xA0))
nonce = bytes(range(0x40, 0x58))
wrapped = nonce + xchacha_encrypt(mkey, nonce, dek, KEYRING_LABEL)
print("keyring", json.dumps(pretty({"om_keyring": 1, "protection": "machine",
                                    "wrapped_dek": b64(wrapped)})))

nonce2 = bytes(range(0x10, 0x28))
print("omv2", "omv2:" + b64(nonce2 + xchacha_encrypt(dek, nonce2, b"hunter2", CONN_V2)))

salt16 = bytes(range(0xA0, 0xB0))
enonce = bytes(range(0xC0, 0xD8))
listtext = '[{"name":"box","pass":"s3cret"}]'
pkey = Argon2id(salt=salt16, length=32, iterations=2, lanes=1, memory_cost=19456).derive(b"pw")
print("argon2", pkey.hex())
env = {"data": b64(xchacha_encrypt(pkey, enonce, listtext.encode(), EXPORT_LABEL)),
       "encrypted": True, "kdf": {"alg": "argon2id", "m_kib": 19456, "p": 1, "t": 2},
       "nonce": b64(enonce), "om_connections": 1, "salt": b64(salt16)}
print("export", json.dumps(pretty(env)))

# RFC draft-irtf-cfrg-xchacha A.3.1 sanity check of the construction above.
k = bytes(range(0x80, 0xA0))
n = bytes.fromhex("404142434445464748494a4b4c4d4e4f5051525354555657")
ad = bytes.fromhex("50515253c0c1c2c3c4c5c6c7")
pt = (b"Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      b"future, sunscreen would be it.")
ct = xchacha_encrypt(k, n, pt, ad)
assert ct[-16:].hex() == "c0875924c1c7987947deafd8780acf49", ct[-16:].hex()
print("draft vector ok")
