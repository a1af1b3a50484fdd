"""The daemon when its memory runs out: kpmo under `prlimit --as` with many
sessions at once, counting what a user would see go wrong. Not a test: how
far a given limit lets the sessions get depends on the machine.

    memory_limits.py <kpmo binary> rsync MiB [sessions] [rounds]
        sessions of 10 users without the shell right compute the rsync
        signature of a 64 MiB file at once, rounds times
    memory_limits.py <kpmo binary> kpps MiB [clients] [rounds]
        clients log in over kpps and read a 64 MiB file in 8 MiB reads
    memory_limits.py <kpmo binary> kpp MiB [clients] [rounds]
        the same over kpp
    memory_limits.py <kpmo binary> mixed MiB [clients] [rounds]
        over kpp, every other client a signature, the others the reads
    memory_limits.py <kpmo binary> start LOW HIGH [step]
        starts the daemon under each limit from LOW to HIGH MiB

Each run prints one line of counts: the daemon's end (an abort, a signal, a
"Bailing out"), answers by status, sessions cut (closed without an answer,
a TLS error, by kind) and whether a new login is still served afterwards.
A start prints, for each limit, what became of it: serving, stopped with a
line (and that line), or ended otherwise, and whether the lock was left."""

import collections
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peer"))

from kpp_client import Client, Closed  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING  # noqa: E402

MiB = 1 << 20
BIG = 64 * MiB
PIECE = 8 * MiB
USERS = ["u%d" % i for i in range(10)]
PASSWD = "Mem-pw.%s"
WAIT = 120.0
CMD_INIT, CMD_IOCTL2, CMD_OPEN2, CMD_PREAD, CMD_CLOSE = 1, 8, 25, 29, 11
RSYNC_INIT, RSYNC_EXIT, SIG_OPEN, SIG_CLOSE, SIG_READ = 10150, 10151, 10152, 10153, 10154
RETRY = -52
LISTENING = re.compile(r"listening on (.*)$", re.M)
ENDED = re.compile(r"Bailing out|terminate called|Aborted|AddressSanitizer")


def write_config(top, kpps):
    conf = os.path.join(top, "conf")
    os.makedirs(conf)
    users = os.path.join(conf, "users.ini")
    with open(users, "w") as f:
        for u in USERS:
            f.write("[%s]\npasswd=%s\nwrite_enable=0\n" % (u, PASSWD % u))
    os.chmod(users, 0o600)
    ini = os.path.join(conf, "kpmo.ini")
    with open(ini, "w") as f:
        f.write("[kpmo]\nuser=root\npasswd=%s\nuser_conf=%s\n" % (PASSWD % "root", users))
        f.write("kpp_server_addr=127.0.0.1\nkpp_server_port=1\n")
        f.write("kpps_server_addr=127.0.0.1\nkpps_server_port=%d\n" % (1 if kpps else 0))
        f.write("kpps_crt_file=%s\nkpps_key_file=%s\n" % (os.path.join(conf, "kpmo.crt"),
                                                         os.path.join(conf, "kpmo.key")))
        f.write("max_clients=4096\nmax_startups=4096\nmax_startups_per_addr=4096\n")
        f.write("[debug]\nshell_server_port=0\nhttp_server_port=0\n")
        f.write("[log]\nlevel=info\nfile=%s\n" % os.path.join(top, "kpmo.log"))
    os.chmod(ini, 0o600)
    return ini


