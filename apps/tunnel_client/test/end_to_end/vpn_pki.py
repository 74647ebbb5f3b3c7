#!/usr/bin/env python3
"""Certificates for an OpenVPN server and client in TLS mode, fresh for every
run: a test root and a leaf for each end, all P-256, valid for a day around
now. The server's certificate says serverAuth and the client's clientAuth, so
that each end can insist on the other's role (--remote-cert-tls).

Writes into a folder: ca.pem, server.pem, server.key, client.pem, client.key.

Usage: vpn_pki.py <folder>"""

import datetime
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

FILES = ("ca.pem", "server.pem", "server.key", "client.pem", "client.key")


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _usage(**set_bits):
    bits = dict(digital_signature=False, content_commitment=False, key_encipherment=False, data_encipherment=False,
                key_agreement=False, key_cert_sign=False, crl_sign=False, encipher_only=False, decipher_only=False)
    bits.update(set_bits)
    return x509.KeyUsage(**bits)


def _certificate(subject, key, issuer, issuer_key, ca, extended_usage=None):
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder().subject_name(_name(subject)).issuer_name(_name(issuer))
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(hours=12))
               .not_valid_after(now + datetime.timedelta(hours=12))
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if ca:
        builder = builder.add_extension(_usage(key_cert_sign=True, crl_sign=True), critical=True)
    else:
        builder = builder.add_extension(_usage(digital_signature=True), critical=True)
        builder = builder.add_extension(x509.ExtendedKeyUsage([extended_usage]), critical=False)
    return builder.sign(issuer_key, hashes.SHA256())


def make(folder):
    """Writes the five files into the folder (which must exist)."""
    def write(name, data):
        path = os.path.join(folder, name)
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f:
            f.write(data)

    def pem_key(key):
        return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                 serialization.NoEncryption())

    ca_key = ec.generate_private_key(ec.SECP256R1())
    write("ca.pem", _certificate("velto test vpn root", ca_key, "velto test vpn root", ca_key, True)
          .public_bytes(serialization.Encoding.PEM))
    for end, usage in (("server", ExtendedKeyUsageOID.SERVER_AUTH), ("client", ExtendedKeyUsageOID.CLIENT_AUTH)):
        key = ec.generate_private_key(ec.SECP256R1())
        cert = _certificate(f"vpn {end}", key, "velto test vpn root", ca_key, False, usage)
        write(f"{end}.pem", cert.public_bytes(serialization.Encoding.PEM))
        write(f"{end}.key", pem_key(key))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    make(sys.argv[1])
