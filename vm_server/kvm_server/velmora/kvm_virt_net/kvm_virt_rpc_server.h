#ifndef KVM_VIRT_NET_KVM_VIRT_RPC_SERVER_H
#define KVM_VIRT_NET_KVM_VIRT_RPC_SERVER_H

#include <json/json.h>

#include <functional>
#include <string>
#include <vector>

#include "kvm_virt_net/kvm_virt_rpc_ceph_msg.h"
#include "kvm_virt_net/kvm_virt_rpc_messages.h"
#include "kvm_virt_net/kvm_virt_rpc_opcode.h"
#include "zv_rpc/zv_record_rpc_server.h"

class ZvCephController;

// The request side of one host-service connection, used by its work thread only. Every
// private request is one row of the table (kvm_virt_rpc_server_table.cpp): its body's record
// or JSON message, bounds and answer layout. The handler sees the body checked against its
// row (a JSON body already decoded into its message) and answers through Answer (an
// acknowledgement carrying the outcome), Reply (a data answer in the row's layout) or Refuse
// (a failure, logged once). A new request is a row in the table plus its handler, in a file
// of its family (kvm_virt_rpc_server_<family>.cpp).
class KvmVirtRpcServer : public ZvRecordRpcServer<KvmVirtRpcServer> {
public:
    static const char* const kLogSource;

    KvmVirtRpcServer();
    ~KvmVirtRpcServer();

    // The row of a request code, or null for a code no request has.
    static const Row* Request(int opcode);
    // Every row, in the order of its code.
    static ZvRpcRows<Row> Requests();

    // HandleDisconVirt, then the base's Destroy (closes the socket and the remote-file
    // handles). Safe on a server that is not initialised.
    void Destroy() override;
    // The handler's result. An unassigned code (0, negative, above 43) is dropped: 25, and
    // nothing is sent. Before Init every request but 1 and 2 is refused with 2, unanswered.
    int HandleRpcPrivatePacket(int opcode, const char* body, int length) override;

    // Request 1: acknowledged with 0 whatever the body.
    int HandleVirtAuth(const ZvRpcBody& body);
    // Request 2: 0 when initialised, 2 otherwise; sends nothing, the connection stays open.
    int HandleDisconVirt();
    int HandleDisconVirtRequest(const ZvRpcBody& body);
    // Requests 3 to 28: acknowledged with 0 under the row's reply opcode, body unread.
    int HandleAnswerOnly(const ZvRpcBody& body);
    // ---- Ceph RBD images (kvm_virt_rpc_server_ceph.cpp) ----
    // Requests 29 and 30: the snapshot made on (removed from) every image of the list in order;
    // the first failure stops the list (309 or 318), nothing is rolled back.
    int HandleCreateCephSnapshot(const KvmVmRpcCreateCephSnapshotReqMsg& msg);
    int HandleDeleteCephVmSnapshot(const KvmVmRpcCreateCephSnapshotReqMsg& msg);
    // Request 34: the image's snapshot names as a name list; 318 when they cannot be read.
    int HandleGetCephRbdObjSnapNameList(const KvmVmRpcGetCephRbdObjSnapshotListReqMsg& msg);
    // Request 38: {"disk_size":"<digits>"}; 311 when the size cannot be read.
    int HandleGetCephDiskSize(const KvmVmRpcGetCephRbdObjSnapshotListReqMsg& msg);
    // The compact JSON of the size, a string of digits, and a line feed. Always 0.
    static int GetDiskSizeAckMsgJsonString(const KvmVmGetDiskSizeAckMsg& ack, std::string* out);

    // Request 42: {"conf":{content,name}|{},"keyring":[{content,name}...]} of the folder the
    // body names (kvm_virt_rpc_server_ceph_files.cpp).
    int HandleGetCephConfigInfo(const ZvRpcBody& body);

    // ---- LV snapshots (kvm_virt_rpc_server_lv.cpp) ----
    // Request 39: a read-only snapshot per (lv_name, snapshot_name) item, in order; on a
    // failure the snapshots made are removed again, the origins it activated deactivated, and
    // the failure's code is answered.
    int HandleCreateLvSnapshot(const ZvRpcBody& body);
    // Request 40: removes every named LV that is a snapshot (has an origin); any other is left
    // untouched and answered 71. The first failure's code, 0 when all went.
    int HandleDeleteLvSnapshot(const ZvRpcBody& body);

