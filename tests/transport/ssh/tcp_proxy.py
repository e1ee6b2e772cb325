#!/usr/bin/python3
"""A TCP proxy on 127.0.0.1 in front of a test server.

It delays every byte by a fixed time in each direction, without limiting
bandwidth: a stand-in for a network link with a round-trip time of twice the
delay (this kernel has no netem). With MAX_CONNECTIONS it also behaves like a
server that allows only so many logins at once: a connection beyond that is
closed as soon as it is accepted.

    tcp_proxy.py TARGET_PORT DELAY_MS [MAX_CONNECTIONS]

Prints the port it listens on as its first line, then serves until killed.

It can also drop the link at a chosen byte: a line "cut N" on its standard
input makes it pass N more bytes towards the server (over all connections
together), then close every connection and refuse new ones, as a link that goes
down does. It answers "armed" once the count has begun.
"""
import asyncio
import collections
import sys
import threading
import time


class Link:
    """What the connections share: the byte budget towards the server and
    every writer, to close them all when the budget runs out."""

    def __init__(self):
        self.budget = None  # bytes still passed towards the server; None: no limit
        self.writers = set()
        self.down = False  # new connections are closed at once

    def cut(self):
        self.down = True
        for w in list(self.writers):
            w.close()


LINK = Link()


async def pump(reader, writer, delay, upstream=False):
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
                if LINK.down:
                    break
                if upstream and LINK.budget is not None and len(data) >= LINK.budget:
                    # close() sends what is buffered before the connection ends.
                    writer.write(data[:LINK.budget])
                    LINK.budget = 0
                    LINK.cut()
                    break
                if upstream and LINK.budget is not None:
                    LINK.budget -= len(data)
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
        if LINK.down:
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
        LINK.writers.update((client_writer, server_writer))
        await asyncio.gather(pump(client_reader, server_writer, delay, upstream=True),
                             pump(server_reader, client_writer, delay))
        for w in (client_writer, server_writer):
            w.close()
            LINK.writers.discard(w)

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    loop = asyncio.get_running_loop()

    def arm(budget):
        LINK.budget = budget
        print("armed", flush=True)

    def read_commands():
        for line in sys.stdin:
            fields = line.split()
            if len(fields) == 2 and fields[0] == "cut":
                loop.call_soon_threadsafe(arm, int(fields[1]))

    threading.Thread(target=read_commands, daemon=True).start()
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
