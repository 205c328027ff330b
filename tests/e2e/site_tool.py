#!/usr/bin/env python3
"""An update site maker and checker written apart from the project's code, with Python's
standard library and the cryptography package only. The interop tests use it to show that
the bytes of the site's documents, not only our own reader, follow the format.

  site_tool.py check SITEDIR PUBHEX [KEYFILE]   exit 0 and "ok <build>" for a sound site
  site_tool.py make SITEDIR                     writes a site, prints its public key
"""
import datetime
import hashlib
import json
import os
import sys
import zipfile

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import (
    Ed25519PrivateKey, Ed25519PublicKey)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def read(site, name):
    with open(os.path.join(site, name), "rb") as f:
        return f.read()


def write(site, name, data):
    path = os.path.join(site, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def check(site, pubhex, keyfile=None):
    public = Ed25519PublicKey.from_public_bytes(bytes.fromhex(pubhex))
    if keyfile:
        # The key file is plain PKCS #8 PEM that other tools can read.
        with open(keyfile, "rb") as f:
            private = serialization.load_pem_private_key(f.read(), password=None)
        raw = private.public_key().public_bytes(serialization.Encoding.Raw,
                                                serialization.PublicFormat.Raw)
        assert raw.hex() == pubhex, "the key file does not hold the printed public key"

    def signed(name):
        document, signature = read(site, name), read(site, name + ".sig")
        assert len(signature) == 64, name + ".sig is not a bare signature"
        public.verify(signature, document)  # raises InvalidSignature
        return json.loads(document)

    manifest = signed("manifest.json")
    assert manifest["format"] == 1 and manifest["build"] >= 1
    created = manifest["created"].replace("Z", "+00:00")
    assert datetime.datetime.fromisoformat(created).tzinfo is not None
    for entry in manifest["files"]:
        data = read(site, "files/" + entry["sha256"])
        assert len(data) == entry["size"], entry["path"]
        assert sha256(data) == entry["sha256"], entry["path"]
    if os.path.exists(os.path.join(site, "base.json")):
        base = signed("base.json")
        assert base["format"] == 1 and base["key"] == "base/base-%d.zip" % base["build"]
        package = read(site, base["key"])
        assert len(package) == base["size"] and sha256(package) == base["sha256"]
        with zipfile.ZipFile(os.path.join(site, base["key"])) as archive:
            assert archive.testzip() is None, "a package entry fails its checksum"
            assert "Talmora.exe" in archive.namelist()
    print("ok", manifest["build"])


def make(site):
    key = Ed25519PrivateKey.generate()
    files = {
        "Talmora.exe": b"client made by python",
        "donn\u00e9es/\u00e9t\u00e9.txt": "\u00e9t\u00e9\n".encode(),
        "data/zeros.bin": bytes(50000),
    }
    entries = []
    for path, data in sorted(files.items()):
        write(site, "files/" + sha256(data), data)
        entries.append({"sha256": sha256(data), "size": len(data), "path": path})
    # Another writer's style: indented, keys in another order, non-ASCII escaped, a
    # fraction of a second and a zone offset.
    manifest = {"build": 3, "files": entries, "delete": ["old/file.txt"], "format": 1,
                "created": "2026-01-02T03:04:05.25+01:00"}
    document = json.dumps(manifest, indent=2).encode()
    write(site, "manifest.json", document)
    write(site, "manifest.json.sig", key.sign(document))

    key_name = "base/base-3.zip"
    os.makedirs(os.path.join(site, "base"), exist_ok=True)
    with zipfile.ZipFile(os.path.join(site, key_name), "w", zipfile.ZIP_DEFLATED) as archive:
        for path, data in sorted(files.items()):
            archive.writestr(path, data)
    package = read(site, key_name)
    base = {"key": key_name, "sha256": sha256(package), "size": len(package), "build": 3,
            "format": 1}
    document = json.dumps(base).encode() + b"\n"
    write(site, "base.json", document)
    write(site, "base.json.sig", key.sign(document))

    public = key.public_key().public_bytes(serialization.Encoding.Raw,
                                           serialization.PublicFormat.Raw)
    print(public.hex())


if __name__ == "__main__":
    if sys.argv[1:2] == ["check"]:
        check(*sys.argv[2:])
    elif sys.argv[1:2] == ["make"]:
        make(sys.argv[2])
    else:
        sys.exit(__doc__)
