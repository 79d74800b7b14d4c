// Proxy profiles: which proxy a connection takes (URL, profile, environment), the profile file
// on real files, and passwords kept out of log lines.
#include "libconf/ini/conf_proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>

#include "lib/librdir/log_capture.h"
#include "lib/test_support/temp_dir.h"

namespace {

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class ProxyProfile : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("http_proxy");
        setenv("DV_PROXY_FILE", file_.c_str(), 1);
        // "s3cr@t" in hexadecimal.
        write_text(file_,
                   "[corp]\nproto=http\nip=127.0.0.1\nport=3128\nuser=joe\npwd=733363724074\n"
                   "[socks]\nproto=socks5\nip=::1\nport=1080\nuser=\npwd=\n"
                   "[odd]\nproto=http\nip=h\nport=1\nuser=u\npwd=abc\n"
                   "[nonhex]\nproto=http\nip=h\nport=1\nuser=u\npwd=zz\n"
                   "[ftp]\nproto=ftp\nip=h\nport=1\n"
                   "[noport]\nproto=socks4\nip=h\n");
    }
    void TearDown() override {
        unsetenv("http_proxy");
        unsetenv("DV_PROXY_FILE");
    }
    dvtest::TempDir dir_{"conf-proxy"};
    std::string file_ = dir_.path() + "/dv_proxy.ini";
};

TEST_F(ProxyProfile, ChoiceOrderIsUrlThenProfileThenEnvironment) {
    conf_proxy p;
    EXPECT_EQ(conf_proxy_get("", "", &p, nullptr), 1);  // nothing set: direct
    EXPECT_EQ(p.type, CONF_PROXY_NONE);

    setenv("http_proxy", "socks4://10.0.0.9:1081", 1);
    ASSERT_EQ(conf_proxy_get("", "", &p, nullptr), 0);
    EXPECT_EQ(p.type, CONF_PROXY_SOCKS4);
    EXPECT_EQ(p.host, "10.0.0.9");

    ASSERT_EQ(conf_proxy_get("", "corp", &p, nullptr), 0);  // a profile beats the environment
    EXPECT_EQ(p.type, CONF_PROXY_HTTP);
    EXPECT_EQ(p.port, 3128u);
    EXPECT_EQ(p.user, "joe");
    EXPECT_EQ(p.pwd, "s3cr@t");

    ASSERT_EQ(conf_proxy_get("socks5://ann:p%40ss%3Aw%2Frd@[::1]:1080", "corp", &p, nullptr), 0);
    EXPECT_EQ(p.type, CONF_PROXY_SOCKS5);
    EXPECT_EQ(p.host, "::1");
    EXPECT_EQ(p.user, "ann");
    EXPECT_EQ(p.pwd, "p@ss:w/rd");
}

struct choice_failure {
    const char* name;
    const char* url;
    const char* profile;
    const char* env;  // http_proxy, or null for unset
    const char* text;
};

void PrintTo(const choice_failure& c, std::ostream* os) {
    *os << c.name;
}

class ProxyChoiceFailure : public ProxyProfile,
                           public ::testing::WithParamInterface<choice_failure> {};

