#ifndef ZV_MODULE_VM_VM_KVM_SAN_CONN_INFO_H
#define ZV_MODULE_VM_VM_KVM_SAN_CONN_INFO_H

#include <string>

// Access data of SAN arrays behind Cinder back ends. Each member is named by the cinder.conf key
// that fills it; passwords and private keys are never logged.

struct KvmNetappConnInfo {
    std::string netapp_storage_family;
    std::string netapp_server_hostname;
    std::string netapp_login;
    std::string netapp_password;
    std::string netapp_storage_protocol;
    std::string netapp_transport_type;
    std::string netapp_server_port;
    std::string netapp_vserver;
};

struct KvmInspurConnInfo {
    std::string san_ip;
    std::string ssh_port = "22";
    std::string iscsi_port = "3260";
    std::string san_type;  // "fc_type" or "iscsi_type", from the driver name
    std::string san_login;
    std::string san_password;
    std::string san_private_key;
    std::string instorage_mcs_volpool_name;
};

struct KvmPromiseConnInfo {
    std::string management_host;
    std::string user;
    std::string fc_password;
    std::string pool_name;
};

struct KvmHpeConnInfo {
    std::string hpe3par_api_url;
    std::string hpe3par_username;
    std::string hpe3par_password;
    std::string hpe3par_cpg;
    std::string hpe3par_cpg_snap;
    std::string san_ip;
    std::string ssh_port = "22";
    std::string san_login;
    std::string san_password;
};

struct KvmXskyCephConnInfo {
    std::string sds_xms_endpoint;  // the configured address followed by "/api/v1"
    std::string sds_auth_name;
    std::string sds_auth_password;
    std::string iscsi_port = "3260";
    std::string san_type;  // always "iscsi_type"
};

#endif
