#!/usr/bin/python3
# Recording stand-in for host tools that cannot run on a test machine (SCSI rescans, iSCSI,
# device-mapper, udev). Placed at the tool's path inside a test's private mount namespace; the
# tool is named by the name it was run by.
#
#   $ZV_STANDIN_DIR/TOOL.calls  one JSON argument vector (without argv[0]) per run
#   $ZV_STANDIN_DIR/TOOL.fds    the descriptors above 2 it started with, one JSON list per run
#   $ZV_STANDIN_DIR/TOOL.json   optional answers, the first that fits is used:
#                               [{"has": "text in the joined arguments", "out": "...", "rc": 0,
#                                 "times": n (used n times, then passed over),
#                                 "wait_for": a file that must exist before it answers (30 s at most)}]
#   $ZV_STANDIN_DIR/TOOL.answered  one line per run that has answered
#   $ZV_STANDIN_DIR/TOOL.real   when no answer fits and this exists, the run is handed to it
# A stand-in that cannot record says so and exits 97, so its caller fails rather than a test
# passing on calls nobody saw. With ZV_STANDIN_PROBE set it only writes TOOL.probe: a fixture's
# check that the installed stand-in runs and records.
import json
import os
import sys
import time

DIR = os.environ.get("ZV_STANDIN_DIR", "")
tool = os.path.basename(sys.argv[0])
args = sys.argv[1:]


def path(suffix):
    return os.path.join(DIR, tool + suffix)


def record(suffix, line):
    try:
        with open(path(suffix), "a") as f:
            f.write(line + "\n")
    except OSError as e:
        sys.stderr.write("%s stand-in: cannot record in %r: %s\n" % (tool, DIR, e))
        sys.exit(97)


if not DIR or not os.path.isdir(DIR):
    sys.stderr.write("%s stand-in: ZV_STANDIN_DIR %r is not a folder\n" % (tool, DIR))
    sys.exit(97)
if os.environ.get("ZV_STANDIN_PROBE"):
    record(".probe", json.dumps(args))
    sys.exit(0)


def still_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False


# The listing's own descriptor is closed again by the time it is tested.
inherited = sorted(int(fd) for fd in os.listdir("/proc/self/fd") if int(fd) > 2 and still_open(int(fd)))
record(".fds", json.dumps(inherited))
record(".calls", json.dumps(args))

rules = []
try:
    with open(path(".json")) as f:
        rules = json.load(f)
except OSError:
    pass

joined = " ".join(args)
for i, rule in enumerate(rules):
    if rule.get("has", "") not in joined:
        continue
    if "times" in rule:
        if rule["times"] <= 0:
            continue
        rule["times"] -= 1
        with open(path(".json"), "w") as f:
            json.dump(rules, f)
    deadline = time.time() + 30
    while "wait_for" in rule and not os.path.exists(rule["wait_for"]) and time.time() < deadline:
        time.sleep(0.05)
    sys.stdout.write(rule.get("out", ""))
    sys.stdout.flush()
    record(".answered", "")
    sys.exit(rule.get("rc", 0))

if os.path.exists(path(".real")):
    os.execv(path(".real"), [tool] + args)
sys.exit(0)
