#!/usr/bin/python3
# Recording stand-in for the LVM2 tools (this machine has no device-mapper, so LVs cannot be
# activated or snapshotted). Bind-mounted over /usr/sbin/lvm, it is reached through every lv*
# name and answers like LVM 2.03 from a small state file.
#
#   $LVM_STANDIN_DIR/state.json  [{"vg", "name", "size", "active", "open", "origin", "node", "image"}]
#                                an LV with "node" is also found by that path; activating it links
#                                the node to "image", deactivating it removes the node
#   $LVM_STANDIN_DIR/calls       one JSON argument vector per run, argv[0] as invoked
#   $LVM_STANDIN_DIR/TOOL.rc     optional exit codes, one a line, taken in turn (last repeats)
#   $LVM_STANDIN_DIR/TOOL.pause  one argument: a run of TOOL with exactly that argument writes
#                                TOOL.paused (its argument vector) and waits, before it reads the
#                                state, until the test removes TOOL.pause
# A volume with a "file" key gets its device node /dev/VG/LV, a link to that file, while it is
# active: only where LVM_STANDIN_DEV_OVERLAY is set, i.e. /dev is the sandbox's overlay.
# A volume with "live_open" counts, beside its "open", every descriptor of a process on this
# host that has its image (or file) open, as the kernel counts the openers of a device.
import json
import os
import re
import sys
import time

DIR = os.environ.get("LVM_STANDIN_DIR", "")
tool = os.path.basename(sys.argv[0])
args = sys.argv[1:]


def out(text):
    sys.stdout.write(text)


def err(text):
    sys.stderr.write("  " + text + "\n")


def load():
    try:
        with open(os.path.join(DIR, "state.json")) as f:
            return json.load(f)
    except OSError:
        return []


def save(state):
    # Replaced whole: a test polls this file while the daemon's tools change it.
    tmp = os.path.join(DIR, "state.json.%d" % os.getpid())
    with open(tmp, "w") as f:
        json.dump(state, f)
    os.replace(tmp, os.path.join(DIR, "state.json"))


def forced_rc():
    path = os.path.join(DIR, tool + ".rc")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        codes = [int(x) for x in f.read().split()]
    count_path = path + ".count"
    n = 0
    if os.path.exists(count_path):
        with open(count_path) as f:
            n = int(f.read() or 0)
    with open(count_path, "w") as f:
        f.write(str(n + 1))
    return codes[min(n, len(codes) - 1)] if codes else None


def hold_if_paused():
    path = os.path.join(DIR, tool + ".pause")
    try:
        with open(path) as f:
            arg = f.read().strip()
    except OSError:
        return
    if arg not in args:
        return
    tmp = os.path.join(DIR, "%s.paused.%d" % (tool, os.getpid()))
    with open(tmp, "w") as f:
        f.write(json.dumps([sys.argv[0]] + args) + "\n")
    os.replace(tmp, os.path.join(DIR, tool + ".paused"))
    # Bounded, so that a test that never releases it cannot hang the daemon for good.
    deadline = time.time() + 300
    while os.path.exists(path) and time.time() < deadline:
        time.sleep(0.02)


def strip_globals(argv):
    """Takes --config TEXT and the other options the callers append; returns the rest."""
    rest = []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in ("--config", "--autobackup", "--devices"):
            if i + 1 >= len(argv):
                err("Option %s requires argument." % a)
                sys.exit(3)
            i += 2
            continue
        rest.append(a)
        i += 1
    return rest


def find(state, ref):
    for lv in state:
        if lv.get("node") == ref:
            return lv
        if ref in ("/dev/%s/%s" % (lv["vg"], lv["name"]), "%s/%s" % (lv["vg"], lv["name"]),
                   "/dev/mapper/%s-%s" % (lv["vg"], lv["name"])):
            return lv
    return None


def live_opens(lv):
    backing = lv.get("image") or lv.get("file")
    if not lv.get("live_open") or not backing:
        return 0
    target = os.path.realpath(backing)
    count = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink("/proc/%s/fd/%s" % (pid, fd)) == target:
                    count += 1
            except OSError:
                pass
    return count


def block(lv):
    lines = ["  --- Logical volume ---",
             "  LV Path                /dev/%s/%s" % (lv["vg"], lv["name"]),
             "  LV Name                %s" % lv["name"],
             "  VG Name                %s" % lv["vg"],
             "  LV UUID                Xy0Zab-1234-5678-9abc-def0-1234-567890",
             "  LV Write Access        %s" % ("read only" if lv.get("origin") else "read/write"),
             "  LV Creation host, time node1, 2026-01-01 10:00:00 +0000"]
    if lv.get("origin"):
        lines += ["  LV snapshot status     active destination for %s" % lv["origin"]]
    lines += ["  LV Status              %s" % ("available" if lv.get("active") else "NOT available")]
    if lv.get("active"):
        lines += ["  # open                 %d" % (lv.get("open", 0) + live_opens(lv))]
    lines += ["  LV Size                %s" % lv["size"],
              "  Current LE             5000",
              "  Segments               1",
              "  Allocation             inherit",
              "  Read ahead sectors     auto"]
    if lv.get("origin"):
        lines += ["  COW-table size         1.00 GiB", "  Snapshot chunk size    4.00 KiB"]
    if lv.get("active"):
        lines += ["  - currently set to     256", "  Block device           254:0"]
    return "\n".join(lines) + "\n\n"


