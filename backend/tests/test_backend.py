"""Tests of the local backend: the auth API, the PostgREST subset and the row-level security.

Starts a private instance in a temporary folder (scripts/local-backend start --dir TMP --port 0)
and stops it at the end. Run: /usr/bin/python3 -m unittest discover -s backend/tests -v
"""

import base64
import json
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

REPO = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = REPO / "scripts" / "local-backend"
sys.path.insert(0, str(REPO / "backend" / "server"))
import tokens  # noqa: E402

ENV = {}
STATE_DIR = None


def setUpModule():
    global STATE_DIR
    STATE_DIR = tempfile.mkdtemp(prefix="local-backend-test-")
    try:
        out = subprocess.run([str(SCRIPT), "start", "--dir", STATE_DIR, "--port", "0"],
                             check=True, capture_output=True, text=True, timeout=120).stdout
    except subprocess.CalledProcessError as error:
        tearDownModule()
        raise RuntimeError(f"local backend did not start: {error.stderr}") from error
    ENV.update(line.split("=", 1) for line in out.splitlines() if "=" in line)


def tearDownModule():
    subprocess.run([str(SCRIPT), "stop", "--dir", STATE_DIR], capture_output=True, timeout=60)
    shutil.rmtree(STATE_DIR, ignore_errors=True)


def query(**params):
    """Form-encodes like the agent: keys in alphabetical order, '*' and ',' percent-encoded."""
    return urllib.parse.urlencode(sorted(params.items()), quote_via=urllib.parse.quote, safe="")


class Response:
    def __init__(self, status, headers, raw):
        self.status, self.headers, self.raw = status, headers, raw
        self.json = json.loads(raw) if raw else None

    def __repr__(self):
        return f"<{self.status} {self.raw[:300]!r}>"


def call(method, path, *, token=None, body=None, prefer=None, apikey=None, headers=None):
    """One request. token=None sends no Authorization header (like the heartbeat)."""
    request = urllib.request.Request(ENV["SUPABASE_URL"] + path, method=method)
    request.add_header("apikey", ENV["SUPABASE_ANON_KEY"] if apikey is None else apikey)
    if token is not None:
        request.add_header("Authorization", "Bearer " + token)
    if body is not None:
        request.data = json.dumps(body).encode()
        request.add_header("Content-Type", "application/json")
    if prefer:
        request.add_header("Prefer", prefer)
    for name, value in (headers or {}).items():
        request.add_header(name, value)
    try:
        with urllib.request.urlopen(request, timeout=15) as reply:
            return Response(reply.status, reply.headers, reply.read())
    except urllib.error.HTTPError as error:
        return Response(error.code, error.headers, error.read())


def anon(method, path, **kw):
    """A request with the public key alone as bearer."""
    return call(method, path, token=ENV["SUPABASE_ANON_KEY"], **kw)


def service(method, path, **kw):
    return call(method, path, token=ENV["SUPABASE_SERVICE_KEY"], apikey=ENV["SUPABASE_SERVICE_KEY"], **kw)


def sign_in(email, password):
    reply = call("POST", "/auth/v1/token?grant_type=password", body={"email": email, "password": password})
    assert reply.status == 200, reply
    return reply.json


_counter = [0]


def new_user(approved=True):
    _counter[0] += 1
    email = f"user{_counter[0]}-{int(time.time() * 1000)}@example.com"
    reply = call("POST", "/auth/v1/signup", body={"email": email, "password": "secret-pw-1"})
    assert reply.status == 200, reply
    if approved:
        uid = reply.json["user"]["id"]
        assert service("PATCH", f"/rest/v1/user_approvals?user_id=eq.{uid}", body={"approved": True}).status == 204
    return sign_in(email, "secret-pw-1")


def jwt_claims(token):
    part = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))


def secret():
    return (pathlib.Path(STATE_DIR) / "jwt-secret").read_bytes().strip()


def register_device(session, device_id):
    body = {"arch": "amd64", "device_id": device_id, "device_name": "PC", "is_online": True,
            "last_seen": "2025-12-19T10:00:00+01:00", "owner_id": session["user"]["id"], "platform": "Windows"}
    return call("POST", "/rest/v1/remote_devices", token=session["access_token"], body=body,
                prefer="resolution=merge-duplicates")


class DashboardFilesTest(unittest.TestCase):
    """The server hands out the built web dashboard and its public settings, and nothing else of the machine."""

    def raw_get(self, path):
        import http.client
        connection = http.client.HTTPConnection(urllib.parse.urlsplit(ENV["SUPABASE_URL"]).netloc, timeout=15)
        try:
            connection.request("GET", path)
            reply = connection.getresponse()
            return reply.status, dict(reply.getheaders()), reply.read()
        finally:
            connection.close()

    def test_pages_settings_and_no_way_out_of_the_folder(self):
        status, headers, _ = self.raw_get("/dashboard")
        self.assertEqual((status, headers["Location"]), (301, "/dashboard/"))
        status, headers, body = self.raw_get("/dashboard/config.json")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), {"anonKey": ENV["SUPABASE_ANON_KEY"]})
        status, headers, body = self.raw_get("/dashboard/")
        if (REPO / "web" / "dist" / "index.html").is_file():
            self.assertEqual((status, headers["Content-Type"]), (200, "text/html; charset=utf-8"))
            self.assertIn(b"app.js", body)
        else:
            self.assertEqual(status, 404)
            self.assertIn(b"not built", body)
        for path in ("/dashboard/../../backend/local/bootstrap.sql", "/dashboard/..%2f..%2fscripts%2frun",
                     "/dashboard//etc/passwd", "/dashboard/" + str(pathlib.Path(STATE_DIR) / "jwt-secret")):
            status, _, body = self.raw_get(path)
            self.assertEqual(status, 404, path)
        # The API still wants its key: the dashboard's path is no way around it.
        self.assertEqual(call("GET", "/rest/v1/remote_devices", apikey="").status, 401)


