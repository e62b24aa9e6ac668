"""A local fake of the OpenAI API (GET /v1/models, POST /v1/chat/completions).

Tests start one per test case on 127.0.0.1, fill a queue of scripted chat replies,
run klevarin against it and then inspect what klevarin sent.  It never talks to the
internet.  Standard library only; the throw-away CA is made with the openssl tool.

    with FakeOpenAI(certs=make_test_ca(tmpdir)) as fake:
        fake.script(reply_text("..."), reply_error(429, "slow down"))
        ... run klevarin with OPENAI_BASE_URL=fake.base_url, SSL_CERT_FILE=certs.ca_cert
        fake.chat_requests()[0].json["model"]

Run as a script it serves the demo question bank until interrupted:
    python3 tests/fake_openai.py --demo --port 8443 --cert-dir /tmp/certs
"""

import calendar
import collections
import email.message
import json
import os
import random
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unicodedata
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

# A key the fake accepts unless told otherwise.  It has the shape of a real project key.
VALID_KEY = "sk-proj-Abc123_def-456"

# Upper bound for any scripted delay, so a typo cannot stall a test run.
MAX_DELAY = 60.0


# --------------------------------------------------------------------------- certificates

@dataclass(frozen=True)
class CertPaths:
    ca_cert: str
    server_cert: str
    server_key: str


