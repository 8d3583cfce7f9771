"""Creating a silence in Alertmanager: ``POST <base_url>/api/v2/silences`` with a body from acks.py.

Blocking on purpose (stdlib urllib only): the relay calls it from a worker thread, and a silence is
one request now and then, not a stream. A failure is a SilenceError with one sentence and ``retry``:
whether the same request can succeed later (Alertmanager down, slow, restarting, or asking to slow
down) or never will as it is (the body refused, the URL or the credentials wrong).

The base URL may carry a path prefix (an Alertmanager behind a proxy at /alertmanager, or started
with --web.route-prefix) and credentials, ``http://user:password@host``: those are sent as Basic
auth and never written into an error text, which ends up in logs.
"""

from __future__ import annotations

import base64
import http.client
import json
import ssl
import urllib.error
import urllib.parse
import urllib.request
from typing import Any, Mapping, NoReturn, Optional

API_PATH = "/api/v2/silences"
MAX_ANSWER_BYTES = 64 * 1024    # a silence ID, or an error text; anything longer is not Alertmanager's answer
MAX_LIST_BYTES = 16 << 20       # every silence Alertmanager holds, expired ones included
MAX_QUOTED = 200                # of Alertmanager's error text, in ours
RETRIED_STATUSES = (408, 429)   # 4xx that say "later", not "never"


class SilenceError(Exception):
    """The silence was not made; the text is one sentence, ``retry`` whether trying again may help."""

    def __init__(self, sentence: str, retry: bool) -> None:
        super().__init__(sentence)
        self.retry = retry


class _NoRedirects(urllib.request.HTTPRedirectHandler):
    """Redirects are answered as they came: urllib would follow a POST as a GET without its body, and
    carry the Authorization header to whatever host the redirect names."""

    def redirect_request(self, req: urllib.request.Request, fp: Any, code: int, msg: str,
                         headers: Any, newurl: str) -> None:
        return None


def _endpoint(base_url: str) -> tuple[str, str, Optional[str]]:
    """The silences URL without credentials, the same without its query for error texts (a query may
    hold a token), and the Basic auth header value of the URL's credentials if it has any."""
    try:
        parts = urllib.parse.urlsplit(base_url.strip())
        port = parts.port
    except ValueError as wrong:         # urllib's reasons name the port or the brackets, not the userinfo
        raise SilenceError("The Alertmanager URL cannot be read: %s." % str(wrong).rstrip("."), retry=False) from None
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise SilenceError("The Alertmanager URL must be an http:// or https:// URL with a host.", retry=False)
    host = parts.hostname
    if ":" in host:
        host = "[%s]" % host                     # an IPv6 address, as a URL writes it
    netloc = host if port is None else "%s:%d" % (host, port)
    path = parts.path.rstrip("/") + API_PATH
    url = urllib.parse.urlunsplit((parts.scheme, netloc, path, parts.query, ""))
    where = urllib.parse.urlunsplit((parts.scheme, netloc, path, "", ""))
    authorization = None
    if parts.username is not None or parts.password is not None:
        user = urllib.parse.unquote(parts.username or "")
        password = urllib.parse.unquote(parts.password or "")
        token = base64.b64encode(("%s:%s" % (user, password)).encode("utf-8")).decode("ascii")
        authorization = "Basic " + token
    return url, where, authorization


def _quoted(raw: bytes) -> str:
    """Alertmanager's own reason, short and on one line: it names the field that was wrong."""
    text = raw.decode("utf-8", "replace")
    try:
        answer: object = json.loads(text)
    except ValueError:
        answer = text
    if isinstance(answer, dict):
        answer = answer.get("message")          # the API's validation errors: {"code": ..., "message": ...}
    decoded = " ".join((answer if isinstance(answer, str) else text).split())
    decoded = decoded.rstrip(".")             # the sentence that quotes it ends with its own
    if len(decoded) > MAX_QUOTED:
        decoded = decoded[:MAX_QUOTED].rstrip() + " (cut)"
    return decoded


def _refused(where: str, status: int, raw: bytes) -> NoReturn:
    reason = _quoted(raw)
    said = ": %s" % reason if reason else ""
    if 300 <= status < 400:
        raise SilenceError("Alertmanager at %s answered %d, a redirect; set its URL to where it redirects to."
                           % (where, status), retry=False)
    if status >= 500 or status in RETRIED_STATUSES:
        raise SilenceError("Alertmanager at %s answered %d%s." % (where, status, said), retry=True)
    if status in (401, 403):
        raise SilenceError("Alertmanager at %s refused the credentials (%d)%s." % (where, status, said), retry=False)
    raise SilenceError("Alertmanager at %s refused the silence (%d)%s." % (where, status, said), retry=False)


