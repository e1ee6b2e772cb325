#!/usr/bin/python3
"""A TCP proxy on 127.0.0.1 in front of a test server.

It delays every byte by a fixed time in each direction, without limiting
bandwidth: a stand-in for a network link with a round-trip time of twice the
delay (this kernel has no netem). With MAX_CONNECTIONS it also behaves like a
server that allows only so many logins at once: a connection beyond that is
closed as soon as it is accepted.

    tcp_proxy.py TARGET_PORT DELAY_MS [MAX_CONNECTIONS]

Prints the port it listens on as its first line, then serves until killed.
"""
import asyncio
import collections
import sys
import time


async def pump(reader, writer, delay):
    queue = collections.deque()  # (due time, bytes)
    arrived = asyncio.Event()
    done = False

    async def read_side():
        nonlocal done
        try:
            while True:
                data = await reader.read(1 << 20)
                if not data:
                    break
                queue.append((time.monotonic() + delay, data))
                arrived.set()
        except (ConnectionError, OSError):
            pass
        done = True
        arrived.set()

    async def write_side():
        try:
            while True:
                if not queue:
                    if done:
                        break
                    arrived.clear()
                    await arrived.wait()
                    continue
                due, data = queue[0]
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                queue.popleft()
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        try:
            writer.write_eof()
        except (OSError, RuntimeError):
            pass

    await asyncio.gather(read_side(), write_side())


async def main():
    target_port = int(sys.argv[1])
    delay = float(sys.argv[2]) / 1000.0
    limit = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    active = 0

    async def handle(client_reader, client_writer):
        nonlocal active
        if limit and active >= limit:
            client_writer.close()
            return
        active += 1
        try:
            await forward(client_reader, client_writer)
        finally:
            active -= 1

    async def forward(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pump(client_reader, server_writer, delay), pump(server_reader, client_writer, delay))
        for w in (client_writer, server_writer):
            w.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
