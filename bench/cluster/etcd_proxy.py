#!/usr/bin/env python3
"""A TCP proxy between the cluster members and etcd that can cut them off.

  etcd_proxy.py LISTEN_PORT TARGET_PORT

Prints "etcd-proxy ready" once it listens on 127.0.0.1:LISTEN_PORT. SIGUSR1
cuts: every open connection is dropped and new ones are closed at once (so
the members see etcd gone, as after a network fault). SIGUSR2 restores."""
import asyncio
import signal
import sys

listen_port, target_port = int(sys.argv[1]), int(sys.argv[2])
cut = False
open_writers = set()


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data or cut:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def serve(client_reader, client_writer):
    if cut:
        client_writer.transport.abort()
        return
    try:
        etcd_reader, etcd_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.transport.abort()
        return
    pair = (client_writer, etcd_writer)
    open_writers.add(pair)
    try:
        await asyncio.gather(pipe(client_reader, etcd_writer), pipe(etcd_reader, client_writer))
    finally:
        open_writers.discard(pair)


def set_cut(value):
    global cut
    cut = value
    if value:
        for pair in list(open_writers):
            for writer in pair:
                writer.transport.abort()
    print("etcd-proxy", "cut" if value else "restored", flush=True)


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", listen_port)
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGUSR1, set_cut, True)
    loop.add_signal_handler(signal.SIGUSR2, set_cut, False)
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    print("etcd-proxy ready", flush=True)
    async with server:
        await server.serve_forever()


try:
    asyncio.run(main())
except RuntimeError:
    pass  # stopped by SIGTERM