    // ---- Cinder NFS back ends (kvm_virt_rpc_server_nfs.cpp) ----
    // Request 31: the export becomes a Cinder back end (cinder.conf, shares file, openrc, volume
    // type, restart), answered 0 once the share is mounted, 1 when it never shows. A section of
    // that name that is not this service's NFS back end is refused with 4 before anything
    // changes; a failure gives back every file as it was (and the type a host deployment made).
    int HandleCreateOpenstackNfs(const KvmCreateNfsBackendInfo& info);
    // Request 32: server and path of the share behind host@backend#pool.
    int HandleGetOpenstackNfsServerInfo(const ZvRpcBody& body);
    // Request 33: removes an NFS back end this service made (its section names this service's
    // shares file); any other section is refused with 4. cinder.conf is given back when the
    // Cinder step fails; an umount that does not end in 30 s is answered 3267.
    int HandleDeleteCinderStoragePool(const ZvRpcBody& body);
    // /etc/backup_system/openrc (0600), one line of exports with every value quoted: 0, or 1.
    static int BuildOpenrc(const KvmCreateNfsBackendInfo& info);
    // The mount-table lines whose source is exactly mount_text (empty when not mounted): 0, or 550.
    static int GetNfsMountResult(const std::string& container_key, const std::string& mount_text,
                                 std::string* result);

    // Requests whose job this build does not carry: acknowledged with 3146.
    int HandleNotSupported(const ZvRpcBody& body);

    // ---- files and VM XML from this host or from a compute node (kvm_virt_rpc_server_fetch) ----
    //
    // An empty host_ip means this host (the ByCompute forms); any other is a node reached over
    // SSH as root on port 22 (the ByController forms), one fetch per node at a time. With
    // docker_flag the file is read, or the dump made, inside the container named exactly
    // container_name_key, or else the only one whose name contains it. Every value reaches the commands quoted once for each shell that reads
    // it (paths after "--"); a host_ip that is no address or host name, and a vm_uuid that
    // begins with "-", are refused with 4 before anything runs. A fetch that yields no text
    // fails with 550. Out-parameters are set on success only; fetched texts are never logged.

    // The file's text with every carriage return removed.
    int GetFileContent(const std::string& container_name_key, const std::string& host_ip, const std::string& path,
                       std::string* content);
    int GetFileContentByCompute(const std::string& container_name_key, const std::string& path,
                                std::string* content);
    int GetFileContentByController(const std::string& container_name_key, const std::string& host_ip,
                                   const std::string& path, std::string* content);
    // The file's text written to dst_path on this host (created owner-only).
    int CopyAndSaveFile(const std::string& container_name_key, const std::string& host_ip, const std::string& src_path,
                        const std::string& dst_path);
    int CopyAndSaveFileByCompute(const std::string& container_name_key, const std::string& src_path,
                                 const std::string& dst_path);
    int CopyAndSaveFileByController(const std::string& container_name_key, const std::string& host_ip,
                                    const std::string& src_path, const std::string& dst_path);
    // What `virsh dumpxml` prints: on this host as one line, from a node with its line feeds.
    int GetVmXml(const std::string& container_name_key, const std::string& host_ip, const std::string& vm_uuid,
                 std::string* xml);
    int GetVmXmlByCompute(const std::string& container_name_key, const std::string& vm_uuid, std::string* xml);
    int GetVmXmlByController(const std::string& container_name_key, const std::string& host_ip,
                             const std::string& vm_uuid, std::string* xml);
    // Request 41: the XML under opcode 11; every failure acknowledged under opcode 9.
    int HandleGetVmXmlDescByCmd(const KvmRpcControllerProxyVmBaseReqMsg& msg);

    // ---- OpenStack back-end discovery (kvm_virt_rpc_server_openstack) ----
    //
    // Configuration and keyring texts travel only in the answers; logs name paths alone.

