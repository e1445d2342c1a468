#!/usr/bin/python3
"""python3-pyscard as a second PC/SC client of the tests' lab.

    pyscard_client.py readers
    pyscard_client.py atr READER
    pyscard_client.py send READER LOG COMMAND-HEX ...
    pyscard_client.py hold READER SECONDS

readers prints the reader names, one a line. atr prints the card's ATR in hex ("absent" without
a card). send connects (shared, T=0 or T=1), sends each command and prints its answer in hex,
followed by " logged" when the card's LOG already ends with that command as the answer arrives.
hold connects, begins a transaction, prints "held", keeps it for the given seconds, ends it and
prints "released".
"""
import sys
import time

from smartcard.scard import (SCARD_LEAVE_CARD, SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1,
                             SCARD_S_SUCCESS, SCARD_SCOPE_USER, SCARD_SHARE_SHARED,
                             SCARD_STATE_PRESENT, SCARD_STATE_UNAWARE, SCardBeginTransaction,
                             SCardConnect, SCardDisconnect, SCardEndTransaction,
                             SCardEstablishContext, SCardGetStatusChange, SCardListReaders,
                             SCardReleaseContext, SCardTransmit)


def check(result, what):
    if result != SCARD_S_SUCCESS:
        raise SystemExit("%s failed: %08x" % (what, result & 0xFFFFFFFF))


def context():
    result, ctx = SCardEstablishContext(SCARD_SCOPE_USER)
    check(result, "SCardEstablishContext")
    return ctx


def connect(ctx, reader):
    result, card, protocol = SCardConnect(ctx, reader, SCARD_SHARE_SHARED,
                                          SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
    check(result, "SCardConnect")
    return card, protocol


def last_command(log):
    with open(log) as f:
        lines = [line.split()[1] for line in f if line.startswith("apdu ")]
    return lines[-1] if lines else ""


def main():
    ctx = context()
    verb = sys.argv[1]
    if verb == "readers":
        result, names = SCardListReaders(ctx, [])
        check(result, "SCardListReaders")
        print("\n".join(names))
    elif verb == "atr":
        result, states = SCardGetStatusChange(ctx, 0, [(sys.argv[2], SCARD_STATE_UNAWARE)])
        check(result, "SCardGetStatusChange")
        _, state, atr = states[0]
        print(bytes(atr).hex() if state & SCARD_STATE_PRESENT else "absent")
    elif verb == "send":
        card, protocol = connect(ctx, sys.argv[2])
        for command in sys.argv[4:]:
            result, answer = SCardTransmit(card, protocol, list(bytes.fromhex(command)))
            check(result, "SCardTransmit")
            logged = last_command(sys.argv[3]) == command.lower()
            print(bytes(answer).hex() + (" logged" if logged else ""), flush=True)
        SCardDisconnect(card, SCARD_LEAVE_CARD)
    elif verb == "hold":
        card, _ = connect(ctx, sys.argv[2])
        check(SCardBeginTransaction(card), "SCardBeginTransaction")
        print("held", flush=True)
        time.sleep(float(sys.argv[3]))
        check(SCardEndTransaction(card, SCARD_LEAVE_CARD), "SCardEndTransaction")
        print("released", flush=True)
        SCardDisconnect(card, SCARD_LEAVE_CARD)
    SCardReleaseContext(ctx)


if __name__ == "__main__":
    main()
