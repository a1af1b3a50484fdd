"""A network namespace of a test's own, where the daemon has an address off
loopback: loopback up and a veth pair whose first end holds ADDR. The
daemon and its clients run in it (prefix() in front of their command), so a
client that connects to ADDR arrives from ADDR, a peer off loopback, and the
machine's own interfaces are not touched. Made with unshare -n; make()
gives None where the test may not make one (no rights, no veth)."""

import shutil
import subprocess

ADDR = "10.200.0.1"
SETUP = ("ip link set lo up && ip link add kp0 type veth peer name kp1 && "
         "ip addr add %s/24 dev kp0 && ip link set kp0 up && ip link set kp1 up && "
         "echo ready && exec sleep infinity" % ADDR)


class NetNs:
    def __init__(self, holder):
        # The namespace lives as long as this process (and whatever entered it).
        self.holder = holder

    @staticmethod
    def make():
        if not (shutil.which("unshare") and shutil.which("nsenter") and shutil.which("ip")):
            return None
        holder = subprocess.Popen(["unshare", "--net", "sh", "-c", SETUP],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  stdin=subprocess.DEVNULL)
        if holder.stdout.readline().strip() != b"ready":
            holder.kill()
            holder.wait()
            holder.stdout.close()
            return None
        return NetNs(holder)

    def prefix(self):
        return ["nsenter", "--net=/proc/%d/ns/net" % self.holder.pid]

    def close(self):
        self.holder.kill()
        self.holder.wait()
        self.holder.stdout.close()
