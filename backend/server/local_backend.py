#!/usr/bin/python3
"""Local backend server: the auth endpoints and the PostgREST subset on 127.0.0.1.

Subcommands (the state folder holds the cluster's socket, the JWT secret and the keys):
  setup   --dir STATE --backend DIR [--demo-email E]   secret, keys, migrations, demo account
  serve   --dir STATE --port N [--web DIR]             run the HTTP server (N=0: any free port); it also serves
                                                       the built web dashboard (DIR, default web/dist) at /dashboard/
  approve --dir STATE --email E                        mark an account approved
"""

import argparse
import hashlib
import json
import os
import pathlib
import queue
import re
import secrets
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

import psycopg

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import rest  # noqa: E402
import tokens  # noqa: E402

ACCESS_TOKEN_SECONDS = int(os.environ.get("LOCAL_BACKEND_JWT_EXPIRY", "3600"))
EMAIL_RE = re.compile(r"^[^@\s]+@[^@\s]+\.[^@\s]+$")
DASHBOARD_PATH = "/dashboard/"
CONTENT_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
                 ".css": "text/css; charset=utf-8", ".map": "application/json; charset=utf-8",
                 ".json": "application/json; charset=utf-8", ".png": "image/png", ".svg": "image/svg+xml"}
USER_COLUMNS = "id, aud, role, email, email_confirmed_at, last_sign_in_at, raw_app_meta_data, " \
               "raw_user_meta_data, created_at, updated_at"


class State:
    """Files of one state folder."""

    def __init__(self, folder):
        self.dir = pathlib.Path(folder).resolve()
        self.secret_file = self.dir / "jwt-secret"
        self.anon_key_file = self.dir / "anon-key"
        self.service_key_file = self.dir / "service-key"
        self.demo_password_file = self.dir / "demo-password"

    def conninfo(self, user):
        return f"host={self.dir} port=5432 dbname=postgres user={user}"

    def secret(self):
        return self.secret_file.read_bytes().strip()


def write_private(path: pathlib.Path, text: str):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as out:
        out.write(text)


class Pool:
    """A few idle connections for one database role, reused across requests."""

    def __init__(self, conninfo, size=8):
        self.conninfo, self.idle = conninfo, queue.LifoQueue(size)

    def get(self):
        try:
            return self.idle.get_nowait()
        except queue.Empty:
            return psycopg.connect(self.conninfo, autocommit=True)

    def put(self, conn):
        if conn.closed or conn.broken:
            return
        try:
            self.idle.put_nowait(conn)
        except queue.Full:
            conn.close()


def auth_error(status, error, description):
    return status, {}, {"error": error, "error_description": description}


def auth_msg(status, code, message):
    return status, {}, {"code": status, "error_code": code, "msg": message}


