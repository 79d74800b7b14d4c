// Client profiles on real files in a temporary profile directory: where the files are found,
// sessions turned into URLs, session references expanded, the profile's time-outs added.
#include "libconf/ini/conf_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "lib/test_support/temp_dir.h"
#include "libpal/url.h"

namespace {

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string env(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? value : "<unset>";
}

const char kProfile[] =
    "[conf]\n"
    "connect_timeout=3\n"
    "read_timeout=20\n"
    "[session/srv]\n"
    "prot=dvp\n"
    "ip=backup.example\n"
    "port=7000\n"
    "user=joe\n"
    "pwd=p@ss:w/rd\n"
    "proxy=corp one\n"
    "[session/v6]\n"
    "prot=dvp\n"
    "ip=__1\n"
    "port=DVP_DEF_PORT\n"
    "[session/localhost]\n"
    "prot=loc\n"
    "[session/ftp]\n"
    "prot=ftp\n"
    "[session/noip]\n"
    "prot=dvp\n";

// A profile directory named by DV_ENV_CONF_DIR, chosen with dv_conf_set_path.
class ClientProfile : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("DV_ENV_CONF_DIR", dir_.path().c_str(), 1);
        write_text(client_file(), kProfile);
        dv_conf_set_path(exe_dir_.path().c_str());
    }
    void TearDown() override { unsetenv("DV_ENV_CONF_DIR"); }
    std::string client_file() const { return dir_.path() + "/dv_client.ini"; }

    std::string resolve(const std::string& url, err_info* err = nullptr) {
        std::vector<char> out(PL_MAX_URL);
        err_info local{};
        if (conf_client_url_resolve(url.c_str(), out.data(), err ? err : &local) != 0) {
            return "<error>";
        }
        return out.data();
    }

    dvtest::TempDir dir_{"conf-client"};
    dvtest::TempDir exe_dir_{"conf-client-exe"};
};

TEST_F(ClientProfile, FilesAreFoundInTheEnvironmentsDirectoryAndExported) {
    EXPECT_EQ(dv_conf_client_file(), client_file());
    EXPECT_EQ(dv_conf_proxy_file(), dir_.path() + "/dv_proxy.ini");
    EXPECT_EQ(env("DV_PROXY_FILE"), dir_.path() + "/dv_proxy.ini");
    EXPECT_EQ(env("DV_CACHE"), exe_dir_.path() + "/var/cache");

    // Without the variable the executable's directory holds them; a cache_dir setting wins.
    unsetenv("DV_ENV_CONF_DIR");
    write_text(exe_dir_.path() + "/dv_client.ini", "[conf]\ncache_dir=/var/tmp/dvcache\n");
    dv_conf_set_path(exe_dir_.path().c_str());
    EXPECT_EQ(dv_conf_client_file(), exe_dir_.path() + "/dv_client.ini");
    EXPECT_EQ(env("DV_CACHE"), "/var/tmp/dvcache");
    char cache[PL_MAX_PATH];
    dv_conf_get_str("cache_dir", cache, sizeof cache);
    EXPECT_STREQ(cache, "/var/tmp/dvcache");
}

TEST_F(ClientProfile, GuiProfileFileWinsUnlessItIsADirectory) {
    const std::string gui = dir_.path() + "/dvmo-gui-user.ini";
    mkdir(gui.c_str(), 0755);
    dv_conf_set_path(exe_dir_.path().c_str());
    EXPECT_EQ(dv_conf_client_file(), client_file());

    rmdir(gui.c_str());
    write_text(gui, "[session/gui]\nprot=dvp\nip=gui.example\n");
    dv_conf_set_path(exe_dir_.path().c_str());
    EXPECT_EQ(dv_conf_client_file(), gui);
    EXPECT_EQ(resolve("///gui/x"), "dvp://gui.example/x");
    EXPECT_EQ(conf_client_is_exist("srv"), 0);  // dv_client.ini is not read
}

struct url_case {
    const char* name;
    conf_client record;
    const char* url;
};

void PrintTo(const url_case& c, std::ostream* os) {
    *os << c.name;
}

