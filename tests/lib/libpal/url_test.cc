#include "libpal/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "liblog/log2.h"

namespace {

struct parsed {
    std::string protocol, user, passwd, host;
    int port;
    std::string path, query, hash;
    bool operator==(const parsed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const parsed& p) {
    return os << "{" << p.protocol << "|" << p.user << "|" << p.passwd << "|" << p.host << "|"
              << p.port << "|" << p.path << "|" << p.query << "|" << p.hash << "}";
}

parsed parse(const char* text) {
    url_info info;
    std::vector<char> storage(PL_MAX_URL);
    EXPECT_EQ(url_parser(&info, storage.data(), text), 0);
    return {info.protocol, info.user, info.passwd, info.host,
            info.port,     info.path, info.query,  info.hash};
}

// Collects the log lines of the global context while alive.
class log_capture final {
  public:
    log_capture() {
        std::lock_guard lock(mutex_);
        lines_.clear();
        log2_out_hook hook = &log_capture::on_line;
        log2_ioctl(nullptr, 5, &hook, sizeof(hook));
        log2_ioctl(nullptr, 6, &hook, sizeof(hook));
    }
    ~log_capture() {
        log2_out_hook none = nullptr;
        log2_ioctl(nullptr, 5, &none, sizeof(none));
        log2_ioctl(nullptr, 6, &none, sizeof(none));
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& l : lines_) all += l;
        return all;
    }

  private:
    static void on_line(uint32_t, const char* text, size_t length) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(text, length);
    }
    static inline std::mutex mutex_;
    static inline std::vector<std::string> lines_;
};

