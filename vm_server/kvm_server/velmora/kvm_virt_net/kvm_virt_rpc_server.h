#ifndef KVM_VIRT_NET_KVM_VIRT_RPC_SERVER_H
#define KVM_VIRT_NET_KVM_VIRT_RPC_SERVER_H

#include <functional>
#include <string>
#include <vector>

#include "kvm_virt_net/kvm_virt_rpc_ceph_msg.h"
#include "kvm_virt_net/kvm_virt_rpc_opcode.h"
#include "zv_rpc/zv_declared_rpc_server.h"

class ZvCephController;

// The request side of one host-service connection, used by its work thread only. Every
// private request is declared once in RequestTable (kvm_virt_rpc_server_table.cpp): its body,
// bounds and answer layout. Dispatch decodes the body by that row and hands the handler a
// checked ZvRpcRequest; the handler answers through SendResult (an acknowledgement carrying
// the outcome) or SendReply (a data answer in the row's layout) and returns what they return.
// A new request is a row in the table plus its handler, in a file of its family
// (kvm_virt_rpc_server_<family>.cpp).
// Request 31's body: an NFS export and the OpenStack credentials, each from the JSON key of its name.
struct KvmCreateNfsBackendInfo {
    std::string storage_pool_name;
    std::string host_ip;
    std::string source_path;
    std::string mount_point;  // required, not used
    std::string os_domain_name;
    std::string os_project_name;
    std::string os_username;
    std::string os_user_domain_name;
    std::string os_project_domain_name;
    std::string os_password;  // secret: written to the owner-only openrc file, never logged
    std::string os_identity_api_version;
    std::string os_auth_url;
    std::string os_region_name;
};

class KvmVirtRpcServer : public ZvDeclaredRpcServer {
public:
    typedef ZvRpcRequestRow<KvmVirtRpcServer> Row;

    KvmVirtRpcServer();
    ~KvmVirtRpcServer();

    static const std::vector<Row>& RequestTable();

    // HandleDisconVirt, then the base's Destroy (closes the socket and the remote-file
    // handles). Safe on a server that is not initialised.
    void Destroy() override;
    // The handler's result. An unassigned code (0, negative, above 43) is dropped: 25, and
    // nothing is sent. Before Init every request but 1 and 2 is refused with 2, unanswered.
    int HandleRpcPrivatePacket(int opcode, const char* body, int length) override;

    // Request 1: acknowledged with 0 whatever the body.
    int HandleVirtAuth(const ZvRpcRequest& request);
    // Request 2: 0 when initialised, 2 otherwise; sends nothing, the connection stays open.
    int HandleDisconVirt();
    int HandleDisconVirtRequest(const ZvRpcRequest& request);
    // Requests 3 to 28: acknowledged with 0 under the row's reply opcode, body unread.
    int HandleAnswerOnly(const ZvRpcRequest& request);
    // ---- Ceph RBD images (kvm_virt_rpc_server_ceph.cpp) ----
    // Requests 29 and 30: the snapshot made on (removed from) every image of the list in order;
    // the first failure stops the list (309 or 318), nothing is rolled back.
    int HandleCreateCephSnapshot(const ZvRpcRequest& request);
    int HandleDeleteCephVmSnapshot(const ZvRpcRequest& request);
    // Request 34: the image's snapshot names as a name list; 318 when they cannot be read.
    int HandleGetCephRbdObjSnapNameList(const ZvRpcRequest& request);
    // Request 38: {"disk_size":"<digits>"}; 311 when the size cannot be read.
    int HandleGetCephDiskSize(const ZvRpcRequest& request);
    // The body readers: 0, 25 (not JSON), 28 (a key missing), 119 (a value of a wrong kind);
    // they stop at the first failure, keeping what was read before it.
    static int GetCreateCephSnapshotReqMsg(const std::string& json, KvmVmRpcCreateCephSnapshotReqMsg* msg);
    static int GetCephRbdObjSnapshotListReqMsg(const std::string& json, KvmVmRpcGetCephRbdObjSnapshotListReqMsg* msg);
    // The compact JSON of the size, a string of digits, and a line feed. Always 0.
    static int GetDiskSizeAckMsgJsonString(const KvmVmGetDiskSizeAckMsg& ack, std::string* out);

    // Request 42: {"conf":{content,name}|{},"keyring":[{content,name}...]} of the folder the
    // body names (kvm_virt_rpc_server_ceph_files.cpp).
    int HandleGetCephConfigInfo(const ZvRpcRequest& request);

    // ---- LV snapshots (kvm_virt_rpc_server_lv.cpp) ----
    // Request 39: a read-only snapshot per (lv_name, snapshot_name) item, in order; on a
    // failure the snapshots made are removed again and the failure's code is answered.
    int HandleCreateLvSnapshot(const ZvRpcRequest& request);
    // Request 40: removes every named snapshot; the first failure's code, 0 when all went.
    int HandleDeleteLvSnapshot(const ZvRpcRequest& request);

    // ---- Cinder NFS back ends (kvm_virt_rpc_server_nfs.cpp) ----
    // Request 31: the export becomes a Cinder back end (cinder.conf, shares file, openrc, volume
    // type, restart), answered 0 once the share is mounted, 1 when it never shows.
    int HandleCreateOpenstackNfs(const ZvRpcRequest& request);
    // Request 32: server and path of the share behind host@backend#pool.
    int HandleGetOpenstackNfsServerInfo(const ZvRpcRequest& request);
    // Request 33: removes an NFS back end this service made; any other section is refused with 4.
    int HandleDeleteCinderStoragePool(const ZvRpcRequest& request);
    // The thirteen keys in order: 0, or the first failure's code (25, 28, 119).
    static int GetCreateNfsBackendInfoReqMsg(const std::string& json, KvmCreateNfsBackendInfo* info);
    // /etc/backup_system/openrc (0600), one line of exports with every value quoted: 0, or 1.
    static int BuildOpenrc(const KvmCreateNfsBackendInfo& info);
    // The mount-table lines whose source is exactly mount_text (empty when not mounted): 0, or 550.
    static int GetNfsMountResult(const std::string& container_key, const std::string& mount_text,
                                 std::string* result);

    // Requests whose job this build does not carry: acknowledged with 3146.
    int HandleNotSupported(const ZvRpcRequest& request);

    // ---- FusionStorage leftovers (kvm_virt_rpc_server_dsware.cpp) ----

    // Request 43: per VM of the task, detaches the volumes the disk service attached and
    // deletes the bitmap copies, by their mount records; answers the volumes not cleaned here.
    int HandleCleanDswareResidualResources(const ZvRpcRequest& request);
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
    int RunOnCephImages(const ZvRpcRequest& request, bool create);
    typedef std::function<int(ZvCephController*, const std::string& pool, const std::string& image)> CephImageQuery;
    // Runs query on the image a request 34 or 38 names, on a cached connection to its cluster
    // released right after; 0, or the code to acknowledge (failure when the query failed).
    int QueryCephImage(const ZvRpcRequest& request, int failure, const CephImageQuery& query);
};

#endif
