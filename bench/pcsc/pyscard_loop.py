#!/usr/bin/python3
"""The peer's loop: python3-pyscard sends COMMAND to READER COUNT times and checks each answer.

    pyscard_loop.py READER COMMAND-HEX COUNT

Prints "<transmits a second> <the answer in hex>", or fails when an answer differs from the first.
Only the loop is timed (connecting is not).
"""
import sys
import time

from smartcard.scard import (SCARD_LEAVE_CARD, SCARD_PROTOCOL_T1, SCARD_S_SUCCESS,
                             SCARD_SCOPE_USER, SCARD_SHARE_SHARED, SCardConnect,
                             SCardDisconnect, SCardEstablishContext, SCardReleaseContext,
                             SCardTransmit)


def main():
    reader, command, count = sys.argv[1], list(bytes.fromhex(sys.argv[2])), int(sys.argv[3])
    _, ctx = SCardEstablishContext(SCARD_SCOPE_USER)
    result, card, protocol = SCardConnect(ctx, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1)
    if result != SCARD_S_SUCCESS:
        raise SystemExit("connect failed: %08x" % (result & 0xFFFFFFFF))
    first = None
    start = time.perf_counter()
    for _ in range(count):
        result, answer = SCardTransmit(card, protocol, command)
        if result != SCARD_S_SUCCESS or (first is not None and answer != first):
            raise SystemExit("transmit failed: %08x" % (result & 0xFFFFFFFF))
        first = answer
    elapsed = time.perf_counter() - start
    SCardDisconnect(card, SCARD_LEAVE_CARD)
    SCardReleaseContext(ctx)
    print("%.1f %s" % (count / elapsed, bytes(first).hex()))


if __name__ == "__main__":
    main()
