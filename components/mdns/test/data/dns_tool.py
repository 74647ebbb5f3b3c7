#!/usr/bin/python3
# dnspython as an independent peer of the answer builder and query matcher.
#   dns_tool.py decode <hex>   prints the header and every record of a message
#   dns_tool.py queries        prints "<case> <hex>" queries for the matcher
import sys
import dns.flags
import dns.message
import dns.rdata
import dns.rdataclass
import dns.rdatatype

# mDNS uses the top bit of the class as the cache-flush flag; read the data of
# such records as their IN kind.
_get_rdata_class = dns.rdata.get_rdata_class
dns.rdata.get_rdata_class = lambda rdclass, rdtype: _get_rdata_class(
    dns.rdataclass.RdataClass.make(int(rdclass) & 0x7FFF), rdtype)

def decode(hexText):
    m = dns.message.from_wire(bytes.fromhex(hexText))
    print('id=%d flags=%04x' % (m.id, m.flags))
    for section in (m.answer, m.authority, m.additional):
        for rrset in section:
            for rd in rrset:
                # dnspython reports the cache-flush bit as part of the class.
                print('%s %s %d %d %s' % (rrset.name.to_text(), dns.rdatatype.to_text(rrset.rdtype),
                                          int(rrset.rdclass), rrset.ttl, rd.to_text()))

def query(name, qr=False, id=4660):
    q = dns.message.make_query(name, 'PTR')
    q.id = id
    q.flags = dns.flags.QR if qr else 0
    return q.to_wire().hex()

if sys.argv[1] == 'decode':
    decode(sys.argv[2])
else:
    cases = {
        'service': query('_velto._udp.local.'),
        'upper': query('_VELTO._UDP.LOCAL.'),
        'instance': query('pr-1-de-1._velto._udp.local.'),
        'host': query('pr-1-de-1.local.'),
        'services': query('_services._dns-sd._udp.local.'),
        'core_subtype': query('pr-1-de-1._sub._velto._udp.local.'),
        'app_subtype': query('udptunnel._sub._velto._udp.local.'),
        'other_subtype': query('other._sub._velto._udp.local.'),
        'other_service': query('_http._tcp.local.'),
        'response': query('_velto._udp.local.', qr=True),
    }
    two = dns.message.make_query('_http._tcp.local.', 'PTR')
    two.id = 7
    two.flags = 0
    two.find_rrset(two.question, dns.name.from_text('_velto._udp.local.'), dns.rdataclass.IN, dns.rdatatype.PTR,
                   create=True)
    cases['second_question'] = two.to_wire().hex()
    for name, wire in cases.items():
        print(name, wire)