class AuthTest(unittest.TestCase):
    def test_demo_account_signs_in_and_its_token_is_trusted_by_the_database(self):
        session = sign_in(ENV["DEMO_EMAIL"], ENV["DEMO_PASSWORD"])
        self.assertEqual(session["user"]["email"], ENV["DEMO_EMAIL"])
        self.assertIsInstance(session["expires_in"], int)
        self.assertTrue(session["refresh_token"])
        claims = jwt_claims(session["access_token"])
        self.assertEqual((claims["sub"], claims["role"], claims["aud"], claims["email"]),
                         (session["user"]["id"], "authenticated", "authenticated", ENV["DEMO_EMAIL"]))
        self.assertGreater(claims["exp"], time.time())
        # The approval query of the sign-in: auth.uid() must match the token's subject.
        reply = call("GET", "/rest/v1/user_approvals?" + query(user_id="eq." + session["user"]["id"], select="approved"),
                     token=session["access_token"])
        self.assertEqual((reply.status, reply.json), (200, [{"approved": True}]))

    def test_wrong_credentials(self):
        for email, password in ((ENV["DEMO_EMAIL"], "wrong-password"), ("nobody@example.com", ENV["DEMO_PASSWORD"]),
                                (ENV["DEMO_EMAIL"].upper(), "wrong-password")):
            with self.subTest(email=email):
                reply = call("POST", "/auth/v1/token?grant_type=password", body={"email": email, "password": password})
                self.assertEqual(reply.status, 400)
                self.assertEqual(reply.json["error_description"], "Invalid login credentials")
                self.assertNotIn("access_token", reply.json)

    def test_refresh_grant_rotates_the_refresh_token(self):
        first = sign_in(ENV["DEMO_EMAIL"], ENV["DEMO_PASSWORD"])
        reply = call("POST", "/auth/v1/token?grant_type=refresh_token", body={"refresh_token": first["refresh_token"]})
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.json["user"]["id"], first["user"]["id"])
        self.assertNotEqual(reply.json["refresh_token"], first["refresh_token"])
        self.assertEqual(call("GET", "/rest/v1/remote_devices?select=device_id", token=reply.json["access_token"]).status, 200)
        for used in (first["refresh_token"], "not-a-refresh-token"):
            with self.subTest(token=used):
                again = call("POST", "/auth/v1/token?grant_type=refresh_token", body={"refresh_token": used})
                self.assertEqual(again.status, 400)
                self.assertIn("Invalid Refresh Token", again.json["error_description"])

    def test_sign_up_starts_unapproved_until_an_administrator_approves(self):
        email = f"new-{int(time.time() * 1000)}@example.com"
        reply = call("POST", "/auth/v1/signup", body={"email": email, "password": "secret-pw-1"})
        self.assertEqual(reply.status, 200, reply)
        token, uid = reply.json["access_token"], reply.json["user"]["id"]
        approval = "/rest/v1/user_approvals?" + query(user_id="eq." + uid, select="approved")
        self.assertEqual(call("GET", approval, token=token).json, [{"approved": False}])
        duplicate = call("POST", "/auth/v1/signup", body={"email": email, "password": "other-pw-1"})
        self.assertEqual((duplicate.status, duplicate.json["msg"]), (422, "User already registered"))
        # A user cannot approve themselves; the script (or the service key) can.
        self.assertEqual(call("PATCH", approval, token=token, body={"approved": True}).status, 403)
        subprocess.run([str(SCRIPT), "approve", email, "--dir", STATE_DIR], check=True, capture_output=True)
        self.assertEqual(call("GET", approval, token=token).json, [{"approved": True}])

    def test_bad_tokens_are_rejected_with_401(self):
        now = int(time.time())
        good = {"sub": "00000000-0000-0000-0000-000000000001", "role": "authenticated", "aud": "authenticated"}
        cases = {
            "garbage": "not.a.jwt",
            "wrong signature": tokens.encode({**good, "exp": now + 600}, b"some other secret"),
            "expired": tokens.encode({**good, "exp": now - 10}, secret()),
            "unknown role": tokens.encode({**good, "role": "postgres", "exp": now + 600}, secret()),
        }
        for name, token in cases.items():
            with self.subTest(name):
                rest = call("GET", "/rest/v1/remote_devices?select=device_id", token=token)
                self.assertEqual(rest.status, 401, rest)
                self.assertEqual(set(rest.json), {"code", "details", "hint", "message"})
                self.assertEqual(call("GET", "/auth/v1/user", token=token).status, 401)
        user = sign_in(ENV["DEMO_EMAIL"], ENV["DEMO_PASSWORD"])["access_token"]
        for name, key in (("missing", ""), ("garbage", "nonsense"), ("a user token", user)):
            with self.subTest(apikey=name):
                reply = call("GET", "/rest/v1/remote_devices?select=device_id", apikey=key, token=user)
                self.assertEqual(reply.status, 401, reply)


