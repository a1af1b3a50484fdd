"""The access-rule table (fixtures/rules_table.tsv) end to end: kp_test_srv
loads a user file with the table's rule sets, a tree with hostile links is
made as fixtures/rules_tree.tsv says, and every case is opened through the
independent Python peer. Refusals must carry their status and text; allowed
cases must reach the canonical file and nothing else.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kpp_client import Client  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING  # noqa: E402
import test_dir as dirs  # noqa: E402
import test_kpp_frames as frames  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
ADMIN, ADMIN_PW = "admin", "Adm1n-pw.x"

PF_RO, PF_RW, PF_CREAT, PF_BDEV, PF_NAME_NO_FMT = 0x1, 0x4, 0x8, 0x8000, 0x200000

OUTCOMES = {
    "rule": (-10, "Permission denied (blocked by rule)"),
    "remote": (-10, "Permission denied (remote names blocked by config)"),
    "ro": (-113, "Permission denied (blocked by config)"),
    "bad": (-104, "Invalid (malformed) file/path name."),
}


def read_tsv(name):
    rows = []
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                rows.append(line.split("\t"))
    return rows


def op_flags(op):
    flags = PF_RW | PF_CREAT if "w" in op else PF_RO
    if "n" in op:
        flags |= PF_NAME_NO_FMT
    if op.startswith("b"):
        flags |= PF_BDEV
    return flags


class RuleTable(unittest.TestCase):
    def setUp(self):
        base = os.environ.get("KP_TEST_TMP") or None
        self.tmp = tempfile.mkdtemp(prefix="rules.", dir=base)
        self.root = os.path.realpath(os.path.join(self.tmp, "tree"))
        os.mkdir(self.root)
        for row in read_tsv("rules_tree.tsv"):
            p = os.path.join(self.root, row[1])
            if row[0] == "dir":
                os.mkdir(p)
            elif row[0] == "file":
                with open(p, "w") as f:
                    f.write("x")
            else:
                os.symlink(self.at(row[2]), p)
        self.rows = read_tsv("rules_table.tsv")
        # One user per (allow, deny, rights) set.
        self.users = {}
        sections = []
        for allow, deny, rights, *_ in self.rows:
            key = (allow, deny, rights)
            if key in self.users:
                continue
            name = "r%d" % len(self.users)
            self.users[key] = name
            lines = ["[%s]" % name, "passwd=pw-%s.x" % name,
                     "write_enable=%d" % ("w" in rights), "shell_enable=%d" % ("s" in rights)]
            if allow != "-":
                lines.append("path_allow_rule=%s" % self.at(allow))
            if deny != "-":
                lines.append("path_deny_rule=%s" % self.at(deny))
            sections.append("\n".join(lines) + "\n")
        users = os.path.join(self.tmp, "users.ini")
        with open(users, "w") as f:
            f.write("".join(sections))
        conf = os.path.join(self.tmp, "kpmo.ini")
        with open(conf, "w") as f:
            f.write("[kpmo]\nuser=%s\npasswd=%s\nuser_conf=%s\n" % (ADMIN, ADMIN_PW, users))
        self.srv = frames.Server("--conf", conf)
        self.clients = {}

    def tearDown(self):
        for c in self.clients.values():
            c.close()
        self.assertEqual(self.srv.stop(), 0, "the server stops cleanly: " + self.srv.tail)
        shutil.rmtree(self.tmp)

    def at(self, text):
        return text.replace("@", self.root)

    def session(self, key):
        if key not in self.clients:
            name = self.users[key]
            c = Client(self.srv.kpp)
            r = c.request(1, [("user", STRING, name), ("passwd", STRING, "pw-%s.x" % name)])
            self.assertEqual(r["errno"], 0, r)
            self.clients[key] = c
        return self.clients[key]

    def tree_snapshot(self):
        seen = set()
        for d, dirs, files in os.walk(self.tmp):
            for n in dirs + files:
                seen.add(os.path.join(d, n))
        return seen

    def test_every_escape_is_refused(self):
        self.assertGreaterEqual(len(self.rows), 60)
        for allow, deny, rights, op, path, expect, canon in self.rows:
            where = "allow=[%s] deny=[%s] rights=%s op=%s path=[%s]" % (allow, deny, rights, op,
                                                                      path)
            with self.subTest(where):
                c = self.session((allow, deny, rights))
                before = self.tree_snapshot()
                r = c.request(10, [("path", STRING, self.at(path)), ("mode", INT64, op_flags(op))])
                if r["errno"] == 0:
                    self.assertEqual(c.request(11, [("fd", INT64, r["fd"])])["errno"], 0)
                if expect != "ok":
                    self.assertEqual((r["errno"], r["errno_str"]), OUTCOMES[expect])
                    self.assertEqual(self.tree_snapshot(), before, "a refused open made a file")
                    continue
                self.assertNotIn((r["errno"], r["errno_str"]), OUTCOMES.values())
                target = self.at(canon)
                if not target.startswith("/"):
                    continue  # a remote name: only the rule decision is ours
                if os.path.isfile(target) or "w" in op:
                    # The open reached the canonical file, and only it.
                    self.assertEqual(r["errno"], 0, r)
                    self.assertTrue(os.path.isfile(target), target)
                    made = self.tree_snapshot() - before
                    self.assertLessEqual(made, {target})

    # The path-taking ioctl sub-codes with the table's paths in place of
    # {p}; "r" marks the ones that only read.
    IOCTL_PATHS = (
        (10012, "{p}", "w"), (10013, "{p}", "w"), (10042, "{p}", "w"), (10014, "{p}", "w"),
        (10015, "{p}", "w"), (10036, "{p}\t1", "w"), (10037, "{p}\t1", "w"),
        (10016, "{p}\t{ok}\t1", "w"), (10016, "{ok}\t{p}\t1", "w"), (10018, "{p}\t0", "w"),
        (10019, "{p}\t0", "r"), (10020, "{p}\t493", "w"), (10021, "{p}\t4516\t0", "w"),
        (10022, "{p}\t420", "w"), (10023, "{p}\t{ok}", "w"), (10023, "{ok}\t{p}", "w"),
        (10024, "{p}\tx", "w"), (10025, "{p}\t420", "w"), (10026, "{p}\t420", "w"),
        (10027, "{p}\t0\t0", "w"), (10028, "{p}\t0\t0", "w"), (10029, "{p}\t1\t1\t1\t0\t0\t0", "w"),
        (10030, "{p}\t1\t1\t1\t0\t0\t0", "w"), (10035, "{p}\t0", "w"), (10011, "{p}", "r"),
        (10040, "{p}\t\t2\t1a4\t0\t0\t0\t0\t0\t0", "w"),
    )

    def test_ioctl_path_sub_codes_refuse_the_same_escapes(self):
        """Every escape the table refuses by rule is refused by each path
        sub-code too, for a user who may write, and changes nothing."""
        # A name that is itself a link is the link's own business where the
        # link lives (remove, rename, lchown act on it, not on its target).
        cases = [r for r in self.rows if r[5] == "rule" and r[3] == "r"
                 and not os.path.islink(self.at(r[4]))]
        # A name each rule set allows, for the other place of two-path codes.
        allowed = {(r[0], r[1]): r[6] for r in self.rows
                   if r[5] == "ok" and r[3] == "r" and r[6].startswith("@")}
        self.assertGreaterEqual(len(cases), 20)
        users, names = [], {}
        for allow, deny, *_ in cases:
            if (allow, deny) in names:
                continue
            name = "w%d" % len(names)
            names[(allow, deny)] = name
            lines = ["[%s]" % name, "passwd=pw-%s.x" % name, "write_enable=1"]
            if allow != "-":
                lines.append("path_allow_rule=%s" % self.at(allow))
            if deny != "-":
                lines.append("path_deny_rule=%s" % self.at(deny))
            users.append("\n".join(lines) + "\n")
        wusers = os.path.join(self.tmp, "wusers.ini")
        with open(wusers, "w") as f:
            f.write("".join(users))
        conf = os.path.join(self.tmp, "wkpmo.ini")
        with open(conf, "w") as f:
            f.write("[kpmo]\nuser=%s\npasswd=%s\nuser_conf=%s\n" % (ADMIN, ADMIN_PW, wusers))
        srv = frames.Server("--conf", conf)
        conns = {}
        try:
            for allow, deny, rights, op, path, *_ in cases:
                name = names[(allow, deny)]
                if name not in conns:
                    conns[name] = Client(srv.kpp)
                    r = conns[name].request(1, [("user", STRING, name),
                                                ("passwd", STRING, "pw-%s.x" % name)])
                    self.assertEqual(r["errno"], 0, r)
                c = conns[name]
                before = self.tree_snapshot()
                for code, tpl, _ in self.IOCTL_PATHS:
                    if "{ok}" in tpl and (allow, deny) not in allowed:
                        continue
                    text = self.at(tpl.replace("{p}", path).replace(
                        "{ok}", allowed.get((allow, deny), "")))
                    with self.subTest(allow=allow, deny=deny, code=code, text=text):
                        r = c.request(20, [("fd", INT64, 0), ("cmd", INT32, code),
                                           ("len", INT32, 0),
                                           ("data", BINARY, text.encode() + b"\0")])
                        self.assertEqual((r["errno"], r["errno_str"]), OUTCOMES["rule"])
                self.assertEqual(self.tree_snapshot(), before, path)
        finally:
            for c in conns.values():
                c.close()
            self.assertEqual(srv.stop(), 0)


class CaseOfLetters(unittest.TestCase):
    """Deny rules refuse every case variant of what they name, and allow
    rules reach only the case they name: on an open, in a listing and in a
    rename, which carries what lies below along."""

    def setUp(self):
        base = os.environ.get("KP_TEST_TMP") or None
        self.tmp = tempfile.mkdtemp(prefix="rules_case.", dir=base)
        self.root = os.path.realpath(os.path.join(self.tmp, "tree"))
        for d in ("srv/kpmo", "SRV/KPMO", "DATA/SECRET", "other"):
            os.makedirs(os.path.join(self.root, d))
        for f in ("srv/kpmo/secret.key", "srv/kpmo/UPPER.KEY", "srv/kpmo/m.Key",
                  "srv/kpmo/a.txt", "SRV/KPMO/a.txt", "DATA/SECRET/x"):
            with open(os.path.join(self.root, f), "w") as out:
                out.write("x")
        users = os.path.join(self.tmp, "users.ini")
        with open(users, "w") as f:
            f.write("[ann]\npasswd=ann-pw.4Tq9\npath_allow_rule=%s/srv/kpmo/\n"
                    "path_deny_rule=*.key\n"
                    "[wes]\npasswd=wes-pw.8Zr2\nwrite_enable=1\npath_allow_rule=%s/\n"
                    "path_deny_rule=%s/data/secret/\n" % (self.root, self.root, self.root))
        conf = os.path.join(self.tmp, "kpmo.ini")
        with open(conf, "w") as f:
            f.write("[kpmo]\nuser=%s\npasswd=%s\nuser_conf=%s\n" % (ADMIN, ADMIN_PW, users))
        self.srv = frames.Server("--conf", conf)

    def tearDown(self):
        self.assertEqual(self.srv.stop(), 0, "the server stops cleanly: " + self.srv.tail)
        shutil.rmtree(self.tmp)

    def login(self, user, pw):
        c = Client(self.srv.kpp)
        self.addCleanup(c.close)
        r = c.request(1, [("user", STRING, user), ("passwd", STRING, pw)])
        self.assertEqual(r["errno"], 0, r)
        return c

    def test_opens_and_listings_of_case_variants(self):
        c = self.login("ann", "ann-pw.4Tq9")
        # (path under the tree, allowed)
        cases = [("srv/kpmo/a.txt", True), ("srv/kpmo/secret.key", False),
                 ("srv/kpmo/UPPER.KEY", False), ("srv/kpmo/m.Key", False),
                 ("SRV/KPMO/a.txt", False)]
        for name, allowed in cases:
            with self.subTest(name=name):
                r = c.request(10, [("path", STRING, os.path.join(self.root, name)),
                                   ("mode", INT64, PF_RO)])
                if allowed:
                    self.assertEqual(r["errno"], 0, r)
                    self.assertEqual(c.request(11, [("fd", INT64, r["fd"])])["errno"], 0)
                else:
                    self.assertEqual((r["errno"], r["errno_str"]), OUTCOMES["rule"])
        lister = dirs.Conn(self.srv.kpp, "ann", "ann-pw.4Tq9")
        self.addCleanup(lister.close)
        lines, _ = lister.listing(lister.opened(os.path.join(self.root, "srv/kpmo")))
        self.assertEqual(sorted(line.split("\t")[8] for line in lines), [".", "..", "a.txt"])
        r = lister.opendir(os.path.join(self.root, "SRV/KPMO"))
        self.assertEqual((r["fd"], r["errno_str"]), (0, OUTCOMES["rule"][1]), r)

    def test_a_rename_cannot_carry_a_denied_folder_of_another_case_away(self):
        c = self.login("wes", "wes-pw.8Zr2")
        secret = os.path.join(self.root, "DATA/SECRET/x")
        r = c.request(10, [("path", STRING, secret), ("mode", INT64, PF_RO)])
        self.assertEqual((r["errno"], r["errno_str"]), OUTCOMES["rule"])
        src, dst = os.path.join(self.root, "DATA"), os.path.join(self.root, "other/DATA")
        r = c.request(20, [("fd", INT64, 0), ("cmd", INT32, 10016), ("len", INT32, 0),
                           ("data", BINARY, ("%s\t%s\t1" % (src, dst)).encode() + b"\0")])
        self.assertEqual((r["errno"], r["errno_str"]),
                         (-10, "Permission denied (blocked by rule below the renamed folder or "
                          "its new name)"))
        self.assertTrue(os.path.isfile(secret))
        self.assertEqual(os.listdir(os.path.join(self.root, "other")), [])


if __name__ == "__main__":
    unittest.main()