class Backend:
    def __init__(self, state: State):
        self.state = state
        self.secret = state.secret()
        self.rest_pool = Pool(state.conninfo("authenticator"))
        self.auth_pool = Pool(state.conninfo("supabase_auth_admin"))
        self.cache = rest.SchemaCache()
        self.rest = rest.Rest(self.cache)
        self.with_conn(self.rest_pool, self.cache.load)

    @staticmethod
    def with_conn(pool, work):
        conn = pool.get()
        try:
            with conn.transaction(), conn.cursor() as cur:
                return work(cur)
        finally:
            pool.put(conn)

    # -- requests ---------------------------------------------------------------------------------

    def dispatch(self, req: rest.Request):
        apikey = req.headers.get("apikey")
        if not apikey:
            return 401, {}, {"message": "No API key found in request",
                             "hint": "No `apikey` request header or url param was found."}
        try:
            key_claims = tokens.decode(apikey, self.secret)
            if key_claims["role"] not in ("anon", "service_role"):
                raise tokens.TokenError("not a project key")
        except tokens.TokenError:
            return 401, {}, {"message": "Invalid API key",
                             "hint": "Double check your Supabase `anon` or `service_role` API key."}
        bearer = req.headers.get("Authorization", "")
        token = bearer[7:].strip() if bearer[:7].lower() == "bearer " else apikey
        if req.path.startswith("/auth/v1/"):
            return self.auth(req, req.path[len("/auth/v1/"):], token)
        if req.path.startswith("/rest/v1/"):
            return self.rest_request(req, req.path[len("/rest/v1/"):], token)
        return 404, {}, {"message": "no Route matched with those values"}

    def rest_request(self, req, target, token):
        try:
            claims = tokens.decode(token, self.secret)
        except tokens.TokenError as exc:
            code = "PGRST303" if str(exc) == "JWT expired" else "PGRST301"
            return 401, {"WWW-Authenticate": 'Bearer error="invalid_token"'}, \
                {"code": code, "details": None, "hint": None, "message": str(exc)}
        if not target.startswith("rpc/") and target not in self.cache.tables:
            self.with_conn(self.rest_pool, self.cache.load)   # a table added since start-up

        def work(cur):
            cur.execute(psycopg.sql.SQL("SET LOCAL ROLE {}").format(psycopg.sql.Identifier(claims["role"])))
            cur.execute("SELECT set_config('request.jwt.claims', %s, true), set_config('request.method', %s, true),"
                        " set_config('request.path', %s, true)", (json.dumps(claims), req.method, req.path))
            return self.rest.handle(cur, req, target, claims["role"] == "anon")

        try:
            return self.with_conn(self.rest_pool, work)
        except rest.ApiError as exc:
            return exc.status, {}, exc.body

    # -- auth ---------------------------------------------------------------------------------------

    def auth(self, req, route, token):
        grant = dict(req.params).get("grant_type")
        try:
            body = json.loads(req.body or b"{}")
        except ValueError:
            return auth_msg(400, "bad_json", "Could not parse request body as JSON")
        if not isinstance(body, dict):
            return auth_msg(400, "bad_json", "Could not parse request body as JSON")
        if req.method == "POST" and route == "token" and grant == "password":
            return self.with_conn(self.auth_pool, lambda cur: self.password_grant(cur, body))
        if req.method == "POST" and route == "token" and grant == "refresh_token":
            return self.with_conn(self.auth_pool, lambda cur: self.refresh_grant(cur, body))
        if req.method == "POST" and route == "token":
            return auth_error(400, "unsupported_grant_type", "unsupported grant_type")
        if req.method == "POST" and route == "signup":
            return self.with_conn(self.auth_pool, lambda cur: self.sign_up(cur, body, session=True))
        try:
            claims = tokens.decode(token, self.secret)
        except tokens.TokenError as exc:
            return auth_msg(401, "bad_jwt", f"invalid JWT: {exc}")
        if req.method == "GET" and route == "user" and claims["role"] == "authenticated":
            return self.with_conn(self.auth_pool, lambda cur: self.get_user(cur, claims["sub"]))
        if req.method == "POST" and route == "logout" and claims["role"] == "authenticated":
            return self.with_conn(self.auth_pool, lambda cur: self.log_out(cur, claims["sub"]))
        if req.method == "POST" and route == "admin/users":
            if claims["role"] != "service_role":
                return auth_msg(403, "not_admin", "User not allowed")
            return self.with_conn(self.auth_pool, lambda cur: self.sign_up(cur, body, session=False))
        return auth_msg(404, "not_found", "Not found")

    @staticmethod
    def user_json(row):
        keys = ["id", "aud", "role", "email", "email_confirmed_at", "last_sign_in_at", "app_metadata",
                "user_metadata", "created_at", "updated_at"]
        user = dict(zip(keys, row))
        for key, value in user.items():
            if hasattr(value, "isoformat"):
                user[key] = value.isoformat()
        user["id"] = str(user["id"])
        return user

    def session(self, cur, user_row):
        user = self.user_json(user_row)
        now = int(time.time())
        access = tokens.encode({"aud": "authenticated", "exp": now + ACCESS_TOKEN_SECONDS, "iat": now,
                                "sub": user["id"], "email": user["email"], "role": "authenticated",
                                "app_metadata": user["app_metadata"], "user_metadata": user["user_metadata"]},
                               self.secret)
        refresh = secrets.token_urlsafe(32)
        cur.execute("INSERT INTO auth.refresh_tokens (token_hash, user_id) VALUES (%s, %s)",
                    (hashlib.sha256(refresh.encode()).hexdigest(), user["id"]))
        return 200, {}, {"access_token": access, "token_type": "bearer", "expires_in": ACCESS_TOKEN_SECONDS,
                         "expires_at": now + ACCESS_TOKEN_SECONDS, "refresh_token": refresh, "user": user}

    def password_grant(self, cur, body):
        email, password = body.get("email"), body.get("password")
        if not isinstance(email, str) or not isinstance(password, str) or not email or not password:
            return auth_error(400, "invalid_request", "missing email or phone")
        cur.execute(f"UPDATE auth.users SET last_sign_in_at = now() WHERE lower(email) = lower(%s) "
                    f"AND encrypted_password = extensions.crypt(%s, encrypted_password) RETURNING {USER_COLUMNS}",
                    (email, password))
        row = cur.fetchone()
        if row is None:
            return auth_error(400, "invalid_grant", "Invalid login credentials")
        return self.session(cur, row)

    def refresh_grant(self, cur, body):
        token = body.get("refresh_token")
        if not isinstance(token, str) or not token:
            return auth_error(400, "invalid_request", "refresh_token required")
        cur.execute("SELECT id, user_id, revoked FROM auth.refresh_tokens WHERE token_hash = %s FOR UPDATE",
                    (hashlib.sha256(token.encode()).hexdigest(),))
        found = cur.fetchone()
        if found is None:
            return auth_error(400, "invalid_grant", "Invalid Refresh Token: Refresh Token Not Found")
        if found[2]:
            return auth_error(400, "invalid_grant", "Invalid Refresh Token: Already Used")
        cur.execute("UPDATE auth.refresh_tokens SET revoked = true WHERE id = %s", (found[0],))
        cur.execute(f"SELECT {USER_COLUMNS} FROM auth.users WHERE id = %s", (found[1],))
        return self.session(cur, cur.fetchone())

    def sign_up(self, cur, body, session):
        email, password = body.get("email"), body.get("password")
        if not isinstance(email, str) or not EMAIL_RE.match(email):
            return auth_msg(400, "validation_failed", "Unable to validate email address: invalid format")
        if not isinstance(password, str) or len(password) < 6:
            return auth_msg(422, "weak_password", "Password should be at least 6 characters.")
        cur.execute("SELECT 1 FROM auth.users WHERE lower(email) = lower(%s)", (email,))
        if cur.fetchone():
            return auth_msg(422, "user_already_exists", "User already registered")
        cur.execute(f"INSERT INTO auth.users (email, encrypted_password, email_confirmed_at) "
                    f"VALUES (lower(%s), extensions.crypt(%s, extensions.gen_salt('bf')), now()) "
                    f"RETURNING {USER_COLUMNS}", (email, password))
        row = cur.fetchone()
        return self.session(cur, row) if session else (200, {}, self.user_json(row))

    def get_user(self, cur, user_id):
        cur.execute(f"SELECT {USER_COLUMNS} FROM auth.users WHERE id = %s", (user_id,))
        row = cur.fetchone()
        return (200, {}, self.user_json(row)) if row else auth_msg(404, "user_not_found", "User not found")

    @staticmethod
    def log_out(cur, user_id):
        cur.execute("UPDATE auth.refresh_tokens SET revoked = true WHERE user_id = %s", (user_id,))
        return 204, {}, None