def not_found(ref):
    err('Failed to find logical volume "%s"' % ref.replace("/dev/", ""))
    sys.exit(5)


def main():
    # A stand-in that cannot record fails its caller rather than answering unseen.
    try:
        if not DIR:
            raise OSError("LVM_STANDIN_DIR is not set")
        with open(os.path.join(DIR, "calls"), "a") as f:
            f.write(json.dumps([sys.argv[0]] + args) + "\n")
    except OSError as e:
        err("lvm stand-in cannot record: %s" % e)
        sys.exit(97)
    hold_if_paused()
    rc = forced_rc()
    if rc is not None and rc != 0:
        err("%s failed (stand-in exit %d)" % (tool, rc))
        sys.exit(rc)
    state = load()
    rest = strip_globals(args)

    if tool == "lvdisplay":
        if not rest:
            out("".join(block(lv) for lv in state))
            return 0
        for ref in rest:
            if "/" in ref:
                lv = find(state, ref)
                if lv is None:
                    not_found(ref)
                out(block(lv))
            else:
                lvs = [lv for lv in state if lv["vg"] == ref]
                if not lvs:
                    err('Volume group "%s" not found' % ref)
                    sys.exit(5)
                out("".join(block(lv) for lv in lvs))
        return 0

    if tool == "lvs":
        if rest[:2] != ["--noheadings", "-o"] or len(rest) != 3:
            err("stand-in: unexpected lvs arguments %r" % rest)
            sys.exit(3)
        fields = rest[2].split(",")
        for lv in state:
            vals = {"lv_name": lv["name"], "vg_name": lv["vg"], "origin": lv.get("origin", "")}
            out("  " + " ".join(vals[f] for f in fields) + "\n")
        return 0

    if tool == "lvscan":
        if rest != ["--cache"]:
            err("stand-in: unexpected lvscan arguments %r" % rest)
            sys.exit(3)
        return 0

    if tool == "lvchange":
        forms = {("-a", "y"): True, ("-a", "n"): False, ("-ay",): True, ("-an",): False,
                 ("-asy",): True, ("-asy", "-K"): True, ("-f", "-a", "y", "-y"): True, ("-f", "-a", "n", "-y"): False}
        key = tuple(rest[:-1])
        if not rest or key not in forms:
            err("stand-in: unexpected lvchange arguments %r" % rest)
            sys.exit(3)
        lv = find(state, rest[-1])
        if lv is None:
            not_found(rest[-1])
        lv["active"] = forms[key]
        node = lv.get("node")
        if node:
            if lv["active"] and lv.get("image") and not os.path.lexists(node):
                os.symlink(lv["image"], node)
            elif not lv["active"] and os.path.lexists(node):
                os.unlink(node)
        if lv.get("file") and os.environ.get("LVM_STANDIN_DEV_OVERLAY"):
            node = "/dev/%s/%s" % (lv["vg"], lv["name"])
            if lv["active"]:
                os.makedirs(os.path.dirname(node), exist_ok=True)
                if not os.path.lexists(node):
                    os.symlink(lv["file"], node)
            elif os.path.lexists(node):
                os.unlink(node)
        # Saved last: a test that sees the new state may check the node at once.
        save(state)
        return 0

    if tool == "lvextend":
        if len(rest) != 3 or rest[0] != "-L" or not re.fullmatch(r"[0-9]+B", rest[1]):
            err("stand-in: unexpected lvextend arguments %r" % rest)
            sys.exit(3)
        lv = find(state, rest[2])
        if lv is None:
            not_found(rest[2])
        return 0

    if tool == "lvcreate":
        if len(rest) != 8 or rest[0] != "-L" or rest[2] != "-n" or rest[4:7] != ["-s", "-p", "r"]:
            err("stand-in: unexpected lvcreate arguments %r" % rest)
            sys.exit(3)
        # LVM's size syntax: a number and one unit letter, optionally "iB" after it.
        if not re.fullmatch(r"[0-9]+(\.[0-9]+)?([bBsSkKmMgGtTpPeE](iB)?)?", rest[1]):
            err("Size requires number argument.")
            err("Invalid argument for --size: %s" % rest[1])
            sys.exit(3)
        origin = find(state, rest[7])
        if origin is None:
            not_found(rest[7])
        state.append({"vg": origin["vg"], "name": rest[3], "size": origin["size"], "active": True,
                      "open": 0, "origin": origin["name"]})
        save(state)
        out('  Logical volume "%s" created.\n' % rest[3])
        return 0

    if tool == "lvremove":
        force = rest and rest[0] in ("-f", "-y")
        refs = rest[1:] if force else rest
        if len(refs) != 1:
            err("stand-in: unexpected lvremove arguments %r" % rest)
            sys.exit(3)
        lv = find(state, refs[0])
        if lv is None:
            not_found(refs[0])
        if lv.get("active") and not force:
            out("Do you really want to remove active logical volume %s/%s? [y/n]: " % (lv["vg"], lv["name"]))
            answer = sys.stdin.readline().strip()
            if answer != "y":
                err("Logical volume %s not removed." % lv["name"])
                sys.exit(5)
        state.remove(lv)
        save(state)
        out('  Logical volume "%s" successfully removed.\n' % lv["name"])
        return 0

    err("stand-in: tool %s not stood in" % tool)
    return 3


sys.exit(main())
