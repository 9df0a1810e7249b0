// Files and VM XML from this host or from a compute node, and request 41.
//
// A value crosses up to two shells on its way to a tool: this host's /bin/sh or the node's
// login shell, and the `/bin/bash -c` of a container. Each layer gets its own ShellQuote, so a
// path, uuid or container name reaches cat, virsh or docker as exactly one argument.

#include <chrono>
#include <string>

#include "kvm_virt_net/kvm_container_name.h"
#include "kvm_virt_net/kvm_name_chars.h"
#include "kvm_virt_net/kvm_ip_hash_controller.h"
#include "kvm_virt_net/kvm_virt_rpc_server.h"
#include "velmora_config.h"
#include "zv_common/zv_file.h"
#include "zv_common/zv_log.h"
#include "zv_common/zv_log_text.h"
#include "zv_common/zv_util.h"
#include "zv_ssh/zv_ssh.h"

namespace {

// Fetches a file's text or a VM's XML and returns it, saves it to another file or sends it as a
// reply. An empty host address selects the local path, which runs the tool through this host's
// shell; otherwise FetchFromNode runs it over SSH, has the output written to a file on the node
// and copies that file here. NodeFetchKind holds what differs between the two remote fetches, so
// their order of steps exists once. When the docker setting is on, a container is looked up by key
// first and the tool runs inside it. Remote work on a node is done under the lock kept for its
// address.
const char* const LOG_SOURCE = "kvm_virt_net/kvm_virt_rpc_server";
const int kParameterInvalid = 4;
const int kCommandFailed = 550;
// A remote command that got as far as its end says so; without this line its tool failed.
const char kDoneMarker[] = "zv-step-done";
const int kCleanupSeconds = 30;

std::string Q(const std::string& value) { return ZvUtil::ShellQuote(value); }

// Ends in a slash, and TmpPath adds another: an install path of /opt/app gives /opt/app/tmp//name,
// which the file system reads as /opt/app/tmp/name.
std::string TmpDir() { return g_velmora_conf.GetInstallPath() + "/tmp/"; }

std::string TmpPath(const std::string& name) { return TmpDir() + "/" + name; }

// A name part of a temporary file: what the scp programs could read as a pattern or an option
// is replaced, so the file is always exactly the one this fetch made.
std::string SafeName(const std::string& text) {
    std::string out;
    for (char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '_' || c == '-';
        // Works byte by byte: "a b*.conf" becomes "a_b_.conf", and a character of several bytes
        // becomes as many underscores.
        out += plain ? c : '_';
    }
    // The underscore in front keeps the name from being empty, from looking like an option and
    // from being a hidden file or "..": "-x" becomes "_-x", and an empty text becomes "_".
    return out.empty() || out[0] == '-' || out[0] == '.' ? "_" + out : out;
}

// Node addresses become the SSH target and a command-line argument of ssh and scp: an address
// or host name only.
bool PlausibleHost(const std::string& host) {
    // A leading dash is refused separately because the dash is among the allowed characters, yet
    // at the start ssh would read it as an option.
    return !host.empty() && host[0] != '-' && host.size() <= 255 && KvmOnlyNameChars(host, ".-_:%");
}

std::string EraseAll(std::string text, char c) {
    std::string out;
    for (char ch : text) {
        if (ch != c) {
            out += ch;
        }
    }
    return out;
}

// The command as the container runs it, or as it is.
std::string InContainer(bool docker, const std::string& container, const std::string& script) {
    if (!docker) {
        return script;
    }
    // The script, which already carries quotes for its own arguments, is quoted once more as a
    // whole, so bash receives it as the single argument of -c. A redirection that a caller appends
    // to this result stays outside the quotes: the outer shell opens that file, not the container.
    return "docker exec -u root " + Q(container) + " /bin/bash -c " + Q(script);
}

// With "table" in the format docker prints a heading above the names, so the listing that
// PickContainerName searches includes that line.
std::string DockerPsCommand() { return "docker ps --format " + Q("table {{.Names}}"); }

bool EndsWithMarker(const std::string& output) {
    std::string text = ZvUtil::EraseLineBreak(output);
    const std::string marker(kDoneMarker);
    // The size is compared first because the subtraction is unsigned and would wrap for a text
    // shorter than the marker. Only the end is compared, so output of the tool before the marker
    // does no harm.
    return text.size() >= marker.size() && text.compare(text.size() - marker.size(), marker.size(), marker) == 0;
}

// One remote step: over the library's channel, then once more through the ssh program. A run
// counts when accept() takes its output. 0; else the last run's code, or 550 when it ran and
// its command failed.
template <typename Accept>
int RunOnNode(ZvSsh* ssh, const std::string& cmd, std::string* output, Accept accept) {
    // The command may have run here even when its output is not accepted, and it is then run a
    // second time. Commands passed in must therefore bear repeating, as mkdir -p, rm -rf and a
    // redirection that overwrites its file do.
    int code = ssh->SshChannelExec(cmd, output);
    if (code == 0 && accept(*output)) {
        return 0;
    }
    code = ssh->SshShellExecWithCmd(cmd, output);
    if (code == 0 && accept(*output)) {
        return 0;
    }
    // If the channel fails with 7 and the ssh program then returns 0 with output that is not
    // accepted, the result is 550: the first code is lost.
    return code != 0 ? code : kCommandFailed;
}

// A command whose success is its marker; the node creates what it writes owner-only.
int RunStepOnNode(ZvSsh* ssh, const std::string& cmd) {
    std::string output;
    // The && lets the marker appear only when cmd exits with 0. A redirection at the end of cmd
    // applies to cmd alone, so the marker still reaches the output and not the file.
    return RunOnNode(ssh, "umask 077; " + cmd + " && echo " + kDoneMarker, &output, EndsWithMarker);
}

int FindContainerOnNode(ZvSsh* ssh, const std::string& key, std::string* name) {
    std::string output;
    // A listing without a matching name counts as a failed run, so it is also asked for a second
    // time through the ssh program.
    int code = RunOnNode(ssh, DockerPsCommand(), &output,
                         [&key](const std::string& listing) { return !PickContainerName(listing, key).empty(); });
    if (code != 0) {
        ZV_LOG_AS("FindContainerOnNode", ZV_LOG_ERROR, kCommandFailed,
                  "get container name by key error, container_name_key:%s", key);
        // The transport's code is replaced, so a lost connection and a missing container both come
        // back as 550.
        return kCommandFailed;
    }
    *name = PickContainerName(output, key);
    return 0;
}

int FindContainerHere(const std::string& key, std::string* name) {
    std::string output;
    int status = -1;
    int code = ZvUtil::ZvDoSystemCommandWithDetail(DockerPsCommand(), &output, &status);
    // A command that could not be run is treated like a listing with no match: both leave found
    // empty and end in 550.
    std::string found = code == 0 ? PickContainerName(output, key) : std::string();
    if (found.empty()) {
        ZV_LOG_AS("FindContainerHere", ZV_LOG_ERROR, kCommandFailed,
                  "get container name by key error, container_name_key:%s", key);
        return kCommandFailed;
    }
    *name = found;
    return 0;
}

int MakeLocalTmpDir() {
    std::string dir = TmpDir();
    if (ZvFile::FileExist(dir) == 0) {
        return 0;
    }
    // Only the owner may enter the folder, since fetched keyrings pass through it.
    int code = ZvFile::CreateDir(dir, 0700);
    if (code != 0) {
        ZV_LOG_AS("MakeLocalTmpDir", ZV_LOG_ERROR, code, "create tmp directory error, tmp_dir:%s", dir);
    }
    return code;
}

// Lets the clean-up at the end of a fetch run even when an early step failed and the file was
// never made.
void DeleteIfThere(const std::string& path) {
    if (ZvFile::FileExist(path) == 0) {
        ZvFile::DelFile(path);
    }
}

std::chrono::steady_clock::time_point SecondsFromNow(int seconds) {
    // The steady clock is not moved by changes to the system time, so a deadline keeps its length.
    return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

// What tells the two remote fetches apart: the node's file, the command that fills it, the
// log texts, and what happens to the node's file afterwards. The steps are the same.
struct NodeFetchKind {
    // Stands as the function name in the log lines, since both fetches run through the same
    // method.
    const char* function;
    // Gives a bare file name; FetchFromNode puts the temporary folder in front.
    std::string (*remote_name)(const std::string& source);
    // Gives the plain tool command. The container wrapping and the redirection into the node's
    // file are added by FetchFromNode.
    std::string (*script)(const std::string& source);
    // This and run_failed return the finished log text and must escape the values they put in,
    // because the text is passed to the log as a ready piece.
    std::string (*mkdir_failed)(const std::string& host_ip, const std::string& tmp_dir);
    std::string (*run_failed)(const std::string& host_ip, const std::string& cmd);
    const char* scp_failed;   // followed by the node's file
    bool scp_code_answered;   // a failed copy answers the copy's own code, else 550
    const char* read_failed;  // followed by this host's copy
    bool removed_on_node;     // the node's file goes once fetched
};

// A fresh uuid starts each name, so fetches of equally named files do not meet on the node. The
// "--" before the path makes cat take a path that begins with a dash as a file.
const NodeFetchKind kFileFetch = {
    "GetFileContentByController",
    [](const std::string& path) { return ZvUtil::GenerateUuidString() + "." + SafeName(ZvUtil::BaseName(path)); },
    [](const std::string& path) { return "cat -- " + Q(path); },
    [](const std::string&, const std::string& tmp_dir) {
        return "create tmp directory error, tmp_dir:" + ZvLogText(tmp_dir);
    },
    [](const std::string&, const std::string& cmd) {
        return "copy file to remote tmp dir error, cmd:" + ZvLogText(cmd);
    },
    "scp file from compute to controller tmp dir error, compute_tmp_file_pathname:",
    false,
    "get contoller tmp file content error, controller_tmp_file_pathname:",
    true,
};

// The dump stays on the node under the VM's name.
const NodeFetchKind kVmXmlFetch = {
    "GetVmXmlByController",
    [](const std::string& vm_uuid) { return SafeName(vm_uuid); },
    [](const std::string& vm_uuid) { return "virsh dumpxml " + Q(vm_uuid); },
    [](const std::string& host_ip, const std::string& tmp_dir) {
        return "create compute tmp directory error, host_ip:" + ZvLogText(host_ip) + " tmp_dir:" + ZvLogText(tmp_dir);
    },
    [](const std::string& host_ip, const std::string& cmd) {
        return "dumpxml and store vm xml to compute tmp dir error, , host_ip:" + ZvLogText(host_ip) +
               " cmd:" + ZvLogText(cmd);
    },
    "copy file from compute tmp dir to controller tmp dir error, compute_tmp_file_pathname:",
    true,
    "get vm xml content from contoller tmp dir error, controller_tmp_file_pathname:",
    false,
};

}  // namespace

int KvmVirtRpcServer::NewLocalTmpPath(std::string* path) {
    *path = TmpPath(ZvUtil::GenerateUuidString());
    // Only the folder is created, not the file. *path is set even when this fails, so callers must
    // go by the return value.
    return MakeLocalTmpDir();
}

int KvmVirtRpcServer::GetFileContent(const std::string& container_name_key, const std::string& host_ip,
                                     const std::string& path, std::string* content) {
    return host_ip.empty() ? GetFileContentByCompute(container_name_key, path, content)
                           : GetFileContentByController(container_name_key, host_ip, path, content);
}

int KvmVirtRpcServer::CopyAndSaveFile(const std::string& container_name_key, const std::string& host_ip,
                                      const std::string& src_path, const std::string& dst_path) {
    return host_ip.empty() ? CopyAndSaveFileByCompute(container_name_key, src_path, dst_path)
                           : CopyAndSaveFileByController(container_name_key, host_ip, src_path, dst_path);
}

int KvmVirtRpcServer::GetVmXml(const std::string& container_name_key, const std::string& host_ip,
                               const std::string& vm_uuid, std::string* xml) {
    return host_ip.empty() ? GetVmXmlByCompute(container_name_key, vm_uuid, xml)
                           : GetVmXmlByController(container_name_key, host_ip, vm_uuid, xml);
}

int KvmVirtRpcServer::GetFileContentByCompute(const std::string& container_name_key, const std::string& path,
                                              std::string* content) {
    if (path.empty() || content == nullptr) {
        return kParameterInvalid;
    }
    const bool docker = g_velmora_conf.GetDockerFlag();
    // The name is fixed before the first step, so the deletion at the end has a path to test
    // however far the steps got.
    const std::string tmp_file = TmpPath(ZvUtil::GenerateUuidString() + "." + SafeName(ZvUtil::BaseName(path)));
    std::string container;
    // From here each step runs only while code is 0, and nothing returns early, so the temporary
    // file is removed on failure too.
    int code = docker ? FindContainerHere(container_name_key, &container) : 0;
    if (code == 0) {
        code = MakeLocalTmpDir();
    }
    if (code == 0) {
        // The umask applies to the shell that opens the redirection, so the copy is created
        // readable by its owner only, also when cat runs in a container.
        std::string cmd = "umask 077; " + InContainer(docker, container, "cat -- " + Q(path)) + " > " + Q(tmp_file);
        int status = -1;
        int run = ZvUtil::ZvDoSystemCommand(cmd, &status);
        // run tells whether the command could be carried out and status how it ended; either one
        // being non-zero fails the step.
        if (run != 0 || status != 0) {
            code = kCommandFailed;
            ZV_LOG(ZV_LOG_ERROR, code, "cat and save file to tmp dir error, cmd:%s ret:%s", cmd, status);
        }
    }
    std::string text;
    if (code == 0) {
        code = ZvFile::GetFileContent(tmp_file, &text);
        if (code != 0) {
            ZV_LOG(ZV_LOG_ERROR, code, "get local file content error, local tmp_file_pathname pathname:%s ret:%s",
                   tmp_file, code);
        } else if (text.empty()) {
            // An empty file is an error here, so callers cannot fetch one successfully.
            code = kCommandFailed;
            ZV_LOG(ZV_LOG_ERROR, code, "file content is empty error, path:%s", path);
        }
    }
    if (code == 0) {
        *content = EraseAll(text, '\r');
    }
    DeleteIfThere(tmp_file);
    return code;
}

int KvmVirtRpcServer::GetFileContentByController(const std::string& container_name_key, const std::string& host_ip,
                                                 const std::string& path, std::string* content) {
    if (path.empty() || content == nullptr) {
        return kParameterInvalid;
    }
    return FetchFromNode(RemoteFetchKind::kFile, container_name_key, host_ip, path, content);
}

int KvmVirtRpcServer::GetVmXmlByController(const std::string& container_name_key, const std::string& host_ip,
                                           const std::string& vm_uuid, std::string* xml) {
    // Quoting does not stop virsh from reading an argument with a leading dash as an option, so
    // such a uuid is refused.
    if (vm_uuid.empty() || vm_uuid[0] == '-' || xml == nullptr) {
        ZV_LOG(ZV_LOG_ERROR, kParameterInvalid, "invalid vm uuid, vm_uuid:%s", vm_uuid);
        return kParameterInvalid;
    }
    return FetchFromNode(RemoteFetchKind::kVmXml, container_name_key, host_ip, vm_uuid, xml);
}

int KvmVirtRpcServer::FetchFromNode(RemoteFetchKind which, const std::string& container_name_key,
                                    const std::string& host_ip, const std::string& source, std::string* text) {
    const NodeFetchKind& kind = which == RemoteFetchKind::kVmXml ? kVmXmlFetch : kFileFetch;
    const char* function = kind.function;
    if (!PlausibleHost(host_ip)) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, kParameterInvalid, "invalid host ip, host ip:%s", host_ip);
        return kParameterInvalid;
    }
    const bool docker = g_velmora_conf.GetDockerFlag();
    const std::string tmp_dir = TmpDir();
    // The node's path is built from this host's install path, so the same folder is used on both
    // machines and is created on the node below.
    const std::string remote_file = TmpPath(kind.remote_name(source));
    // The local copy has its own uuid name, so its name does not depend on what the node's file is
    // called.
    const std::string local_file = TmpPath(ZvUtil::GenerateUuidString());
    const std::string password = g_velmora_conf.GetRootPassword();

    int code = MakeLocalTmpDir();
    if (code != 0) {
        return code;
    }
    ZvMutex* locker = nullptr;
    // The lock matters most for the XML dump: its file on the node is named after the VM, and two
    // fetches of one VM at once would write the same file.
    code = g_ip_hash_controller.GetLockerByIp(host_ip, &locker);
    if (code != 0) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, code, "get locker error, host ip:%s", host_ip);
        return code;
    }
    // Unlock is a plain call further down, so no step in between may return. Failures are carried
    // in code, and later steps are skipped by testing it.
    locker->Lock();

    ZvSsh ssh;
    // Set before Init, so that connecting and the steps after it draw on one time budget.
    ssh.SetDeadline(SecondsFromNow(remote_deadline_seconds_));
    // Without a configured password the login uses root's key pair; with one, both key paths are
    // left empty. An empty password therefore selects the method and is not itself tried.
    code = password.empty() ? ssh.Init(host_ip, 22, "root", "", "/root/.ssh/id_rsa.pub", "/root/.ssh/id_rsa")
                            : ssh.Init(host_ip, 22, "root", password, "", "");
    const bool connected = code == 0;
    if (!connected) {
        ZV_LOG_AS(function, ZV_LOG_ERROR, code, "ssh connect to host error, host ip:%s", host_ip);
    }
    if (code == 0) {
        // Run on the node itself, not in the container, because the node's shell opens the output
        // file. The -p makes an existing folder a success, also on a second run.
        code = RunStepOnNode(&ssh, "mkdir -p -- " + Q(tmp_dir));
        if (code != 0) {
            ZV_LOG_AS(function, ZV_LOG_ERROR, code, ZvLogPiece(kind.mkdir_failed(host_ip, tmp_dir)));
        }
    }
    std::string container;
    if (code == 0 && docker) {
        code = FindContainerOnNode(&ssh, container_name_key, &container);
    }
    if (code == 0) {
        // The redirection is added after the container wrapping, so the file lands in the node's
        // own file system, where the copy step looks for it.
        std::string cmd = InContainer(docker, container, kind.script(source)) + " > " + Q(remote_file);
        code = RunStepOnNode(&ssh, cmd);
        if (code != 0) {
            ZV_LOG_AS(function, ZV_LOG_ERROR, code, ZvLogPiece(kind.run_failed(host_ip, cmd)));
        }
    }
    // The ssh program's copy is tried only after the library's copy failed, and the step fails
    // only if both do.
    if (code == 0 && ssh.ScpFromRemote(remote_file, local_file) != 0) {
        int scp = ssh.ScpFromRemoteWithCmd(remote_file, local_file);
        if (scp != 0) {
            // If the second copy fails with 7, a VM XML fetch answers 7 and a file fetch answers
            // 550.
            code = kind.scp_code_answered ? scp : kCommandFailed;
            ZV_LOG_AS(function, ZV_LOG_ERROR, code, std::string(kind.scp_failed) + "%s", remote_file);
        }
    }
    std::string fetched;
    if (code == 0) {
        code = ZvFile::GetFileContent(local_file, &fetched);
        if (code != 0) {
            ZV_LOG_AS(function, ZV_LOG_ERROR, code, std::string(kind.read_failed) + "%s", local_file);
        } else if (fetched.empty()) {
            code = kCommandFailed;
            ZV_LOG_AS(function, ZV_LOG_ERROR, code, "fetched content is empty error, source:%s", source);
        }
    }
    if (code == 0) {
        *text = EraseAll(fetched, '\r');
    }
    // The clean-up gets a little time of its own, also after the deadline.
    if (connected && kind.removed_on_node) {
        // Takes the smaller of the two times: with a limit of 300 seconds the clean-up gets 30,
        // with a limit of 10 it gets 10.
        ssh.SetDeadline(SecondsFromNow(kCleanupSeconds < remote_deadline_seconds_ ? kCleanupSeconds
                                                                                  : remote_deadline_seconds_));
        // A failed removal is logged only; the fetched text and code stay as they were.
        if (RunStepOnNode(&ssh, "rm -rf -- " + Q(remote_file)) != 0) {
            ZV_LOG_AS(function, ZV_LOG_ERROR, kCommandFailed, "delete tmp file error, host ip:%s,tmp file path:%s",
                      host_ip, remote_file);
        }
    }
    locker->Unlock();
    // Needs no lock, since this call alone knows the uuid in the name.
    DeleteIfThere(local_file);
    return code;
}