def _silence_id(where: str, raw: bytes) -> str:
    try:
        answer = json.loads(raw)
    except (ValueError, UnicodeDecodeError):
        answer = None
    silence_id = answer.get("silenceID") if isinstance(answer, dict) else None
    if not isinstance(silence_id, str) or not silence_id:
        # Something answered that is not Alertmanager (a proxy's login page...): sending again would not change it.
        raise SilenceError("The answer from %s has no silenceID; is the URL Alertmanager's?" % where, retry=False)
    return silence_id


def post_silence(base_url: str, body: dict[str, Any], timeout: float = 10.0,
                 ssl_context: Optional[ssl.SSLContext] = None, headers: Optional[Mapping[str, str]] = None) -> str:
    """Creates the silence ``body`` in the Alertmanager at ``base_url`` and returns its silence ID.

    ``headers`` are sent as well (an Authorization of their own takes the place of the URL's
    credentials). Raises SilenceError.
    """
    where, raw = _exchange(base_url, json.dumps(body).encode("utf-8"), timeout, ssl_context, headers)
    return _silence_id(where, raw)


def list_silences(base_url: str, timeout: float = 10.0, ssl_context: Optional[ssl.SSLContext] = None,
                  headers: Optional[Mapping[str, str]] = None) -> list[dict[str, Any]]:
    """The silences the Alertmanager at ``base_url`` holds (``GET /api/v2/silences``). Raises SilenceError."""
    where, raw = _exchange(base_url, None, timeout, ssl_context, headers, MAX_LIST_BYTES)
    try:
        answer = json.loads(raw)
    except (ValueError, UnicodeDecodeError):
        answer = None
    if not isinstance(answer, list) or not all(isinstance(item, dict) for item in answer):
        raise SilenceError("The answer from %s is no list of silences; is the URL Alertmanager's?" % where, retry=False)
    return answer


def _exchange(base_url: str, data: Optional[bytes], timeout: float, ssl_context: Optional[ssl.SSLContext],
              headers: Optional[Mapping[str, str]], limit: int = MAX_ANSWER_BYTES) -> tuple[str, bytes]:
    """POSTs ``data`` to the silences URL (GETs it when None); (the URL for error texts, the 2xx answer)."""
    url, where, authorization = _endpoint(base_url)
    sent = {"Content-Type": "application/json", "Accept": "application/json"}
    if authorization is not None:
        sent["Authorization"] = authorization
    for name, value in (headers or {}).items():
        for old in [old for old in sent if old.lower() == name.lower()]:
            del sent[old]
        sent[name] = value
    request = urllib.request.Request(url, data=data, method="GET" if data is None else "POST", headers=sent)
    opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=ssl_context), _NoRedirects())
    try:
        with opener.open(request, timeout=timeout) as answer:
            raw = answer.read(limit)
            status = answer.status
    except urllib.error.HTTPError as refusal:
        try:
            raw = refusal.read(MAX_ANSWER_BYTES)
        except (OSError, http.client.HTTPException):
            raw = b""
        finally:
            refusal.close()
        _refused(where, refusal.code, raw)
    except urllib.error.URLError as failure:
        reason = failure.reason
        if isinstance(reason, ssl.SSLCertVerificationError):
            # A certificate that does not verify stays so until someone changes it or the configuration.
            raise SilenceError("Alertmanager's certificate at %s does not verify: %s."
                               % (where, reason.verify_message or reason), retry=False) from None
        raise SilenceError("Alertmanager at %s cannot be reached: %s." % (where, _reason(reason)),
                           retry=True) from None
    except (OSError, http.client.HTTPException) as failure:
        # During the answer: a timeout or a dropped connection. A silence posted may exist already: the
        # silencer looks for it before it posts again.
        raise SilenceError("Alertmanager at %s did not answer in full: %s." % (where, _reason(failure)),
                           retry=True) from None
    if not 200 <= status < 300:
        _refused(where, status, raw)
    return where, raw


def _reason(failure: object) -> str:
    if isinstance(failure, TimeoutError):
        return "no answer within the timeout"
    if isinstance(failure, ConnectionRefusedError):
        return "connection refused"
    text = str(failure).strip() or type(failure).__name__
    return text.rstrip(".")
