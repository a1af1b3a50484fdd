#!/usr/bin/python3
"""Prints the partitions of an image as a partitioning tool reports them, one
line each: start and length in 512-byte sectors, then the name (GPT, Apple).

  tool_report.py parted|sfdisk|sgdisk|fdisk4k IMAGE

fdisk4k reads the image as a disk of 4096-byte sectors.

Extended (container) partitions of a DOS table are left out: they hold
volumes, they are none. (parted calls an SGI volume header "extended" too;
that one is a volume.)
"""
import json
import re
import subprocess
import sys


def run(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True, check=True).stdout


def parted(img):
    out = run("parted", "-s", img, "unit", "s", "print")
    head = next(l for l in out.splitlines() if l.startswith("Number"))
    table = run("parted", "-m", "-s", img, "unit", "s", "print").splitlines()
    kinds = {}
    for line in out.splitlines():
        m = re.match(r"\s*(\d+)\s+\d+s\s+\d+s\s+\d+s\s+(primary|extended|logical)\b", line)
        if m:
            kinds[m.group(1)] = m.group(2)
    sector = int(table[1].split(":")[3])
    for line in table[2:]:
        f = line.rstrip(";").split(":")
        if kinds.get(f[0]) == "extended" and table[1].split(":")[5] == "msdos":
            continue
        name = f[5] if "Name" in head else ""
        yield int(f[1][:-1]) * sector // 512, int(f[3][:-1]) * sector // 512, name


def sfdisk(img):
    t = json.loads(run("sfdisk", "--json", img))["partitiontable"]
    sector = t.get("sectorsize", 512)
    for p in t["partitions"]:
        if t["label"] == "dos" and p["type"].lower() in ("5", "f", "85"):
            continue
        yield p["start"] * sector // 512, p["size"] * sector // 512, p.get("name", "")


def sgdisk(img):
    for line in run("sgdisk", "-p", img).splitlines():
        m = re.match(r"\s+(\d+)\s+(\d+)\s+(\d+)\s+\S+ \S+\s+[0-9A-F]{4}\s*(.*)$", line)
        if m:
            start, end = int(m.group(2)), int(m.group(3))
            yield start, end + 1 - start, m.group(4)


def fdisk4k(img):
    out = run("fdisk", "-b", "4096", "-l", "-o", "Device,Start,Sectors,Name", img)
    for line in out.splitlines():
        f = line.split(None, 3)
        if len(f) >= 3 and f[0].startswith(img) and f[1].isdigit():
            yield int(f[1]) * 8, int(f[2]) * 8, f[3] if len(f) > 3 else ""


tools = {"parted": parted, "sfdisk": sfdisk, "sgdisk": sgdisk, "fdisk4k": fdisk4k}
for start, count, name in tools[sys.argv[1]](sys.argv[2]):
    print(start, count, name)