def make_key(binary, ini):
    subprocess.run([binary, "-c", ini, "-q", "-s", "new_key_x509_file=1"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=WAIT)


def data_file(top):
    path = os.path.join(top, "data", "big.bin")
    os.makedirs(os.path.dirname(path))
    with open(path, "wb") as f:
        for _ in range(BIG // MiB):
            f.write(os.urandom(MiB))
    return path


class Daemon:
    def __init__(self, binary, ini, limit_mib, top):
        self.top = top
        self.out_path = os.path.join(top, "out.log")
        self.out = open(self.out_path, "w+")
        cmd = [binary, "-c", ini, "-q"]
        if limit_mib:
            cmd = ["prlimit", "--as=%d" % (limit_mib * MiB), "--"] + cmd
        self.proc = subprocess.Popen(cmd, stdout=self.out, stderr=self.out,
                                     stdin=subprocess.DEVNULL)
        self.ports = None
        end = time.monotonic() + WAIT
        while time.monotonic() < end and self.proc.poll() is None:
            m = LISTENING.search(self.output())
            if m:
                self.ports = {s: int(p) for s, p in re.findall(r"(kpps?)://\S+:(\d+)", m.group(1))}
                break
            time.sleep(0.02)

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def log(self):
        try:
            with open(os.path.join(self.top, "kpmo.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def end(self):
        """How the daemon ended: "stopped" by SIGTERM within the wait, or
        what ended it before."""
        rc = self.proc.poll()
        if rc is None:
            self.proc.terminate()
            try:
                rc = self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                return "hung at the stop"
            return "stopped" if rc == 0 else "stopped with %d" % rc
        return "ended by itself: " + ("signal %s" % signal.Signals(-rc).name if rc < 0
                                      else "exit %d" % rc)


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class Tally:
    def __init__(self):
        self.mu = threading.Lock()
        self.counts = collections.Counter()

    def add(self, what):
        with self.mu:
            self.counts[what] += 1


def broken(e):
    """The kind of a cut session."""
    if isinstance(e, ssl.SSLError):
        return "tls: " + (e.reason or str(e))
    if isinstance(e, Closed):
        return "closed without an answer"
    if isinstance(e, socket.timeout):
        return "no answer in time"
    return type(e).__name__


def session(port, user, tls, body, tally):
    where = "before login"
    try:
        with Client(port, tls=tls, timeout=WAIT) as c:
            r = c.request(CMD_INIT, [("user", STRING, user), ("passwd", STRING, PASSWD % user)])
            if r["errno"] != 0:
                tally.add("login %d %s" % (r["errno"], r.get("errno_str", "")))
                return
            where = "logged in"
            body(c, tally)
    except (OSError, Closed, ssl.SSLError) as e:
        tally.add("cut %s: %s" % (where, broken(e)))


def i2(c, cmd, data=b"", olen=0):
    r = c.request(CMD_IOCTL2, [("fd", INT64, 0), ("cmd", INT32, cmd), ("data", BINARY, data),
                               ("olen", INT32, olen)])
    return r["errno"], r.get("errno_str", ""), r.get("data", b"")


def signature(path):
    def body(c, tally):
        e, text, _ = i2(c, RSYNC_INIT, b"32\t2048\0")
        if e != 0:
            tally.add("init %d %s" % (e, text))
            return
        e, text, _ = i2(c, SIG_OPEN, b"%s\t2048\0" % path.encode())
        if e != 0:
            tally.add("sig open %d %s" % (e, text))
            return
        got = 0
        while True:
            e, text, data = i2(c, SIG_READ, olen=1 << 20)
            if e == RETRY:
                continue
            if e != 0:
                tally.add("sig read %d %s" % (e, text))
                break
            if not data:
                tally.add("signature whole" if got > BIG // 2048 * 36 else "signature short")
                break
            got += len(data)
        i2(c, SIG_CLOSE)
        i2(c, RSYNC_EXIT)
    return body


def reads(path):
    def body(c, tally):
        r = c.request(CMD_OPEN2, [("path", STRING, path), ("flag", INT32, 0), ("mode", INT32, 0)])
        if r["errno"] != 0:
            tally.add("open %d %s" % (r["errno"], r.get("errno_str", "")))
            return
        fd = r["fd"]
        for off in range(0, BIG, PIECE):
            r = c.request(CMD_PREAD, [("fd", INT64, fd), ("len", INT32, PIECE),
                                      ("offset", INT64, off)])
            if r["errno"] != 0:
                tally.add("read %d %s" % (r["errno"], r.get("errno_str", "")))
            elif r["len"] != PIECE:
                tally.add("read short")
            else:
                tally.add("read whole")
        c.request(CMD_CLOSE, [("fd", INT64, fd)])
    return body


def serves(d, tls):
    port = d.ports.get("kpps" if tls else "kpp") if d.ports else None
    if port is None or d.proc.poll() is not None:
        return False
    try:
        with Client(port, tls=tls, timeout=30) as c:
            r = c.request(CMD_INIT, [("user", STRING, "u0"), ("passwd", STRING, PASSWD % "u0")])
            return r["errno"] == 0
    except (OSError, Closed, ssl.SSLError):
        return False


def load(binary, kind, limit, clients, rounds):
    top = tempfile.mkdtemp(prefix="memlim.")
    os.chmod(top, 0o755)
    try:
        ini = write_config(top, kind == "kpps")
        if kind == "kpps":
            make_key(binary, ini)
        path = data_file(top)
        d = Daemon(binary, ini, limit, top)
        if d.ports is None:
            print("%s %d MiB: no start (%s)" % (kind, limit, d.output().strip()[-300:]))
            return
        tls = tls_context() if kind == "kpps" else None
        port = d.ports["kpps" if tls else "kpp"]
        bodies = {"rsync": [signature(path)], "mixed": [signature(path), reads(path)]}.get(
            kind, [reads(path)])
        tally = Tally()
        for _ in range(rounds):
            threads = [threading.Thread(target=session,
                                        args=(port, USERS[i % len(USERS)], tls,
                                              bodies[i % len(bodies)], tally))
                       for i in range(clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            if d.proc.poll() is not None:
                break
        after = serves(d, tls)
        log = d.log() + d.output()
        ended = d.end()
        why = ENDED.findall(log)
        print("%s %d MiB, %d x %d: daemon %s%s; serves a new login after: %s" %
              (kind, limit, clients, rounds, ended, " (%s)" % why[0] if why else "",
               "yes" if after else "no"))
        for what, n in sorted(tally.counts.items()):
            print("  %6d  %s" % (n, what))
        lines = collections.Counter(
            re.sub(r"\d+", "N", re.sub(r"^\S+ \S+ ", "", l)) for l in log.splitlines()
            if re.search(r" (ERROR|WARN|CRIT) ", l))
        print("  log: %d error and warning lines, the most frequent:" % sum(lines.values()))
        for text, n in lines.most_common(int(os.environ.get("LINES", "6"))):
            print("  %6d  %s" % (n, text[:160]))
    finally:
        if os.environ.get("KEEP"):
            print("  kept:", top)
        else:
            shutil.rmtree(top, ignore_errors=True)


def start(binary, low, high, step):
    for limit in range(low, high + 1, step):
        top = tempfile.mkdtemp(prefix="memlim.")
        try:
            ini = write_config(top, True)
            make_key(binary, ini)
            d = Daemon(binary, ini, limit, top)
            serving = d.ports is not None and serves(d, None)
            lock = os.path.join(top, "conf", "kpmo.lock")
            ended = d.end()
            try:
                with open(lock) as f:
                    held = f.read().strip()
            except FileNotFoundError:
                held = ""
            lines = [l for l in d.output().splitlines() if l.strip()]
            print("%d MiB: %s, %s; lock %s; last line: %s" %
                  (limit, "serving" if serving else "listening line, no login" if d.ports
                   else "no listening line", ended, "left full" if held else "empty",
                   lines[-1][-200:] if lines else ""))
        finally:
            shutil.rmtree(top, ignore_errors=True)


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    binary, kind = os.path.realpath(sys.argv[1]), sys.argv[2]
    args = [int(a) for a in sys.argv[3:]]
    if kind == "start":
        start(binary, args[0], args[1], args[2] if len(args) > 2 else 1)
    elif kind in ("rsync", "kpps", "kpp", "mixed"):
        load(binary, kind, args[0], args[1] if len(args) > 1 else 20,
             args[2] if len(args) > 2 else 1)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
