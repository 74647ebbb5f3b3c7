#!/usr/bin/python3
# Publishes a device service with python3-zeroconf: PTR, SRV, TXT and A
# records as a device does. Prints "PUBLISHED", unregisters (a goodbye with
# TTL 0) when a line arrives on standard input, then prints "UNREGISTERED".
import asyncio
import socket
import sys
from zeroconf import IPVersion, ServiceInfo, Zeroconf

product, device, address, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
instance = product + '-' + device
info = ServiceInfo('_velto._udp.local.', instance + '._velto._udp.local.', port=port,
                   properties={'productid': product, 'deviceid': device, 'fn': 'Zeroconf Device'},
                   server=instance + '.local.', addresses=[socket.inet_aton(address)])
zc = Zeroconf(ip_version=IPVersion.V4Only)
zc.register_service(info)
print('PUBLISHED')
sys.stdout.flush()
sys.stdin.readline()
# unregister_service only starts the goodbye broadcasts; closing before they
# have gone out can cancel them, and a browser would then keep the service
# for its whole TTL. Wait for the broadcasts first.
broadcasts = asyncio.run_coroutine_threadsafe(zc.async_unregister_service(info), zc.loop).result(5)


async def sent():
    await asyncio.wait_for(broadcasts, 5)


asyncio.run_coroutine_threadsafe(sent(), zc.loop).result(6)
print('UNREGISTERED')
sys.stdout.flush()
zc.close()