class Dashboard:
    """The built web dashboard's files under /dashboard/, and its config.json: the project's public anon key (the
    page talks to this same origin)."""

    def __init__(self, folder: pathlib.Path, anon_key: str):
        self.folder = folder.resolve()
        self.config = json.dumps({"anonKey": anon_key}).encode()

    def get(self, path):
        """(status, headers, body) for a GET of `path`, which starts with DASHBOARD_PATH."""
        name = path[len(DASHBOARD_PATH):] or "index.html"
        if name == "config.json":
            return 200, {"Content-Type": CONTENT_TYPES[".json"]}, self.config
        target = (self.folder / name).resolve()
        if not target.is_relative_to(self.folder) or not target.is_file():
            if not (self.folder / "index.html").is_file():
                return 404, {"Content-Type": "text/plain; charset=utf-8"}, \
                    b"The dashboard is not built: run npm run build in web/ (scripts/run does).\n"
            return 404, {"Content-Type": "text/plain; charset=utf-8"}, b"Not found\n"
        return 200, {"Content-Type": CONTENT_TYPES.get(target.suffix, "application/octet-stream")}, target.read_bytes()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    backend: Backend = None
    dashboard: Dashboard = None

    def send_plain(self, status, headers, data):
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Cache-Control", "no-cache")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def handle_any(self):
        url = urlsplit(self.path)
        if self.command in ("GET", "HEAD") and (url.path + "/").startswith(DASHBOARD_PATH):
            if url.path + "/" == DASHBOARD_PATH:
                return self.send_plain(301, {"Location": DASHBOARD_PATH}, b"")
            return self.send_plain(*self.dashboard.get(url.path))
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        req = rest.Request(self.command, url.path, parse_qsl(url.query, keep_blank_values=True),
                           self.headers, body)
        try:
            status, headers, payload = self.backend.dispatch(req)
        except Exception as exc:  # a bug or a lost database: answer instead of dropping the client
            self.log_error("internal error: %r", exc)
            status, headers, payload = 500, {}, {"code": "XX000", "details": None, "hint": None,
                                                 "message": "internal server error"}
        data = b"" if payload is None or self.command == "HEAD" else json.dumps(payload, separators=(",", ":")).encode()
        self.send_response(status)
        headers.setdefault("Content-Type", "application/json; charset=utf-8")
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_HEAD = do_POST = do_PATCH = do_DELETE = handle_any

    def do_OPTIONS(self):
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Allow-Methods", "GET, HEAD, POST, PATCH, DELETE, OPTIONS")
        self.send_header("Access-Control-Allow-Headers",
                         "apikey, authorization, content-type, prefer, accept, x-client-info, range")
        self.send_header("Content-Length", "0")
        self.end_headers()