int KvmVirtRpcServer::CopyAndSaveFileByCompute(const std::string& container_name_key, const std::string& src_path,
                                               const std::string& dst_path) {
    // The empty address makes GetFileContent take its local branch, so the method for nodes serves
    // this host as well.
    return CopyAndSaveFileByController(container_name_key, std::string(), src_path, dst_path);
}

int KvmVirtRpcServer::CopyAndSaveFileByController(const std::string& container_name_key, const std::string& host_ip,
                                                  const std::string& src_path, const std::string& dst_path) {
    std::string text;
    int code = GetFileContent(container_name_key, host_ip, src_path, &text);
    // The text can be empty even after a success: a file holding nothing but carriage returns
    // passes the emptiness check of the fetch and loses them afterwards. Such a file is not saved,
    // and the answer is 550.
    if (code != 0 || text.empty()) {
        code = code != 0 ? code : kCommandFailed;
        ZV_LOG(ZV_LOG_ERROR, code, "get source file content error");
        return code;
    }
    // The copies are configuration files and keyrings: owner-only.
    code = ZvFile::SaveFileContent(dst_path, text, 0600);
    if (code != 0) {
        ZV_LOG(ZV_LOG_ERROR, code, "save source config content to destination file error, dst_path:%s", dst_path);
    }
    return code;
}