class RestTest(unittest.TestCase):
    """The PostgREST subset, on controller rows of one device (through the service key)."""

    @classmethod
    def setUpClass(cls):
        cls.owner = new_user()
        assert register_device(cls.owner, "rest-device").status == 201
        rows = [{"offer": "o1", "answer": None, "status": "pending"},
                {"offer": "o2", "answer": "a2", "status": "answered"},
                {"offer": None, "answer": None, "status": "pending"},
                {"offer": "o'4", "answer": None, "status": "ended"}]
        for n, row in enumerate(rows, 1):
            row.update(device_id="rest-device", created_at=f"2025-01-01T00:00:0{n}Z")
        reply = service("POST", "/rest/v1/webrtc_sessions?select=session_id", body=rows, prefer="return=representation")
        assert reply.status == 201, reply
        cls.ids = [r["session_id"] for r in reply.json]
        cls.label = {sid: f"s{n}" for n, sid in enumerate(cls.ids, 1)}

    def labels(self, **params):
        params.setdefault("device_id", "eq.rest-device")
        params.setdefault("order", "created_at.asc")
        reply = service("GET", "/rest/v1/webrtc_sessions?" + query(**params))
        self.assertEqual(reply.status, 200, reply)
        return [self.label[r["session_id"]] for r in reply.json]

    def test_filters(self):
        cases = [
            ({"status": "eq.pending"}, ["s1", "s3"]),
            ({"status": "neq.pending"}, ["s2", "s4"]),
            ({"status": "not.eq.pending"}, ["s2", "s4"]),
            ({"answer": "is.null"}, ["s1", "s3", "s4"]),
            ({"offer": "not.is.null"}, ["s1", "s2", "s4"]),
            ({"offer": "not.is.null", "answer": "is.null"}, ["s1", "s4"]),
            ({"status": "in.(answered,ended)"}, ["s2", "s4"]),
            ({"status": 'in.("answered")'}, ["s2"]),
            ({"status": "in.()"}, []),
            ({"status": "not.in.(pending)"}, ["s2", "s4"]),
            ({"created_at": "gt.2025-01-01T00:00:02Z"}, ["s3", "s4"]),
            ({"created_at": "gte.2025-01-01T00:00:02Z"}, ["s2", "s3", "s4"]),
            ({"created_at": "lt.2025-01-01T00:00:02Z"}, ["s1"]),
            ({"created_at": "lte.2025-01-01T00:00:02Z"}, ["s1", "s2"]),
            ({"offer": "eq.o'4"}, ["s4"]),                      # a quote is just a character
            ({"offer": "like.o*"}, ["s1", "s2", "s4"]),
            ({"device_id": "eq.other-device"}, []),
        ]
        for params, expected in cases:
            with self.subTest(params):
                self.assertEqual(self.labels(**params), expected)

    def test_order_limit_offset_and_select(self):
        self.assertEqual(self.labels(order="created_at.desc", limit="2"), ["s4", "s3"])
        self.assertEqual(self.labels(order="created_at.desc", limit="2", offset="1"), ["s3", "s2"])
        self.assertEqual(self.labels(order="offer.desc.nullslast,created_at.asc"), ["s2", "s1", "s4", "s3"])
        self.assertEqual(self.labels(order="status.asc,created_at.desc"), ["s2", "s4", "s3", "s1"])
        reply = service("GET", "/rest/v1/webrtc_sessions?" + query(device_id="eq.rest-device", select="session_id,status",
                                                                   order="created_at.asc", limit="1"))
        self.assertEqual(reply.json, [{"session_id": self.ids[0], "status": "pending"}])
        self.assertEqual(reply.headers["Content-Range"], "0-0/*")
        one = service("GET", "/rest/v1/webrtc_sessions?" + query(session_id="eq." + self.ids[1], select="answer"),
                      headers={"Accept": "application/vnd.pgrst.object+json"})
        self.assertEqual(one.json, {"answer": "a2"})
        none = service("GET", "/rest/v1/webrtc_sessions?" + query(device_id="eq.nothing"),
                       headers={"Accept": "application/vnd.pgrst.object+json"})
        self.assertEqual((none.status, none.json["code"]), (406, "PGRST116"))

    def test_malformed_requests_are_rejected_cleanly(self):
        cases = [
            ("/rest/v1/no_such_table", 404, "PGRST205"),
            ("/rest/v1/pg_user?select=*", 404, "PGRST205"),
            ("/rest/v1/webrtc_sessions?select=nope", 400, "42703"),
            ("/rest/v1/webrtc_sessions?select=session_id,pg_sleep(1)", 400, "PGRST100"),
            ("/rest/v1/webrtc_sessions?nope=eq.1", 400, "42703"),
            ("/rest/v1/webrtc_sessions?" + query(**{"status;drop table x": "eq.1"}), 400, "42703"),
            ("/rest/v1/webrtc_sessions?status=between.1", 400, "PGRST100"),
            ("/rest/v1/webrtc_sessions?status=is.maybe", 400, "PGRST100"),
            ("/rest/v1/webrtc_sessions?status=eqpending", 400, "PGRST100"),
            ("/rest/v1/webrtc_sessions?order=status.sideways", 400, "PGRST100"),
            ("/rest/v1/webrtc_sessions?" + query(order="status;drop table x"), 400, "42703"),
            ("/rest/v1/webrtc_sessions?limit=-1", 400, "PGRST100"),
            ("/rest/v1/webrtc_sessions?session_id=eq.not-a-uuid", 400, "22P02"),
        ]
        for path, status, code in cases:
            with self.subTest(path):
                reply = service("GET", path)
                self.assertEqual((reply.status, reply.json["code"]), (status, code), reply)
                self.assertEqual(set(reply.json), {"code", "details", "hint", "message"})

    def test_writes_and_return_modes(self):
        path = "/rest/v1/remote_sessions"
        created = service("POST", path, body={"device_id": "rest-device", "pin": "1234"}, prefer="return=representation")
        self.assertEqual(created.status, 201, created)
        row = created.json[0]
        self.assertEqual((row["pin"], row["status"]), ("1234", "pending"))
        by_id = f"{path}?id=eq.{row['id']}"
        cases = [  # (method, path, body, prefer, status, error code)
            ("POST", path, {"id": row["id"], "device_id": "rest-device"}, None, 409, "23505"),
            ("POST", path, {"device_id": "no-such-device"}, None, 409, "23503"),
            ("POST", path, {"pin": "1"}, None, 400, "23502"),
            ("POST", path, {"device_id": "rest-device", "status": "weird"}, None, 400, "23514"),
            ("POST", path, {"device_id": "rest-device", "nope": 1}, None, 400, "PGRST204"),
            ("POST", path, [{"device_id": "rest-device"}, {"pin": "2"}], None, 400, "PGRST102"),
            ("PATCH", path, {"status": "ended"}, None, 400, "21000"),          # no filter: refused
            ("DELETE", path, None, None, 400, "21000"),
            ("PATCH", by_id, {"nope": 1}, None, 400, "PGRST204"),
            ("POST", path, {"device_id": "rest-device"}, "return=minimal", 201, None),
            ("PATCH", by_id, {"pin": "5678"}, "return=minimal", 204, None),
            ("PATCH", by_id, {"status": "connected"}, None, 204, None),
        ]
        for method, target, body, prefer, status, code in cases:
            with self.subTest(method=method, body=body):
                reply = service(method, target, body=body, prefer=prefer)
                self.assertEqual(reply.status, status, reply)
                self.assertEqual(reply.json and reply.json.get("code"), code)
        self.assertEqual(service("GET", by_id + "&select=pin,status").json, [{"pin": "5678", "status": "connected"}])
        patched = service("PATCH", by_id + "&select=pin", body={"pin": "0000"}, prefer="return=representation")
        self.assertEqual((patched.status, patched.json), (200, [{"pin": "0000"}]))
        deleted = service("DELETE", by_id + "&select=id", prefer="return=representation")
        self.assertEqual((deleted.status, deleted.json), (200, [{"id": row["id"]}]))
        self.assertEqual(service("GET", by_id).json, [])

    def test_upsert_merges_on_the_primary_key(self):
        session = self.owner
        self.assertEqual(register_device(session, "upsert-device").status, 201)
        body = {"device_id": "upsert-device", "device_name": "Renamed", "is_online": False,
                "last_seen": "2025-12-19T12:00:00Z", "owner_id": session["user"]["id"]}
        plain = call("POST", "/rest/v1/remote_devices", token=session["access_token"], body=body)
        self.assertEqual((plain.status, plain.json["code"]), (409, "23505"))
        merged = call("POST", "/rest/v1/remote_devices?select=device_name,is_online,platform", token=session["access_token"],
                      body=body, prefer="resolution=merge-duplicates,return=representation")
        self.assertEqual(merged.status, 201, merged)
        # Columns missing from the body keep their values.
        self.assertEqual(merged.json, [{"device_name": "Renamed", "is_online": False, "platform": "Windows"}])

    def test_rpc(self):
        session = self.owner
        kick_row = service("POST", "/rest/v1/remote_sessions", body={"device_id": "rest-device"}, prefer="return=representation").json[0]["id"]
        service("POST", "/rest/v1/session_signaling",
                body={"session_id": kick_row, "from_side": "dashboard", "msg_type": "kick", "payload": {}})
        kicked_status = service("POST", "/rest/v1/remote_sessions", body={"device_id": "rest-device", "status": "kicked"},
                                prefer="return=representation").json[0]["id"]
        service("PATCH", f"/rest/v1/webrtc_sessions?session_id=eq.{self.ids[2]}", body={"status": "kicked"})
        cases = [(kick_row, True), (kicked_status, True), (self.ids[2], True), (self.ids[0], False),
                 ("not-a-uuid", False), ("", False)]
        for session_id, kicked in cases:
            with self.subTest(session_id):
                reply = call("POST", "/rest/v1/rpc/check_session_kicked", token=session["access_token"],
                             body={"p_session_id": session_id})
                self.assertEqual((reply.status, reply.json), (200, {"kicked": kicked}))
        for name, body in (("no_such_function", {}), ("check_session_kicked", {"session": "x"})):
            with self.subTest(name):
                reply = call("POST", f"/rest/v1/rpc/{name}", token=session["access_token"], body=body)
                self.assertEqual((reply.status, reply.json["code"]), (404, "PGRST202"))


