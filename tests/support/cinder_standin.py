#!/usr/bin/python3
# Recording stand-in for the OpenStack controller's tools that cannot run on a test machine:
# cinder, cinder-manage, docker, systemctl and the cinder-volume init script, named by the name
# it was run by. State lives in $CINDER_STANDIN_DIR:
#   calls        one JSON object per run: tool, argv, the OS_* environment, standard input (docker)
#   rules.json   optional [{"has": "text in 'tool args'", "rc": n}]: the first that fits decides
#   no_container docker ps lists no Cinder container
#   share        SOURCE and TARGET on two lines: a (re)start of the volume service mounts a tmpfs
#                named SOURCE (blanks and all) on TARGET, as the volume service mounts its share
#   busy         after that mount, a process keeps its working folder inside it
import json
import os
import re
import subprocess
import sys

DIR = os.environ.get("CINDER_STANDIN_DIR", "")
tool = os.path.basename(sys.argv[0])
args = sys.argv[1:]
stdin = ""
if tool == "docker" and args[:1] == ["exec"] and "-i" in args:
    stdin = sys.stdin.read()
env = {k: v for k, v in os.environ.items() if k.startswith("OS_")}
# A stand-in that cannot record fails its caller rather than answering unseen.
try:
    if not DIR:
        raise OSError("CINDER_STANDIN_DIR is not set")
    with open(os.path.join(DIR, "calls"), "a") as f:
        f.write(json.dumps({"tool": tool, "argv": args, "env": env, "stdin": stdin}) + "\n")
except OSError as e:
    sys.stderr.write("%s stand-in cannot record: %s\n" % (tool, e))
    sys.exit(97)

joined = " ".join([tool] + args)
try:
    with open(os.path.join(DIR, "rules.json")) as f:
        for rule in json.load(f):
            if rule["has"] in joined:
                sys.exit(rule["rc"])
except OSError:
    pass


def unescaped(field):
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), field)


def restart():
    try:
        source, target = open(os.path.join(DIR, "share")).read().split("\n")[:2]
    except (OSError, ValueError):
        return
    with open("/proc/mounts") as f:
        if any(unescaped(line.split()[0]) == source for line in f):
            return
    os.makedirs(target, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", source, target], check=True)
    if os.path.exists(os.path.join(DIR, "busy")):
        subprocess.Popen(["sleep", "60"], cwd=target, start_new_session=True,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


if tool == "docker":
    if args[:1] == ["ps"]:
        if not os.path.exists(os.path.join(DIR, "no_container")):
            print("NAMES\nkolla_cinder_volume_1")
        sys.exit(0)
    if args[:1] == ["exec"]:
        inner = args[args.index("root") + 2:]  # after "-u root NAME"
        if inner == ["bash", "-s"]:
            sys.exit(subprocess.run(["bash", "-s"], input=stdin, text=True).returncode)
        sys.exit(subprocess.run(inner).returncode)
    if args[:1] == ["start"]:
        restart()
    sys.exit(0)
if tool in ("systemctl", "cinder-volume"):
    if "restart" in args:
        restart()
    sys.exit(0)
sys.exit(0)  # cinder, cinder-manage
