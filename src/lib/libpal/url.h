// URL and local path strings.
//
// The URL grammar is lenient: parsing never rejects a text, and whatever is not
// "scheme://..." is taken as a local path with scheme "file". Paths typed by a user
// (quotes, blanks, backslashes, a "file://" prefix) are made usable by
// path_normalize. A path built from a listed entry name must never be normalised:
// join it with path_join_raw, which keeps the name's bytes.
//
// Every function here is reentrant; none keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Fixed text capacities (terminating NUL included).
inline constexpr size_t PL_MAX_PATH = 4096;
inline constexpr size_t PL_MAX_URL = 8192;

// A parsed URL. Every text points into the storage passed to url_parser and stays
// valid as long as that storage does; an absent part is an empty text, never null.
struct url_info {
    char* protocol;  // scheme, as written
    char* user;
    char* passwd;
    char* host;     // an IPv6 address without its brackets
    uint16_t port;  // 0 when absent
    char* path;     // "/" when a server URL names none
    char* query;    // text after "?", without it
    char* hash;     // text after "#"
};

// URL kinds returned by url_get_type.
enum url_type : int {
    URL_TYPE_UNKNOWN = 0,
    URL_TYPE_FILE = 1,
    URL_TYPE_HTTP = 3,  // http, https
    URL_TYPE_DVP = 4,   // dvp, dvps
    URL_TYPE_FTP = 5,   // ftp, ftps
    URL_TYPE_NAME = 8,  // "///name/path" session references
};

// How url_set_query treats the key.
enum url_query_mode : int {
    URL_QUERY_SET_ALWAYS = 1,     // replace every "key=" item, or add one
    URL_QUERY_SET_NOT_EXIST = 2,  // add "key=value" only when no item has the key
    URL_QUERY_SET_EXIST = 3,      // replace existing items only
    URL_QUERY_DEL_EXIST = 4,      // drop every item with the key
};

// Parses `text` into `info`. `storage` must hold PL_MAX_URL bytes; it is cleared
// and receives every part. User and password are taken from the authority only
// (before the first "/", "?" or "#"; the last "@" there ends them) and have their
// %-escapes undone. Returns 0; or -1 when the port is above 65535, which is then
// stored as 0 (every other part is still filled). Texts longer than the storage
// are cut.
int url_parser(url_info* info, char* storage, const char* text);

// Rebuilds a URL from its parts into `buffer` (`size` bytes, normally PL_MAX_URL).
// User and password are %-escaped and a host holding ":" (IPv6) is written in
// brackets, so that the result parses back to the same parts. Returns 0, or -1 when the text did
// not fit (then it is cut).
int url_to_str(const url_info* info, char* buffer, size_t size = PL_MAX_URL);

// Scheme-based kind (scheme compared without regard to case).
int url_get_type(const url_info* info);
// The port when set, else 80 for "http", 443 for "https", else 0.
int url_default_port(const url_info* info);
// Whether the scheme is exactly "tcps" or "https".
bool url_is_tls(const url_info* info);

// Query options. `url` may be a whole URL (its query is the text after the first
// "?") or a bare query text. An item "key=value" matches the key; a bare "key"
// item matches with an empty value. The first matching item wins.
//
// Copies the unescaped value (cut to `size`) into `buffer`, or `def` (null: an
// empty text) when the key is absent. Returns `buffer`.
const char* url_get_query(const char* url, const char* key, const char* def, char* buffer,
                          size_t size);
// Decimal value (leading blanks and a sign allowed; no digits give 0, values out of
// range are clamped); `def` when the key is absent or its value empty.
int url_get_query_int(const char* url, const char* key, int def);
int64_t url_get_query_int64(const char* url, const char* key, int64_t def);
// Byte count with unit suffix ("64k", "1M", ...); `def` when absent or empty.
uint64_t url_get_query_size(const char* url, const char* key, uint64_t def);
bool url_has_query(const char* url, const char* key);

