#ifndef ZV_STORAGE_ZV_STORAGE_CONTROLLER_H
#define ZV_STORAGE_ZV_STORAGE_CONTROLLER_H

#include <string>

// The connection parameters of one SAN back end, as the vendor readers fill them from the
// Cinder back end's key list. Passwords and keys are never logged.
struct ZvConnParam {
    std::string iscsi_port;
    std::string conn_type;  // "iscsi_type" for iSCSI; anything else is Fibre Channel
    std::string san_private_key;
    std::string volpool_name;
    std::string management_host;
    std::string management_user;
    std::string management_password;
    std::string pool_name;
    std::string hpe_api_url;
    std::string hpe_username;
    std::string hpe_password;
    std::string hpe_cpg;
    std::string hpe_cpg_snap;
    std::string sds_endpoint;
    std::string sds_auth_name;
    std::string sds_auth_password;
    std::string san_ip;
    std::string san_ssh_port;
    std::string san_login;
    std::string san_password;
};

// The management access of one SAN array. Nothing in the program implements it: whoever maps
// LUNs through it supplies one. Every result is 0 for success or a catalogue code. A LUN name
// is the Cinder volume or snapshot name; is_snapshot tells which of the two it names.
class ZvStorageController {
public:
    virtual ~ZvStorageController() = default;

    // Connects to the array.
    virtual int Init(ZvConnParam& param) = 0;
    // Ends the connection; called after every successful Init, its result is not examined.
    virtual int Destroy() = 0;
    // The serial under which the mapped LUN shows on this host (line breaks are dropped).
    virtual int GetLunSerial(const std::string& lun_name, bool is_snapshot, std::string* serial) = 0;
    // Presents the LUN to this host.
    virtual int MapLun(ZvConnParam& param, const std::string& lun_name, bool is_snapshot) = 0;
    // Withdraws it; the flag it sets is not used by the callers.
    virtual int UnmapLun(ZvConnParam& param, const std::string& lun_name, bool is_snapshot, bool* unmapped) = 0;
    // Where an iSCSI back end presents the LUN.
    virtual int GetIscsiTargetInfo(const std::string& lun_name, std::string* portal, std::string* iqn) = 0;
};

#endif
