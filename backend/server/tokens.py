"""HS256 JSON Web Tokens, the kind the hosted backend issues and the database trusts."""

import base64
import hashlib
import hmac
import json
import time

API_ROLES = ("anon", "authenticated", "service_role")


class TokenError(Exception):
    pass


def _b64encode(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def _b64decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def _compact(value) -> bytes:
    return json.dumps(value, separators=(",", ":")).encode()


def encode(claims: dict, secret: bytes) -> str:
    signing_input = _b64encode(_compact({"alg": "HS256", "typ": "JWT"})) + "." + _b64encode(_compact(claims))
    signature = hmac.new(secret, signing_input.encode("ascii"), hashlib.sha256).digest()
    return signing_input + "." + _b64encode(signature)


def decode(token: str, secret: bytes, now: float | None = None) -> dict:
    """Verifies signature, expiry and role; returns the claims."""
    parts = token.split(".")
    if len(parts) != 3:
        raise TokenError("JWT could not be decoded")
    try:
        header = json.loads(_b64decode(parts[0]))
        claims = json.loads(_b64decode(parts[1]))
        signature = _b64decode(parts[2])
    except (ValueError, UnicodeDecodeError) as exc:
        raise TokenError("JWT could not be decoded") from exc
    if not isinstance(header, dict) or header.get("alg") != "HS256" or not isinstance(claims, dict):
        raise TokenError("JWT could not be decoded")
    expected = hmac.new(secret, (parts[0] + "." + parts[1]).encode("ascii"), hashlib.sha256).digest()
    if not hmac.compare_digest(expected, signature):
        raise TokenError("JWSError JWSInvalidSignature")
    exp = claims.get("exp")
    if exp is not None and (not isinstance(exp, (int, float)) or exp <= (now or time.time())):
        raise TokenError("JWT expired")
    if claims.get("role") not in API_ROLES:
        raise TokenError("JWT role is not allowed")
    return claims


def api_key(role: str, secret: bytes, issued_at: int) -> str:
    """A long-lived project key (anon or service_role), shaped like the hosted project's keys."""
    return encode({"iss": "supabase-local", "role": role, "iat": issued_at,
                   "exp": issued_at + 10 * 365 * 24 * 3600}, secret)