conf_client dvp(const char* ip, const char* port, uint8_t ssl, const char* user = "",
                const char* pwd = "", const char* proxy = "") {
    conf_client r;
    r.prot = CONF_CLIENT_DVP;
    r.name = "s";
    r.ip = ip;
    r.port = port;
    r.use_ssl = ssl;
    r.user = user;
    r.pwd = pwd;
    r.proxy = proxy;
    return r;
}

class SessionUrl : public ::testing::TestWithParam<url_case> {};

TEST_P(SessionUrl, IsBuiltFromTheRecord) {
    char out[PL_MAX_URL];
    EXPECT_STREQ(conf_client_to_url(&GetParam().record, out, sizeof out), GetParam().url);
}

conf_client of_kind(uint32_t kind, const char* name) {
    conf_client r;
    r.prot = kind;
    r.name = name;
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Records, SessionUrl,
    ::testing::Values(
        url_case{"ipv6_default_port", dvp("fe80__1", "DVP_DEF_PORT", 0), "dvp://[fe80::1]"},
        url_case{"user_without_password", dvp("h", "7000", 1, "joe"), "dvps://joe@h:7000"},
        url_case{"tls_default_port", dvp("h", "DVPS_DEF_PORT", 1), "dvps://h"},
        // The default-port word of the other scheme is not a default here.
        url_case{"other_schemes_default_word", dvp("h", "DVPS_DEF_PORT", 0),
                 "dvp://h:DVPS_DEF_PORT"},
        url_case{"password_is_escaped", dvp("h", "", 0, "jo e", "p@ss:w/rd"),
                 "dvp://jo%20e:p%40ss%3Aw%2Frd@h"},
        url_case{"proxy_key", dvp("h", "", 0, "", "", "corp one"), "dvp://h?proxy=corp%20one"},
        url_case{"local", of_kind(CONF_CLIENT_LOCAL, "localhost"), "loc://"},
        url_case{"network", of_kind(CONF_CLIENT_NETWORK, "lan"), "net://lan"},
        url_case{"unknown_kind", of_kind(9, "x"), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientProfile, AnEscapedPasswordParsesBackWhole) {
    conf_client record;
    ASSERT_EQ(conf_client_get_info("srv", &record, nullptr), 0);
    char url[PL_MAX_URL];
    conf_client_to_url(&record, url, sizeof url);
    std::vector<char> storage(PL_MAX_URL);
    url_info info;
    ASSERT_EQ(url_parser(&info, storage.data(), url), 0);
    EXPECT_STREQ(info.user, "joe");
    EXPECT_STREQ(info.passwd, "p@ss:w/rd");
    EXPECT_STREQ(info.host, "backup.example");
    EXPECT_EQ(info.port, 7000);
}

TEST_F(ClientProfile, SessionReferencesExpand) {
    struct {
        const char* given;
        const char* expanded;
    } cases[] = {
        {"///localhost/tmp/x", "/tmp/x"},
        {"///srv/photos/2024?pack=none",
         "dvp://joe:p%40ss%3Aw%2Frd@backup.example:7000/photos/2024?proxy=corp%20one&pack=none"},
        {"///srv", "dvp://joe:p%40ss%3Aw%2Frd@backup.example:7000/?proxy=corp%20one"},
        {"\\\\\\v6\\a\\b", "dvp://[::1]/a/b"},
        {"///v6/a?read_timeout=3", "dvp://[::1]/a?read_timeout=3"},
        {"dvp://h\\x?y=1", "dvp://h/x?y=1"},
        {"/plain/path", "/plain/path"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve(c.given), c.expanded) << c.given;

    char inplace[PL_MAX_URL] = "///v6/z";
    ASSERT_EQ(conf_client_url_resolve_inplace(inplace, nullptr), 0);
    EXPECT_STREQ(inplace, "dvp://[::1]/z");
}

TEST_F(ClientProfile, SessionsThatDoNotLoadSayWhy) {
    struct {
        const char* given;
        const char* text;
    } cases[] = {
        {"///nosuch/x", "'nosuch' does not exist"},
        {"///ftp/x", "Unsupported protocol [ftp]"},
        {"///noip/x", "Failed to get ip"},
    };
    for (const auto& c : cases) {
        err_info err{};
        EXPECT_EQ(resolve(c.given, &err), "<error>") << c.given;
        EXPECT_STREQ(err_info_str(&err), c.text) << c.given;
    }
    std::remove(client_file().c_str());
    err_info err{};
    EXPECT_EQ(resolve("///srv/x", &err), "<error>");
    EXPECT_EQ(std::string(err_info_str(&err)), "conf_load " + client_file() + " failed");
}

TEST_F(ClientProfile, TimeOutsAreAddedOnlyWhereTheUrlHasNone) {
    char url[PL_MAX_URL] = "dvp://h/x?connect_timeout=9";
    ASSERT_EQ(conf_client_add_timeouts(url), 0);
    EXPECT_STREQ(url, "dvp://h/x?connect_timeout=9&read_timeout=20&write_timeout=8");

    std::remove(client_file().c_str());  // the defaults, also without a file
    char bare[PL_MAX_URL] = "dvp://h/x";
    ASSERT_EQ(conf_client_add_timeouts(bare), 0);
    EXPECT_STREQ(bare, "dvp://h/x?connect_timeout=6&read_timeout=15&write_timeout=8");
}

TEST_F(ClientProfile, SessionsAreWrittenListedRenamedAndRemoved) {
    conf_client record = dvp("fe80__2", "7001", 1, "ann", "pw=1;#x", "");
    record.name = "new";
    ASSERT_EQ(conf_client_set_info(&record), 0);
    conf_client back;
    ASSERT_EQ(conf_client_get_info("new", &back, nullptr), 0);
    EXPECT_EQ(back.prot, CONF_CLIENT_DVP);
    EXPECT_EQ(back.ip, "fe80__2");
    EXPECT_EQ(back.pwd, "pw=1;#x");
    EXPECT_EQ(back.use_ssl, 1);
    EXPECT_EQ(back.bs, "2M");

    conf_client local = of_kind(CONF_CLIENT_LOCAL, "l");
    EXPECT_EQ(conf_client_set_info(&local), -1);  // only dvp and net sessions are written

    std::vector<std::string> seen;
    auto collect = [](void* context, const char* name, uint32_t) {
        static_cast<std::vector<std::string>*>(context)->push_back(name);
    };
    ASSERT_EQ(conf_walk_item(collect, &seen), 0);
    // Sessions that do not load (ftp, noip) and the network session are left out.
    EXPECT_EQ(seen, (std::vector<std::string>{"srv", "v6", "localhost", "new"}));
    EXPECT_EQ(conf_client_is_exist("network"), 1);

    EXPECT_EQ(conf_client_copy_move("new", "renamed"), 0);
    EXPECT_EQ(conf_client_is_exist("new"), 0);
    EXPECT_EQ(conf_client_is_exist("renamed"), 1);
    EXPECT_EQ(conf_client_copy_move("renamed", "srv"), -1);  // taken
    EXPECT_EQ(conf_client_del("renamed"), 0);
    EXPECT_EQ(conf_client_is_exist("renamed"), 0);
    EXPECT_EQ(conf_client_del("renamed"), -1);
}

TEST_F(ClientProfile, ConfSettingsAreSavedAndReadAsPaths) {
    ASSERT_EQ(dv_conf_set_str("cache_dir", "C:\\cache\\dv\\"), 0);
    EXPECT_EQ(env("DV_CACHE"), "C:\\cache\\dv\\");
    char out[PL_MAX_PATH];
    dv_conf_get_str("cache_dir", out, sizeof out);
    EXPECT_STREQ(out, "C:/cache/dv/");
    ASSERT_EQ(dv_conf_set_int("write_timeout", 4), 0);
    char url[PL_MAX_URL] = "dvp://h/";
    conf_client_add_timeouts(url);
    EXPECT_STREQ(url, "dvp://h/?connect_timeout=3&read_timeout=20&write_timeout=4");
    dv_conf_get_str("absent", out, sizeof out);
    EXPECT_STREQ(out, "");
}

}  // namespace
