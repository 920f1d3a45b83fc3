#!/usr/bin/env python3
"""A tiny npm registry on 127.0.0.1 for the install tests.

Usage: registry.py PACKAGES_DIR
PACKAGES_DIR/<name>/<version>/ holds a package's files; each version is packed
into a tarball (under "package/") at start-up. The chosen port is printed on
the first line of standard output. Serves the package documents and the
tarballs; everything else is 404. Stops by itself after four minutes.
"""
import base64
import hashlib
import http.server
import io
import json
import os
import sys
import tarfile
import threading
import urllib.parse


def pack(version_dir):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for base, _, files in sorted(os.walk(version_dir)):
            for f in sorted(files):
                full = os.path.join(base, f)
                rel = os.path.relpath(full, version_dir)
                info = tar.gettarinfo(full, arcname="package/" + rel)
                info.uid = info.gid = 0
                info.uname = info.gname = ""
                info.mtime = 0
                with open(full, "rb") as fh:
                    tar.addfile(info, fh)
    return buf.getvalue()


def load(root):
    packages = {}
    for name in sorted(os.listdir(root)):
        pkg_name = name.replace("__", "/")
        versions = {}
        for version in sorted(os.listdir(os.path.join(root, name))):
            vdir = os.path.join(root, name, version)
            with open(os.path.join(vdir, "package.json"), "rb") as fh:
                meta = json.load(fh)
            versions[version] = (meta, pack(vdir))
        packages[pkg_name] = versions
    return packages


class Handler(http.server.BaseHTTPRequestHandler):
    packages = {}
    base = ""

    def log_message(self, *args):
        pass

    def send(self, status, body, kind):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        path = urllib.parse.unquote(self.path.split("?", 1)[0]).lstrip("/")
        if "/-/" in path:
            name, file = path.split("/-/", 1)
            for version, (_, tgz) in self.packages.get(name, {}).items():
                if file == f"{name.split('/')[-1]}-{version}.tgz":
                    return self.send(200, tgz, "application/octet-stream")
            return self.send(404, b"{}", "application/json")
        versions = self.packages.get(path)
        if versions is None:
            return self.send(404, b'{"error":"not found"}', "application/json")
        doc = {"name": path, "dist-tags": {"latest": sorted(versions)[0]}, "versions": {}}
        for version, (meta, tgz) in versions.items():
            entry = dict(meta)
            entry["dist"] = {
                "tarball": f"{self.base}/{path}/-/{path.split('/')[-1]}-{version}.tgz",
                "shasum": hashlib.sha1(tgz).hexdigest(),
                "integrity": "sha512-" + base64.b64encode(hashlib.sha512(tgz).digest()).decode(),
            }
            doc["versions"][version] = entry
        self.send(200, json.dumps(doc).encode(), "application/json")

    do_HEAD = do_GET

    def do_POST(self):
        self.send(404, b"{}", "application/json")

    do_PUT = do_POST


def main():
    Handler.packages = load(sys.argv[1])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    Handler.base = f"http://127.0.0.1:{server.server_port}"
    threading.Timer(240, server.shutdown).start()
    print(server.server_port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
