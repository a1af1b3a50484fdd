"""A scratch root of a test's own, for tests whose server removes trees.

The server and every command the test runs "inside" live in a private mount
namespace whose "/" is a small tmpfs: the system folders (/usr, /etc, /dev
and the rest) are bound there read-only, the programs the test names (the
build's server) read-only at their own paths, /proc is a procfs of its own,
and only the test's folder is writable, bound at its own path. So a bind
mount of "/" that the test makes inside is the scratch root's "/", and a
server gone wrong can remove nothing outside the test's folder: everything
else there is read-only or a mount point. Mounts made inside never show
outside (private propagation), and they end with the namespace.

    root = ScratchRoot.make(folder, read_only=[build_dir])
    if root is None: skip(ScratchRoot.why)
    root.check()              # before anything is removed
    srv = frames.Server(..., wrapper=root.prefix())
    root.run("mount", "--bind", "/", folder + "/x")
    before = root.state(folder)

The namespace is held by a process of its own (spawned, never forked from
the test); prefix() enters it by nsenter. make() gives None, with the reason
in ScratchRoot.why, where the machine does not let the test make one."""

import json
import os
import shutil
import subprocess
import tempfile

# Where the tools that make and enter it are.
TOOLS = "/usr/sbin:/usr/bin:/sbin:/bin"
# Bound read-only where the machine has them; a link (Debian's /bin -> usr/bin)
# is made again as the same link.
SYSTEM = ("usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32", "etc", "dev")

SETUP = r"""
set -e
PATH=/usr/sbin:/usr/bin:/sbin:/bin
R=$1
shift
mount -t tmpfs -o mode=0755,size=32m kp-scratch "$R"
for d in %s; do
    if [ -L "/$d" ]; then
        ln -s "$(readlink "/$d")" "$R/$d"
    elif [ -d "/$d" ]; then
        mkdir "$R/$d"
        mount --bind "/$d" "$R/$d"
        mount -o remount,bind,ro "$R/$d"
    fi
done
mkdir "$R/proc"
mount -t proc -o nosuid,nodev,noexec kp-proc "$R/proc"
mkdir -m 1777 "$R/tmp"
while [ $# -gt 0 ]; do
    mkdir -p "$R$2"
    mount --bind "$2" "$R$2"
    if [ "$1" = ro ]; then mount -o remount,bind,ro "$R$2"; fi
    shift 2
done
cd "$R"
mkdir .old
pivot_root . .old
umount -l /.old
rmdir /.old
echo ready
exec sleep infinity
""" % " ".join(SYSTEM)

# The tree below a path, inside: [path, dev, ino, mode, size, mtime_ns,
# nlink] for each entry, links not followed, mount points entered.
LISTING = r"""
import json, os, stat, sys
out = []
def walk(p):
    st = os.lstat(p)
    out.append([p, st.st_dev, st.st_ino, st.st_mode, st.st_size, st.st_mtime_ns, st.st_nlink])
    if stat.S_ISDIR(st.st_mode):
        for n in sorted(os.listdir(p)):
            walk(os.path.join(p, n))
walk(sys.argv[1])
print(json.dumps(out))
"""


class ScratchRoot:
    why = ""

    def __init__(self, holder, mount_dir):
        self.holder = holder
        self._mount_dir = mount_dir

    @classmethod
    def make(cls, folder, read_only=()):
        """A scratch root where folder (absolute) is writable and each of
        read_only is readable; None, with the reason in cls.why, where the
        test may not make one."""
        if os.geteuid() != 0:
            cls.why = "a mount namespace of the test's own needs root"
            return None
        for tool in ("setpriv", "unshare", "nsenter", "pivot_root", "mount"):
            if not shutil.which(tool, path=TOOLS):
                cls.why = "%s is not installed" % tool
                return None
        binds = sorted([("ro", os.path.realpath(p)) for p in read_only]
                       + [("rw", os.path.realpath(folder))], key=lambda b: len(b[1]))
        mount_dir = tempfile.mkdtemp(prefix="scratch-root.",
                                     dir=os.path.dirname(os.path.realpath(folder)))
        args = [a for b in binds for a in b]
        # The holder ends with the test, even one that is killed: each
        # program execs the next, so the signal set here stays its own. It
        # is sent when the thread that started it ends: make() runs on the
        # test's main thread.
        setpriv = shutil.which("setpriv", path=TOOLS)
        unshare = shutil.which("unshare", path=TOOLS)
        holder = subprocess.Popen(
            [setpriv, "--pdeathsig", "KILL", unshare, "--mount", "--propagation", "private",
             "sh", "-c", SETUP, "sh", mount_dir] + args,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if holder.stdout.readline().strip() != b"ready":
            holder.kill()
            _, err = holder.communicate()
            os.rmdir(mount_dir)
            cls.why = "no scratch root here: %s" % err.decode(errors="replace").strip()
            return None
        return cls(holder, mount_dir)

    def prefix(self):
        """The command words that run a program inside."""
        return [shutil.which("nsenter", path=TOOLS), "--target", str(self.holder.pid), "--mount",
                "--root", "--wd"]

    def run(self, *cmd, check=True):
        """A command run inside; its completed process."""
        # The messages are matched as the C locale writes them.
        r = subprocess.run(self.prefix() + list(cmd), stdin=subprocess.DEVNULL,
                           capture_output=True, text=True,
                           env=dict(os.environ, PATH=TOOLS, LC_ALL="C"))
        if check and r.returncode != 0:
            raise AssertionError("%s: %s" % (" ".join(cmd), r.stderr.strip()))
        return r

    def state(self, top):
        """{path: (dev, ino, mode, size, mtime_ns, nlink)} of every entry
        at and below top, as the server sees them."""
        out = self.run("python3", "-c", LISTING, top).stdout
        return {e[0]: tuple(e[1:]) for e in json.loads(out)}

    def check(self):
        """Fails unless the scratch root is what it promises: another "/",
        system folders that refuse a change, and the folders bound as asked.
        Run before any test removes anything."""
        mine = os.stat("/")
        theirs = os.stat("/proc/%d/root/" % self.holder.pid)
        if (theirs.st_dev, theirs.st_ino) == (mine.st_dev, mine.st_ino):
            raise AssertionError("the scratch root is the machine's root")
        fs = self.run("stat", "-f", "-c", "%T", "/").stdout.strip()
        if fs != "tmpfs":
            raise AssertionError("the scratch root is a %s, not a tmpfs" % fs)
        for d in SYSTEM:
            if os.path.isdir("/" + d) and not os.path.islink("/" + d):
                r = self.run("mkdir", "/%s/.kp-scratch-probe" % d, check=False)
                if r.returncode == 0 or "Read-only" not in r.stderr:
                    raise AssertionError("/%s is not read-only in the scratch root: %s"
                                         % (d, r.stderr))

    def check_writable(self, folder):
        """Fails unless folder is the same folder inside, and writable."""
        probe = os.path.join(folder, ".kp-scratch-probe")
        self.run("touch", probe)
        try:
            if not os.path.exists(probe):
                raise AssertionError("%s inside is not the folder outside" % folder)
        finally:
            os.remove(probe)

    def close(self):
        """Ends the namespace (the server inside must have ended first)."""
        self.holder.kill()
        self.holder.wait()
        self.holder.stdout.close()
        self.holder.stderr.close()
        os.rmdir(self._mount_dir)