class AgentFlowTest(unittest.TestCase):
    """The agent's requests exactly as it sends them (with the owner's access token), against rows the controllers
    write."""

    @classmethod
    def setUpClass(cls):
        cls.owner = new_user()
        cls.token = cls.owner["access_token"]
        cls.device = f"agent-device-{int(time.time() * 1000)}"
        assert register_device(cls.owner, cls.device).status == 201

    def agent(self, method, path, **kw):
        return call(method, path, token=self.token, **kw)

    def device_row(self):
        return self.agent("GET", "/rest/v1/remote_devices?" + query(device_id="eq." + self.device, select="*")).json[0]

    def test_registration_heartbeat_and_offline(self):
        self.assertIn(register_device(self.owner, self.device).status, (200, 201))   # a restart
        fallback = self.agent("PATCH", f"/rest/v1/remote_devices?device_id=eq.{self.device}",
                              body={"device_name": "PC-2", "is_online": True, "last_seen": "2025-12-19T10:00:10+01:00",
                                    "owner_id": self.owner["user"]["id"]})
        self.assertEqual(fallback.status, 204)
        heartbeat = self.agent("PATCH", f"/rest/v1/remote_devices?device_id=eq.{self.device}",
                               body={"is_online": True, "last_seen": "2025-12-19T10:00:30+01:00"})
        self.assertEqual(heartbeat.status, 204, heartbeat)
        row = self.device_row()
        self.assertEqual((row["device_name"], row["is_online"], row["last_seen"]),
                         ("PC-2", True, "2025-12-19T09:00:30+00:00"))
        offline = self.agent("PATCH", f"/rest/v1/remote_devices?device_id=eq.{self.device}",
                             body={"is_online": False, "last_seen": "2025-12-19T10:01:00+01:00"})
        self.assertEqual(offline.status, 204)
        self.assertFalse(self.device_row()["is_online"])

    def test_desktop_controller_session(self):
        offer = json.dumps({"type": "offer", "sdp": "v=0\r\n"})
        created = self.agent("POST", "/rest/v1/webrtc_sessions", prefer="return=representation",
                             body={"device_id": self.device, "offer": offer})
        self.assertEqual(created.status, 201, created)
        session_id = created.json[0]["session_id"]
        pending = "/rest/v1/webrtc_sessions?" + query(device_id="eq." + self.device, offer="not.is.null", answer="is.null",
                                                      select="*", order="created_at.desc", limit="1")
        found = self.agent("GET", pending)
        self.assertEqual(found.status, 200)
        self.assertEqual([(r["session_id"], r["offer"]) for r in found.json], [(session_id, offer)])
        answer = json.dumps({"type": "answer", "sdp": "v=0\r\na=answer\r\n"})
        stored = self.agent("PATCH", "/rest/v1/webrtc_sessions?" + query(session_id="eq." + session_id),
                            body={"answer": answer, "status": "answered"}, prefer="return=minimal")
        self.assertEqual(stored.status, 204, stored)
        self.assertEqual(self.agent("GET", pending).json, [])
        # The end of a controller session is written into its own row; the reply tells whether a row changed.
        for target, rows in ((session_id, [{"session_id": session_id}]), ("00000000-0000-0000-0000-000000000000", [])):
            with self.subTest(target=target):
                ended = self.agent("PATCH", "/rest/v1/webrtc_sessions?" + query(session_id="eq." + target,
                                                                                select="session_id"),
                                   body={"status": "ended"}, prefer="return=representation")
                self.assertEqual((ended.status, ended.json), (200, rows))
        seen = self.agent("GET", f"/rest/v1/webrtc_sessions?session_id=eq.{session_id}&select=answer,status")
        self.assertEqual(seen.json, [{"answer": answer, "status": "ended"}])

    def test_dashboard_session_with_candidates_kick_and_end(self):
        session = self.agent("POST", "/rest/v1/remote_sessions", prefer="return=representation",
                             body={"device_id": self.device, "pin": "4711"}).json[0]["id"]

        def dashboard(msg_type, payload):
            reply = self.agent("POST", "/rest/v1/session_signaling", prefer="return=minimal",
                               body={"from_side": "dashboard", "msg_type": msg_type, "payload": payload,
                                     "session_id": session})
            self.assertEqual(reply.status, 201, reply)

        def agent(msg_type, payload):
            return self.agent("POST", "/rest/v1/session_signaling", prefer="return=minimal",
                              body={"from_side": "agent", "msg_type": msg_type, "payload": payload, "session_id": session})

        dashboard("offer", {"type": "offer", "sdp": "v=0\r\n"})
        offers = self.agent("POST", "/rest/v1/rpc/dashboard_offers", body={"p_device_id": self.device})
        self.assertEqual(offers.status, 200, offers)
        mine = [r for r in offers.json if r["session_id"] == session]
        self.assertEqual([(r["msg_type"], r["from_side"], r["payload"]["sdp"]) for r in mine],
                         [("offer", "dashboard", "v=0\r\n")])
        self.assertIsInstance(mine[0]["id"], int)
        check = "/rest/v1/remote_sessions?" + query(id="eq." + session, device_id="eq." + self.device,
                                                    select="id,pin,status", limit="1")
        self.assertEqual(self.agent("GET", check).json, [{"id": session, "pin": "4711", "status": "pending"}])

        self.assertEqual(agent("answer", {"sdp": "v=0\r\na=answer\r\n", "type": "answer"}).status, 201)
        candidate = {"candidate": "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", "sdpMLineIndex": 0, "sdpMid": "0"}
        self.assertEqual(agent("ice", candidate).status, 201)
        # Only answer and ice rows are the agent's.
        self.assertEqual(agent("kick", {}).status, 403)
        from_agent = self.agent("GET", f"/rest/v1/session_signaling?session_id=eq.{session}&from_side=eq.agent"
                                "&select=msg_type,payload&order=created_at.asc")
        self.assertEqual([r["msg_type"] for r in from_agent.json], ["answer", "ice"])
        self.assertEqual(from_agent.json[1]["payload"], candidate)

        for port in range(3):
            dashboard("ice", {"candidate": f"candidate:{port} 1 udp 1 127.0.0.1 {6000 + port} typ host", "sdpMid": "0"})
        rows = self.agent("GET", "/rest/v1/session_signaling?" + query(session_id="eq." + session, from_side="eq.dashboard",
                                                                      select="*", order="created_at.asc", limit="50")).json
        self.assertEqual([r["msg_type"] for r in rows], ["offer", "ice", "ice", "ice"])
        self.assertEqual([r["payload"]["candidate"].split()[5] for r in rows[1:]], ["6000", "6001", "6002"])

        kick_query = "/rest/v1/session_signaling?" + query(session_id="eq." + session, msg_type="eq.kick", select="*", limit="1")
        self.assertEqual(self.agent("GET", kick_query).json, [])
        dashboard("kick", {"reason": "takeover"})
        self.assertEqual([r["payload"] for r in self.agent("GET", kick_query).json], [{"reason": "takeover"}])
        self.assertEqual(self.agent("POST", "/rest/v1/rpc/check_session_kicked", body={"p_session_id": session}).json,
                         {"kicked": True})

        ended = self.agent("PATCH", "/rest/v1/remote_sessions?" + query(id="eq." + session, select="id"),
                           body={"status": "ended"}, prefer="return=representation")
        self.assertEqual((ended.status, ended.json), (200, [{"id": session}]))
        self.assertEqual(self.agent("GET", check).json[0]["status"], "ended")   # the agent skips ended sessions
        # An ended session is no longer offered, and takes no more candidates.
        offers = self.agent("POST", "/rest/v1/rpc/dashboard_offers", body={"p_device_id": self.device}).json
        self.assertNotIn(session, [r["session_id"] for r in offers])
        self.assertEqual(agent("ice", candidate).status, 403)

    def test_dashboard_offers_of_other_devices_never_crowd_out_this_devices(self):
        other = new_user()
        other_device = f"busy-device-{int(time.time() * 1000)}"
        self.assertEqual(register_device(other, other_device).status, 201)
        mine = []
        for n in range(2):
            session = self.agent("POST", "/rest/v1/remote_sessions", prefer="return=representation",
                                 body={"device_id": self.device}).json[0]["id"]
            self.agent("POST", "/rest/v1/session_signaling", body={
                "from_side": "dashboard", "msg_type": "offer", "payload": {"sdp": f"mine {n}"}, "session_id": session})
            mine.append(session)
            # Between and after the owner's offers another account posts many of its own.
            for _ in range(15):
                busy = call("POST", "/rest/v1/remote_sessions", token=other["access_token"], prefer="return=representation",
                            body={"device_id": other_device}).json[0]["id"]
                call("POST", "/rest/v1/session_signaling", token=other["access_token"], body={
                    "from_side": "dashboard", "msg_type": "offer", "payload": {"sdp": "busy"}, "session_id": busy})
        offers = self.agent("POST", "/rest/v1/rpc/dashboard_offers", body={"p_device_id": self.device}).json
        listed = [r["session_id"] for r in offers]
        self.assertEqual(listed[:2], mine[::-1])   # newest first
        self.assertTrue(all(r["payload"]["sdp"] != "busy" for r in offers))
        # The other account's offers are its own business: not even asking for its device shows them.
        self.assertEqual(self.agent("POST", "/rest/v1/rpc/dashboard_offers", body={"p_device_id": other_device}).json, [])


class RowSecurityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.alice, cls.bob = new_user(), new_user()
        cls.device = f"alice-device-{int(time.time() * 1000)}"
        assert register_device(cls.alice, cls.device).status == 201
        token = cls.alice["access_token"]
        cls.controller_session = call("POST", "/rest/v1/webrtc_sessions", token=token, prefer="return=representation",
                                      body={"device_id": cls.device, "offer": "{}"}).json[0]["session_id"]
        cls.session = call("POST", "/rest/v1/remote_sessions", token=token, prefer="return=representation",
                           body={"device_id": cls.device, "pin": "1"}).json[0]["id"]
        call("POST", "/rest/v1/session_signaling", token=token,
             body={"session_id": cls.session, "from_side": "dashboard", "msg_type": "offer", "payload": {"sdp": "x"}})
        call("POST", "/rest/v1/session_signaling", token=token,
             body={"session_id": cls.session, "from_side": "agent", "msg_type": "answer", "payload": {"sdp": "y"}})
        call("POST", "/rest/v1/session_signaling", token=token,
             body={"session_id": cls.session, "from_side": "dashboard", "msg_type": "kick", "payload": {}})

    def alice_device(self):
        return call("GET", f"/rest/v1/remote_devices?device_id=eq.{self.device}&select=device_name,owner_id",
                    token=self.alice["access_token"]).json

    def test_another_user_cannot_read_the_owners_rows(self):
        bob = self.bob["access_token"]
        reads = [
            f"/rest/v1/remote_devices?device_id=eq.{self.device}",
            f"/rest/v1/user_approvals?user_id=eq.{self.alice['user']['id']}",
            f"/rest/v1/webrtc_sessions?device_id=eq.{self.device}",
            f"/rest/v1/remote_sessions?device_id=eq.{self.device}",
            f"/rest/v1/session_signaling?session_id=eq.{self.session}",
        ]
        for path in reads:
            with self.subTest(path):
                self.assertEqual(len(call("GET", path, token=self.alice["access_token"]).json) > 0, True)
                reply = call("GET", path, token=bob)
                self.assertEqual((reply.status, reply.json), (200, []))
        # The functions answer only about the caller's own devices and sessions.
        calls = [("dashboard_offers", {"p_device_id": self.device}, [], True),
                 ("check_session_kicked", {"p_session_id": self.session}, {"kicked": False}, {"kicked": True})]
        for name, body, nothing, something in calls:
            with self.subTest(name):
                path = "/rest/v1/rpc/" + name
                self.assertEqual(bool(call("POST", path, token=self.alice["access_token"], body=body).json),
                                 bool(something))
                reply = call("POST", path, token=bob, body=body)
                self.assertEqual((reply.status, reply.json), (200, nothing))

    def test_another_user_cannot_change_the_owners_rows(self):
        bob, bob_id = self.bob["access_token"], self.bob["user"]["id"]
        before = self.alice_device()
        writes = [  # (method, path, body, prefer, expected status)
            ("PATCH", f"/rest/v1/remote_devices?device_id=eq.{self.device}", {"device_name": "mine", "owner_id": bob_id}, None, 204),
            ("DELETE", f"/rest/v1/remote_devices?device_id=eq.{self.device}", None, None, 204),
            ("POST", "/rest/v1/remote_devices", {"device_id": self.device, "device_name": "mine", "owner_id": bob_id},
             "resolution=merge-duplicates", 403),
            ("POST", "/rest/v1/remote_devices", {"device_id": "bob-device", "owner_id": self.alice["user"]["id"]}, None, 403),
            ("POST", "/rest/v1/webrtc_sessions", {"device_id": self.device, "offer": "{}"}, None, 403),
            ("PATCH", f"/rest/v1/webrtc_sessions?session_id=eq.{self.controller_session}", {"offer": "evil"}, None, 204),
            ("POST", "/rest/v1/remote_sessions", {"device_id": self.device}, None, 403),
            ("PATCH", f"/rest/v1/remote_sessions?id=eq.{self.session}", {"status": "ended"}, None, 204),
            ("POST", "/rest/v1/session_signaling", {"session_id": self.session, "from_side": "dashboard",
                                                     "msg_type": "kick", "payload": {}}, None, 403),
            ("POST", "/rest/v1/session_signaling", {"session_id": self.session, "from_side": "agent",
                                                     "msg_type": "answer", "payload": {}}, None, 403),
            ("DELETE", f"/rest/v1/session_signaling?session_id=eq.{self.session}", None, None, 204),
            ("PATCH", f"/rest/v1/user_approvals?user_id=eq.{bob_id}", {"approved": True}, None, 403),
        ]
        for method, path, body, prefer, status in writes:
            with self.subTest(method=method, path=path):
                reply = call(method, path, token=bob, body=body, prefer=prefer)
                self.assertEqual(reply.status, status, reply)
        alice = self.alice["access_token"]
        self.assertEqual(self.alice_device(), before)
        self.assertEqual(call("GET", f"/rest/v1/webrtc_sessions?session_id=eq.{self.controller_session}&select=offer",
                              token=alice).json, [{"offer": "{}"}])
        self.assertEqual(call("GET", f"/rest/v1/remote_sessions?id=eq.{self.session}&select=status", token=alice).json,
                         [{"status": "pending"}])
        self.assertEqual(len(call("GET", f"/rest/v1/session_signaling?session_id=eq.{self.session}", token=alice).json), 3)

    def test_the_public_key_alone_reaches_no_device_session_or_signalling_row(self):
        device, session, controller = self.device, self.session, self.controller_session
        alice_id, bob_id = self.alice["user"]["id"], self.bob["user"]["id"]
        requests = [  # every one answers 401: the key has no privilege on these tables and functions
            ("GET", f"/rest/v1/user_approvals?user_id=eq.{alice_id}", None),
            ("PATCH", f"/rest/v1/user_approvals?user_id=eq.{bob_id}", {"approved": True}),
            ("GET", "/rest/v1/remote_devices?select=device_id", None),
            ("GET", "/rest/v1/remote_devices?select=*", None),
            ("PATCH", f"/rest/v1/remote_devices?device_id=eq.{device}", {"is_online": False, "last_seen": "2025-12-19T10:00:00Z"}),
            ("PATCH", f"/rest/v1/remote_devices?device_id=eq.{device}", {"owner_id": bob_id}),
            ("POST", "/rest/v1/remote_devices", {"device_id": "anon-device", "owner_id": bob_id}),
            ("DELETE", f"/rest/v1/remote_devices?device_id=eq.{device}", None),
            ("GET", "/rest/v1/webrtc_sessions?" + query(device_id="eq." + device, select="*"), None),
            ("GET", "/rest/v1/webrtc_sessions?select=session_id,offer,answer", None),
            ("POST", "/rest/v1/webrtc_sessions", {"device_id": device, "offer": "{}"}),
            ("PATCH", f"/rest/v1/webrtc_sessions?session_id=eq.{controller}", {"answer": "forged", "status": "answered"}),
            ("PATCH", f"/rest/v1/webrtc_sessions?session_id=eq.{controller}", {"status": "ended"}),
            ("DELETE", f"/rest/v1/webrtc_sessions?session_id=eq.{controller}", None),
            ("GET", "/rest/v1/remote_sessions?" + query(id="eq." + session, device_id="eq." + device,
                                                         select="id,pin,status", limit="1"), None),
            ("GET", "/rest/v1/remote_sessions?select=id", None),
            ("POST", "/rest/v1/remote_sessions", {"device_id": device}),
            ("PATCH", f"/rest/v1/remote_sessions?id=eq.{session}", {"status": "ended"}),
            ("PATCH", f"/rest/v1/remote_sessions?id=eq.{session}", {"pin": "0000"}),
            ("GET", "/rest/v1/session_signaling?" + query(msg_type="eq.offer", from_side="eq.dashboard", select="*",
                                                           order="created_at.desc", limit="10"), None),
            ("GET", f"/rest/v1/session_signaling?session_id=eq.{session}", None),
            ("POST", "/rest/v1/session_signaling", {"session_id": session, "from_side": "agent", "msg_type": "ice", "payload": {}}),
            ("POST", "/rest/v1/session_signaling", {"session_id": session, "from_side": "dashboard", "msg_type": "offer", "payload": {}}),
            ("DELETE", f"/rest/v1/session_signaling?session_id=eq.{session}", None),
            ("POST", "/rest/v1/rpc/check_session_kicked", {"p_session_id": session}),
            ("POST", "/rest/v1/rpc/dashboard_offers", {"p_device_id": device}),
        ]
        for method, path, body in requests:
            for name, token in (("anon bearer", ENV["SUPABASE_ANON_KEY"]), ("no bearer", None)):
                with self.subTest(method=method, path=path, body=body, auth=name):
                    reply = call(method, path, token=token, body=body, prefer="return=minimal")
                    self.assertEqual(reply.status, 401, reply)
        alice = self.alice["access_token"]
        self.assertEqual(self.alice_device()[0]["owner_id"], alice_id)
        self.assertEqual(call("GET", f"/rest/v1/webrtc_sessions?session_id=eq.{controller}&select=offer,answer",
                              token=alice).json, [{"offer": "{}", "answer": None}])
        self.assertEqual(call("GET", f"/rest/v1/remote_sessions?id=eq.{session}&select=pin,status", token=alice).json,
                         [{"pin": "1", "status": "pending"}])


