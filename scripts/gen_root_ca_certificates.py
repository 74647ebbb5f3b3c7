#!/usr/bin/env python3
"""Writes the library's built-in root certificates as a C++ source file.

The roots are taken from the distribution's CA data (the ca-certificates
package), picked by subject from the table below and written in its order.
Roots of the table that the data does not carry are left out; the others keep
their order. Each certificate is written as PEM with 76-character base64
lines and no line feed after the end line.
"""

import argparse
import base64
import glob
import os
import sys
import warnings

from cryptography import x509
from cryptography.hazmat.primitives.serialization import Encoding
from cryptography.x509.oid import NameOID

# (label, subject attribute, value). Attribute "CN", "OU" or "O" must equal the
# value; "CN-1" means the common name without its first word equals the value
# and the organisation is the fourth item. A fifth item, when present, is the earliest year in
# which the certificate may expire (two roots share a subject).
ROOTS = [
    ("COMODO ECC Certification Authority", "CN", "COMODO ECC Certification Authority"),
    ("NetLock Arany (Class Gold) Főtanúsítvány", "CN", "NetLock Arany (Class Gold) Főtanúsítvány"),
    ("Microsec e-Szigno Root CA 2009", "CN", "Microsec e-Szigno Root CA 2009"),
    ("GlobalSign Root CA - R3", "OU", "GlobalSign Root CA - R3"),
    ("IZENPE S.A.", "O", "IZENPE S.A."),
    ("Go Daddy Root Certificate Authority - G2", "CN", "Go Daddy Root Certificate Authority - G2"),
    ("Starfield Root Certificate Authority - G2", "CN", "Starfield Root Certificate Authority - G2"),
    ("Starfield Services Root Certificate Authority - G2", "CN", "Starfield Services Root Certificate Authority - G2"),
    ("Certum Trusted Network CA", "CN", "Certum Trusted Network CA"),
    ("TWCA Root Certification Authority", "CN", "TWCA Root Certification Authority"),
    ("Security Communication RootCA2", "OU", "Security Communication RootCA2"),
    ("Actalis Authentication Root CA", "CN", "Actalis Authentication Root CA"),
    ("Buypass Class 2 Root CA", "CN", "Buypass Class 2 Root CA"),
    ("Buypass Class 3 Root CA", "CN", "Buypass Class 3 Root CA"),
    ("T-TeleSec GlobalRoot Class 3", "CN", "T-TeleSec GlobalRoot Class 3"),
    ("D-TRUST Root Class 3 CA 2 2009", "CN", "D-TRUST Root Class 3 CA 2 2009"),
    ("D-TRUST Root Class 3 CA 2 EV 2009", "CN", "D-TRUST Root Class 3 CA 2 EV 2009"),
    ("CA Disig Root R2", "CN", "CA Disig Root R2"),
    ("ACCVRAIZ1", "CN", "ACCVRAIZ1"),
    ("TWCA Global Root CA", "CN", "TWCA Global Root CA"),
    ("T-TeleSec GlobalRoot Class 2", "CN", "T-TeleSec GlobalRoot Class 2"),
    ("QuoVadis Root CA 1 G3", "CN", "QuoVadis Root CA 1 G3"),
    ("QuoVadis Root CA 2 G3", "CN", "QuoVadis Root CA 2 G3"),
    ("QuoVadis Root CA 3 G3", "CN", "QuoVadis Root CA 3 G3"),
    ("DigiCert Assured ID Root G2", "CN", "DigiCert Assured ID Root G2"),
    ("DigiCert Assured ID Root G3", "CN", "DigiCert Assured ID Root G3"),
    ("DigiCert Global Root G2", "CN", "DigiCert Global Root G2"),
    ("DigiCert Global Root G3", "CN", "DigiCert Global Root G3"),
    ("DigiCert Trusted Root G4", "CN", "DigiCert Trusted Root G4"),
    ("COMODO RSA Certification Authority", "CN", "COMODO RSA Certification Authority"),
    ("USERTrust RSA Certification Authority", "CN", "USERTrust RSA Certification Authority"),
    ("USERTrust ECC Certification Authority", "CN", "USERTrust ECC Certification Authority"),
    ("GlobalSign ECC Root CA - R5", "OU", "GlobalSign ECC Root CA - R5"),
    ("IdenTrust Commercial Root CA 1", "CN", "IdenTrust Commercial Root CA 1"),
    ("IdenTrust Public Sector Root CA 1", "CN", "IdenTrust Public Sector Root CA 1"),
    ("CFCA EV ROOT", "CN", "CFCA EV ROOT"),
    ("OISTE WISeKey Global Root GB CA", "CN", "OISTE WISeKey Global Root GB CA"),
    ("SZAFIR ROOT CA2", "CN", "SZAFIR ROOT CA2"),
    ("Certum Trusted Network CA 2", "CN", "Certum Trusted Network CA 2"),
    ("Hellenic Academic and Research Institutions RootCA 2015", "CN",
     "Hellenic Academic and Research Institutions RootCA 2015"),
    ("Hellenic Academic and Research Institutions ECC RootCA 2015", "CN",
     "Hellenic Academic and Research Institutions ECC RootCA 2015"),
    ("ISRG Root X1", "CN", "ISRG Root X1"),
    ("AC RAIZ FNMT-RCM", "OU", "AC RAIZ FNMT-RCM"),
    ("Amazon Root CA 1", "CN", "Amazon Root CA 1"),
    ("Amazon Root CA 2", "CN", "Amazon Root CA 2"),
    ("Amazon Root CA 3", "CN", "Amazon Root CA 3"),
    ("Amazon Root CA 4", "CN", "Amazon Root CA 4"),
    ("TUBITAK Kamu SM SSL Kok Sertifikasi - Surum 1", "CN", "TUBITAK Kamu SM SSL Kok Sertifikasi - Surum 1"),
    ("GDCA TrustAUTH R5 ROOT", "CN", "GDCA TrustAUTH R5 ROOT"),
    ("SSL Corporation Root Certification Authority RSA", "CN-1", "Root Certification Authority RSA", "SSL Corporation"),
    ("SSL Corporation Root Certification Authority ECC", "CN-1", "Root Certification Authority ECC", "SSL Corporation"),
    ("SSL Corporation EV Root Certification Authority RSA R2", "CN-1", "EV Root Certification Authority RSA R2",
     "SSL Corporation"),
    ("SSL Corporation EV Root Certification Authority ECC", "CN-1", "EV Root Certification Authority ECC",
     "SSL Corporation"),
    ("GlobalSign Root CA - R6", "OU", "GlobalSign Root CA - R6"),
    ("OISTE WISeKey Global Root GC CA", "CN", "OISTE WISeKey Global Root GC CA"),
    ("UCA Global G2 Root", "CN", "UCA Global G2 Root"),
    ("UCA Extended Validation Root", "CN", "UCA Extended Validation Root"),
    ("Certigna Root CA", "CN", "Certigna Root CA"),
    ("emSign Root CA - G1", "CN", "emSign Root CA - G1"),
    ("Hongkong Post Root CA 3", "CN", "Hongkong Post Root CA 3"),
    ("Microsoft ECC Root Certificate Authority 2017", "CN", "Microsoft ECC Root Certificate Authority 2017"),
    ("Microsoft RSA Root Certificate Authority 2017", "CN", "Microsoft RSA Root Certificate Authority 2017"),
    ("e-Szigno Root CA 2017", "CN", "e-Szigno Root CA 2017"),
    ("certSIGN ROOT CA G2", "OU", "certSIGN ROOT CA G2"),
    ("NAVER Global Root Certification Authority", "CN", "NAVER Global Root Certification Authority"),
    ("AC RAIZ FNMT-RCM SERVIDORES SEGUROS", "CN", "AC RAIZ FNMT-RCM SERVIDORES SEGUROS"),
    ("GlobalSign Root R46", "CN", "GlobalSign Root R46"),
    ("GlobalSign Root E46", "CN", "GlobalSign Root E46"),
    ("ANF Secure Server Root CA", "CN", "ANF Secure Server Root CA"),
    ("Certum EC-384 CA", "CN", "Certum EC-384 CA"),
    ("Certum Trusted Root CA", "CN", "Certum Trusted Root CA"),
    ("TunTrust Root CA", "CN", "TunTrust Root CA"),
    ("HARICA TLS RSA Root CA 2021", "CN", "HARICA TLS RSA Root CA 2021"),
    ("HARICA TLS ECC Root CA 2021", "CN", "HARICA TLS ECC Root CA 2021"),
    ("Autoridad de Certificacion Firmaprofesional CIF A62634068", "CN",
     "Autoridad de Certificacion Firmaprofesional CIF A62634068", None, 2031),
    ("vTrus ECC Root CA", "CN", "vTrus ECC Root CA"),
    ("vTrus Root CA", "CN", "vTrus Root CA"),
    ("ISRG Root X2", "CN", "ISRG Root X2"),
    ("HiPKI Root CA - G1", "CN", "HiPKI Root CA - G1"),
    ("GlobalSign ECC Root CA - R4", "OU", "GlobalSign ECC Root CA - R4"),
    ("GTS Root R1", "CN", "GTS Root R1"),
    ("GTS Root R3", "CN", "GTS Root R3"),
    ("GTS Root R4", "CN", "GTS Root R4"),
    ("Telia Root CA v2", "CN", "Telia Root CA v2"),
    ("D-TRUST BR Root CA 1 2020", "CN", "D-TRUST BR Root CA 1 2020"),
    ("D-TRUST EV Root CA 1 2020", "CN", "D-TRUST EV Root CA 1 2020"),
    ("DigiCert TLS ECC P384 Root G5", "CN", "DigiCert TLS ECC P384 Root G5"),
    ("DigiCert TLS RSA4096 Root G5", "CN", "DigiCert TLS RSA4096 Root G5"),
    ("Certainly Root R1", "CN", "Certainly Root R1"),
    ("Certainly Root E1", "CN", "Certainly Root E1"),
    ("Security Communication ECC RootCA1", "CN", "Security Communication ECC RootCA1"),
    ("BJCA Global Root CA1", "CN", "BJCA Global Root CA1"),
    ("BJCA Global Root CA2", "CN", "BJCA Global Root CA2"),
    ("Sectigo Public Server Authentication Root E46", "CN", "Sectigo Public Server Authentication Root E46"),
    ("Sectigo Public Server Authentication Root R46", "CN", "Sectigo Public Server Authentication Root R46"),
    ("SSL Corporation TLS RSA Root CA 2022", "CN-1", "TLS RSA Root CA 2022", "SSL Corporation"),
    ("SSL Corporation TLS ECC Root CA 2022", "CN-1", "TLS ECC Root CA 2022", "SSL Corporation"),
    ("Atos TrustedRoot Root CA ECC TLS 2021", "CN", "Atos TrustedRoot Root CA ECC TLS 2021"),
    ("Atos TrustedRoot Root CA RSA TLS 2021", "CN", "Atos TrustedRoot Root CA RSA TLS 2021"),
    ("TrustAsia Global Root CA G3", "CN", "TrustAsia Global Root CA G3"),
    ("TrustAsia Global Root CA G4", "CN", "TrustAsia Global Root CA G4"),
    ("Telekom Security TLS ECC Root 2020", "CN", "Telekom Security TLS ECC Root 2020"),
    ("Telekom Security TLS RSA Root 2023", "CN", "Telekom Security TLS RSA Root 2023"),
    ("TWCA CYBER Root CA", "CN", "TWCA CYBER Root CA"),
    ("SecureSign Root CA14", "CN", "SecureSign Root CA14"),
    ("SecureSign Root CA15", "CN", "SecureSign Root CA15"),
    ("D-TRUST BR Root CA 2 2023", "CN", "D-TRUST BR Root CA 2 2023"),
    ("TrustAsia TLS ECC Root CA", "CN", "TrustAsia TLS ECC Root CA"),
    ("TrustAsia TLS RSA Root CA", "CN", "TrustAsia TLS RSA Root CA"),
    ("D-TRUST EV Root CA 2 2023", "CN", "D-TRUST EV Root CA 2 2023"),
    ("SwissSign RSA TLS Root CA 2022 - 1", "CN", "SwissSign RSA TLS Root CA 2022 - 1"),
    ("OISTE Server Root ECC G1", "CN", "OISTE Server Root ECC G1"),
    ("OISTE Server Root RSA G1", "CN", "OISTE Server Root RSA G1"),
    ("e-Szigno TLS Root CA 2023", "CN", "e-Szigno TLS Root CA 2023"),
    ("SECOM TLS RSA Root CA 2024", "CN", "SECOM TLS RSA Root CA 2024"),
    ("SECOM TLS ECC Root CA 2024", "CN", "SECOM TLS ECC Root CA 2024"),
    ("Telia EC TLS Root CA v3", "CN", "Telia EC TLS Root CA v3"),
    ("Telia RSA TLS Root CA v3", "CN", "Telia RSA TLS Root CA v3"),
]

