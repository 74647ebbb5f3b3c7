#!/usr/bin/env python3
"""Makes the certificates of the HTTPS test servers, fresh for every run.

Writes into the output folder:
  ca.pem                       the test root (the tests add it to the client)
  server.pem, server.key       signed by the test root, for 127.0.0.1, ::1 and localhost
  wrong_name.pem, wrong_name.key  signed by the test root, for another name only
  rogue_ca.pem                 a root the client never trusts
  rogue.pem, rogue.key         signed by that root, for 127.0.0.1, ::1 and localhost
"""

import argparse
import datetime
import ipaddress
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def validity(builder):
    now = datetime.datetime.now(datetime.timezone.utc)
    return builder.not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))


def make_root(common_name):
    key = ec.generate_private_key(ec.SECP256R1())
    builder = validity(x509.CertificateBuilder().subject_name(name(common_name)).issuer_name(name(common_name)))
    builder = builder.public_key(key.public_key()).serial_number(x509.random_serial_number())
    builder = builder.add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
    builder = builder.add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                                  content_commitment=False, key_encipherment=False,
                                                  data_encipherment=False, key_agreement=False,
                                                  encipher_only=False, decipher_only=False), critical=True)
    builder = builder.add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
    return key, builder.sign(key, hashes.SHA256())


def make_leaf(root_key, root_cert, common_name, alt_names):
    key = ec.generate_private_key(ec.SECP256R1())
    builder = validity(x509.CertificateBuilder().subject_name(name(common_name)).issuer_name(root_cert.subject))
    builder = builder.public_key(key.public_key()).serial_number(x509.random_serial_number())
    builder = builder.add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
    builder = builder.add_extension(x509.SubjectAlternativeName(alt_names), critical=False)
    builder = builder.add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                                    critical=False)
    builder = builder.add_extension(
        x509.AuthorityKeyIdentifier.from_issuer_public_key(root_key.public_key()), critical=False)
    return key, builder.sign(root_key, hashes.SHA256())


def write(folder, stem, key, cert):
    with open(os.path.join(folder, stem + ".pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    if key is not None:
        with open(os.path.join(folder, stem + ".key"), "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    loopback = [x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.IPAddress(ipaddress.ip_address("::1")),
                x509.DNSName("localhost")]
    ca_key, ca = make_root("velto test root")
    write(args.out, "ca", None, ca)
    write(args.out, "server", *make_leaf(ca_key, ca, "velto test server", loopback))
    write(args.out, "wrong_name", *make_leaf(ca_key, ca, "other.invalid", [x509.DNSName("other.invalid")]))
    rogue_key, rogue_ca = make_root("velto untrusted root")
    write(args.out, "rogue_ca", None, rogue_ca)
    write(args.out, "rogue", *make_leaf(rogue_key, rogue_ca, "velto test server", loopback))


if __name__ == "__main__":
    main()