// Edits the query of `url` in place; `url` is a buffer of PL_MAX_URL bytes.
// With `escape` set the value is URL-escaped first; otherwise it may not hold "&".
// Returns 0, or -1 after logging why (the URL is then unchanged): a null or empty
// key, a key holding one of ";/\"'?:@# &=", an empty value (except for
// URL_QUERY_DEL_EXIST), an unknown mode, or a result that does not fit.
int url_set_query(char* url, const char* key, const char* value, int escape, int mode);
// "%d" / "%lli" values, escaped, mode URL_QUERY_SET_ALWAYS.
int url_set_query_int(char* url, const char* key, int value);
int url_set_query_int64(char* url, const char* key, int64_t value);

// `text` with the password of a URL ("scheme://user:password@host/...") replaced by "***", for
// log lines. The password ends at the last "@" before the path, so that one holding "@" is hidden
// whole. The value of a "proxy_url" query item (a proxy URL that may carry the proxy's password)
// becomes "***" as well. Texts without either come back unchanged.
std::string url_mask_password(std::string_view text);

// Inserts `path` in front of the query of `url` (a PL_MAX_URL buffer), with a "/"
// in between unless `path` begins with "/" or "\\". Returns 0, or -1 when the
// result does not fit (the URL is then unchanged).
int url_add_path(char* url, const char* path);
// Appends "&text" when the URL has a "?", else "?text". 0, or -1 when it does not
// fit (unchanged).
int url_append_query(char* url, const char* text);

// URL escaping of a query value: every byte other than A-Z a-z 0-9 - . _ ~ becomes
// "%XX". Writes into `out` (`size` bytes); returns the length, or -1 when it does
// not fit (out is then empty).
int str_escape_url_args(const char* in, char* out, size_t size);
std::string str_escape_url_args(std::string_view in);
// Undoes "%XX" escapes in place ("+" is kept as it is; a malformed escape is kept).
char* str_unescape_url(char* text);

// ---- local paths ----

// Normalises a path typed by a user, in place: surrounding blanks and quote pairs
// removed (repeatedly), "\\" turned into "/", a path of only "/" becomes "/", a
// leading "file://" removed, runs of "/" collapsed. Returns `path`.
char* path_normalize(char* path);
// The same on a copy.
std::string path_normalized(std::string_view path);

// `dir`, then "/" unless `dir` ends in "/" or "\\" (an empty `dir` gives a leading
// "/"), then `name`, into `out` (PL_MAX_PATH bytes; longer results are cut). `out`
// may be `dir`. Returns `out`.
char* path_build(char* out, const char* dir, const char* name);

// Joins a directory and an entry name verbatim: one "/" between them unless `dir`
// already ends in "/" (an empty `dir` gives a leading "/"); the bytes of `name`
// (backslashes, quotes, blanks) are kept. Use it for every path built from a listed
// name.
std::string path_join_raw(std::string_view dir, std::string_view name);
// Bounded form: 0, or -1 when the result does not fit in `size` bytes (out is then
// an empty text). `out` may be `dir`.
int path_join_raw(char* out, size_t size, const char* dir, const char* name);

// True for "~...", "/...", "\\...", "X:...", and texts holding "://" or ":\\".
// A null path is an assertion failure and false.
bool path_is_absolute(const char* path);

// Appends "/" unless the path ends in "/" or "\\"; "" becomes "/". `path` is a
// PL_MAX_PATH buffer; a path too long for the separator is an assertion failure
// and stays unchanged. Returns `path`.
char* path_add_sep_not_exist_tail(char* path);

// The part after the last "/" or "\\" (the whole path when there is none); points
// into `path`.
const char* path_basename(const char* path);
// Cuts `path` after its last "/" or "\\", keeping the separator; a path without
// one becomes "". Returns `path`.
char* path_dirname(char* path);