OIDS = {"CN": NameOID.COMMON_NAME, "OU": NameOID.ORGANIZATIONAL_UNIT_NAME, "O": NameOID.ORGANIZATION_NAME}


def attribute(cert, name):
    values = cert.subject.get_attributes_for_oid(OIDS[name])
    return values[0].value if values else ""


def expiry_year(cert):
    after = getattr(cert, "not_valid_after_utc", None) or cert.not_valid_after
    return after.year


def matches(cert, entry):
    kind, value = entry[1], entry[2]
    organisation = entry[3] if len(entry) > 3 else None
    min_year = entry[4] if len(entry) > 4 else None
    if kind == "CN-1":
        words = attribute(cert, "CN").split(" ", 1)
        ok = len(words) == 2 and words[1] == value
    else:
        ok = attribute(cert, kind) == value
    if ok and organisation is not None:
        ok = attribute(cert, "O") == organisation
    if ok and min_year is not None:
        ok = expiry_year(cert) >= min_year
    return ok


def pem76(cert):
    text = base64.b64encode(cert.public_bytes(Encoding.DER)).decode("ascii")
    lines = [text[i:i + 76] for i in range(0, len(text), 76)]
    return "\n".join(["-----BEGIN CERTIFICATE-----"] + lines + ["-----END CERTIFICATE-----"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ca-dir", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    # Some roots of the data carry a serial number that newer readers frown at.
    warnings.simplefilter("ignore")
    certificates = []
    for path in sorted(glob.glob(os.path.join(args.ca_dir, "*.crt"))):
        with open(path, "rb") as f:
            certificates.append(x509.load_pem_x509_certificate(f.read()))
    if not certificates:
        sys.exit(f"no certificates under {args.ca_dir}: install the ca-certificates package (make deps)")

    chosen, missing = [], []
    for number, entry in enumerate(ROOTS, start=1):
        found = [c for c in certificates if matches(c, entry)]
        if len(found) > 1:
            sys.exit(f"root {number} ({entry[0]}) matches {len(found)} certificates")
        if found:
            chosen.append(found[0])
        else:
            missing.append(f"{number} {entry[0]}")

    out = ["// Generated at build time from the distribution's CA data; do not edit.",
           f"// {len(chosen)} of {len(ROOTS)} roots; not in the data: " + ("; ".join(missing) or "none") + ".",
           "#include <http_client/root_ca_certificates.hpp>", "", "namespace velto {", "",
           "const std::vector<std::string> rootCaCertificates = {"]
    for cert in chosen:
        out.append('    R"PEM(' + pem76(cert) + ')PEM",')
    out += ["};", "", "} // namespace velto", ""]

    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    temporary = args.out + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write("\n".join(out))
    os.replace(temporary, args.out)
    print(f"built-in roots: {len(chosen)} of {len(ROOTS)}; not in the CA data: " + ("; ".join(missing) or "none"))


if __name__ == "__main__":
    main()