    // Request 35: the addresses of the last rabbit_hosts line of this host's nova.conf, without
    // ports, as a name list (count 0 without such a line).
    int HandleGetControllerIpList(const ZvRpcBody& body);
    // Request 36: the [libvirt] back end of the node host_ip names ("" for this host).
    int HandleGetNovaBackend(const KvmRpcControllerProxyVmBaseReqMsg& msg);
    // Request 37: every enabled Cinder back end of this host.
    int HandleGetCinderBackendList(const ZvRpcBody& body);
    // The keys of [libvirt] in the node's nova.conf and, for images_type "rbd", the Ceph
    // configuration, fsid, user ("admin" when empty) and the first keyring found.
    int GetNovaBackend(const std::string& host_ip, KvmVmNovaBackendItem* item);
    // Every back end of enabled_backends (blank items skipped); the first that cannot be read
    // fails the list with its code.
    int GetCinderBackendList(KvmVmRpcGetCinderBackendListAckMsg* ack);
    // One enabled section from its keys and values in file order (null when the copy has no such
    // section): 4 without a name, 1 when the section is missing.
    int GetCinderBackend(const std::vector<std::pair<std::string, std::string>>* keys, const std::string& section,
                         KvmVmCinderBackendItem* item);
    // Ceph configuration, fsid and keyring of an RBD back end, from ceph_config_dir.
    int GetCephOtherInfo(KvmVmCinderBackendItem* item);
    // Compact JSON with sorted keys and a final line feed; an empty key list is null. Always 0.
    int GetNovaBackendAckMsgJsonString(const KvmVmNovaBackendItem& item, std::string* json);
    int GetCinderBackendListAckMsgJsonString(const KvmVmRpcGetCinderBackendListAckMsg& ack, std::string* json);
    int GetCinderBackendItemJsonObj(const KvmVmCinderBackendItem& item, Json::Value* value);

    // How long one remote fetch may take in all before it fails with 563 (300 s): a hung node
    // must not keep its mutex, and every later fetch towards it, for ever.
    void SetRemoteDeadlineSeconds(int seconds) { remote_deadline_seconds_ = seconds > 0 ? seconds : 1; }

    // ---- FusionStorage leftovers (kvm_virt_rpc_server_dsware.cpp) ----

    // Request 43: per VM of the task, detaches the volumes the disk service attached and
    // deletes the bitmap copies, by their mount records; answers the volumes not cleaned here.
    int HandleCleanDswareResidualResources(const ZvRpcBody& body);
    // The "-diff" record, then the data record of one volume; *clean_flag when the data volume
    // was cleaned here.
    int CleanDswareResource(const std::string& task_id, const std::string& vm_id, const std::string& volume_id,
                            bool* clean_flag);
    // One record, under the volume's lock; *clean_flag set when it was found and cleaned.
    int UnmountDswareVolume(const std::string& file_path, const std::string& volume_id, bool bitmap,
                            bool* clean_flag);
    // The volume's lock file in folder, waited for up to 10 seconds (1 after that).
    int LockFile(const std::string& folder, const std::string& name, int* fd);
    int UnLockFile(int* fd);

private:
    int RunOnCephImages(const KvmVmRpcCreateCephSnapshotReqMsg& msg, bool create);
    typedef std::function<int(ZvCephController*, const std::string& pool, const std::string& image)> CephImageQuery;
    // Runs query on the image a request 34 or 38 names, on a cached connection to its cluster
    // released right after; 0, or the code to acknowledge (failure when the query failed).
    int QueryCephImage(const KvmVmRpcGetCephRbdObjSnapshotListReqMsg& msg, int failure, const CephImageQuery& query);
    enum class RemoteFetchKind { kFile, kVmXml };
    // A fresh path in this host's temporary folder, which is made (owner-only) when missing:
    // 0, or the folder's code.
    static int NewLocalTmpPath(std::string* path);
    // The remote half shared by the file fetch and the XML dump.
    int FetchFromNode(RemoteFetchKind kind, const std::string& container_name_key, const std::string& host_ip,
                      const std::string& source, std::string* text);

    int remote_deadline_seconds_;
};

#endif