# -- subcommands ------------------------------------------------------------------------------------

def setup(state: State, backend_dir: pathlib.Path, demo_email: str):
    if not state.secret_file.exists():
        write_private(state.secret_file, secrets.token_urlsafe(48) + "\n")
    issued = int(time.time())
    for role, path in (("anon", state.anon_key_file), ("service_role", state.service_key_file)):
        if not path.exists():
            write_private(path, tokens.api_key(role, state.secret(), issued) + "\n")
    if not state.demo_password_file.exists():
        write_private(state.demo_password_file, secrets.token_urlsafe(12) + "\n")
    demo_password = state.demo_password_file.read_text().strip()

    with psycopg.connect(state.conninfo("postgres"), autocommit=True) as conn:
        conn.execute("CREATE SCHEMA IF NOT EXISTS supabase_migrations")
        conn.execute("CREATE TABLE IF NOT EXISTS supabase_migrations.schema_migrations "
                     "(version text PRIMARY KEY, applied_at timestamptz NOT NULL DEFAULT now())")
        done = {row[0] for row in conn.execute("SELECT version FROM supabase_migrations.schema_migrations")}
        files = [("local-bootstrap", backend_dir / "local" / "bootstrap.sql")]
        files += [(p.stem, p) for p in sorted((backend_dir / "migrations").glob("*.sql"))]
        for version, path in files:
            if version in done:
                continue
            with conn.transaction():
                conn.execute(path.read_text())
                conn.execute("INSERT INTO supabase_migrations.schema_migrations (version) VALUES (%s)", (version,))
            print(f"applied {path.name}", file=sys.stderr)
        with conn.transaction():
            conn.execute("INSERT INTO auth.users (email, encrypted_password, email_confirmed_at) "
                         "VALUES (%s, extensions.crypt(%s, extensions.gen_salt('bf')), now()) "
                         "ON CONFLICT (email) DO UPDATE SET encrypted_password = EXCLUDED.encrypted_password "
                         "WHERE NOT (auth.users.encrypted_password = extensions.crypt(%s, auth.users.encrypted_password))",
                         (demo_email, demo_password, demo_password))
        approve(state, demo_email)


def approve(state: State, email: str) -> bool:
    with psycopg.connect(state.conninfo("postgres"), autocommit=True) as conn:
        row = conn.execute("UPDATE public.user_approvals SET approved = true, approved_at = coalesce(approved_at, now()) "
                           "WHERE user_id = (SELECT id FROM auth.users WHERE lower(email) = lower(%s)) RETURNING user_id",
                           (email,)).fetchone()
    return row is not None


def serve(state: State, port: int, web: pathlib.Path):
    Handler.backend = Backend(state)
    Handler.dashboard = Dashboard(web, state.anon_key_file.read_text().strip())
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    port_file = state.dir / "server.port"
    port_file.write_text(f"{server.server_address[1]}\n")
    (state.dir / "server.pid").write_text(f"{os.getpid()}\n")
    try:
        server.serve_forever()
    finally:
        port_file.unlink(missing_ok=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=["setup", "serve", "approve"])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--backend", default=str(pathlib.Path(__file__).resolve().parent.parent))
    parser.add_argument("--demo-email", default="demo@example.com")
    parser.add_argument("--email")
    parser.add_argument("--web", default=str(pathlib.Path(__file__).resolve().parents[2] / "web" / "dist"))
    args = parser.parse_args()
    state = State(args.dir)
    if args.command == "setup":
        setup(state, pathlib.Path(args.backend), args.demo_email)
    elif args.command == "serve":
        serve(state, args.port, pathlib.Path(args.web))
    else:
        if not approve(state, args.email or ""):
            sys.exit(f"no account with the e-mail address {args.email!r}")
        print(f"approved {args.email}")


if __name__ == "__main__":
    main()
