#!/usr/bin/python3
# Browses _velto._udp.local. and the given subtype with python3-zeroconf and
# prints what it finds: "SERVICE <json>" for each resolved instance of the
# type and "SUBTYPE <name>" for each instance of the subtype. zeroconf calls
# its listeners only for subtypes that begin with "_", so the subtype's
# instances are read from zeroconf's record cache, which its queries fill.
import json
import sys
import time
from zeroconf import IPVersion, ServiceBrowser, ServiceListener, Zeroconf
from zeroconf.const import _TYPE_PTR

subtype, seconds = sys.argv[1], float(sys.argv[2])
found = {}
subtypes = set()

class Listener(ServiceListener):
    def add_service(self, zc, type_, name):
        found[name] = None
    def update_service(self, zc, type_, name):
        pass
    def remove_service(self, zc, type_, name):
        pass

zc = Zeroconf(ip_version=IPVersion.V4Only)
subtypeName = subtype + '._sub._velto._udp.local.'
ServiceBrowser(zc, '_velto._udp.local.', Listener())
ServiceBrowser(zc, subtypeName, Listener())
end = time.time() + seconds
while time.time() < end and not (found and subtypes):
    time.sleep(0.2)
    for record in zc.cache.entries_with_name(subtypeName):
        if record.type == _TYPE_PTR:
            subtypes.add(record.alias)
for name in found:
    info = zc.get_service_info('_velto._udp.local.', name, timeout=3000)
    if info is None:
        continue
    print('SERVICE ' + json.dumps({
        'name': name, 'port': info.port, 'server': info.server,
        'txt': {k.decode(): (v or b'').decode() for k, v in info.properties.items()},
        'addresses': info.parsed_addresses()}, sort_keys=True))
for name in sorted(subtypes):
    print('SUBTYPE ' + name)
sys.stdout.flush()
zc.close()
