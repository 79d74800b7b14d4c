// Proxy profiles: which proxy a connection goes through, and the proxy profile file.
//
// A connection chooses its proxy from an explicit proxy URL, else from a named profile in the
// proxy profile file (the file named by the environment variable DV_PROXY_FILE, one INI section
// per proxy), else from the `http_proxy` environment variable. The tunnel itself is built by the
// networking library (proxy_tcp_connect).
//
// Failures leave their status and text in the caller's error sink (`err`, may be null). Every
// function may be called from any thread; the file functions load and save the whole file, so two
// writers at once lose one change. Passwords never appear in log lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libpal/verr.h"

enum conf_proxy_type : int32_t {
    CONF_PROXY_NONE = 0,
    CONF_PROXY_HTTP = 1,    // HTTP CONNECT, optionally with Basic authentication
    CONF_PROXY_SOCKS4 = 2,  // SOCKS4 (SOCKS4a for hosts that resolve to 255.255.255.255)
    CONF_PROXY_SOCKS5 = 3,  // SOCKS5, no authentication or user name and password
};

struct conf_proxy {
    int32_t type = CONF_PROXY_NONE;
    std::string proto;  // "http", "socks4" or "socks5"
    std::string host;   // name or address (an IPv6 address without brackets)
    uint32_t port = 0;
    std::string user;  // empty: no authentication
    std::string pwd;   // in clear
};

// The type of a protocol name ("http", "socks4", "socks5"; case is ignored), or CONF_PROXY_NONE.
int32_t conf_proxy_type_of(const char* proto);

// Chooses the proxy of a connection:
//   1. a non-empty `proxy_url` ("http://[user[:pwd]@]host:port", "socks4://...", "socks5://...";
//      user and password %-escaped) is used;
//   2. else, with an empty `proxy_name`, the `http_proxy` environment variable when it is set
//      and non-empty; when it is not, the answer is 1: connect directly;
//   3. else the profile `proxy_name` of the proxy profile file.
// Returns 0 with `profile` filled, 1 for a direct connection, or -1 with `err` holding
// VERR_INVALID_PARAMETER and one of: "proxy url [%s] invalid", "env url [%s] invalid",
// "%DV_ENV_PROXY_FILE% Is NULL", conf_proxy_load's texts, "proxy protocol [%s] Unsupported",
// "proxy ip is empty", "proxy port is empty" (URLs shown with their password masked).
int conf_proxy_get(const char* proxy_url, const char* proxy_name, conf_proxy* profile,
                   err_info* err);

// Loads profile `name` from `file`. `url_out` (may be null) receives the profile's URL with user
// and password %-escaped ("proto://user:pwd@host:port" when both are set, else
// "proto://host:port"). 0, or -1 with `err` holding VERR_INVALID_PARAMETER and
// "conf_load [%s] failed", "proxy name [%s] does not exist" or "proxy pwd [%s] invalid" (the
// stored password is not hexadecimal text of whole bytes). The type is not checked here.
int conf_proxy_load(const char* file, const char* name, conf_proxy* profile, std::string* url_out,
                    err_info* err);

// Writes profile `name` into `file` (created when missing): proto ("unkown" for an unknown
// type), ip, port, user and the password as lower-case hexadecimal text. 0, or -1 when the file
// cannot be loaded or saved, or the password is longer than 127 bytes ("encode data failed").
int conf_proxy_save(const char* file, const char* name, const conf_proxy* profile);

// Renames profile `old_name` to `new_name` when the old name is non-empty and differs, then
// saves `profile` under `new_name`, in the file named by DV_PROXY_FILE. 0 or -1.
int conf_proxy_set(const char* old_name, const char* new_name, const conf_proxy* profile);

// The profile names of the file named by DV_PROXY_FILE, in file order (empty when it does not
// load).
std::vector<std::string> conf_proxy_list();
// The name at a 1-based index of that list, or "" when out of range.
std::string conf_proxy_get_name(int index);
// Whether profile `name` loads; `url_out` (may be null) receives its URL as conf_proxy_load.
bool conf_proxy_check(const char* name, std::string* url_out);
