"""Talks to vorn through Python's own http.client, as a program of its users would.

Usage: http_client_check.py SOCKET_PATH TRIES

Runs each case up to TRIES times on fresh connections and checks every answer
whole: status, reason, every header line in order and the exact body. A case
stops at its first failure (a wrong answer, a reset, a broken pipe, a time-out),
which is printed with the try it came in; the exit status is then 1.
"""

import http.client
import re
import socket
import sys

DATE = re.compile(r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                  r"\d{4} \d\d:\d\d:\d\d GMT")
COMPACT = b'{"message":"Not Found"}\n'
INDENTED = b'{\n  "message": "Not Found"\n}\n'


def not_found(body, close=False):
    headers = [("Content-Type", "application/json"), ("Date", "<date>"), ("Content-Length", str(len(body)))]
    if close:
        headers.append(("Connection", "close"))
    return (404, "Not Found", headers, body)


HEAD_ANSWER = (404, "Not Found", [("Date", "<date>")], b"")
OPTIONS_ANSWER = (200, "OK", [("Content-Length", "0"), ("Date", "<date>")], b"")
MISSING_HOST = (400, "Bad Request: missing required Host header",
                [("Content-Type", "text/plain; charset=utf-8"), ("Connection", "close")],
                b"400 Bad Request: missing required Host header")


class Mismatch(Exception):
    pass


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, socket_path):
        super().__init__("localhost", timeout=5)
        self.socket_path = socket_path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.socket_path)


def exchange(connection, method, target, expected, body=b"", headers=(), host=True):
    """Sends one request and checks its whole answer against `expected`."""
    # putrequest writes the "Host" line itself unless told to skip it.
    connection.putrequest(method, target, skip_host=not host, skip_accept_encoding=True)
    for name, value in headers:
        connection.putheader(name, value)
    if body:
        connection.putheader("Content-Length", str(len(body)))
    connection.endheaders(body)
    response = connection.getresponse()
    received = (response.status, response.reason,
                [(name, "<date>" if name == "Date" and DATE.fullmatch(value) else value)
                 for name, value in response.getheaders()],
                response.read())
    if response.version != 11 or received != expected:
        raise Mismatch(f"{method} {target}: got HTTP/{response.version / 10} {received!r}, wanted {expected!r}")


def on_one_connection(socket_path, requests):
    """Sends each (method, target, expected) in turn, all on one connection."""
    connection = UnixConnection(socket_path)
    try:
        connection.connect()
        kept = connection.sock
        for method, target, expected in requests:
            exchange(connection, method, target, expected)
            if connection.sock is not kept:
                raise Mismatch(f"{method} {target}: the connection was not kept")
    finally:
        connection.close()


def alone(socket_path, method, target, expected, **request):
    connection = UnixConnection(socket_path)
    try:
        exchange(connection, method, target, expected, **request)
    finally:
        connection.close()


CASES = {
    "keep-alive over five requests": lambda path: on_one_connection(
        path, [("GET", "/?pretty" if i % 2 else "/", not_found(INDENTED if i % 2 else COMPACT)) for i in range(5)]),
    "a HEAD between GETs": lambda path: on_one_connection(
        path, [("GET", "/", not_found(COMPACT)), ("HEAD", "/", HEAD_ANSWER),
               ("GET", "/?pretty", not_found(INDENTED))]),
    "a POST of 300,000 bytes": lambda path: alone(
        path, "POST", "/", not_found(COMPACT, close=True), body=b"b" * 300_000),
    "a POST with Connection: close and 100 kB": lambda path: alone(
        path, "POST", "/", not_found(COMPACT, close=True), body=b"b" * 100_000, headers=[("Connection", "close")]),
    "a refusal with a 100 kB body": lambda path: alone(
        path, "POST", "/", MISSING_HOST, body=b"b" * 100_000, host=False),
    "OPTIONS *": lambda path: alone(path, "OPTIONS", "*", OPTIONS_ANSWER),
}


def main():
    socket_path, tries = sys.argv[1], int(sys.argv[2])
    failed = False
    for name, case in CASES.items():
        for attempt in range(1, tries + 1):
            try:
                case(socket_path)
            except Exception as error:  # every failure of a case is reported alike
                print(f"{name}: try {attempt} of {tries}: {type(error).__name__}: {error}")
                failed = True
                break
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