TEST(UrlParser, Parts) {
    struct {
        const char* text;
        parsed want;
    } cases[] = {
        {"dvps://joe:s3cret@[fe80::1]:9000/a/b?x=1&y=2#top",
         {"dvps", "joe", "s3cret", "fe80::1", 9000, "/a/b", "x=1&y=2", "top"}},
        {"C:\\data\\x", {"file", "", "", "", 0, "C:/data/x", "", ""}},
        {"/data/x?k=v#h", {"file", "", "", "", 0, "/data/x", "k=v#h", ""}},
        {"", {"file", "", "", "", 0, "", "", ""}},
        {"  \"'dvp://h:65535'\"  ", {"dvp", "", "", "h", 65535, "/", "", ""}},
        {"dvp://h:/x", {"dvp", "", "", "h", 0, "/x", "", ""}},
        {"dvp://host", {"dvp", "", "", "host", 0, "/", "", ""}},
        {"dvp://h/p?", {"dvp", "", "", "h", 0, "/p", "", ""}},
        {"dvp://h/p?? \ta=1#x#y", {"dvp", "", "", "h", 0, "/p", "a=1", "x#y"}},
        {"dvp://h/p#frag", {"dvp", "", "", "h", 0, "/p", "", "frag"}},
        {"///sess/dir/x?q=1", {"name", "", "", "sess", 0, "/dir/x", "q=1", ""}},
        {"dvp://u:p:w@h:1/x", {"dvp", "u", "p:w", "h", 1, "/x", "", ""}},
        {"dvp://bob@h", {"dvp", "bob", "", "h", 0, "/", "", ""}},
        // User information comes from the authority only: an "@" further on is data.
        {"dvp://h/p@q", {"dvp", "", "", "h", 0, "/p@q", "", ""}},
        {"dvp://h/a@evil/x", {"dvp", "", "", "h", 0, "/a@evil/x", "", ""}},
        {"dvp://h?u=a@evil", {"dvp", "", "", "h", 0, "/", "u=a@evil", ""}},
        {"dvp://h/#a@evil", {"dvp", "", "", "h", 0, "/", "", "a@evil"}},
        // The last "@" of the authority ends the credentials; escapes are undone.
        {"dvp://u:p@ss@h/x", {"dvp", "u", "p@ss", "h", 0, "/x", "", ""}},
        {"dvp://a%40b:p%3Aw%2F%25@h/", {"dvp", "a@b", "p:w/%", "h", 0, "/", "", ""}},
        {"dvp://h\\dir\\f", {"dvp", "", "", "h", 0, "/dir/f", "", ""}},
        {"HTTP://h:8080?a=b", {"HTTP", "", "", "h", 8080, "/", "a=b", ""}},
        {"dvp://[::1", {"dvp", "", "", "::1", 0, "/", "", ""}},
        {"dvp://h:0000000000017/x", {"dvp", "", "", "h", 1, "7/x", "", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;
}

TEST(UrlParser, PortAboveSixteenBitsIsRefusedNotWrapped) {
    for (const char* text : {"dvp://h:70000/x", "dvp://h:65536", "dvp://u:p@h:123456789012/x"}) {
        url_info info;
        std::vector<char> storage(PL_MAX_URL);
        EXPECT_EQ(url_parser(&info, storage.data(), text), -1) << text;
        EXPECT_EQ(info.port, 0) << text;
        EXPECT_STREQ(info.host, "h") << text;
    }
}

TEST(UrlParser, NullTextIsAnEmptyLocalPath) {
    EXPECT_EQ(parse(nullptr), (parsed{"file", "", "", "", 0, "", "", ""}));
}

TEST(UrlParser, OverlongTextStaysInsideStorage) {
    for (const std::string prefix : {"", "dvp://u:p@h:1/", "///s/"}) {
        std::string text = prefix + std::string(3 * PL_MAX_URL, 'a') + "?" + std::string(100, 'q');
        url_info info;
        std::vector<char> storage(PL_MAX_URL);
        ASSERT_EQ(url_parser(&info, storage.data(), text.c_str()), 0);
        for (const char* part :
             {info.protocol, info.user, info.passwd, info.host, info.path, info.query, info.hash}) {
            ASSERT_GE(part, storage.data());
            ASSERT_LT(part + strlen(part), storage.data() + PL_MAX_URL);
        }
        EXPECT_EQ(std::string(info.path).find_first_not_of('a', info.path[0] == '/' ? 1 : 0),
                  std::string::npos);
    }
}

TEST(UrlToStr, RebuildsWhatWasParsed) {
    for (const char* text : {"dvps://joe:pw@host:9000/a/b?x=1&y=2#top", "dvp://bob@h/",
                             "http://h/p?q", "file:///data/x", "name://s/dir"}) {
        url_info info;
        std::vector<char> storage(PL_MAX_URL);
        url_parser(&info, storage.data(), text);
        char out[PL_MAX_URL];
        EXPECT_EQ(url_to_str(&info, out), 0);
        EXPECT_STREQ(out, text);
    }
}

TEST(UrlToStr, CredentialsAreEscapedSoTheyParseBack) {
    url_info info;
    std::vector<char> storage(PL_MAX_URL);
    url_parser(&info, storage.data(), "dvp://h/x");
    char user[] = "a@b:c", passwd[] = "p/w@x:y%z ?#";
    info.user = user;
    info.passwd = passwd;
    char out[PL_MAX_URL];
    ASSERT_EQ(url_to_str(&info, out), 0);
    EXPECT_STREQ(out, "dvp://a%40b%3Ac:p%2Fw%40x%3Ay%25z%20%3F%23@h/x");
    EXPECT_EQ(parse(out), (parsed{"dvp", "a@b:c", "p/w@x:y%z ?#", "h", 0, "/x", "", ""}));
}

TEST(UrlToStr, Ipv6HostKeepsItsBracketsSoItParsesBack) {
    url_info info;
    std::vector<char> storage(PL_MAX_URL);
    url_parser(&info, storage.data(), "dvps://joe@[fe80::1]:9000/a");
    char out[PL_MAX_URL];
    ASSERT_EQ(url_to_str(&info, out), 0);
    EXPECT_STREQ(out, "dvps://joe@[fe80::1]:9000/a");
    EXPECT_EQ(parse(out), (parsed{"dvps", "joe", "", "fe80::1", 9000, "/a", "", ""}));
}

TEST(UrlToStr, TooSmallBufferIsCutAndReported) {
    url_info info;
    std::vector<char> storage(PL_MAX_URL);
    url_parser(&info, storage.data(), "dvp://host/long/path");
    char out[10];
    EXPECT_EQ(url_to_str(&info, out, sizeof(out)), -1);
    EXPECT_STREQ(out, "dvp://hos");
}

TEST(UrlKinds, TypeDefaultPortAndTls) {
    struct {
        const char* text;
        int type;
        int port;
        bool tls;
    } cases[] = {
        {"/local", URL_TYPE_FILE, 0, false},           {"FILE:///x", URL_TYPE_FILE, 0, false},
        {"///s/x", URL_TYPE_NAME, 0, false},           {"http://h", URL_TYPE_HTTP, 80, false},
        {"HTTPS://h", URL_TYPE_HTTP, 443, false},      {"https://h", URL_TYPE_HTTP, 443, true},
        {"https://h:8443", URL_TYPE_HTTP, 8443, true}, {"ftps://h", URL_TYPE_FTP, 0, false},
        {"Dvp://h", URL_TYPE_DVP, 0, false},           {"dvps://h:6686", URL_TYPE_DVP, 6686, false},
        {"tcps://h:1", URL_TYPE_UNKNOWN, 1, true},     {"TCPS://h", URL_TYPE_UNKNOWN, 0, false},
        {"gopher://h", URL_TYPE_UNKNOWN, 0, false},
    };
    for (const auto& c : cases) {
        url_info info;
        std::vector<char> storage(PL_MAX_URL);
        url_parser(&info, storage.data(), c.text);
        EXPECT_EQ(url_get_type(&info), c.type) << c.text;
        EXPECT_EQ(url_default_port(&info), c.port) << c.text;
        EXPECT_EQ(url_is_tls(&info), c.tls) << c.text;
    }
}

TEST(UrlQueryGet, ValuesDefaultsAndEscapes) {
    const char* url = "dvp://h/p?a=1&bb=x%20y%26z&c=&d&e=%zz%4";
    char buf[64];
    EXPECT_STREQ(url_get_query(url, "a", "def", buf, sizeof(buf)), "1");
    EXPECT_STREQ(url_get_query(url, "bb", "def", buf, sizeof(buf)), "x y&z");
    EXPECT_STREQ(url_get_query(url, "b", "def", buf, sizeof(buf)), "def");  // no prefix match
    EXPECT_STREQ(url_get_query(url, "c", "def", buf, sizeof(buf)), "");
    EXPECT_STREQ(url_get_query(url, "d", "def", buf, sizeof(buf)), "");
    EXPECT_STREQ(url_get_query(url, "e", "def", buf, sizeof(buf)), "%zz%4");
    EXPECT_STREQ(url_get_query(url, "zz", nullptr, buf, sizeof(buf)), "");
    EXPECT_STREQ(url_get_query("a=5&b=6", "b", "", buf, sizeof(buf)), "6");  // bare query
    EXPECT_STREQ(url_get_query(url, "bb", "", buf, 3), "x ");                // cut to size

    EXPECT_TRUE(url_has_query(url, "a"));
    EXPECT_TRUE(url_has_query(url, "d"));
    EXPECT_FALSE(url_has_query(url, "b"));
    EXPECT_FALSE(url_has_query(url, ""));
    EXPECT_FALSE(url_has_query(nullptr, "a"));
}

TEST(UrlQueryGet, Numbers) {
    const char* url =
        "x?i= -12&p=+7&w=abc&big=99999999999&neg=-99999999999&e=&s=64k&m=1M&bad=5MiB"
        "&i64=-9000000000";
    EXPECT_EQ(url_get_query_int(url, "i", 5), -12);
    EXPECT_EQ(url_get_query_int(url, "p", 5), 7);
    EXPECT_EQ(url_get_query_int(url, "w", 5), 0);
    EXPECT_EQ(url_get_query_int(url, "big", 5), INT_MAX);
    EXPECT_EQ(url_get_query_int(url, "neg", 5), INT_MIN);
    EXPECT_EQ(url_get_query_int(url, "e", 5), 5);
    EXPECT_EQ(url_get_query_int(url, "absent", 5), 5);
    EXPECT_EQ(url_get_query_int64(url, "i64", 1), -9000000000LL);
    EXPECT_EQ(url_get_query_int64(url, "e", 1), 1);
    EXPECT_EQ(url_get_query_size(url, "s", 1), 65536u);
    EXPECT_EQ(url_get_query_size(url, "m", 1), 1048576u);
    EXPECT_EQ(url_get_query_size(url, "bad", 1), 0u);
    EXPECT_EQ(url_get_query_size(url, "e", 1), 1u);
    EXPECT_EQ(url_get_query_size(url, "absent", 7), 7u);
}

TEST(UrlQuerySet, EveryModeOnAUrlWithAndWithoutQuery) {
    struct {
        const char* url;
        const char* key;
        int mode;
        const char* want;
    } cases[] = {
        {"dvp://h/p?a=1&b=2", "a", URL_QUERY_SET_ALWAYS, "dvp://h/p?a=9&b=2"},
        {"dvp://h/p?a=1&b=2", "a", URL_QUERY_SET_NOT_EXIST, "dvp://h/p?a=1&b=2"},
        {"dvp://h/p?a=1&b=2", "a", URL_QUERY_SET_EXIST, "dvp://h/p?a=9&b=2"},
        {"dvp://h/p?a=1&b=2", "a", URL_QUERY_DEL_EXIST, "dvp://h/p?b=2"},
        {"dvp://h/p?a=1&b=2", "b", URL_QUERY_DEL_EXIST, "dvp://h/p?a=1"},
        {"dvp://h/p?a=1&b=2", "c", URL_QUERY_SET_ALWAYS, "dvp://h/p?a=1&b=2&c=9"},
        {"dvp://h/p?a=1&b=2", "c", URL_QUERY_SET_NOT_EXIST, "dvp://h/p?a=1&b=2&c=9"},
        {"dvp://h/p?a=1&b=2", "c", URL_QUERY_SET_EXIST, "dvp://h/p?a=1&b=2"},
        {"dvp://h/p?a=1&b=2", "c", URL_QUERY_DEL_EXIST, "dvp://h/p?a=1&b=2"},
        {"dvp://h/p?ab=1&a=2", "a", URL_QUERY_SET_ALWAYS, "dvp://h/p?ab=1&a=9"},
        {"dvp://h/p?a=1&&a=2", "a", URL_QUERY_SET_EXIST, "dvp://h/p?a=9&a=9"},
        {"dvp://h/p?a=1", "a", URL_QUERY_DEL_EXIST, "dvp://h/p"},
        {"dvp://h/p", "c", URL_QUERY_SET_ALWAYS, "dvp://h/p?c=9"},
        {"dvp://h/p", "c", URL_QUERY_SET_NOT_EXIST, "dvp://h/p?c=9"},
        {"dvp://h/p", "c", URL_QUERY_SET_EXIST, "dvp://h/p"},
        {"dvp://h/p", "c", URL_QUERY_DEL_EXIST, "dvp://h/p"},
        {"dvp://h/p?", "c", URL_QUERY_SET_ALWAYS, "dvp://h/p?c=9"},
    };
    for (const auto& c : cases) {
        char url[PL_MAX_URL];
        snprintf(url, sizeof(url), "%s", c.url);
        EXPECT_EQ(url_set_query(url, c.key, "9", 1, c.mode), 0) << c.url << " " << c.mode;
        EXPECT_STREQ(url, c.want) << c.url << " " << c.key << " mode " << c.mode;
    }
}

TEST(UrlQuerySet, ValueEscapingAndShortForms) {
    char url[PL_MAX_URL] = "dvp://h/p";
    ASSERT_EQ(url_set_query(url, "proxy", "my proxy&x=1/é", 1, URL_QUERY_SET_ALWAYS), 0);
    EXPECT_STREQ(url, "dvp://h/p?proxy=my%20proxy%26x%3D1%2F%C3%A9");
    char back[64];
    EXPECT_STREQ(url_get_query(url, "proxy", "", back, sizeof(back)), "my proxy&x=1/é");

    ASSERT_EQ(url_set_query(url, "raw", "a b=c", 0, URL_QUERY_SET_ALWAYS), 0);
    EXPECT_TRUE(strstr(url, "&raw=a b=c") != nullptr);

    ASSERT_EQ(url_set_query_int(url, "n", -42), 0);
    ASSERT_EQ(url_set_query_int64(url, "big", 9000000000LL), 0);
    EXPECT_EQ(url_get_query_int(url, "n", 0), -42);
    EXPECT_EQ(url_get_query_int64(url, "big", 0), 9000000000LL);
}

TEST(UrlQuerySet, RefusalsLeaveTheUrlAndLogWhy) {
    struct {
        const char* key;
        const char* value;
        int escape;
        int mode;
        const char* reason;
    } cases[] = {
        {nullptr, "1", 1, URL_QUERY_SET_ALWAYS, "key or val cannot be null"},
        {"k", nullptr, 1, URL_QUERY_SET_ALWAYS, "key or val cannot be null"},
        {"", "1", 1, URL_QUERY_SET_ALWAYS, "key cannot be empty"},
        {"a=b", "1", 1, URL_QUERY_SET_ALWAYS, "key cannot contain [;/\\\"'?:@# &=]"},
        {"a&b", "1", 1, URL_QUERY_SET_ALWAYS, "key cannot contain [;/\\\"'?:@# &=]"},
        {"a b", "1", 1, URL_QUERY_SET_ALWAYS, "key cannot contain"},
        {"a#", "1", 1, URL_QUERY_SET_ALWAYS, "key cannot contain"},
        {"k", "x&y", 0, URL_QUERY_SET_ALWAYS, "escape_val cannot contain [&]"},
        {"k", "", 1, URL_QUERY_SET_ALWAYS, "val cannot be empty"},
        {"k", "", 0, URL_QUERY_SET_NOT_EXIST, "val cannot be empty"},
        {"k", "1", 1, 0, "mode is invalid"},
        {"k", "1", 1, 5, "mode is invalid"},
    };
    for (const auto& c : cases) {
        log_capture log;
        char url[PL_MAX_URL] = "dvp://h/p?k=1";
        EXPECT_EQ(url_set_query(url, c.key, c.value, c.escape, c.mode), -1) << c.reason;
        EXPECT_STREQ(url, "dvp://h/p?k=1");
        EXPECT_THAT(log.text(), testing::HasSubstr(c.reason));
    }

    log_capture log;
    char url[PL_MAX_URL] = "dvp://h/p?k=1";
    EXPECT_EQ(url_set_query(url, "a=b", "v", 1, URL_QUERY_SET_EXIST), -1);
    EXPECT_THAT(log.text(), testing::HasSubstr("url=[dvp://h/p?k=1] key=[a=b] val=[v] escape=[1] "
                                               "mode=[set_exist] error: key cannot contain "
                                               "[;/\\\"'?:@# &=]\n"));

    // An empty value may delete.
    EXPECT_EQ(url_set_query(url, "k", "", 1, URL_QUERY_DEL_EXIST), 0);
    EXPECT_STREQ(url, "dvp://h/p");
}

TEST(UrlQuerySet, ResultThatDoesNotFitIsRefused) {
    std::vector<char> url(PL_MAX_URL);
    const std::string base = "dvp://h/p?a=1";
    memcpy(url.data(), base.c_str(), base.size() + 1);
    // base + "&k=" + value is PL_MAX_URL characters: no room for the NUL.
    const std::string value(PL_MAX_URL - base.size() - 3, 'v');
    EXPECT_EQ(url_set_query(url.data(), "k", value.c_str(), 1, URL_QUERY_SET_ALWAYS), -1);
    EXPECT_TRUE(std::string(url.data()) == base);
    const std::string fits(value.size() - 1, 'v');
    EXPECT_EQ(url_set_query(url.data(), "k", fits.c_str(), 1, URL_QUERY_SET_ALWAYS), 0);
    EXPECT_EQ(strlen(url.data()), PL_MAX_URL - 1);
}

TEST(UrlAddPath, InFrontOfTheQueryWithOneSlash) {
    struct {
        const char* url;
        const char* path;
        const char* want;
    } cases[] = {
        {"dvp://h/base?x=1", "sub", "dvp://h/base/sub?x=1"},
        {"dvp://h/base?x=1", "/sub", "dvp://h/base/sub?x=1"},
        {"dvp://h/base?x=1", "\\sub", "dvp://h/base\\sub?x=1"},
        {"dvp://h?x=1&y=2", "/d/e", "dvp://h/d/e?x=1&y=2"},
        {"dvp://h/base", "/sub", "dvp://h/base/sub"},
        {"dvp://h/base", "sub", "dvp://h/base/sub"},
    };
    for (const auto& c : cases) {
        char url[PL_MAX_URL];
        snprintf(url, sizeof(url), "%s", c.url);
        EXPECT_EQ(url_add_path(url, c.path), 0);
        EXPECT_STREQ(url, c.want) << c.url << " + " << c.path;
    }
    std::vector<char> url(PL_MAX_URL);
    strcpy(url.data(), "dvp://h/b?x=1");
    const std::string path(PL_MAX_URL, 'p');
    EXPECT_EQ(url_add_path(url.data(), path.c_str()), -1);
    EXPECT_STREQ(url.data(), "dvp://h/b?x=1");
}

TEST(UrlAppendQuery, AmpersandOrQuestionMark) {
    char url[PL_MAX_URL] = "dvp://h/p";
    EXPECT_EQ(url_append_query(url, "a=1"), 0);
    EXPECT_EQ(url_append_query(url, "b=2"), 0);
    EXPECT_STREQ(url, "dvp://h/p?a=1&b=2");
    const std::string big(PL_MAX_URL, 'x');
    EXPECT_EQ(url_append_query(url, big.c_str()), -1);
    EXPECT_STREQ(url, "dvp://h/p?a=1&b=2");
}

TEST(UrlEscape, EveryByteRoundTrips) {
    std::string all;
    for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
    const std::string escaped = str_escape_url_args(all);
    EXPECT_EQ(escaped.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789-._~%"),
              std::string::npos);
    std::string back = escaped;
    EXPECT_EQ(std::string(str_unescape_url(back.data())), all);

    char small[8];
    EXPECT_EQ(str_escape_url_args("a b", small, sizeof(small)), 5);
    EXPECT_STREQ(small, "a%20b");
    EXPECT_EQ(str_escape_url_args("a b c", small, sizeof(small)), -1);
    EXPECT_STREQ(small, "");
}

TEST(UrlEscape, UnescapeKeepsPlusAndMalformedEscapes) {
    char text[] = "a+b%2x%4%41%";
    EXPECT_STREQ(str_unescape_url(text), "a+b%2x%4A%");
}

}  // namespace

TEST(UrlMaskPassword, OnlyThePasswordOfTheAuthorityIsHidden) {
    struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"dvp://joe:secret@host:6688/x", "dvp://joe:***@host:6688/x"},
        {"dvp://joe:p@ss:w@host/x?q=1", "dvp://joe:***@host/x?q=1"},
        {"dvp://joe@host/x", "dvp://joe@host/x"},
        {"dvp://host/a:b@c", "dvp://host/a:b@c"},
        {"dvp://joe:secret@host", "dvp://joe:***@host"},
        {"/local/path:with@signs", "/local/path:with@signs"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_mask_password(c.text), c.want) << c.text;
}

TEST(UrlMaskPassword, ProxyUrlValuesAreHiddenWhole) {
    struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"dvp://joe:pw@h/x?proxy_url=aHR0cDovL3U6cEBoOjE,&pack=none",
         "dvp://joe:***@h/x?proxy_url=***&pack=none"},
        {"dvp://h/x?a=1&proxy_url=c29ja3M1Oi8v#frag", "dvp://h/x?a=1&proxy_url=***#frag"},
        {"dvp://h/x?proxy=corp&my_proxy_url=1", "dvp://h/x?proxy=corp&my_proxy_url=1"},
        {"dvp://h/proxy_url=x", "dvp://h/proxy_url=x"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_mask_password(c.text), c.want) << c.text;
}
