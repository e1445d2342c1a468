#!/usr/bin/python3
"""python3's http.server over a folder on 127.0.0.1, noting each request line in a record file so
tests can count the downloads of each CRL.

    crl_server.py PORT FOLDER RECORD
"""
import functools
import http.server
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        with open(self.server.record, "a") as out:
            out.write(self.requestline + "\n")


def main():
    port, folder, record = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    handler = functools.partial(Handler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.record = record
    server.serve_forever()


if __name__ == "__main__":
    main()
