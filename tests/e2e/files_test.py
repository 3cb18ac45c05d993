#!/usr/bin/python3
"""The file manager through the real agent: the aiortc controller lists, creates, moves, deletes and copies files in
both directions over the file channel ("op" and "type" messages) and asks for listings and files on the default
channel. Contents are compared by SHA-256 on both ends. Loopback-only network namespace, real backend."""
import base64
import hashlib
import os
import stat
import time

import harness
from harness import AgentTest
from streaming_test import Screen

LABELS = ["control", "file", "data"]  # "data" is the default channel
CHUNK = 48000  # file bytes per "put" message from the controller (one message must stay within 64 KiB)
BIG = 100 * 1000 * 1000


def pattern_file(path, size):
    """Writes `size` bytes of a repeating non-trivial pattern; returns their SHA-256."""
    block = hashlib.sha256(path.encode()).digest() * 4096
    digest = hashlib.sha256()
    with open(path, "wb") as out:
        left = size
        while left:
            piece = block[:min(left, len(block))]
            out.write(piece)
            digest.update(piece)
            left -= len(piece)
    return digest.hexdigest()


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as source:
        while piece := source.read(1 << 20):
            digest.update(piece)
    return digest.hexdigest()


class Files(AgentTest):
    def agent_env(self):
        self.screen = Screen(self.folder.name)
        self.addCleanup(self.screen.stop)
        self.work = os.path.join(self.folder.name, "work")
        os.makedirs(self.work)
        return {"DISPLAY": self.screen.display}

    def at(self, *names):
        return os.path.join(self.work, *names)

    def op(self, peer, message, predicate=None, timeout=20):
        peer.send("file", message)
        return peer.wait_message("file", predicate, timeout)

    def get(self, peer, path, fid, off=0, timeout=120):
        """Runs a "get"; returns (digest, bytes, chunks) of what arrived and checks its framing."""
        peer.send("file", {"op": "get", "path": path, "fid": fid, "off": off})
        digest, received, chunks = hashlib.sha256(), 0, 0
        while True:
            reply = peer.wait_message("file", lambda m: m.get("fid") == fid or m.get("op") == "err", timeout)
            if reply["op"] == "ack":
                self.assertEqual(reply["path"], path)
                return digest.hexdigest(), received, chunks
            self.assertEqual(reply["op"], "put", reply)
            self.assertEqual(reply["c"], chunks)
            data = base64.b64decode(reply["data"], validate=True)
            digest.update(data)
            received += len(data)
            chunks += 1
            self.assertEqual(reply["t"], (reply["size"] - off + CHUNK - 1) // CHUNK)

    def put(self, peer, path, source, fid):
        """Sends a file as "put" chunks, waiting for every 64th acknowledgement; returns the acknowledgements."""
        size = os.path.getsize(source)
        total = max(1, (size + CHUNK - 1) // CHUNK)
        acks = []
        with open(source, "rb") as data:
            for c in range(total):
                peer.send("file", {"op": "put", "path": path, "fid": fid, "c": c, "t": total,
                                   "data": base64.b64encode(data.read(CHUNK)).decode()})
                if c > 0 and c % 64 == 0 and c != total - 1:
                    acks.append(peer.wait_message("file", lambda m, c=c: m.get("fid") == fid and m.get("c") == c, 60))
        acks.append(peer.wait_message("file", lambda m: m.get("fid") == fid and "path" in m, 120))
        return acks

    def test_file_manager_over_the_file_and_default_channels(self):
        peer = self.peer("controller", connect=LABELS)
        for name, content in (("b.txt", b"bb"), ("A.txt", b"a")):
            with open(self.at(name), "wb") as out:
                out.write(content)
        os.makedirs(self.at("zeta"))

        listing = self.op(peer, {"op": "list", "path": self.work})
        self.assertEqual(listing["path"], self.work)
        self.assertEqual([e["name"] for e in listing["entries"]], ["zeta", "A.txt", "b.txt"])
        self.assertEqual(listing["entries"][2], {"name": "b.txt", "path": self.at("b.txt"), "dir": False, "size": 2,
                                                 "mod": int(os.stat(self.at("b.txt")).st_mtime)})
        home = self.op(peer, {"op": "list", "path": ""})
        self.assertEqual(home["path"], self.folder.name)
        drives = self.op(peer, {"op": "drives"})
        self.assertEqual(drives["entries"][0], {"name": "/", "path": "/", "dir": True, "size": 0, "mod": 0})

        # Folders: made with their parents, moved, removed as a tree.
        self.assertEqual(self.op(peer, {"op": "mkdir", "path": self.at("t", "u", "v")}),
                         {"op": "ack", "path": self.at("t", "u", "v")})
        pattern_file(self.at("t", "u", "v", "f"), 10)
        self.assertEqual(self.op(peer, {"op": "mv", "path": self.at("t"), "target": self.at("moved")}),
                         {"op": "ack", "path": self.at("t"), "target": self.at("moved")})
        self.assertEqual(self.op(peer, {"op": "rm", "path": self.at("moved")})["op"], "ack")
        self.assertFalse(os.path.exists(self.at("moved")))

        # Both directions, empty, one byte and 100 MB, checked by SHA-256 on both ends.
        for size in (0, 1, BIG):
            source = self.at(f"src-{size}")
            expected = pattern_file(source, size)
            started = time.monotonic()
            digest, received, chunks = self.get(peer, source, fid=size % 65536)
            self.assertEqual((digest, received), (expected, size))
            self.assertEqual(chunks, (size + CHUNK - 1) // CHUNK)
            print(f"get {size} bytes: {time.monotonic() - started:.1f} s")
            target = self.at("up", f"dst-{size}")
            started = time.monotonic()
            acks = self.put(peer, target, source, fid=1000 + size % 1000)
            print(f"put {size} bytes: {time.monotonic() - started:.1f} s")
            self.assertEqual(acks[-1], {"op": "ack", "fid": 1000 + size % 1000, "path": target})
            total = max(1, (size + CHUNK - 1) // CHUNK)
            self.assertEqual([a["c"] for a in acks[:-1]], [c for c in range(64, total - 1, 64)])
            self.assertEqual(sha256_of(target), expected)
        self.assertEqual(sorted(os.listdir(self.at("up"))), ["dst-0", "dst-1", f"dst-{BIG}"])

        # A "get" resumed at an offset.
        source = self.at(f"src-{BIG}")
        with open(source, "rb") as whole:
            whole.seek(BIG - 1_000_001)
            tail = hashlib.sha256(whole.read()).hexdigest()
        digest, received, _ = self.get(peer, source, fid=9, off=BIG - 1_000_001)
        self.assertEqual((digest, received), (tail, 1_000_001))

        # The "type" messages.
        home = self.op(peer, {"type": "list_directory", "path": "~", "request_id": "r1"})
        self.assertEqual((home["type"], home["request_id"], home["path"]), ("directory_listing", "r1", self.folder.name))
        same = self.op(peer, {"type": "list_directory", "path": "", "request_id": "r2"})
        self.assertEqual(same["files"], home["files"])
        listed = self.op(peer, {"type": "list_directory", "path": self.work, "request_id": "r3"})
        self.assertEqual([f["name"] for f in listed["files"]][:2], ["up", "zeta"])
        self.assertEqual(self.op(peer, {"type": "create_directory", "path": self.at("n", "m"), "request_id": "c"}),
                         {"type": "operation_result", "request_id": "c", "operation": "create_directory",
                          "path": self.at("n", "m"), "success": True})
        self.assertEqual(self.op(peer, {"type": "rename_item", "old_path": self.at("n"), "new_path": self.at("o"),
                                        "request_id": "r"})["success"], True)
        self.assertEqual(self.op(peer, {"type": "delete_item", "path": self.at("o"), "request_id": "d"}),
                         {"type": "operation_result", "request_id": "d", "operation": "delete", "path": self.at("o"),
                          "success": True})
        missing = self.op(peer, {"type": "delete_item", "path": self.at("o"), "request_id": "d2"})
        self.assertFalse(missing["success"])
        self.assertIn("no such file", missing["error"].lower())
        peer.send("file", {"type": "request_file", "path": self.at("src-1")})
        start = peer.wait_message("file", lambda m: m.get("type") == "file_transfer_start")
        self.assertEqual((start["filename"], start["size"]), ("src-1", 1))
        chunk = peer.wait_message("file", lambda m: m.get("type") == "file_chunk")
        self.assertEqual((chunk["id"], chunk["offset"], len(base64.b64decode(chunk["data"]))), (start["id"], 0, 1))
        self.assertEqual(peer.wait_message("file", lambda m: m.get("type") == "file_transfer_complete")["id"],
                         start["id"])
        # An upload of the "type" protocol, its messages on the default channel, goes to the download folder.
        downloads = os.path.join(self.folder.name, "Downloads", "Dravonik")
        peer.send("data", {"type": "file_transfer_start", "id": "u1", "filename": "report.pdf", "size": 5})
        peer.send("data", {"type": "file_chunk", "id": "u1", "data": base64.b64encode(b"hello").decode()})
        peer.send("data", {"type": "file_transfer_complete", "id": "u1"})
        self.assertEqual(peer.wait_message("file", lambda m: m.get("type") == "file_transfer_complete"
                                           and m.get("id") == "u1"), {"type": "file_transfer_complete", "id": "u1"})
        with open(os.path.join(downloads, "report.pdf"), "rb") as received_file:
            self.assertEqual(received_file.read(), b"hello")

        # The default channel's requests.
        peer.send("data", {"type": "dir_list", "path": self.work})
        answer = peer.wait_message("data", lambda m: m.get("type") == "dir_list_response")
        self.assertEqual(answer["error"], "")
        self.assertEqual([f["name"] for f in answer["files"]][:3], ["A.txt", "b.txt", "src-0"])
        peer.send("data", {"type": "drives_list"})
        self.assertEqual(peer.wait_message("data", lambda m: m.get("type") == "drives_list_response")["drives"][0], "/")
        peer.send("data", {"type": "file_request", "remotePath": self.at("nothing")})
        self.assertEqual(peer.wait_message("data", lambda m: m.get("type") == "file_response_error")["path"],
                         self.at("nothing"))
        peer.send("data", {"type": "file_request", "remotePath": self.at("b.txt")})
        start = peer.wait_message("file", lambda m: m.get("type") == "file_transfer_start")
        self.assertEqual(start["filename"], "b.txt")
        self.assertEqual(base64.b64decode(peer.wait_message("file", lambda m: m.get("type") == "file_chunk")["data"]),
                         b"bb")

    def test_chromium_fetches_a_file(self):
        source = self.at("for-chromium")
        expected = pattern_file(source, 10 * 1000 * 1000 + 7)
        page = self.dashboard_page(labels=("data", "control", "file"))
        got = page.call("dashboard.getFile", source, 77, 120000, timeout=150)
        self.assertEqual(got, {"sha256": expected, "size": 10 * 1000 * 1000 + 7,
                               "chunks": (10 * 1000 * 1000 + 7 + CHUNK - 1) // CHUNK})

    def test_bad_input_is_answered_and_leaves_nothing_behind(self):
        peer = self.peer("controller", connect=LABELS)
        os.mkfifo(self.at("fifo"))
        os.makedirs(self.at("locked"))
        os.chmod(self.at("locked"), 0)
        self.addCleanup(os.chmod, self.at("locked"), stat.S_IRWXU)

        bad = self.op(peer, {"op": "put", "path": self.at("x"), "fid": 1, "c": 0, "t": 1, "data": "not base64!"})
        self.assertEqual(bad, {"op": "err", "error": "invalid data encoding"})
        for path in (self.at("missing"), self.at("fifo"), "/dev/zero", self.work):
            reply = self.op(peer, {"op": "get", "path": path, "fid": 2})
            self.assertEqual(reply["op"], "err", path)
        # (Inside the test's namespace the agent may run as its root, which reads any folder.)
        locked = self.op(peer, {"op": "list", "path": self.at("locked")})
        self.assertEqual(locked["op"], "list" if os.access(self.at("locked"), os.R_OK) else "err")
        self.assertEqual(self.op(peer, {"op": "put", "path": "/dev/null", "fid": 3, "c": 0, "t": 1, "data": "AA=="}),
                         {"op": "err", "error": "open /dev/null: not a regular file"})
        peer.send("file", {"type": "file_chunk", "id": "unknown", "data": "AA=="})
        self.agent.wait_for("❌ File transfer error: transfer not found: unknown")
        peer.send("file", {"type": "request_file", "path": self.at("missing")})
        self.agent.wait_for("❌ File transfer error: failed to open file: open")
        # Two uploads to one path at once: each is kept apart and the one finished last is the file.
        for fid, text in ((10, b"first"), (11, b"second")):
            peer.send("file", {"op": "put", "path": self.at("same"), "fid": fid, "c": 0, "t": 2,
                               "data": base64.b64encode(text).decode()})
        for fid in (11, 10):
            peer.send("file", {"op": "put", "path": self.at("same"), "fid": fid, "c": 1, "t": 2, "data": ""})
            peer.wait_message("file", lambda m, fid=fid: m.get("fid") == fid and "path" in m)
        with open(self.at("same"), "rb") as same:
            self.assertEqual(same.read(), b"first")
        self.assertEqual(self.op(peer, {"op": "list", "path": self.work})["op"], "list")  # still serving

        # The controller vanishes in the middle of an upload and a download.
        source = self.at("big")
        pattern_file(source, 20 * 1000 * 1000)
        peer.send("file", {"op": "put", "path": self.at("partial"), "fid": 20, "c": 0, "t": 5,
                           "data": base64.b64encode(b"x" * CHUNK).decode()})
        peer.send("file", {"op": "get", "path": source, "fid": 21})
        peer.wait_message("file", lambda m: m.get("fid") == 21)
        peer.abandon()
        self.agent.wait_for("⚠️ Upload abandoned: " + self.at("partial"), timeout=30)
        self.agent.wait_for("✅ Connection cleaned up", timeout=30)
        self.assertEqual(sorted(os.listdir(self.work)), ["big", "fifo", "locked", "same"])
        descriptors = os.listdir(f"/proc/{self.agent.process.pid}/fd")
        open_here = [os.readlink(f"/proc/{self.agent.process.pid}/fd/{fd}") for fd in descriptors
                     if os.path.exists(f"/proc/{self.agent.process.pid}/fd/{fd}")]
        self.assertEqual([path for path in open_here if path.startswith(self.work)], [])


if __name__ == "__main__":
    harness.main()
