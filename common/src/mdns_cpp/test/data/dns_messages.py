#!/usr/bin/python3
# Writes DNS messages built by dnspython, one per line: "<case> <hex>".
# The mDNS codec test parses them and compares the records with its table.
import dns.flags
import dns.message
import dns.name
import dns.rrset

def response(answers, additional=(), flags=dns.flags.QR | dns.flags.AA, question=None):
    m = dns.message.Message(id=0)
    m.flags = flags
    if question:
        m.question.append(dns.rrset.RRset(dns.name.from_text(question[0]), 1, dns.rdatatype.from_text(question[1])))
    for rr in answers:
        m.answer.append(dns.rrset.from_text(*rr))
    for rr in additional:
        m.additional.append(dns.rrset.from_text(*rr))
    return m.to_wire()  # compresses names

inst = 'pr-1-de-1._velto._udp.local.'
cases = {
    'full': response(
        [('_velto._udp.local.', 120, 'IN', 'PTR', inst),
         ('pr-1-de-1._sub._velto._udp.local.', 120, 'IN', 'PTR', inst)],
        [(inst, 120, 'IN', 'SRV', '0 0 5592 pr-1-de-1.local.'),
         (inst, 120, 'IN', 'TXT', '"productid=pr-1" "deviceid=de-1" "fn=My Device"'),
         ('pr-1-de-1.local.', 120, 'IN', 'A', '192.0.2.7'),
         ('pr-1-de-1.local.', 120, 'IN', 'AAAA', '2001:db8::7'),
         ('pr-1-de-1.local.', 120, 'IN', 'AAAA', 'fe80::7')]),
    'upper': response([('_VELTO._UDP.LOCAL.', 4500, 'IN', 'PTR', 'Dev._Velto._udp.local.'),
                       ('Dev._Velto._udp.local.', 90, 'IN', 'TXT', '"ProductId=AbC"')]),
    'goodbye': response([('_velto._udp.local.', 0, 'IN', 'PTR', inst)]),
    'ttl_cap': response([('_velto._udp.local.', 5000, 'IN', 'PTR', inst)]),
    'known_answer': response([('_velto._udp.local.', 100, 'IN', 'PTR', inst)], flags=0,
                             question=('_velto._udp.local.', 'PTR')),
    'other_types': response([('x.local.', 120, 'IN', 'HINFO', '"cpu" "os"'),
                             ('x.local.', 120, 'IN', 'CNAME', 'y.local.'),
                             ('_velto._udp.local.', 120, 'IN', 'PTR', inst)]),
    'txt_items': response([(inst, 120, 'IN', 'TXT', '"a=1" "a=2" "b" "=c" "k=v=w"')]),
}
query = dns.message.make_query('_velto._udp.local.', 'PTR')
query.id = 0
query.flags = 0
cases['query'] = query.to_wire()
for name, wire in cases.items():
    print(name, wire.hex())
