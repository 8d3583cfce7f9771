"""A throwaway PostgreSQL 15 cluster for the relay's tests and benchmarks: made with Debian's initdb in a
temporary folder, run by the unprivileged `postgres` user (when we are root) on a free port of 127.0.0.1,
with a role that logs in by password (SCRAM), and removed when stopped. Nothing needs a server that is
already running. A primary can be given a streaming standby of its own (pg_basebackup -R), made
synchronous, so that the standby can be promoted when the primary dies."""

from __future__ import annotations

import itertools
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time

from relay_processes import free_port, wait_for

BIN = "/usr/lib/postgresql/15/bin"
ROLE = "relay"
PASSWORD = "relay-test-password"
SUPERUSER_PASSWORD = "superuser-test-password"


class Cluster:
    def __init__(self, durable=False):
        """``durable`` False: the cluster does not wait for its disk (fsync off), as tests need no power-cut
        safety; a benchmark asks for the real thing."""
        self.durable = durable
        self.folder = tempfile.mkdtemp(prefix="relay-postgres-")
        os.chmod(self.folder, 0o700)
        self.data = os.path.join(self.folder, "data")
        self.port = free_port()
        self.host = "127.0.0.1"
        self._numbers = itertools.count(1)
        self._as_user = []
        if os.geteuid() == 0:  # the server refuses to run as root
            owner = pwd.getpwnam("postgres")
            os.chown(self.folder, owner.pw_uid, owner.pw_gid)
            self._as_user = ["runuser", "-u", "postgres", "--"]

    def _run(self, *argv, **options):
        return subprocess.run(self._as_user + list(argv), check=True, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **options)

    def start(self):
        password_file = os.path.join(self.folder, "superuser-password")
        with open(password_file, "w", encoding="ascii") as file:
            file.write(SUPERUSER_PASSWORD + "\n")
        if self._as_user:
            owner = pwd.getpwnam("postgres")
            os.chown(password_file, owner.pw_uid, owner.pw_gid)
        self._run(os.path.join(BIN, "initdb"), "-D", self.data, "-U", "postgres", "--auth=scram-sha-256",
                  "--pwfile", password_file, "--encoding=UTF8", "--locale=C.UTF-8", "--no-sync")
        settings = {
            "listen_addresses": "'127.0.0.1'", "port": str(self.port), "unix_socket_directories": "'%s'" % self.folder,
            "max_connections": "200", "shared_buffers": "128MB", "log_min_messages": "warning",
            "fsync": "on" if self.durable else "off", "full_page_writes": "on" if self.durable else "off",
        }
        with open(os.path.join(self.data, "postgresql.conf"), "a", encoding="utf-8") as conf:
            conf.write("".join("%s = %s\n" % item for item in settings.items()))
        self._ctl("start", "-w", "-l", os.path.join(self.folder, "server.log"))
        self.superuser("CREATE ROLE %s LOGIN PASSWORD '%s'" % (ROLE, PASSWORD))
        return self

    def _ctl(self, *argv):
        return self._run(os.path.join(BIN, "pg_ctl"), "-D", self.data, *argv)

    def superuser(self, sql, database="postgres"):
        """Runs SQL as the cluster's superuser (over the socket in the folder); its output."""
        return self._run(os.path.join(BIN, "psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                         "-h", self.folder, "-p", str(self.port), "-U", "postgres", "-d", database, "-c", sql,
                         env=dict(os.environ, PGPASSWORD=SUPERUSER_PASSWORD)).stdout

    def new_database(self):
        """A fresh database the relay's role owns; its URL (no password: PGPASSWORD gives it)."""
        name = "relay_%d" % next(self._numbers)
        self.superuser("CREATE DATABASE %s OWNER %s" % (name, ROLE))
        return self.url(name)

    def url(self, name):
        return "postgresql://%s@%s:%d/%s" % (ROLE, self.host, self.port, name)

    def environment(self):
        return {"PGPASSWORD": PASSWORD}

    def server_pid(self):
        with open(os.path.join(self.data, "postmaster.pid"), encoding="ascii") as pid:
            return int(pid.readline())

    def pause(self):
        """The server stops answering (its processes frozen), as when the network to it is gone."""
        self._signal_all(signal.SIGSTOP)

    def resume(self):
        self._signal_all(signal.SIGCONT)

    def _signal_all(self, signum):
        main = self.server_pid()
        if not os.path.exists("/proc/%d" % main):
            return
        children = subprocess.run(["pgrep", "-P", str(main)], stdout=subprocess.PIPE, text=True).stdout.split()
        for pid in [main] + [int(child) for child in children]:
            try:
                os.kill(pid, signum)
            except ProcessLookupError:
                pass

    def stop_server(self):
        self._ctl("stop", "-m", "fast", "-w")

    def start_server(self):
        self._ctl("start", "-w", "-l", os.path.join(self.folder, "server.log"))
        wait_for(lambda: self.superuser("SELECT 1").strip() == "1", 10, "PostgreSQL answering again")

    def standby(self, name="standby"):
        """A streaming standby of this (running) primary, made with pg_basebackup -R on a port of its own,
        started, and made synchronous: from then on a commit on the primary is answered only once the
        standby has it (synchronous_commit = on). The standby, a Cluster of its own."""
        standby = Cluster(durable=self.durable)
        standby._numbers = self._numbers
        self._run(os.path.join(BIN, "pg_basebackup"), "-h", self.host, "-p", str(self.port), "-U", "postgres",
                  "-D", standby.data, "-X", "stream", "-R", "--no-sync",
                  env=dict(os.environ, PGPASSWORD=SUPERUSER_PASSWORD))
        with open(os.path.join(standby.data, "postgresql.auto.conf"), "a", encoding="utf-8") as conf:
            conf.write("primary_conninfo = 'host=%s port=%d user=postgres password=%s application_name=%s'\n"
                       % (self.host, self.port, SUPERUSER_PASSWORD, name))
        with open(os.path.join(standby.data, "postgresql.conf"), "a", encoding="utf-8") as conf:
            conf.write("port = %d\nunix_socket_directories = '%s'\n" % (standby.port, standby.folder))
        standby._ctl("start", "-w", "-l", os.path.join(standby.folder, "server.log"))
        wait_for(lambda: self.superuser("SELECT count(*) FROM pg_stat_replication WHERE application_name = '%s' "
                                        "AND state = 'streaming'" % name).strip() == "1", 20, "the standby streaming")
        self.superuser("ALTER SYSTEM SET synchronous_standby_names = '%s'" % name)
        self.superuser("ALTER SYSTEM SET synchronous_commit = 'on'")
        self.superuser("SELECT pg_reload_conf()")
        wait_for(lambda: self.superuser("SELECT sync_state FROM pg_stat_replication WHERE application_name = '%s'"
                                        % name).strip() == "sync", 20, "the standby synchronous")
        return standby

    def kill_server(self, how="immediate"):
        """The server dies as at a power cut: ``immediate``, pg_ctl stop -m immediate (no shutdown
        checkpoint); ``kill-9``, SIGKILL to the postmaster alone (its backends see it gone and end)."""
        if how == "immediate":
            self._ctl("stop", "-m", "immediate", "-w")
            return
        main = self.server_pid()
        children = subprocess.run(["pgrep", "-P", str(main)], stdout=subprocess.PIPE, text=True).stdout.split()
        os.kill(main, signal.SIGKILL)
        wait_for(lambda: not any(os.path.exists("/proc/%s" % pid) for pid in [main] + children), 20,
                 "the server's processes gone")

    def promote(self):
        """The standby becomes the primary (pg_ctl promote -w: it returns once the server takes writes);
        the seconds pg_ctl took."""
        started = time.monotonic()
        self._ctl("promote", "-w")
        took = time.monotonic() - started
        wait_for(lambda: self.superuser("SELECT pg_is_in_recovery()").strip() == "f", 20, "the standby promoted")
        return took

    def multi_host_url(self, standby, name):
        """libpq's URL naming both servers, for whichever takes writes: the relay's URL on two servers."""
        return "postgresql://%s@%s:%d,%s:%d/%s?target_session_attrs=read-write" % (
            ROLE, self.host, self.port, standby.host, standby.port, name)

    def stop(self):
        try:
            if os.path.exists(os.path.join(self.data, "postmaster.pid")):
                self.resume()
                try:
                    self._ctl("stop", "-m", "immediate", "-w")
                except subprocess.CalledProcessError:
                    pass  # killed already: the pid file is all that is left
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)
