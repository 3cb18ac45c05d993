"""The PostgREST subset: table reads and writes with filters, and function calls.

Every statement is composed with psycopg.sql: table and column names must be in the schema
cache and travel as quoted identifiers, values travel as parameters, and the only SQL words
that come from a request are picked from fixed tables here.
"""

import json

import psycopg
from psycopg import sql

COMPARISONS = {"eq": "=", "neq": "<>", "gt": ">", "gte": ">=", "lt": "<", "lte": "<=",
               "like": "LIKE", "ilike": "ILIKE"}
IS_VALUES = {"null": "NULL", "true": "TRUE", "false": "FALSE", "unknown": "UNKNOWN"}
RESERVED_PARAMS = {"select", "order", "limit", "offset", "on_conflict", "columns"}
SINGLE_OBJECT = "application/vnd.pgrst.object+json"


class ApiError(Exception):
    def __init__(self, status, code, message, details=None, hint=None):
        super().__init__(message)
        self.status = status
        self.body = {"code": code, "details": details, "hint": hint, "message": message}


def parse_error(message, details=None):
    return ApiError(400, "PGRST100", message, details)


def status_for_sqlstate(state: str, anonymous: bool) -> int:
    """HTTP status for a database error, as PostgREST maps them."""
    if state == "42501":
        return 401 if anonymous else 403
    if state in ("23503", "23505"):
        return 409
    if state in ("42883", "42P01"):
        return 404
    if state == "25006":
        return 405
    if state.startswith(("08", "53", "57")) or state == "40001":
        return 503
    if state.startswith(("09", "25", "2D", "38", "39", "3B", "40", "54", "55", "58", "F0", "HV", "XX")):
        return 500
    if state.startswith(("0L", "0P", "28")):
        return 403
    return 400


class SchemaCache:
    """Tables, columns, primary keys and functions of the public schema."""

    def __init__(self):
        self.tables = {}
        self.functions = {}

    def load(self, cur):
        cur.execute("""
            select c.relname, a.attname, coalesce(i.indisprimary, false)
            from pg_class c
            join pg_namespace n on n.oid = c.relnamespace
            join pg_attribute a on a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped
            left join pg_index i on i.indrelid = c.oid and i.indisprimary and a.attnum = any(i.indkey)
            where n.nspname = 'public' and c.relkind in ('r', 'v', 'p')
            order by c.relname, a.attnum""")
        tables = {}
        for table, column, primary in cur.fetchall():
            entry = tables.setdefault(table, {"columns": [], "pk": []})
            entry["columns"].append(column)
            if primary:
                entry["pk"].append(column)
        cur.execute("""
            select p.proname, coalesce(p.proargnames, '{}'),
                   array(select format_type(t, null) from unnest(p.proargtypes) t),
                   p.proretset, format_type(p.prorettype, null)
            from pg_proc p join pg_namespace n on n.oid = p.pronamespace
            where n.nspname = 'public' and p.prokind = 'f'""")
        functions = {}
        for name, arg_names, arg_types, returns_set, return_type in cur.fetchall():
            args = list(zip(arg_names[:len(arg_types)], arg_types))
            functions.setdefault(name, []).append(
                {"args": args, "set": returns_set, "returns": return_type})
        self.tables, self.functions = tables, functions


class Request:
    """What a REST handler needs from the HTTP layer."""

    def __init__(self, method, path, params, headers, body):
        self.method, self.path, self.params, self.headers, self.body = method, path, params, headers, body

    def prefer(self):
        values = {}
        for item in self.headers.get("Prefer", "").split(","):
            key, _, value = item.strip().partition("=")
            if key:
                values[key] = value
        return values


