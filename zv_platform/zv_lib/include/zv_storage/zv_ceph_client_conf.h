#ifndef ZV_STORAGE_ZV_CEPH_CLIENT_CONF_H
#define ZV_STORAGE_ZV_CEPH_CLIENT_CONF_H

#include <string>
#include <utility>
#include <vector>

// What a cluster connection takes from a Ceph configuration text. The text may come from a
// peer (a request, a monitor host), so it is a value: only the settings that say which cluster
// to reach and how to prove who we are leave it, and nothing in it can name a socket, a log,
// a plugin folder or any other local path or action for the client library.
class ZvCephClientConf {
public:
    using Setting = std::pair<std::string, std::string>;

    // Texts larger than this are refused: no platform's file comes near it.
    static const size_t kMaxTextBytes = 1 << 20;

    // The settings of the text that a connection as client.<id> (client.admin for an empty id)
    // uses: fsid, monitors, the auth settings, the address families and the keyring, each from
    // the most specific of [client.<id>], [client] and [global], in a fixed order. Monitors
    // named only in [mon.<name>] sections ("mon addr") become mon_host. Everything else in
    // the text is dropped. Option names compare as Ceph compares them (blanks, "-" and "_"
    // alike); values lose their quotes and comments.
    static std::vector<Setting> Parse(const std::string& text, const std::string& id);

    // A configuration file that holds exactly the settings, in one [global] section.
    static std::string Format(const std::vector<Setting>& settings);

    // The value of name among the settings; empty when it is not there.
    static std::string Value(const std::vector<Setting>& settings, const std::string& name);
    static void Remove(std::vector<Setting>* settings, const std::string& name);

    // SHA-256 of the text, in hex (the empty text included).
    static std::string Digest(const std::string& text);

    // The text of a client file, at most kMaxTextBytes: 0, or 86 when it cannot be read, 4
    // when it is larger.
    static int ReadClientFile(const std::string& path, std::string* text);
};

#endif
