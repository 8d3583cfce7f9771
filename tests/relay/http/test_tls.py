"""TLS beyond localhost: the service listening on every address with a certificate the test makes (openssl),
the commands submitting and reading over https against its CA, another CA refused, nothing said in clear."""

import shutil
import socket
import ssl
import subprocess

import pytest

from front_support import command, start

pytestmark = [pytest.mark.once, pytest.mark.slow]

NUMBER = "+4915112345678"
ADMIN = "a" * 24


def _openssl(*arguments, cwd):
    subprocess.run(["openssl", *arguments], cwd=cwd, check=True, capture_output=True, timeout=30)


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    work = tmp_path_factory.mktemp("tls")
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for ca in ("ca", "other-ca"):
        _openssl("req", "-x509", *key, "-keyout", ca + ".key", "-out", ca + ".pem", "-subj", "/CN=" + ca,
                 "-days", "2", cwd=work)
    _openssl("req", *key, "-keyout", "relay.key", "-out", "relay.csr", "-subj", "/CN=localhost", cwd=work)
    (work / "san.ext").write_text("subjectAltName = IP:127.0.0.1, DNS:localhost\n")
    _openssl("x509", "-req", "-in", "relay.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
             "-out", "relay.pem", "-days", "2", "-extfile", "san.ext", cwd=work)
    (work / "relay.key").chmod(0o600)
    return work


@pytest.fixture(scope="module")
def service(certificates):
    tokens = certificates / "tokens"
    tokens.write_text("admin %s\n" % ADMIN)
    tokens.chmod(0o600)
    running = start(certificates, listen="0.0.0.0:0", config='tokens_file = "tokens"\n'
                    'tls_cert_file = "relay.pem"\ntls_key_file = "relay.key"\n')
    running.url = "https://127.0.0.1:" + running.url.rsplit(":", 1)[1]
    yield running
    assert running.stop() == 0


def client(service, *arguments, ca="ca.pem"):
    env_token = ["--token-file", str(service.work + "/tokens")]
    return command(arguments[0], "--url", service.url, "--ca-file", service.work + "/" + ca, *env_token,
                   *arguments[1:])


def test_submit_and_status_over_https(service):
    submitted = client(service, "submit", NUMBER, "over TLS")
    assert submitted.returncode == 0, submitted.stderr
    message_id = submitted.stdout.split()[0]
    shown = client(service, "status", message_id)
    assert shown.returncode == 0 and shown.stdout.startswith("%s queued" % message_id), shown.stderr


def test_a_certificate_from_another_ca_is_refused_and_nothing_is_sent(service):
    result = client(service, "submit", NUMBER, "never stored", ca="other-ca.pem")
    assert result.returncode == 4, result.stderr
    assert "not trusted" in result.stderr and "--ca-file" in result.stderr and result.stderr.count("\n") == 1
    listed = client(service, "list", "--json")
    assert "never stored" not in listed.stdout


def test_tls_1_2_or_later_with_modern_ciphers_and_http_1_1_only(service):
    port = int(service.url.rsplit(":", 1)[1])
    context = ssl.create_default_context(cafile=service.work + "/ca.pem")
    context.set_alpn_protocols(["h2", "http/1.1"])
    with socket.create_connection(("127.0.0.1", port)) as raw, context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
        assert tls.version() in ("TLSv1.2", "TLSv1.3") and tls.selected_alpn_protocol() == "http/1.1"
    old = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)     # TLS 1.2 with a CBC suite only: refused
    old.load_verify_locations(service.work + "/ca.pem")
    old.maximum_version = ssl.TLSVersion.TLSv1_2
    old.set_ciphers("ECDHE-ECDSA-AES128-SHA")
    with socket.create_connection(("127.0.0.1", port)) as raw, pytest.raises(ssl.SSLError):
        old.wrap_socket(raw, server_hostname="127.0.0.1")


def test_plain_http_gets_no_answer_in_clear(service):
    result = command("status", "--url", service.url.replace("https://", "http://"), "1", "--timeout", "3")
    assert result.returncode == 3, result.stderr