class ApprovalTest(unittest.TestCase):
    """Only approved accounts reach devices, sessions and signalling rows; a withdrawn approval ends that."""

    def reached(self, user, device_id, session_id):
        """What `user` can do with a device it owns and a session on it: (status, rows) per request."""
        token = user["access_token"]
        offer = {"from_side": "dashboard", "msg_type": "offer", "payload": {"sdp": "x"}, "session_id": session_id}
        answer = {"from_side": "agent", "msg_type": "answer", "payload": {"sdp": "y"}, "session_id": session_id}
        results = {
            "register": register_device(user, device_id + "-new").status,
            "heartbeat": call("PATCH", f"/rest/v1/remote_devices?device_id=eq.{device_id}&select=device_id", token=token,
                              body={"is_online": True}, prefer="return=representation").json,
            "controller offer": call("POST", "/rest/v1/webrtc_sessions", token=token,
                                     body={"device_id": device_id, "offer": "{}"}).status,
            "dashboard session": call("POST", "/rest/v1/remote_sessions", token=token, body={"device_id": device_id}).status,
            "dashboard offer": call("POST", "/rest/v1/session_signaling", token=token, body=offer).status,
            "agent answer": call("POST", "/rest/v1/session_signaling", token=token, body=answer).status,
            "devices": call("GET", "/rest/v1/remote_devices?select=device_id", token=token).json,
            "offers": call("POST", "/rest/v1/rpc/dashboard_offers", token=token, body={"p_device_id": device_id}).json,
        }
        return results

    def test_unapproved_and_withdrawn_accounts_write_nothing_and_see_nothing(self):
        refused = {"register": 403, "heartbeat": [], "controller offer": 403, "dashboard session": 403,
                   "dashboard offer": 403, "agent answer": 403, "devices": [], "offers": []}
        for case in ("never approved", "approval withdrawn"):
            with self.subTest(case):
                user = new_user(approved=case != "never approved")
                uid, stamp = user["user"]["id"], int(time.time() * 1000)
                device_id = f"unapproved-{stamp}"
                if case == "never approved":
                    self.assertEqual(register_device(user, device_id).status, 403)
                    service("POST", "/rest/v1/remote_devices", body={"device_id": device_id, "owner_id": uid})
                else:
                    self.assertEqual(register_device(user, device_id).status, 201)
                session_id = service("POST", "/rest/v1/remote_sessions", body={"device_id": device_id},
                                     prefer="return=representation").json[0]["id"]
                if case == "approval withdrawn":
                    service("POST", "/rest/v1/session_signaling", body={
                        "from_side": "dashboard", "msg_type": "offer", "payload": {"sdp": "x"}, "session_id": session_id})
                    self.assertTrue(self.reached(user, device_id, session_id)["offers"])  # reached while approved
                    service("PATCH", f"/rest/v1/user_approvals?user_id=eq.{uid}", body={"approved": False})
                self.assertEqual(self.reached(user, device_id, session_id), refused)


if __name__ == "__main__":
    unittest.main()
