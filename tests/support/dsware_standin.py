#!/usr/bin/python3
# Recording stand-in for the FusionStorage tools, which cannot run here: `vbs_cli` (queryvolume,
# attach, detach, deletevolume) and `dsware_insight` (409, 426, 427). The test writes a small
# wrapper for each tool that runs
#     dsware_standin.py STATE_DIR TOOL ARG...
# and the stand-in answers in the tools' line formats from a state file:
#   STATE_DIR/state.json {
#     "agent": {"id", "ip", "port"}          the prefix dsware_insight must be given
#     "data_ip": "..."                        this host's VBS data address (attachments here)
#     "device_dir": "..."                     where attached volumes get a device file
#     "contents": {name: path}                what a new attachment's device file holds
#     "volumes": {name: {"attached": [{"ip", "dev"}], "bitmap": {...}}}
#     "answers": {"vbs_cli attach": [text, ...], "dsware_insight 427": [...]}  scripted
#         answers, taken in turn before the volume state answers; state is then left alone
#   }
#   STATE_DIR/calls  one JSON argument vector (tool first) per run
# A malformed argument vector is recorded with "bad-args" and answered with exit code 2.
import json
import os
import shutil
import sys

DIR = sys.argv[1]
TOOL = sys.argv[2]
ARGS = sys.argv[3:]
STATE = os.path.join(DIR, "state.json")


def load():
    with open(STATE) as f:
        return json.load(f)


def save(state):
    tmp = STATE + ".tmp"
    with open(tmp, "w") as f:
        json.dump(state, f)
    os.replace(tmp, STATE)


def record(entry):
    with open(os.path.join(DIR, "calls"), "a") as f:
        f.write(json.dumps(entry) + "\n")


def bad_args():
    record(["bad-args", TOOL] + ARGS)
    sys.stderr.write("usage error\n")
    sys.exit(2)


def scripted(state, key):
    queue = state.get("answers", {}).get(key, [])
    if not queue:
        return None
    text = queue.pop(0)
    save(state)
    return text


def vbs_line(code, desc, extra=None):
    text = "ret_code=%s\nret_desc=%s\n" % (code, desc)
    if extra is not None:
        text += "dev_addr=%s\n" % extra
    return text


def vbs_cli(state):
    if len(ARGS) != 4 or ARGS[0] != "-c" or ARGS[2] != "-v" or not ARGS[3]:
        bad_args()
    command, name = ARGS[1], ARGS[3]
    if command not in ("queryvolume", "attach", "detach", "deletevolume"):
        bad_args()
    text = scripted(state, "vbs_cli " + command)
    if text is not None:
        return text
    volumes = state.setdefault("volumes", {})
    vol = volumes.get(name)
    if vol is None:
        return vbs_line("50150005", "volume does not exist")
    attached = vol.setdefault("attached", [])
    here = [a for a in attached if a["ip"] == state.get("data_ip")]
    if command == "queryvolume":
        return vbs_line("0", "success")
    if command == "attach":
        if here:
            return vbs_line("0", "success", here[0]["dev"])
        dev = os.path.join(state["device_dir"], name)
        content = state.get("contents", {}).get(name)
        if content is not None:
            shutil.copyfile(content, dev)
        else:
            with open(dev, "w") as f:
                f.write("device of " + name)
        attached.append({"ip": state.get("data_ip"), "dev": dev})
        save(state)
        return vbs_line("0", "success", dev)
    if command == "detach":
        if not here:
            return vbs_line("50151404", "volume is not attached")
        vol["attached"] = [a for a in attached if a not in here]
        for a in here:
            if os.path.exists(a["dev"]):
                os.unlink(a["dev"])
        save(state)
        return vbs_line("0", "success")
    # deletevolume
    if attached:
        return vbs_line("50151002", "volume is attached")
    del volumes[name]
    save(state)
    return vbs_line("0", "success")


def insight(state):
    agent = state.get("agent", {})
    if len(ARGS) < 7 or ARGS[:5] != ["2", agent.get("id"), agent.get("ip"), agent.get("port"), "14"]:
        bad_args()
    code, operands = ARGS[5], ARGS[6:]
    if code not in ("409", "426", "427"):
        bad_args()
    if (code in ("409", "427") and len(operands) != 1) or (code == "426" and len(operands) not in (2, 3)):
        bad_args()
    text = scripted(state, "dsware_insight " + code)
    if text is not None:
        return text
    volumes = state.setdefault("volumes", {})
    name = operands[0]
    if code == "426":
        if name in volumes:
            return "create bitmap volume return code = 50150006, volume already exists\n"
        defaults = state.get("bitmap_defaults", {"snapshot_size": 10240, "block_size": 1048576})
        volumes[name] = {"attached": [], "bitmap": {"snap": operands[1], "depend": operands[2:],
                                                    "snapshot_size": defaults["snapshot_size"],
                                                    "block_size": defaults["block_size"]}}
        save(state)
        return "create bitmap volume return code = 0, success\n"
    vol = volumes.get(name)
    if code == "427":
        if vol is None or "bitmap" not in vol:
            return "query bitmap volume return code = 50150005, volume does not exist\n"
        b = vol["bitmap"]
        bitmap_size = b["snapshot_size"] * 131072 // b["block_size"]
        return ("query bitmap volume return code = 0, success\n"
                "show_vbs_query_bitmap_vol_result: %s 1 0 %s %d %d %d 0 0 0\n"
                % (name, b["snap"], bitmap_size, b["snapshot_size"], b["block_size"]))
    # 409
    if vol is None:
        return "result=50150005,volume does not exist\n"
    attached = vol.get("attached", [])
    text = "volume %s\nvbs attach num = %d\n" % (name, len(attached))
    for a in attached:
        text += "vbs %s attach on: ip:%s, dev_name:%s\n" % (a["ip"], a["ip"], a["dev"])
    return text


def main():
    state = load()
    record([TOOL] + ARGS)
    if TOOL == "vbs_cli":
        text = vbs_cli(state)
    elif TOOL == "dsware_insight":
        text = insight(state)
    else:
        bad_args()
    sys.stdout.write(text)


main()
