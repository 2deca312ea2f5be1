#!/bin/sh
# Regenerates the known answers of sub_test.cpp from independent tools:
# AES-256-GCM envelopes with python3-cryptography (openssl enc refuses AEAD
# modes), AES-128-CBC bootstrap records with openssl enc. Prints C++ lines.
set -eu
SECRET=0123456789abcdef0123456789abcdef
IDENTITY=uuid-1234
KEY_HEX=$(printf '%s' 'k0k1k2k3k4k5k6k7' | od -An -tx1 | tr -d ' \n')
IV_HEX=$(printf '%s' 'i0i1i2i3i4i5i6i7' | od -An -tx1 | tr -d ' \n')

/usr/bin/python3 - "$SECRET" "$IDENTITY" <<'PY'
import base64, hashlib, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
secret, identity = sys.argv[1].encode(), sys.argv[2].encode()
nonce = bytes(range(12))
tagged = hashlib.sha256(secret + b"\0" + identity).digest()
untagged = hashlib.sha256(secret).digest()
yaml = b"proxies:\n  - {name: a, type: ss}\n"
def seal(key, plain):
    return base64.b64encode(nonce + AESGCM(key).encrypt(nonce, plain, None)).decode()
print('constexpr char kTaggedPayload[] = "%s";' % seal(tagged, yaml))
print('constexpr char kUntaggedPayload[] = "%s";' % seal(untagged, yaml))
print('constexpr char kEmptyPayload[] = "%s";' % seal(tagged, b""))
print('constexpr char kJsonPayload[] = "%s";' % seal(tagged, b'{"nodes": []}'))
PY

json='{"hosts":["panel-a.test"]}'
printf 'constexpr char kCbcRecord[] = "%s";\n' \
  "$(printf '%s' "$json" | openssl enc -aes-128-cbc -K "$KEY_HEX" -iv "$IV_HEX" -base64 -A)"
printf 'constexpr char kCbcBase64Record[] = "%s";\n' \
  "$(printf '%s' "$json" | base64 -w0 | openssl enc -aes-128-cbc -K "$KEY_HEX" -iv "$IV_HEX" -base64 -A)"
# 32 bytes whose last plaintext byte is 0: not valid PKCS#7 padding.
printf 'constexpr char kCbcBadPadding[] = "%s";\n' \
  "$(head -c 32 /dev/zero | openssl enc -aes-128-cbc -nopad -K "$KEY_HEX" -iv "$IV_HEX" -base64 -A)"