class Rest:
    def __init__(self, cache: SchemaCache):
        self.cache = cache

    # -- names ---------------------------------------------------------------------------------

    def table(self, name):
        if name not in self.cache.tables:
            raise ApiError(404, "PGRST205", f"Could not find the table 'public.{name}' in the schema cache")
        return self.cache.tables[name]

    @staticmethod
    def column(table, info, name):
        if name not in info["columns"]:
            raise ApiError(400, "42703", f"column {table}.{name} does not exist")
        return sql.Identifier(table, name)

    def select_list(self, table, info, text):
        if text in (None, "", "*"):
            return sql.SQL("{}.*").format(sql.Identifier(table))
        items = []
        for item in text.split(","):
            item = item.strip()
            if item == "*":
                items.append(sql.SQL("{}.*").format(sql.Identifier(table)))
            elif "(" in item or ":" in item:
                raise parse_error(f"unsupported select item: {item}", "only column names and * are supported")
            else:
                items.append(self.column(table, info, item))
        return sql.SQL(", ").join(items)

    # -- query string ----------------------------------------------------------------------------

    def where(self, table, info, params):
        conditions, values = [], []
        for key, text in params:
            if key in RESERVED_PARAMS:
                continue
            if key in ("or", "and", "not.or", "not.and"):
                raise parse_error("logical filter trees are not supported")
            ident = self.column(table, info, key)
            negate = text.startswith("not.")
            if negate:
                text = text[4:]
            op, dot, value = text.partition(".")
            if not dot:
                raise parse_error(f'"failed to parse filter ({text})" (line 1, column 1)')
            if op in COMPARISONS:
                if op in ("like", "ilike"):
                    value = value.replace("*", "%")
                cond = sql.SQL("{} {} %s").format(ident, sql.SQL(COMPARISONS[op]))
                values.append(value)
            elif op == "is":
                if value.lower() not in IS_VALUES:
                    raise parse_error(f'"failed to parse filter (is.{value})" (line 1, column 4)')
                cond = sql.SQL("{} IS {}").format(ident, sql.SQL(IS_VALUES[value.lower()]))
            elif op == "in":
                items = self.in_list(value)
                if items:
                    cond = sql.SQL("{} IN ({})").format(ident, sql.SQL(", ").join(sql.Placeholder() * len(items)))
                    values.extend(items)
                else:
                    cond = sql.SQL("false")
            else:
                raise parse_error(f'"failed to parse filter ({op}.{value})" (line 1, column 1)',
                                  f"unknown operator {op}")
            conditions.append(sql.SQL("NOT ({})").format(cond) if negate else cond)
        if not conditions:
            return sql.SQL(""), values
        return sql.SQL(" WHERE ") + sql.SQL(" AND ").join(conditions), values

    @staticmethod
    def in_list(text):
        if not (text.startswith("(") and text.endswith(")")):
            raise parse_error(f'"failed to parse filter (in.{text})" (line 1, column 4)')
        items, current, quoted, escaped, had_quotes = [], "", False, False, False
        for ch in text[1:-1]:
            if escaped:
                current, escaped = current + ch, False
            elif ch == "\\" and quoted:
                escaped = True
            elif ch == '"':
                quoted, had_quotes = not quoted, True
            elif ch == "," and not quoted:
                items.append(current if had_quotes else current.strip())
                current, had_quotes = "", False
            else:
                current += ch
        if text[1:-1] or had_quotes:
            items.append(current if had_quotes else current.strip())
        return items

    def order_by(self, table, info, text):
        if not text:
            return sql.SQL("")
        terms = []
        for item in text.split(","):
            name, *modifiers = item.strip().split(".")
            term = [self.column(table, info, name)]
            for modifier in modifiers:
                words = {"asc": "ASC", "desc": "DESC", "nullsfirst": "NULLS FIRST", "nullslast": "NULLS LAST"}
                if modifier not in words:
                    raise parse_error(f'"failed to parse order ({item})" (line 1, column 1)')
                term.append(sql.SQL(words[modifier]))
            terms.append(sql.SQL(" ").join(term))
        return sql.SQL(" ORDER BY ") + sql.SQL(", ").join(terms)

    @staticmethod
    def count(params, key):
        text = dict(params).get(key)
        if text is None:
            return None
        if not text.isdigit():
            raise parse_error(f'"failed to parse {key} ({text})" (line 1, column 1)')
        return int(text)

    # -- handlers --------------------------------------------------------------------------------

    def handle(self, cur, req: Request, table_name: str, anonymous: bool):
        """Runs one request inside the caller's transaction; returns (status, headers, body)."""
        try:
            if table_name.startswith("rpc/"):
                if req.method != "POST":
                    raise ApiError(405, "PGRST117", f"Unsupported HTTP method: {req.method}")
                return self.call(cur, req, table_name[4:])
            info = self.table(table_name)
            handler = {"GET": self.read, "HEAD": self.read, "POST": self.insert,
                       "PATCH": self.update, "DELETE": self.delete}.get(req.method)
            if handler is None:
                raise ApiError(405, "PGRST117", f"Unsupported HTTP method: {req.method}")
            return handler(cur, req, table_name, info)
        except psycopg.Error as exc:
            diag = exc.diag
            state = exc.sqlstate or "XX000"
            raise ApiError(status_for_sqlstate(state, anonymous), state, diag.message_primary or str(exc),
                           diag.message_detail, diag.message_hint) from exc

    def respond_rows(self, req, status, rows):
        if SINGLE_OBJECT in req.headers.get("Accept", ""):
            if len(rows) != 1:
                raise ApiError(406, "PGRST116", "JSON object requested, multiple (or no) rows returned",
                               f"The result contains {len(rows)} rows")
            return status, {"Content-Type": SINGLE_OBJECT + "; charset=utf-8"}, rows[0]
        return status, {}, rows

    def read(self, cur, req, table, info):
        where, values = self.where(table, info, req.params)
        query = sql.SQL("SELECT {} FROM {}").format(
            self.select_list(table, info, dict(req.params).get("select")), sql.Identifier("public", table))
        query += where + self.order_by(table, info, dict(req.params).get("order"))
        limit, offset = self.count(req.params, "limit"), self.count(req.params, "offset")
        if limit is not None:
            query += sql.SQL(" LIMIT %s")
            values.append(limit)
        if offset is not None:
            query += sql.SQL(" OFFSET %s")
            values.append(offset)
        rows = self.fetch_json(cur, query, values)
        first = offset or 0
        status, headers, body = self.respond_rows(req, 200, rows)
        headers["Content-Range"] = f"{first}-{first + len(rows) - 1}/*" if rows else "*/*"
        return status, headers, body

    @staticmethod
    def fetch_json(cur, query, values):
        wrapped = sql.SQL("WITH _q AS ({}) SELECT coalesce(json_agg(_q), '[]'::json) FROM _q").format(query)
        cur.execute(wrapped, values)
        return cur.fetchone()[0]

    def write(self, cur, req, table, info, query, values, success):
        """Runs a write; with return=representation the affected rows are the body."""
        if req.prefer().get("return") == "representation":
            query += sql.SQL(" RETURNING {}").format(self.select_list(table, info, dict(req.params).get("select")))
            rows = self.fetch_json(cur, query, values)
            return self.respond_rows(req, 201 if req.method == "POST" else 200, rows)
        cur.execute(query, values)
        return success, {}, None

    def body_json(self, req):
        try:
            return json.loads(req.body or b"null")
        except ValueError as exc:
            raise ApiError(400, "PGRST102", "Empty or invalid json", str(exc)) from exc

    def insert(self, cur, req, table, info):
        body = self.body_json(req)
        rows = body if isinstance(body, list) else [body]
        if not all(isinstance(row, dict) for row in rows):
            raise ApiError(400, "PGRST102", "Empty or invalid json")
        if not rows:
            return self.respond_rows(req, 201, []) if req.prefer().get("return") == "representation" \
                else (201, {}, None)
        keys = list(rows[0])
        if any(set(row) != set(keys) for row in rows):
            raise ApiError(400, "PGRST102", "All object keys must match")
        for key in keys:
            if key not in info["columns"]:
                raise ApiError(400, "PGRST204", f"Could not find the '{key}' column of '{table}' in the schema cache")
        target = sql.Identifier("public", table)
        columns = sql.SQL(", ").join(sql.Identifier(k) for k in keys)
        if keys:
            query = sql.SQL("INSERT INTO {} ({}) SELECT {} FROM json_populate_recordset(NULL::{}, %s::json)").format(
                target, columns, columns, target)
            values = [json.dumps(rows)]
        else:
            query, values = sql.SQL("INSERT INTO {} DEFAULT VALUES").format(target), []
        resolution = req.prefer().get("resolution")
        if resolution in ("merge-duplicates", "ignore-duplicates") and keys:
            conflict_text = dict(req.params).get("on_conflict")
            conflict = conflict_text.split(",") if conflict_text else info["pk"]
            for name in conflict:
                self.column(table, info, name)
            updates = [k for k in keys if k not in conflict]
            query += sql.SQL(" ON CONFLICT ({}) ").format(sql.SQL(", ").join(sql.Identifier(c) for c in conflict))
            if resolution == "merge-duplicates" and updates:
                query += sql.SQL("DO UPDATE SET ") + sql.SQL(", ").join(
                    sql.SQL("{} = EXCLUDED.{}").format(sql.Identifier(k), sql.Identifier(k)) for k in updates)
            else:
                query += sql.SQL("DO NOTHING")
        return self.write(cur, req, table, info, query, values, 201)

    def filtered(self, req, table, info, verb):
        where, values = self.where(table, info, req.params)
        if not [k for k, _ in req.params if k not in RESERVED_PARAMS]:
            # Like the hosted project (pg-safeupdate): no table-wide writes through the API.
            raise ApiError(400, "21000", f"{verb} requires a WHERE clause")
        return where, values

    def update(self, cur, req, table, info):
        body = self.body_json(req)
        if not isinstance(body, dict):
            raise ApiError(400, "PGRST102", "Empty or invalid json")
        for key in body:
            if key not in info["columns"]:
                raise ApiError(400, "PGRST204", f"Could not find the '{key}' column of '{table}' in the schema cache")
        where, values = self.filtered(req, table, info, "UPDATE")
        if not body:
            return (200, {}, []) if req.prefer().get("return") == "representation" else (204, {}, None)
        assignments = sql.SQL(", ").join(
            sql.SQL("{} = _body.{}").format(sql.Identifier(k), sql.Identifier(k)) for k in body)
        query = sql.SQL("UPDATE {} SET {} FROM json_populate_record(NULL::{}, %s::json) AS _body").format(
            sql.Identifier("public", table), assignments, sql.Identifier("public", table))
        return self.write(cur, req, table, info, query + where, [json.dumps(body)] + values, 204)

    def delete(self, cur, req, table, info):
        where, values = self.filtered(req, table, info, "DELETE")
        query = sql.SQL("DELETE FROM {}").format(sql.Identifier("public", table)) + where
        return self.write(cur, req, table, info, query, values, 204)

    def call(self, cur, req, name):
        body = self.body_json(req) if req.body else {}
        if not isinstance(body, dict):
            raise ApiError(400, "PGRST102", "Empty or invalid json")
        candidates = [f for f in self.cache.functions.get(name, []) if {a for a, _ in f["args"]} == set(body)]
        if not candidates:
            wanted = ", ".join(sorted(body))
            raise ApiError(404, "PGRST202", f"Could not find the function public.{name}({wanted}) in the schema cache")
        function = candidates[0]
        args, values = [], []
        for arg, arg_type in function["args"]:
            value = body[arg]
            args.append(sql.SQL("{} => %s::{}").format(sql.Identifier(arg), sql.SQL(arg_type)))
            values.append(None if value is None else value if isinstance(value, str) else json.dumps(value))
        call = sql.SQL("{}({})").format(sql.Identifier("public", name), sql.SQL(", ").join(args))
        if function["set"]:
            query = sql.SQL("SELECT coalesce(json_agg(_r), '[]'::json) FROM {} AS _r").format(call)
        elif function["returns"] == "void":
            cur.execute(sql.SQL("SELECT {}").format(call), values)
            return 204, {}, None
        else:
            query = sql.SQL("SELECT to_json({})").format(call)
        cur.execute(query, values)
        return 200, {}, cur.fetchone()[0]
