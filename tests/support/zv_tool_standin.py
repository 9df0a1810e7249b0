#!/usr/bin/python3
# Recording stand-in for host tools that cannot run on a test machine (SCSI rescans, iSCSI,
# device-mapper, udev). Placed at the tool's path inside a test's private mount namespace; the
# tool is named by the name it was run by.
#
#   $ZV_STANDIN_DIR/TOOL.calls  one JSON argument vector (without argv[0]) per run
#   $ZV_STANDIN_DIR/TOOL.json   optional answers, the first that fits is used:
#                               [{"has": "text in the joined arguments", "out": "...", "rc": 0,
#                                 "times": n (used n times, then passed over)}]
#   $ZV_STANDIN_DIR/TOOL.real   when no answer fits and this exists, the run is handed to it
import json
import os
import sys

DIR = os.environ.get("ZV_STANDIN_DIR", "")
tool = os.path.basename(sys.argv[0])
args = sys.argv[1:]


def path(suffix):
    return os.path.join(DIR, tool + suffix)


with open(path(".calls"), "a") as f:
    f.write(json.dumps(args) + "\n")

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
    sys.stdout.write(rule.get("out", ""))
    sys.stdout.flush()
    sys.exit(rule.get("rc", 0))

if os.path.exists(path(".real")):
    os.execv(path(".real"), [tool] + args)
sys.exit(0)
