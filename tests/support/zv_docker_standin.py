#!/usr/bin/python3
# Recording stand-in for the docker client, placed at its path inside a test's private mount
# namespace. It knows the two forms the services use and refuses every other argument vector:
#   docker ps --format "table {{.Names}}"             lists $ZV_STANDIN_DIR/docker.containers
#   docker exec -u root NAME /bin/bash -c SCRIPT      runs SCRIPT with /bin/bash (NAME must be listed)
# Each run appends its argument vector (without argv[0]) as one JSON line to docker.calls. When
# docker.delay holds a number of seconds, exec waits that long first and appends the span it
# took ("start end", seconds of the epoch) to docker.spans. With docker.meet holding a count N
# as well, the wait ends early once N runs have begun (each adds a line to docker.begun): runs
# side by side then overlap however slowly the second one came, and runs one after the other
# never do.
import json
import os
import subprocess
import sys
import time

DIR = os.environ.get("ZV_STANDIN_DIR", "")
args = sys.argv[1:]

# A stand-in that cannot record fails its caller rather than answering unseen.
try:
    if not DIR:
        raise OSError("ZV_STANDIN_DIR is not set")
    with open(os.path.join(DIR, "docker.calls"), "a") as f:
        f.write(json.dumps(args) + "\n")
except OSError as e:
    sys.stderr.write("docker stand-in cannot record: %s\n" % e)
    sys.exit(97)

names = []
try:
    with open(os.path.join(DIR, "docker.containers")) as f:
        names = [line.rstrip("\n") for line in f if line.strip()]
except OSError:
    pass

if args == ["ps", "--format", "table {{.Names}}"]:
    sys.stdout.write("NAMES\n" + "".join(n + "\n" for n in names))
    sys.exit(0)

if len(args) == 7 and args[:3] == ["exec", "-u", "root"] and args[4:6] == ["/bin/bash", "-c"]:
    if args[3] not in names:
        sys.stderr.write("Error response from daemon: No such container: %s\n" % args[3])
        sys.exit(1)
    delay_file = os.path.join(DIR, "docker.delay")
    if not os.path.exists(delay_file):
        os.execv("/bin/bash", ["/bin/bash", "-c", args[6]])
    start = time.time()
    with open(delay_file) as f:
        seconds = float(f.read().strip() or "0")
    meet = 0
    try:
        with open(os.path.join(DIR, "docker.meet")) as f:
            meet = int(f.read().strip() or "0")
    except OSError:
        pass
    if meet:
        begun = os.path.join(DIR, "docker.begun")
        with open(begun, "a") as f:
            f.write("%d\n" % os.getpid())
        while time.time() < start + seconds:
            with open(begun) as f:
                if len(f.read().split()) >= meet:
                    break
            time.sleep(0.02)
    else:
        time.sleep(seconds)
    rc = subprocess.call(["/bin/bash", "-c", args[6]])
    with open(os.path.join(DIR, "docker.spans"), "a") as f:
        f.write("%f %f\n" % (start, time.time()))
    sys.exit(rc)

sys.stderr.write("docker stand-in: unexpected arguments %s\n" % json.dumps(args))
sys.exit(2)
