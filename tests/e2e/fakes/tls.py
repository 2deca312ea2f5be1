"""Test certificate authority, made with the openssl command at test time.

make_pki(DIR, NAMES) writes ca.crt/ca.key and one server certificate
(server.crt/server.key) whose subjectAltName lists every fake host name, so
one TLS listener can serve the whole fake internet.
"""
import os
import subprocess


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_pki(directory, names):
    """Creates the CA and the server certificate in DIRECTORY; returns it."""
    os.makedirs(directory, exist_ok=True)
    _openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "ca.key", cwd=directory)
    _openssl("req", "-x509", "-new", "-key", "ca.key", "-sha256", "-days", "3650",
             "-subj", "/CN=Zarn Test Root CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             "-out", "ca.crt", cwd=directory)
    _openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "server.key",
             cwd=directory)
    _openssl("req", "-new", "-key", "server.key", "-subj", "/CN=fake-internet",
             "-out", "server.csr", cwd=directory)
    san = ",".join([f"DNS:{n}" for n in names] + ["IP:127.0.0.1"])
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                f"subjectAltName={san}\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
             "-CAcreateserial", "-sha256", "-days", "825", "-extfile", "server.ext",
             "-out", "server.crt", cwd=directory)
    return directory