int KvmVirtRpcServer::GetVmXmlByCompute(const std::string& container_name_key, const std::string& vm_uuid,
                                        std::string* xml) {
    // Checked here as well because GetVmXml reaches this method without passing through the one
    // for nodes.
    if (vm_uuid.empty() || vm_uuid[0] == '-' || xml == nullptr) {
        ZV_LOG(ZV_LOG_ERROR, kParameterInvalid, "invalid vm uuid, vm_uuid:%s", vm_uuid);
        return kParameterInvalid;
    }
    const bool docker = g_velmora_conf.GetDockerFlag();
    std::string container;
    if (docker) {
        int code = FindContainerHere(container_name_key, &container);
        if (code != 0) {
            // Returning at once is fine here: this path makes no temporary file and holds no lock.
            return code;
        }
    }
    std::string cmd = InContainer(docker, container, "virsh dumpxml " + Q(vm_uuid));
    std::string output;
    int status = -1;
    // The XML is taken straight from the command's output, unlike a file's text, which goes
    // through a temporary file.
    int run = ZvUtil::ZvDoSystemCommandWithDetail(cmd, &output, &status);
    if (run != 0 || status != 0 || output.empty()) {
        // Logs the code of a command that could not be run, or else the exit status. With empty
        // output and no error that value is 0.
        ZV_LOG(ZV_LOG_ERROR, kCommandFailed, "compute dump vm xml error, command_str:%s ret:%s", cmd,
               run != 0 ? run : status);
        return kCommandFailed;
    }
    *xml = ZvUtil::EraseLineBreak(output);
    return 0;
}

int KvmVirtRpcServer::HandleGetVmXmlDescByCmd(const KvmRpcControllerProxyVmBaseReqMsg& msg) {
    // The uuid names a file on the node.
    if (msg.vm_uuid.find('/') != std::string::npos || msg.vm_uuid.find("..") != std::string::npos) {
        return Refuse(
            ZvRpcError::Make(kParameterInvalid, __LINE__, "invalid vm uuid, vm_uuid:%s", ZvLogText(msg.vm_uuid)));
    }
    std::string xml;
    // The first argument is the key the container is looked up by; it has no effect while the
    // docker setting is off.
    int code = GetVmXml("nova_libvirt", msg.host_ip, msg.vm_uuid, &xml);
    // An empty XML without an error code is turned into 550, so that a successful reply carries
    // text.
    if (code != 0 || xml.empty()) {
        code = code != 0 ? code : kCommandFailed;
        ZV_LOG(ZV_LOG_ERROR, code, "get vm xml desc by cmd error, vm_uuid:%s host_ip:%s", msg.vm_uuid, msg.host_ip);
        return Answer(code);
    }
    ZvRpcReplyData data;
    data.text = xml;
    return Reply(data);
}