_OPENSSL_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = klevarin test
[v3_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost%(more_names)s
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid,issuer
"""

_ca_cache = {}  # {extra names: (ca_cert, server_cert, server_key) as bytes}; made once per process
_ca_lock = threading.Lock()


def _generate_ca_bytes(dns_names):
    work = tempfile.mkdtemp(prefix="klevarin-ca-")
    try:
        def path(name):
            return os.path.join(work, name)

        with open(path("openssl.cnf"), "w") as f:
            f.write(_OPENSSL_CONFIG % {"more_names": "".join(",DNS:" + n for n in dns_names)})
        # EC keys: generated in milliseconds, unlike RSA.
        newkey = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        steps = [
            ["req", "-x509", "-config", path("openssl.cnf"), "-extensions", "v3_ca", *newkey,
             "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "30",
             "-subj", "/CN=klevarin throw-away test CA"],
            ["req", "-new", "-config", path("openssl.cnf"), *newkey,
             "-keyout", path("server.key"), "-out", path("server.csr"), "-subj", "/CN=127.0.0.1"],
            ["x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"),
             "-CAkey", path("ca.key"), "-set_serial", str(random.randrange(1, 2**62)),
             "-days", "30", "-extfile", path("openssl.cnf"), "-extensions", "server",
             "-out", path("server.pem")],
        ]
        for args in steps:
            done = subprocess.run(["openssl", *args], stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=60)
            if done.returncode != 0:
                raise RuntimeError("openssl %s failed: %s" % (args[0], done.stderr.decode(errors="replace")))
        result = []
        for name in ("ca.pem", "server.pem", "server.key"):
            with open(path(name), "rb") as f:
                result.append(f.read())
        return tuple(result)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def make_test_ca(directory, dns_names=()):
    """Writes ca.pem, server.pem and server.key into directory and returns their paths.

    The server certificate is for 127.0.0.1, localhost and the host names in dns_names.  The
    same throw-away CA is reused within one process (generated on first use for those names)
    but written into each caller's own directory, so nothing outlives the caller's temporary
    directory.
    """
    names = tuple(dns_names)
    with _ca_lock:
        if names not in _ca_cache:
            _ca_cache[names] = _generate_ca_bytes(names)
        blobs = _ca_cache[names]
    os.makedirs(directory, exist_ok=True)
    paths = CertPaths(*(os.path.join(directory, n) for n in ("ca.pem", "server.pem", "server.key")))
    for p, data in zip((paths.ca_cert, paths.server_cert, paths.server_key), blobs):
        with open(p, "wb") as f:
            f.write(data)
    os.chmod(paths.server_key, 0o600)
    return paths


# --------------------------------------------------------------------------- scripted replies
#
# A reply is a str (the assistant's message content, status 200) or a dict with keys:
#   status (int, default 200), content (str: a chat.completion carrying it),
#   json (object sent as the body), body (raw bytes/str), headers (dict),
#   delay (seconds to wait before answering), drop (True: close the connection, no reply),
#   until (a threading.Event: nothing is sent before the test sets it; see held()).
# For the body, json wins over body, body over content; with none of them the body is empty.

_REPLY_KEYS = {"status", "content", "json", "body", "headers", "delay", "drop", "until"}


def reply_text(content, delay=0, headers=None):
    return {"content": content, "delay": delay, "headers": dict(headers or {})}


def reply_error(status, message, headers=None, type="invalid_request_error", code=None, delay=0):
    return {"status": status, "delay": delay, "headers": dict(headers or {}),
            "json": error_json(message, type=type, code=code)}


def reply_json(obj, status=200, headers=None, delay=0):
    return {"status": status, "json": obj, "headers": dict(headers or {}), "delay": delay}


def reply_raw(body, status=200, headers=None, content_type="application/json", delay=0):
    hdrs = {"Content-Type": content_type}
    hdrs.update(headers or {})
    return {"status": status, "body": body, "headers": hdrs, "delay": delay}


def reply_drop(delay=0):
    """Closes the connection without sending any response."""
    return {"drop": True, "delay": delay}


def held(reply, event):
    """The reply, sent once the test sets the threading.Event: a service that answers only
    after what the test waits to see while the program waits."""
    entry = {"content": reply} if isinstance(reply, str) else dict(reply)
    entry["until"] = event
    return entry


def _waited(event, stopping):
    """Waits for the test's event (at most MAX_DELAY); False if the fake stops first."""
    deadline = time.monotonic() + MAX_DELAY
    while not event.wait(0.05):
        if stopping.is_set():
            return False
        if time.monotonic() > deadline:
            break
    return True


def error_json(message, type="invalid_request_error", code=None, param=None):
    return {"error": {"message": message, "type": type, "param": param, "code": code}}


def chat_completion_json(content, model="gpt-4"):
    return {
        "id": "chatcmpl-fake%08x" % random.getrandbits(32),
        "object": "chat.completion",
        "created": int(time.time()),
        "model": model,
        "choices": [{"index": 0, "message": {"role": "assistant", "content": content},
                     "logprobs": None, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 10, "completion_tokens": 10, "total_tokens": 20},
    }


def _check_reply(entry):
    if isinstance(entry, str):
        return
    if not isinstance(entry, dict):
        raise TypeError("a scripted reply is a str or a dict, not %r" % (entry,))
    unknown = set(entry) - _REPLY_KEYS
    if unknown:
        raise ValueError("unknown keys in scripted reply: %s" % sorted(unknown))


# --------------------------------------------------------------------------- long and cut bodies
#
# A "stream" reply sends a body of any size in chunks, so a test can send 100 MB without the
# fake ever holding it: a chat completion (or the model list) padded with spaces to the size.

_REPLY_KEYS.add("stream")

STREAM_CHUNK = 64 * 1024

# The longest request body read: a grading request quotes a question of up to the reply bound,
# three times that where each of its bytes was shown as U+FFFD.
MAX_REQUEST_BODY = 64 * 1024 * 1024


def reply_large(size, content_length=True, cut_after=None, content="Frage", status=200,
                bytes_per_second=None):
    """A body of exactly size bytes: a chat completion carrying content, then spaces (still
    valid JSON), or only spaces when the completion does not fit.  content_length=False sends
    it chunked, without Content-Length.  cut_after: close the connection after that many body
    bytes, mid-reply (with Content-Length announcing the whole size).  bytes_per_second: send
    the body at about that rate, as a slow line would."""
    return {"status": status, "stream": {"size": int(size), "content_length": content_length,
                                         "cut_after": cut_after, "content": content,
                                         "rate": bytes_per_second}}


def reply_pieces(size, parts, status=200):
    """A body of exactly size bytes: each (bytes, count) of parts repeated count times in turn,
    then spaces.  For bodies of millions of tiny JSON values that the fake never holds whole."""
    return {"status": status, "stream": {"size": int(size), "content_length": True,
                                         "cut_after": None, "parts": list(parts)}}


def _stream_parts(stream, rec):
    if "parts" in stream:
        return stream["parts"]
    model = rec.json.get("model", "gpt-4") if isinstance(rec.json, dict) else "gpt-4"
    if urlsplit(rec.path).path.endswith("/models"):
        prefix = json.dumps(MODELS_JSON).encode("utf-8")
    else:
        prefix = json.dumps(chat_completion_json(stream["content"], model),
                            ensure_ascii=False).encode("utf-8")
    return [(prefix, 1)] if len(prefix) <= stream["size"] else []


def _stream_pieces(parts, limit):
    """The body's bytes in chunks of about STREAM_CHUNK, up to limit bytes: the parts, then
    spaces."""
    sent = 0
    for data, count in list(parts) + [(b" ", limit)]:
        per_chunk = max(1, STREAM_CHUNK // max(1, len(data)))
        while data and count > 0 and sent < limit:
            n = min(per_chunk, count)
            piece = (data * n)[:limit - sent]
            yield piece
            sent += len(piece)
            count -= n


# --------------------------------------------------------------------------- streamed replies
#
# reply_sse(...) answers as a service answers "stream": true: server-sent events, chunked, each
# event sent as soon as it is written.  Its parts, in order: a str is the next piece of the text
# (one chunk), sse_wait(event) waits until the test sets the threading.Event, sse_pause(seconds)
# waits that long (for the benchmarks), sse_error(message) sends an error object,
# sse_comment(text) a comment line, sse_event(data, type) an event as it stands (an
# `event: error` line before it when type="error"), sse_finish() the chunk with finish_reason.
# A role chunk comes first; a usage chunk and [DONE] last, unless cut=True, which closes the
# connection after the parts instead.  framing="close" sends the body without a length, ended by
# closing the connection, as small local servers do; keep_open=event leaves the connection open
# after [DONE] until the test sets the event.  bom=True puts a byte order mark first, before the
# first text's event, with no role chunk.
# sent_times, a list, gets the time.monotonic() of each event after the role chunk as it is
# sent, [DONE] last.

_REPLY_KEYS.add("sse")
_REPLY_KEYS.add("bytes")


def reply_bytes(data, cut_after=None):
    """The whole response as bytes (status line, headers, body), sent as they stand; cut_after:
    only that many of them, then the connection closed."""
    return {"bytes": {"data": bytes(data), "cut_after": cut_after}}


def reply_sse(*parts, cut=False, line_end="\n", headers=None, delay=0, sent_times=None,
              framing="chunked", keep_open=None, bom=False):
    return {"sse": {"parts": list(parts), "cut": cut, "line_end": line_end,
                    "sent_times": sent_times, "framing": framing, "keep_open": keep_open,
                    "bom": bom},
            "headers": dict(headers or {}), "delay": delay}


def sse_event(data, type=None):
    return ("event", data, type)


def sse_finish():
    return ("finish",)


def sse_wait(event):
    return ("wait", event)


def sse_pause(seconds):
    return ("pause", min(float(seconds), MAX_DELAY))


def sse_error(message, type="server_error"):
    return ("error", message, type)


def sse_comment(text):
    return ("comment", text)


def _sse_chunk(delta, choices=True):
    body = {"id": "chatcmpl-fake", "object": "chat.completion.chunk", "created": int(time.time()),
            "model": "fake", "choices": [{"index": 0, "delta": delta, "finish_reason": None}]}
    if not choices:
        body["choices"] = []
        body["usage"] = {"prompt_tokens": 10, "completion_tokens": 10, "total_tokens": 20}
    return json.dumps(body, ensure_ascii=False)


def _wait_for(event, stopping):
    """Until the test sets the event (or the fake stops), at most MAX_DELAY seconds."""
    for _ in range(int(MAX_DELAY * 20)):
        if event.wait(0.05) or stopping.is_set():
            return


def _sse_finish_chunk():
    return json.dumps({"id": "chatcmpl-fake", "object": "chat.completion.chunk",
                       "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})


def _sse_events(sse, stopping):
    """The body's pieces, one event each, waiting where the parts say."""
    end = sse["line_end"]

    def event(data):
        return ("data: %s%s%s" % (data, end, end)).encode("utf-8")

    # With a byte order mark, the first text is the first event, as some servers send it.
    bom = b"\xef\xbb\xbf" if sse["bom"] else b""
    if not bom:
        yield event(_sse_chunk({"role": "assistant", "content": ""}))
    for part in sse["parts"]:
        if isinstance(part, str):
            yield bom + event(_sse_chunk({"content": part}))
            bom = b""
        elif part[0] == "event":
            kind = "event: %s%s" % (part[2], end) if part[2] else ""
            yield kind.encode("utf-8") + event(part[1])
        elif part[0] == "finish":
            yield event(_sse_finish_chunk())
        elif part[0] == "wait":
            _wait_for(part[1], stopping)
        elif part[0] == "pause":
            stopping.wait(part[1])
        elif part[0] == "error":
            yield event(json.dumps(error_json(part[1], type=part[2])))
        else:
            yield (": %s%s%s" % (part[1], end, end)).encode("utf-8")
    if not sse["cut"]:
        yield event(_sse_chunk({}, choices=False))
        yield event("[DONE]")


MODELS_JSON = {
    "object": "list",
    "data": [{"id": m, "object": "model", "created": 1686935002, "owned_by": "openai"}
             for m in ("gpt-4", "gpt-3.5-turbo", "gpt-4o-mini")],
}


# --------------------------------------------------------------------------- offered models
#
# fake.offer_models(model_entry("gpt-4.1-mini", created=...), ...) makes the fake a service that
# offers only those models: GET /v1/models (for an accepted key) lists them, and a chat request
# for any other model, or for one whose shutdown_date has come, is refused like OpenAI refuses
# it (404, code model_not_found).  Without offer_models every model is served.

def model_entry(id, created=1686935002, shutdown_date=None, owned_by="openai"):
    entry = {"id": id, "object": "model", "created": created, "owned_by": owned_by}
    if shutdown_date is not None:
        entry["shutdown_date"] = shutdown_date
    return entry


def models_json(entries):
    return {"object": "list", "data": list(entries)}


def reply_model_not_found(model):
    return reply_error(404, "The model `%s` does not exist or you do not have access to it."
                       % model, code="model_not_found")


def _is_shut_down(entry):
    date = entry.get("shutdown_date")
    return isinstance(date, str) and date <= time.strftime("%Y-%m-%d", time.gmtime())


# A list shaped like OpenAI's of December 2026: (id, day created, shutdown day or None, how the
# chat-completions path takes it). CHAT plays; RESPONSES_ONLY and NOT_CHAT are listed but
# refused there with OpenAI's words.  fake.offer_today_models() serves it.
CHAT, RESPONSES_ONLY, NOT_CHAT = "chat", "responses only", "not chat"
TODAY_MODELS = (
    ("gpt-5.1", "2025-11-13", None, CHAT),
    ("gpt-5.1-chat-latest", "2025-11-13", None, CHAT),
    ("gpt-5.1-codex", "2025-11-13", None, RESPONSES_ONLY),
    ("gpt-5.1-codex-mini", "2025-11-13", None, RESPONSES_ONLY),
    ("gpt-5-pro", "2025-10-06", None, RESPONSES_ONLY),
    ("gpt-5-pro-2025-10-06", "2025-10-06", None, RESPONSES_ONLY),
    ("sora-2", "2025-10-06", None, NOT_CHAT),
    ("sora-2-pro", "2025-10-06", None, NOT_CHAT),
    ("gpt-image-1-mini", "2025-10-06", None, NOT_CHAT),
    ("gpt-realtime-mini", "2025-10-06", None, NOT_CHAT),
    ("gpt-audio-mini", "2025-10-06", None, NOT_CHAT),
    ("gpt-5-codex", "2025-09-15", None, RESPONSES_ONLY),
    ("gpt-realtime", "2025-08-28", None, NOT_CHAT),
    ("gpt-audio", "2025-08-28", None, NOT_CHAT),
    ("gpt-5", "2025-08-07", None, CHAT),
    ("gpt-5-mini", "2025-08-07", None, CHAT),
    ("gpt-5-nano", "2025-08-07", None, CHAT),
    ("gpt-5-chat-latest", "2025-08-07", None, CHAT),
    ("gpt-5-2025-08-07", "2025-08-07", None, CHAT),
    ("gpt-5-mini-2025-08-07", "2025-08-07", None, CHAT),
    ("gpt-5-nano-2025-08-07", "2025-08-07", None, CHAT),
    ("o3-deep-research", "2025-06-26", None, RESPONSES_ONLY),
    ("o4-mini-deep-research", "2025-06-26", None, RESPONSES_ONLY),
    ("o3-pro", "2025-06-10", None, RESPONSES_ONLY),
    ("codex-mini-latest", "2025-05-16", None, RESPONSES_ONLY),
    ("gpt-image-1", "2025-04-24", None, NOT_CHAT),
    ("o3", "2025-04-16", None, CHAT),
    ("o4-mini", "2025-04-16", None, CHAT),
    ("gpt-4.1", "2025-04-14", None, CHAT),
    ("gpt-4.1-mini", "2025-04-14", None, CHAT),
    ("gpt-4.1-nano", "2025-04-14", None, CHAT),
    ("gpt-4.1-mini-2025-04-14", "2025-04-14", None, CHAT),
    ("o1-pro", "2025-03-19", None, RESPONSES_ONLY),
    ("gpt-4o-transcribe", "2025-03-20", None, NOT_CHAT),
    ("gpt-4o-mini-tts", "2025-03-19", None, NOT_CHAT),
    ("computer-use-preview", "2025-03-11", None, RESPONSES_ONLY),
    ("gpt-4o-mini-search-preview", "2025-03-07", None, CHAT),
    ("o3-mini", "2025-01-31", None, CHAT),
    ("gpt-4o-audio-preview", "2024-12-17", None, NOT_CHAT),
    ("omni-moderation-latest", "2024-11-15", None, NOT_CHAT),
    ("gpt-4o-2024-08-06", "2024-08-06", None, CHAT),
    ("gpt-4o-mini", "2024-07-18", None, CHAT),
    ("gpt-4o-mini-2024-07-18", "2024-07-18", None, CHAT),
    ("gpt-4o", "2024-05-13", None, CHAT),
    ("text-embedding-3-large", "2024-01-22", None, NOT_CHAT),
    ("text-embedding-3-small", "2024-01-22", None, NOT_CHAT),
    ("tts-1", "2023-11-03", None, NOT_CHAT),
    ("dall-e-3", "2023-10-31", None, NOT_CHAT),
    ("gpt-3.5-turbo-instruct", "2023-08-24", None, NOT_CHAT),
    ("babbage-002", "2023-08-21", None, NOT_CHAT),
    ("davinci-002", "2023-08-21", None, NOT_CHAT),
    ("gpt-4", "2023-06-27", "2026-06-06", CHAT),
    ("gpt-3.5-turbo", "2023-02-28", "2026-09-28", CHAT),
    ("whisper-1", "2023-02-27", None, NOT_CHAT),
)
_CHAT_REFUSALS = {
    RESPONSES_ONLY: "This model is only supported in v1/responses and not in v1/chat/completions.",
    NOT_CHAT: "This is not a chat model and thus not supported in the v1/chat/completions "
              "endpoint. Did you mean to use v1/completions?",
}


def today_model_entries():
    return [model_entry(id, created=calendar.timegm(time.strptime(day, "%Y-%m-%d")),
                        shutdown_date=shutdown)
            for id, day, shutdown, _ in TODAY_MODELS]


class _OfferedModels:
    """Mixed into FakeOpenAI: the models it offers and the refusal of all others."""

    _offered = None  # a list of model entries, or None: every model is served
    # Listed ids that the chat path refuses anyway: the service's words (a 404 as OpenAI's) or
    # the whole reply.
    _chat_refused = {}
    _shape = None  # a ServiceShape, or None: OpenAI's list and errors
    _deployments = None  # the names the chat path takes where models are deployments

    def offer_models(self, *entries, chat_refused=None):
        with self._lock:
            self._offered = list(entries)
            self._chat_refused = dict(chat_refused or {})

    def offer_service(self, shape, entries=None):
        """Serves the list and the error bodies of another service (SERVICE_SHAPES), or only
        some of its list's entries.  Where models are deployments (Azure OpenAI), the list is
        the shape's base models, and entries are the deployments, which the chat path takes and
        the list never names."""
        with self._lock:
            self._shape = shape
            self._deployments = None
        if shape.deployments:
            with self._lock:
                self._deployments = {e["id"] for e in entries or ()}
            self.offer_models(*shape.models)
            return
        listed = shape.models if entries is None else entries
        self.offer_models(*listed, chat_refused={
            e["id"]: shape.refusal(e["id"]) for e in listed if e["id"] in shape.not_chat})

    def offer_today_models(self):
        """Serves TODAY_MODELS, refusing on the chat path what OpenAI refuses there."""
        self.offer_models(*today_model_entries(), chat_refused={
            id: _CHAT_REFUSALS[kind] for id, _, _, kind in TODAY_MODELS if kind in _CHAT_REFUSALS})

    def _models_list(self):
        with self._lock:
            return MODELS_JSON if self._offered is None else models_json(self._offered)

    def _listed_as(self, model):
        """The listed entry that a chat request's model names: a service whose ids have a prefix
        (Gemini's "models/") takes them with or without it."""
        with self._lock:
            offered, shape = self._offered, self._shape
        names = {model}
        if shape is not None and shape.model_prefix:
            names |= {shape.model_prefix + model, model.removeprefix(shape.model_prefix)}
        return next((e for e in offered if e.get("id") in names), None)

    def _model_refusal(self, request_json):
        """The refusal for a chat request whose model is not offered, or None."""
        with self._lock:
            offered = self._offered
        if offered is None:
            return None
        model = request_json.get("model")
        if not isinstance(model, str):
            return reply_model_not_found(model)
        with self._lock:
            deployments, shape = self._deployments, self._shape
        if deployments is not None:
            return None if model in deployments else shape.refusal(model)
        entry = self._listed_as(model)
        with self._lock:
            words = self._chat_refused.get(entry["id"]) if entry else None
            shape = self._shape
        if words is not None:
            return words if isinstance(words, dict) else reply_error(404, words)
        if entry is not None and not _is_shut_down(entry):
            return None
        return reply_model_not_found(model) if shape is None else shape.refusal(model)


# --------------------------------------------------------------------------- other services
#
# fake.offer_service(SERVICE_SHAPES["Groq"]) makes the fake serve a list shaped like that
# service's of December 2026 (a few of its entries, as it writes them) and refuse models and
# keys with that service's own error bodies.  Serve it under the service's api_path
# (FakeOpenAI(api_path=...)).

@dataclass(frozen=True)
class ServiceShape:
    name: str
    api_path: str
    models: tuple  # list entries as the service writes them
    chat: frozenset  # the listed ids that the chat path takes
    refusal: object  # model -> the reply that refuses it on the chat path
    key_refusal: object  # key -> the reply that refuses a wrong key
    list_needs_key: bool = True  # OpenRouter lists its models for anyone
    key_path: str = None  # OpenRouter's GET <base>/key, which needs the key
    deployments: bool = False  # Azure OpenAI: the chat path takes deployment names, not ids
    model_prefix: str = ""  # Gemini's "models/", which the chat path takes or leaves out

    @property
    def not_chat(self):
        return {e["id"] for e in self.models} - self.chat


def _gemini_error(code, message, status, details=None):
    error = {"code": code, "message": message, "status": status}
    if details:
        error["details"] = details
    return {"status": code, "json": [{"error": error}]}  # a JSON array, as Gemini writes it


def _gemini_refusal(model):
    name = model if model.startswith("models/") else "models/" + model
    return _gemini_error(404, "%s is not found for API version v1main, or is not supported for "
                         "generateContent. Call ListModels to see the list of available models "
                         "and their supported methods." % name, "NOT_FOUND")


def _gemini_key_refusal(key):
    return _gemini_error(400, "API key not valid. Please pass a valid API key.",
                         "INVALID_ARGUMENT",
                         [{"@type": "type.googleapis.com/google.rpc.ErrorInfo",
                           "reason": "API_KEY_INVALID", "domain": "googleapis.com",
                           "metadata": {"service": "generativelanguage.googleapis.com"}}])


def _groq_refusal(model):
    if model in ("gemma2-9b-it", "llama3-70b-8192"):
        return reply_json({"error": {
            "message": "The model `%s` has been decommissioned and is no longer supported. "
                       "Please refer to https://console.groq.com/docs/deprecations for a "
                       "recommendation on which model to use instead." % model,
            "type": "invalid_request_error", "code": "model_decommissioned"}}, status=400)
    if model in ("playai-tts", "whisper-large-v3", "canopylabs/orpheus-v1-english"):
        return reply_json({"error": {"message": "The model `%s` does not support chat "
                                                "completions" % model,
                                     "type": "invalid_request_error"}}, status=400)
    return reply_json({"error": {"message": "The model `%s` does not exist or you do not have "
                                            "access to it." % model,
                                 "type": "invalid_request_error", "code": "model_not_found"}},
                      status=404)


def _openrouter_refusal(model):
    if model.endswith(":free"):
        return reply_json({"error": {"message": "No endpoints found matching your data policy "
                                                "(Free model publication). Configure: "
                                                "https://openrouter.ai/settings/privacy",
                                     "code": 404}}, status=404)
    return reply_json({"error": {"message": "%s is not a valid model ID" % model, "code": 400}},
                      status=400)


def _ollama_refusal(model):
    if model in ("all-minilm:latest", "bge-m3:latest", "nomic-embed-text:latest"):
        return reply_json({"error": {"message": "\"%s\" does not support chat" % model,
                                     "type": "api_error", "param": None, "code": None}},
                          status=400)
    return reply_json({"error": {"message": "model \"%s\" not found, try pulling it first"
                                            % model,
                                 "type": "api_error", "param": None, "code": None}}, status=404)


def _groq_entry(id, owned_by, created=1733447754):
    return {"id": id, "object": "model", "created": created, "owned_by": owned_by,
            "active": True, "context_window": 131072, "public_apps": None,
            "max_completion_tokens": 32768}


def _openrouter_entry(id, created=1744329600, prompt_price="0.0000004"):
    return {"id": id, "canonical_slug": id, "name": id.split("/")[-1], "created": created,
            "description": "A model.", "context_length": 128000,
            "architecture": {"modality": "text->text", "input_modalities": ["text"],
                             "output_modalities": ["text"], "tokenizer": "Other"},
            "pricing": {"prompt": prompt_price, "completion": "0.0000016"},
            "top_provider": {"context_length": 128000, "is_moderated": False},
            "per_request_limits": None, "supported_parameters": ["max_tokens", "temperature"]}


def _mistral_entry(id, aliases=(), chat=True):
    return {"id": id, "object": "model", "created": 1765929600, "owned_by": "mistralai",
            "capabilities": {"completion_chat": chat, "completion_fim": False,
                             "function_calling": chat, "fine_tuning": False, "vision": False,
                             "classification": False},
            "name": id, "description": "A model.", "max_context_length": 131072,
            "aliases": list(aliases), "deprecation": None,
            "default_model_temperature": 0.3 if chat else None, "type": "base"}


def _plain_entry(id, owned_by, created=1733000000):
    return {"id": id, "object": "model", "created": created, "owned_by": owned_by}


def _shape(name, api_path, chat, others, refusal, key_refusal, **kwargs):
    return ServiceShape(name, api_path, tuple(chat) + tuple(others),
                        frozenset(e["id"] for e in chat), refusal, key_refusal, **kwargs)


def _azure_entry(id, chat=True):
    return {"id": id, "object": "model", "created": 1721347200, "status": "succeeded",
            "capabilities": {"fine_tune": False, "inference": True, "completion": False,
                             "chat_completion": chat, "embeddings": not chat},
            "lifecycle_status": "generally-available",
            "deprecation": {"inference": 1798761600}}


def _azure_refusal(model):
    return reply_json({"error": {"code": "DeploymentNotFound",
                                 "message": "The API deployment for this resource does not "
                                            "exist. If you created the deployment within the "
                                            "last 5 minutes, please wait a moment and try "
                                            "again."}}, status=404)


def _azure_key_refusal(key):
    return reply_json({"error": {"code": "401",
                                 "message": "Access denied due to invalid subscription key or "
                                            "wrong API endpoint. Make sure to provide a valid "
                                            "key for an active subscription and use a correct "
                                            "regional API endpoint for your resource."}},
                      status=401)


def _gemini_entry(id):
    return {"id": "models/" + id, "object": "model", "owned_by": "google"}


SERVICE_SHAPES = {shape.name: shape for shape in [
    _shape("Gemini", "/v1beta/openai",
           # Previews and experiments listed before the stable models, as Google lists them.
           [_gemini_entry(m) for m in ("gemini-2.5-pro", "gemini-2.5-flash-preview-05-20",
                                       "gemini-2.5-flash", "gemini-2.0-flash-exp",
                                       "gemini-2.0-flash-thinking-exp-01-21",
                                       "gemini-2.5-flash-lite", "gemma-3-27b-it")],
           [_gemini_entry(m) for m in ("embedding-gecko-001", "gemini-2.0-flash-live-001",
                                       "gemini-live-2.5-flash-preview", "aqa",
                                       "veo-3.0-generate-001", "imagen-4.0-generate-001",
                                       "gemini-2.5-flash-preview-tts", "gemini-embedding-001")],
           _gemini_refusal, _gemini_key_refusal, model_prefix="models/"),
    _shape("Groq", "/openai/v1",
           # Groq's compound systems, which search the web and run code, listed first.
           [_groq_entry(m, o) for m, o in (
               ("groq/compound-mini", "Groq"), ("groq/compound", "Groq"),
               ("llama-3.1-8b-instant", "Meta"), ("llama-3.3-70b-versatile", "Meta"),
               ("openai/gpt-oss-20b", "OpenAI"), ("qwen/qwen3-32b", "Alibaba Cloud"),
               ("moonshotai/kimi-k2-instruct-0905", "Moonshot AI"))],
           [_groq_entry(m, o) for m, o in (
               ("meta-llama/llama-guard-4-12b", "Meta"), ("meta-llama/llama-prompt-guard-2-86m", "Meta"),
               ("canopylabs/orpheus-v1-english", "Canopy Labs"), ("playai-tts", "PlayAI"),
               ("whisper-large-v3", "OpenAI"))],
           _groq_refusal,
           lambda key: reply_json({"error": {"message": "Invalid API Key",
                                             "type": "invalid_request_error",
                                             "code": "invalid_api_key"}}, status=401)),
    _shape("OpenRouter", "/api/v1",
           [_openrouter_entry(m) for m in (
               "openai/gpt-4o-mini", "openai/gpt-4.1-mini", "openai/o4-mini", "openai/gpt-5-nano",
               "google/gemini-2.5-flash", "meta-llama/llama-3.3-70b-instruct")],
           # A free model, refused while the account's privacy setting does not allow it.
           [_openrouter_entry(m) for m in ("deepseek/deepseek-r1:free",
                                           "openai/gpt-4o-mini-search-preview")],
           _openrouter_refusal,
           lambda key: reply_json({"error": {"message": "User not found.", "code": 401}},
                                  status=401),
           list_needs_key=False, key_path="/key"),
    _shape("DeepSeek", "/v1",
           [_plain_entry(m, "deepseek") for m in ("deepseek-chat", "deepseek-reasoner")], [],
           lambda model: reply_json({"error": {"message": "Model Not Exist",
                                               "type": "invalid_request_error", "param": None,
                                               "code": "invalid_request_error"}}, status=400),
           lambda key: reply_json({"error": {
               "message": "Authentication Fails, Your api key: ****%s is invalid" % key[-4:],
               "type": "authentication_error", "param": None,
               "code": "invalid_request_error"}}, status=401)),
    _shape("Mistral", "/v1",
           [_mistral_entry("ministral-8b-2410", ["ministral-8b-latest"]),
            _mistral_entry("ministral-8b-latest", ["ministral-8b-2410"]),
            _mistral_entry("ministral-8b-2512"),
            _mistral_entry("mistral-small-2506", ["mistral-small-latest"]),
            _mistral_entry("mistral-small-latest", ["mistral-small-2506"]),
            _mistral_entry("mistral-medium-2505"),
            _mistral_entry("mistral-medium-2508", ["mistral-medium-latest"]),
            _mistral_entry("mistral-medium-latest", ["mistral-medium-2508"]),
            _mistral_entry("magistral-small-2509", ["magistral-small-latest"]),
            _mistral_entry("magistral-small-latest", ["magistral-small-2509"])],
           [_mistral_entry("mistral-embed", chat=False),
            _mistral_entry("mistral-ocr-2505", ["mistral-ocr-latest"], chat=False),
            _mistral_entry("mistral-ocr-latest", ["mistral-ocr-2505"], chat=False),
            _mistral_entry("mistral-moderation-latest", chat=False)],
           lambda model: reply_json({"object": "error", "message": "Invalid model: %s" % model,
                                     "type": "invalid_model", "param": None, "code": "1500"},
                                    status=400),
           lambda key: reply_json({"message": "Unauthorized",
                                   "request_id": "5e2a1c0b7f3d4e9a8b6c2d1e0f9a8b7c"},
                                  status=401)),
    # Lists the base models that deployments may be made of; the chat path takes only the
    # resource's deployments, by the names given them, and refuses every model id.
    _shape("Azure OpenAI", "/openai/v1",
           [_azure_entry(m) for m in ("gpt-4o-mini-2024-07-18", "gpt-4.1-mini-2025-04-14",
                                      "gpt-4o-2024-11-20", "gpt-35-turbo-0125")],
           [_azure_entry(m, chat=False) for m in ("text-embedding-3-small", "dall-e-3")],
           _azure_refusal, _azure_key_refusal, deployments=True),
    _shape("Ollama", "/v1",
           [_plain_entry(m, "library") for m in ("qwen3:8b", "llama3.2:latest", "deepseek-r1:8b")],
           [_plain_entry(m, "library") for m in ("all-minilm:latest", "bge-m3:latest",
                                                 "nomic-embed-text:latest")],
           _ollama_refusal, None),
    _shape("llama.cpp", "/v1",
           [dict(_plain_entry(m, "llamacpp"), status={"value": "loaded"})
            for m in ("ggml-org/gemma-3-4b-it-GGUF", "ggml-org/Qwen3-8B-GGUF")], [],
           lambda model: reply_json({"error": {"code": 400, "message": "model not found",
                                               "type": "invalid_request_error"}}, status=400),
           None),
]}


# --------------------------------------------------------------------------- key masking

def _mask_key(key):
    # Like the real service: never echo a whole key back.
    return key[:3] + "*" * max(0, len(key) - 7) + key[-4:] if len(key) > 8 else "***"


# --------------------------------------------------------------------------- recording

class Headers(email.message.Message):
    """Case-insensitive header lookup: rec.headers["authorization"], .get(), .get_all()."""


@dataclass
class RecordedRequest:
    method: str
    path: str             # as sent, with the query string
    headers: Headers
    body: bytes
    json: object          # parsed body, or None if empty / not JSON
    connection_id: int    # requests with the same id came over one TCP connection
    time: float = field(default_factory=time.monotonic)

    def header(self, name, default=None):
        return self.headers.get(name, default)

    @property
    def bearer(self):
        """The token from 'Authorization: Bearer <token>', or None."""
        value = self.headers.get("Authorization") or ""
        m = re.fullmatch(r"Bearer (.*)", value)
        return m.group(1) if m else None

    def messages(self):
        """The chat messages list (empty if missing)."""
        if isinstance(self.json, dict) and isinstance(self.json.get("messages"), list):
            return self.json["messages"]
        return []


# --------------------------------------------------------------------------- server

class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def version_string(self):
        return "FakeOpenAI/1.0"

    def setup(self):
        self.timeout = self.server.socket_timeout  # used by StreamRequestHandler.setup
        super().setup()

    def log_message(self, format, *args):  # keep test output clean
        pass

    def do_GET(self):
        self._dispatch()

    def do_POST(self):
        self._dispatch()

    do_PUT = do_DELETE = do_PATCH = do_GET

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            chunks = []
            for _ in range(100000):
                size = int(self.rfile.readline(100).split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(1000) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline(10)
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(min(length, MAX_REQUEST_BODY)) if length > 0 else b""

    def _is_cut_off(self, body):
        """Whether the connection ended before the body's announced length: the client gave
        the request up (for want of memory, say), so there is nothing to answer or record."""
        length = int(self.headers.get("Content-Length") or 0)
        return len(body) < min(length, MAX_REQUEST_BODY)

    def _dispatch(self):
        fake = self.server.fake
        body = self._read_body()
        if self._is_cut_off(body):
            self.close_connection = True
            return
        try:
            parsed = json.loads(body.decode("utf-8")) if body else None
        except (UnicodeDecodeError, ValueError):
            parsed = None
        headers = Headers()
        for k, v in self.headers.items():
            headers[k] = v
        rec = RecordedRequest(self.command, self.path, headers, body, parsed,
                              self.server._local.connection_id)
        fake._record(rec)
        route = urlsplit(self.path).path
        shape = fake._shape
        if route == fake.api_path + "/models" and self.command == "GET":
            entry = fake._models_reply(rec)
        elif (shape and shape.key_path and route == fake.api_path + shape.key_path
              and self.command == "GET"):
            entry = fake._key_reply(rec)
        elif route == fake.api_path + "/chat/completions" and self.command == "POST":
            entry = fake._chat_reply(rec, body)
        else:
            fake._problem("unexpected request %s %s" % (self.command, self.path))
            entry = reply_error(404, "Invalid URL (%s %s)" % (self.command, route), code=None)
        self._send(entry, rec)

    def _send(self, entry, rec):
        if isinstance(entry, str):
            entry = {"content": entry}
        until = entry.get("until")
        if until is not None and not _waited(until, self.server.fake._stopping):
            self.close_connection = True
            return
        delay = min(float(entry.get("delay") or 0), MAX_DELAY)
        if delay > 0 and self.server.fake._stopping.wait(delay):
            self.close_connection = True
            return
        if entry.get("drop"):
            self.close_connection = True
            return
        if "stream" in entry:
            self._send_stream(entry, rec)
            return
        if "sse" in entry:
            self._send_sse(entry, rec)
            return
        if "bytes" in entry:
            self._send_bytes(entry, rec)
            return
        status = int(entry.get("status", 200))
        headers = {"Content-Type": "application/json"}
        if "json" in entry:
            body = json.dumps(entry["json"], ensure_ascii=False).encode("utf-8")
        elif "body" in entry:
            body = entry["body"]
            body = body.encode("utf-8") if isinstance(body, str) else bytes(body)
        elif "content" in entry:
            model = rec.json.get("model", "gpt-4") if isinstance(rec.json, dict) else "gpt-4"
            body = json.dumps(chat_completion_json(entry["content"], model),
                              ensure_ascii=False).encode("utf-8")
        else:
            body = b""
        headers.update(entry.get("headers") or {})
        try:
            self.send_response(status)
            for k, v in headers.items():
                self.send_header(k, str(v))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
        except (OSError, ssl.SSLError) as e:  # the client hung up (e.g. its time-out)
            self.server.fake._error("writing response to %s %s: %r" % (rec.method, rec.path, e))
            self.close_connection = True

    def _send_stream(self, entry, rec):
        """Sends a "stream" reply (see reply_large) chunk by chunk."""
        stream = entry["stream"]
        size, cut_after = stream["size"], stream["cut_after"]
        limit = size if cut_after is None else min(size, cut_after)
        chunked = not stream["content_length"]
        try:
            self.send_response(int(entry.get("status", 200)))
            self.send_header("Content-Type", "application/json")
            if chunked:
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Content-Length", str(size))
            self.end_headers()
            for piece in _stream_pieces(_stream_parts(stream, rec), limit):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
                if stream.get("rate"):
                    self.wfile.flush()
                    if self.server.fake._stopping.wait(len(piece) / stream["rate"]):
                        break
            if chunked and limit == size:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (OSError, ssl.SSLError) as e:  # the client stopped reading, as it may
            self.server.fake._error("streaming to %s %s: %r" % (rec.method, rec.path, e))
        if limit < size:
            self.close_connection = True


    def _send_sse(self, entry, rec):
        """Sends a reply_sse reply, each event in a chunk of its own as soon as it is made."""
        sse = entry["sse"]
        chunked = sse["framing"] == "chunked"
        try:
            self.send_response(int(entry.get("status", 200)))
            self.send_header("Content-Type", "text/event-stream; charset=utf-8")
            self.send_header("Transfer-Encoding" if chunked else "Connection",
                             "chunked" if chunked else "close")
            for k, v in (entry.get("headers") or {}).items():
                self.send_header(k, str(v))
            self.end_headers()
            for piece in _sse_events(sse, self.server.fake._stopping):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
                self.wfile.flush()
                if sse["sent_times"] is not None and b'"content": ""' not in piece:
                    sse["sent_times"].append(time.monotonic())
            if sse["keep_open"] is not None:
                _wait_for(sse["keep_open"], self.server.fake._stopping)
            elif chunked and not sse["cut"]:
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
        except (OSError, ssl.SSLError) as e:  # the client hung up
            self.server.fake._error("streaming events to %s %s: %r" % (rec.method, rec.path, e))
        if sse["cut"] or not chunked or sse["keep_open"] is not None:
            self.close_connection = True

    def _send_bytes(self, entry, rec):
        """Sends a reply_bytes reply: the response's bytes as they stand, up to the cut."""
        data, cut = entry["bytes"]["data"], entry["bytes"]["cut_after"]
        try:
            self.wfile.write(data if cut is None else data[:cut])
            self.wfile.flush()
        except (OSError, ssl.SSLError) as e:
            self.server.fake._error("sending bytes to %s %s: %r" % (rec.method, rec.path, e))
        self.close_connection = True


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, fake, address, ssl_context):
        self.fake = fake
        self.ssl_context = ssl_context
        self.socket_timeout = fake.socket_timeout
        self._local = threading.local()
        super().__init__(address, _Handler)

    def get_request(self):
        sock, addr = super().get_request()
        # Headers and body go out in separate writes; without this the client's delayed
        # acknowledgement stalls every reply by some 40 ms.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.fake._count("connections_accepted")
        return sock, addr

    def finish_request(self, request, client_address):
        # Runs in the connection's own thread: the TLS handshake happens here, not in the
        # accept loop, so a client that connects and stalls cannot block other clients.
        fake = self.fake
        self._local.connection_id = fake._count("_connection_ids")
        request.settimeout(self.socket_timeout)
        fake._track(request, True)
        conn = request
        try:
            if self.ssl_context is not None:
                try:
                    conn = self.ssl_context.wrap_socket(request, server_side=True)
                except (OSError, ssl.SSLError) as e:
                    fake._count("tls_failures")
                    fake._error("TLS handshake: %r" % (e,))
                    return
                finally:
                    fake._track(request, False)
                fake._track(conn, True)
                fake._count("tls_handshakes")
            try:
                self.RequestHandlerClass(conn, client_address, self)
            except (OSError, ssl.SSLError) as e:
                fake._error("connection: %r" % (e,))
        finally:
            fake._track(conn, False)
            if conn is not request:
                try:
                    conn.close()
                except OSError:
                    pass

    def handle_error(self, request, client_address):
        import traceback
        self.fake._error(traceback.format_exc())


class FakeOpenAI(_OfferedModels):
    """The fake service.  Use as a context manager or call start() / stop().

    certs: CertPaths for TLS (None: a throw-away CA in a temporary directory of its own).
    tls: False serves plain http.
    valid_keys: bearer tokens that GET /v1/models accepts.
    models_delay: seconds GET /v1/models waits before answering.
    responder: callable(request_json) -> reply, used for chat when the queue is empty.
    api_path: the path the API is served under, as a service's base URL has it (Gemini's
      "/v1beta/openai", say).

    Counters: connections_accepted (TCP), tls_handshakes, tls_failures.
    problems: requests the fake had no answer for (unscripted chat, unknown path, bad JSON).
    errors: I/O errors seen while serving (client hang-ups and the like), for debugging.
    """

    def __init__(self, certs=None, tls=True, valid_keys=(VALID_KEY,), models_delay=0,
                 responder=None, socket_timeout=15, port=0, api_path="/v1"):
        self.tls = tls
        self.api_path = api_path
        self._port = port
        self.valid_keys = set(valid_keys)
        self.models_delay = models_delay
        self.responder = responder
        self.socket_timeout = socket_timeout
        self._certs = certs
        self._own_cert_dir = None
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._queue = collections.deque()
        self._models_queue = collections.deque()
        self._requests = []
        self._active = set()
        self.problems = []
        self.errors = []
        self.connections_accepted = 0
        self.tls_handshakes = 0
        self.tls_failures = 0
        self._connection_ids = 0
        self._server = None
        self._thread = None

    # ---- life cycle

    def start(self):
        context = None
        if self.tls:
            if self._certs is None:
                self._own_cert_dir = tempfile.mkdtemp(prefix="klevarin-fake-")
                self._certs = make_test_ca(self._own_cert_dir)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(self._certs.server_cert, self._certs.server_key)
            context.set_alpn_protocols(["http/1.1"])
        try:
            self._server = _Server(self, ("127.0.0.1", self._port), context)
            self._thread = threading.Thread(target=self._server.serve_forever,
                                            kwargs={"poll_interval": 0.05},
                                            name="fake-openai", daemon=True)
            self._thread.start()
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        """Stops serving and closes open connections.  Safe to call more than once."""
        self._stopping.set()
        server, self._server = self._server, None
        if server is not None:
            if self._thread is not None and self._thread.is_alive():
                server.shutdown()
            server.server_close()
        with self._lock:
            active = list(self._active)
        for sock in active:  # wake handler threads waiting for a keep-alive request
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if self._thread is not None:
            self._thread.join(timeout=5)
            self._thread = None
        if self._own_cert_dir:
            shutil.rmtree(self._own_cert_dir, ignore_errors=True)
            self._own_cert_dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- addresses

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def origin(self):
        return "%s://127.0.0.1:%d" % ("https" if self.tls else "http", self.port)

    @property
    def base_url(self):
        return self.origin + self.api_path

    @property
    def certs(self):
        return self._certs

    @property
    def ca_cert(self):
        return self._certs.ca_cert if self._certs else None

    # ---- scripting

    def script(self, *replies):
        """Appends chat replies (str or dict, see reply_*) to the queue."""
        for r in replies:
            _check_reply(r)
        with self._lock:
            self._queue.extend(replies)

    def script_models(self, *replies):
        """Overrides the next GET /v1/models answers (then the key check applies again)."""
        for r in replies:
            _check_reply(r)
        with self._lock:
            self._models_queue.extend(replies)

    @property
    def pending_replies(self):
        with self._lock:
            return len(self._queue)

    # ---- what happened

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    def chat_requests(self):
        return [r for r in self.requests
                if r.method == "POST" and urlsplit(r.path).path == self.api_path + "/chat/completions"]

    def models_requests(self):
        return [r for r in self.requests
                if r.method == "GET" and urlsplit(r.path).path == self.api_path + "/models"]

    def wait_for_requests(self, count, timeout=10):
        """Waits until at least count requests arrived; returns whether they did."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.requests) >= count:
                return True
            time.sleep(0.02)
        return len(self.requests) >= count

    # ---- internals (called from server threads)

    def _count(self, name):
        with self._lock:
            value = getattr(self, name) + 1
            setattr(self, name, value)
            return value

    def _track(self, sock, add):
        with self._lock:
            (self._active.add if add else self._active.discard)(sock)

    def _record(self, rec):
        with self._lock:
            self._requests.append(rec)

    def _problem(self, text):
        with self._lock:
            self.problems.append(text)

    def _error(self, text):
        with self._lock:
            self.errors.append(text)

    def _key_refusal(self, key):
        """Another service's own refusal of a wrong key, or None (OpenAI's, or any key taken)."""
        with self._lock:
            shape = self._shape
        if shape is None:
            return None
        if shape.key_refusal is None:
            return reply_json(self._models_list()) if key is not None else None
        return shape.key_refusal(key or "")

    def _key_reply(self, rec):
        """OpenRouter's GET <base>/key: the key's own facts, or its refusal."""
        key = rec.bearer
        if key is not None and key in self.valid_keys:
            return reply_json({"data": {"label": _mask_key(key), "limit": None, "usage": 0,
                                        "is_free_tier": True, "rate_limit": {
                                            "requests": 20, "interval": "10s"}}})
        return self._shape.key_refusal(key or "")

    def _models_reply(self, rec):
        with self._lock:
            scripted = self._models_queue.popleft() if self._models_queue else None
            shape = self._shape
        if scripted is not None:
            return scripted
        key = rec.bearer
        if (key is not None and key in self.valid_keys) or (shape and not shape.list_needs_key):
            reply = reply_json(self._models_list())
        elif self._key_refusal(key) is not None:
            reply = self._key_refusal(key)
        elif key is None:
            reply = reply_error(401, "You didn't provide an API key. You need to provide your "
                                     "API key in an Authorization header using Bearer auth "
                                     "(i.e. Authorization: Bearer YOUR_KEY).",
                                code="invalid_api_key")
        else:
            reply = reply_error(401, "Incorrect API key provided: %s. You can find your API "
                                     "key at https://platform.openai.com/account/api-keys."
                                % _mask_key(key), code="invalid_api_key")
        reply["delay"] = self.models_delay
        return reply

    def _chat_reply(self, rec, body):
        if not isinstance(rec.json, dict):
            self._problem("chat request body is not a JSON object: %r" % body[:200])
            return reply_error(400, "We could not parse the JSON body of your request.")
        refusal = self._model_refusal(rec.json)
        if refusal is not None:
            return refusal
        with self._lock:
            scripted = self._queue.popleft() if self._queue else None
        if scripted is not None:
            return scripted
        if self.responder is not None:
            return self.responder(rec.json)
        self._problem("chat request #%d had no scripted reply left" % len(self.chat_requests()))
        return reply_error(500, "fake OpenAI: no scripted reply left for this chat request",
                           type="server_error")


# --------------------------------------------------------------------------- demo question bank

BEGINNER, INTERMEDIATE, ADVANCED = "初級", "中級", "上級"

_FILL = "次の文の空欄に入る正しい語を選んでください。"


@dataclass(frozen=True)
class BankQuestion:
    level: str
    instruction: str      # Japanese
    sentence: str         # German sentence with ___, or "" for a vocabulary question
    options: tuple        # German options, in order a), b), ...
    answer: int           # index into options
    explanation: str      # Japanese

    @property
    def letter(self):
        return "abcd"[self.answer]

    def text(self):
        lines = [self.instruction] + ([self.sentence] if self.sentence else [])
        lines += ["%s) %s" % ("abcd"[i], o) for i, o in enumerate(self.options)]
        return "\n".join(lines)

    def key(self):
        """The line that identifies this question when a prompt quotes it."""
        return self.sentence or self.instruction


BANK = (
    # 初級
    BankQuestion(BEGINNER, _FILL, "Ich ___ aus Japan.", ("komme", "kommst", "kommt"), 0,
                 "主語が ich のとき、動詞 kommen は komme になります。"),
    BankQuestion(BEGINNER, "次の文の空欄に入る正しい冠詞を選んでください。",
                 "___ Buch liegt auf dem Tisch.", ("Der", "Die", "Das"), 2,
                 "Buch は中性名詞なので、1格の定冠詞は das です。"),
    BankQuestion(BEGINNER, "「ありがとう」はドイツ語で何と言いますか。", "",
                 ("Bitte", "Danke", "Tschüss", "Entschuldigung"), 1,
                 "「ありがとう」は Danke です。Bitte は「どうぞ」、Tschüss は「じゃあね」、"
                 "Entschuldigung は「すみません」という意味です。"),
    BankQuestion(BEGINNER, _FILL, "Wie ___ du?", ("heiße", "heißt", "heißen"), 1,
                 "du の人称語尾は -st ですが、heißen のように語幹が ß で終わる動詞では -t だけを付けて "
                 "heißt になります。"),
    BankQuestion(BEGINNER, _FILL, "Wir ___ heute Abend ins Kino.", ("gehe", "gehen", "geht"), 1,
                 "主語が wir のとき、動詞は不定詞と同じ形 gehen になります。"),
    BankQuestion(BEGINNER, "「水曜日」はドイツ語で何と言いますか。", "",
                 ("Montag", "Mittwoch", "Donnerstag", "Sonntag"), 1,
                 "「水曜日」は Mittwoch（週の真ん中の日）です。Montag は月曜日、Donnerstag は木曜日、"
                 "Sonntag は日曜日です。"),
    BankQuestion(BEGINNER, _FILL, "Das ist ___ Schwester.", ("mein", "meine", "meinen"), 1,
                 "Schwester は女性名詞なので、1格の所有冠詞は meine になります。"),
    # 中級
    BankQuestion(INTERMEDIATE, _FILL, "Ich helfe ___ Mann.", ("der", "den", "dem", "des"), 2,
                 "helfen は3格をとる動詞なので、男性名詞 Mann の定冠詞は3格の dem になります。"),
    BankQuestion(INTERMEDIATE, _FILL, "Gestern ___ ich nach Berlin gefahren.",
                 ("habe", "bin", "war", "hatte"), 1,
                 "fahren のように場所の移動を表す動詞は、現在完了形で sein を使います。"),
    BankQuestion(INTERMEDIATE, _FILL, "Ich bleibe zu Hause, weil ___.",
                 ("ich bin krank", "ich krank bin", "bin ich krank"), 1,
                 "weil で始まる副文では、定動詞が文末に置かれます。"),
    BankQuestion(INTERMEDIATE, _FILL, "Das ist der Mann, ___ ich gestern gesehen habe.",
                 ("der", "den", "dem", "dessen"), 1,
                 "関係代名詞は関係文の中で sehen の目的語（4格）なので、男性4格の den になります。"),
    BankQuestion(INTERMEDIATE, "次の文の空欄に入る正しい前置詞を選んでください。",
                 "Ich warte ___ den Bus.", ("für", "auf", "an", "über"), 1,
                 "「〜を待つ」は warten auf + 4格で表します。"),
    BankQuestion(INTERMEDIATE, _FILL, "Mein Bruder ist ___ als ich.",
                 ("groß", "größer", "am größten", "größte"), 1,
                 "als と一緒に使うのは比較級です。groß の比較級は größer です。"),
    BankQuestion(INTERMEDIATE, _FILL, "Ich interessiere ___ für Musik.",
                 ("mich", "mir", "sich", "dich"), 0,
                 "sich für etwas interessieren は再帰動詞で、主語が ich のときの再帰代名詞は4格の mich です。"),
    # 上級
    BankQuestion(ADVANCED, _FILL, "Wenn ich mehr Zeit ___, würde ich öfter reisen.",
                 ("habe", "hätte", "hatte", "hat"), 1,
                 "現実とは異なる仮定を表すので、接続法第2式の hätte を使います。"),
    BankQuestion(ADVANCED, _FILL, "Der Brief ___ gestern vom Chef unterschrieben.",
                 ("wurde", "wird", "hat", "ist"), 0,
                 "gestern とあるので過去の出来事です。動作受動の過去形は werden の過去形 wurde + 過去分詞です。"),
    BankQuestion(ADVANCED, _FILL, "Trotz ___ Regens gingen wir spazieren.",
                 ("der", "dem", "des", "den"), 2,
                 "trotz は2格支配の前置詞です。Regen は男性名詞なので、2格は des Regens になります。"),
    BankQuestion(ADVANCED, _FILL, "Je mehr ich übe, ___ besser spreche ich.",
                 ("desto", "als", "so", "wie"), 0,
                 "「〜すればするほど、ますます…」は je + 比較級 …, desto + 比較級 … で表します。"),
    BankQuestion(ADVANCED, _FILL, "Das Buch, ___ Autor in Wien lebt, ist sehr bekannt.",
                 ("dessen", "deren", "dem", "das"), 0,
                 "先行詞 das Buch は中性名詞で、関係文では所有（2格）を表すので dessen を使います。"),
    BankQuestion(ADVANCED, _FILL, "Die ___ Preise sind für viele Familien ein Problem.",
                 ("steigend", "steigende", "steigenden", "gestiegen"), 2,
                 "定冠詞 die の後の複数形では、形容詞化した現在分詞は弱変化の語尾 -en をとり、steigenden になります。"),
    BankQuestion(ADVANCED, _FILL, "Hätte ich das gewusst, ___ ich dir geholfen.",
                 ("habe", "hätte", "wäre", "würde"), 1,
                 "過去の事実に反する仮定なので、主文も接続法第2式の過去 hätte + 過去分詞になります。"),
    BankQuestion(ADVANCED, "次の文の空欄に入る正しい名詞を選んでください。",
                 "Die neue Regelung tritt am 1. Januar in ___.", ("Kraft", "Macht", "Stärke", "Wirkung"), 0,
                 "「（法律や規則が）発効する」は in Kraft treten という決まった表現です。"),
)

LEVELS = (BEGINNER, INTERMEDIATE, ADVANCED)


def _norm(text):
    return re.sub(r"\s+", " ", unicodedata.normalize("NFKC", text)).strip()


_ANSWER_LINE = re.compile(r"ユーザーの回答\s*[:：]\s*(.*)")
_LETTER = re.compile(r"[(（]?([a-d])[)）.:]?(?:\s+.*)?", re.S)


def chosen_option(question, answer):
    """The option index the player's answer names (letter or the word itself), or None."""
    a = _norm(answer).casefold().strip("「」\"'")
    m = _LETTER.fullmatch(a)
    if m and "abcd".index(m.group(1)) < len(question.options):
        return "abcd".index(m.group(1))
    for i, option in enumerate(question.options):
        if a.rstrip(".。!！") == option.casefold():
            return i
    return None


class DemoQuiz:
    """A responder that asks questions from BANK and grades answers to them.

    A chat request that contains "ユーザーの回答:" is a grading request; any other is a
    request for a new question at the level named in the user message (初級/中級/上級).
    """

    def __init__(self, seed=None):
        self._random = random.Random(seed)
        self._lock = threading.Lock()
        self._asked = {level: [] for level in LEVELS}  # order asked, per level
        self._last = None

    def __call__(self, request_json):
        messages = request_json.get("messages") if isinstance(request_json, dict) else None
        contents = [m.get("content") for m in messages or [] if isinstance(m, dict)]
        contents = [c for c in contents if isinstance(c, str)]
        user = [m.get("content") for m in messages or []
                if isinstance(m, dict) and m.get("role") == "user" and isinstance(m.get("content"), str)]
        everything = "\n".join(contents)
        if _ANSWER_LINE.search(everything):
            return self.grade(everything)
        return self.ask(self.level_of("\n".join(user)) or self.level_of(everything) or BEGINNER).text()

    @staticmethod
    def level_of(text):
        found = [(text.find(level), level) for level in LEVELS if level in text]
        return min(found)[1] if found else None

    def ask(self, level):
        with self._lock:
            pool = [q for q in BANK if q.level == level]
            asked = self._asked[level]
            fresh = [q for q in pool if q not in asked]
            if not fresh:  # all asked: start over, but never the same question twice in a row
                asked.clear()
                fresh = [q for q in pool if q is not self._last] or pool
            q = self._random.choice(fresh)
            asked.append(q)
            self._last = q
            return q

    def find_question(self, prompt):
        text = _norm(prompt)
        quoted = [q for q in BANK if _norm(q.key()) in text]
        if not quoted:
            return self._last
        with self._lock:  # if several match, prefer the one asked most recently
            recent = [q for q in quoted if q is self._last]
        return (recent or quoted)[0]

    def grade(self, prompt):
        answers = _ANSWER_LINE.findall(prompt)
        q = self.find_question(prompt)
        if q is None:
            return "--誤--\nどの問題への回答か分かりませんでした。"
        right = "%s) %s" % (q.letter, q.options[q.answer])
        if answers and chosen_option(q, answers[-1]) == q.answer:
            return "--正--\n正解です！%s" % q.explanation
        return "--誤--\n正解は %s です。%s" % (right, q.explanation)


# --------------------------------------------------------------------------- script

def main(argv=None):
    import argparse
    parser = argparse.ArgumentParser(description="Serve the fake OpenAI API on 127.0.0.1.")
    parser.add_argument("--demo", action="store_true", help="answer chat requests from the question bank")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert-dir", help="where to write ca.pem / server.pem / server.key")
    parser.add_argument("--http", action="store_true", help="plain http instead of https")
    args = parser.parse_args(argv)

    certs = None
    if not args.http:
        certs = make_test_ca(args.cert_dir or tempfile.mkdtemp(prefix="klevarin-fake-"))
    fake = FakeOpenAI(certs=certs, tls=not args.http, port=args.port,
                      responder=DemoQuiz() if args.demo else None).start()
    import signal
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))  # stop cleanly on `kill` too
    try:
        print("OPENAI_BASE_URL=%s" % fake.base_url)
        if certs:
            print("SSL_CERT_FILE=%s" % certs.ca_cert)
        print("OPENAI_API_KEY=%s" % VALID_KEY, flush=True)
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        fake.stop()


if __name__ == "__main__":
    main()