TEST_P(ProxyChoiceFailure, SaysWhy) {
    const choice_failure& c = GetParam();
    if (c.env != nullptr) setenv("http_proxy", c.env, 1);
    conf_proxy p;
    err_info err{};
    EXPECT_EQ(conf_proxy_get(c.url, c.profile, &p, &err), -1);
    EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
    EXPECT_STREQ(err_info_str(&err), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyChoiceFailure,
    ::testing::Values(
        choice_failure{"url_without_scheme", "127.0.0.1:8080", "", nullptr,
                       "proxy url [127.0.0.1:8080] invalid"},
        choice_failure{"url_port_out_of_range", "http://u:pw@h:99999", "", nullptr,
                       "proxy url [http://u:***@h:99999] invalid"},
        choice_failure{"env_without_scheme", "", "", "proxy.example:3128",
                       "env url [proxy.example:3128] invalid"},
        choice_failure{"unsupported_protocol", "ftp://h:21", "", nullptr,
                       "proxy protocol [ftp] Unsupported"},
        choice_failure{"empty_host", "http://:8080", "", nullptr, "proxy ip is empty"},
        choice_failure{"no_port", "http://h", "", nullptr, "proxy port is empty"},
        choice_failure{"missing_profile", "", "nosuch", nullptr,
                       "proxy name [nosuch] does not exist"},
        choice_failure{"odd_hex_digits", "", "odd", nullptr, "proxy pwd [odd] invalid"},
        choice_failure{"non_hex_digit", "", "nonhex", nullptr, "proxy pwd [nonhex] invalid"},
        choice_failure{"profile_protocol", "", "ftp", nullptr, "proxy protocol [ftp] Unsupported"},
        choice_failure{"profile_without_port", "", "noport", nullptr, "proxy port is empty"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProxyProfile, AProfileNameWithoutTheFileVariableFails) {
    unsetenv("DV_PROXY_FILE");
    conf_proxy p;
    err_info err{};
    EXPECT_EQ(conf_proxy_get("", "corp", &p, &err), -1);
    EXPECT_STREQ(err_info_str(&err), "%DV_ENV_PROXY_FILE% Is NULL");
}

TEST_F(ProxyProfile, PasswordsNeverReachTheLog) {
    log_capture log;
    conf_proxy p;
    ASSERT_EQ(conf_proxy_get("", "corp", &p, nullptr), 0);
    EXPECT_TRUE(log.has("use proxy=corp [http://joe:***@127.0.0.1:3128]"));
    setenv("http_proxy", "http://joe:envpass@127.0.0.1:3128", 1);
    ASSERT_EQ(conf_proxy_get("", "", &p, nullptr), 0);
    EXPECT_TRUE(log.has("use http_proxy=http://joe:***@127.0.0.1:3128"));
    EXPECT_FALSE(log.has("s3cr@t"));
    EXPECT_FALSE(log.has("s3cr%40t"));
    EXPECT_FALSE(log.has("envpass"));
}

TEST_F(ProxyProfile, SavedProfilesLoadBackAndAreListed) {
    conf_proxy p;
    p.type = CONF_PROXY_SOCKS5;
    p.host = "proxy.example";
    p.port = 1080;
    p.user = "ann";
    p.pwd = std::string("\x01p@ss w\xff", 8);
    ASSERT_EQ(conf_proxy_set("", "new", &p), 0);
    conf_proxy back;
    std::string url;
    ASSERT_EQ(conf_proxy_load(file_.c_str(), "new", &back, &url, nullptr), 0);
    EXPECT_EQ(back.type, CONF_PROXY_SOCKS5);
    EXPECT_EQ(back.proto, "socks5");
    EXPECT_EQ(back.host, "proxy.example");
    EXPECT_EQ(back.pwd, p.pwd);
    EXPECT_EQ(url, "socks5://ann:%01p%40ss%20w%FF@proxy.example:1080");

    ASSERT_EQ(conf_proxy_set("new", "renamed", &p), 0);
    EXPECT_FALSE(conf_proxy_check("new", nullptr));
    EXPECT_TRUE(conf_proxy_check("renamed", &url));
    EXPECT_EQ(conf_proxy_list().back(), "renamed");
    EXPECT_EQ(conf_proxy_get_name(1), "corp");
    EXPECT_EQ(conf_proxy_get_name(0), "");
    EXPECT_EQ(conf_proxy_get_name(100), "");

    conf_proxy socks;  // an IPv6 host is bracketed in the profile's URL
    ASSERT_EQ(conf_proxy_load(file_.c_str(), "socks", &socks, &url, nullptr), 0);
    EXPECT_EQ(url, "socks5://[::1]:1080");

    p.pwd = std::string(128, 'x');  // does not fit the stored field
    EXPECT_EQ(conf_proxy_save(file_.c_str(), "long", &p), -1);
    EXPECT_FALSE(conf_proxy_check("long", nullptr));
}

}  // namespace
