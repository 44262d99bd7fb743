"""A small HTTP server on 127.0.0.1 for the updater and crash-report tests.

Serves the files of --directory (GET) and records every POST as one JSON line
({"path", "headers", "body"}) in --record. Prints "PORT <n>" once it listens.
With --fail-posts every POST is answered 503 (the ingestion service is down).
"""
import argparse
import functools
import http.server
import json
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    record = None
    fail_posts = False

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        if self.record:
            with open(self.record, "a", encoding="utf-8") as out:
                out.write(json.dumps({"path": self.path, "headers": dict(self.headers), "body": body}) + "\n")
        self.send_response(503 if self.fail_posts else 200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--directory", default=".")
    parser.add_argument("--record")
    parser.add_argument("--fail-posts", action="store_true")
    options = parser.parse_args()
    Handler.record = options.record
    Handler.fail_posts = options.fail_posts
    handler = functools.partial(Handler, directory=options.directory)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
