#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/libdvsd/cli_fake_server.h"
#include "lib/librdir/log_capture.h"
#include "lib/test_support/tls_certs.h"
#include "libdvsd/cli_internal.h"
#include "libdvsd/dvsd_cli.h"
#include "libpwd/libpwd.h"
#include "libssl/ssl.h"

namespace {

class CliConn : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("http_proxy");  // it would send every connection elsewhere
        dvsd_cli_init();
    }
    void TearDown() override { dvsd_cli_exit(ctx_); }

    dvsd_cli_ctx* connect(const std::string& query = "") {
        ctx_ = dvsd_cli_connect(srv_.url(query).c_str(), &err_);
        return ctx_;
    }

    fake::server srv_;
    err_info err_{};
    dvsd_cli_ctx* ctx_ = nullptr;
};

fake::reply refuse_probe(const fake::request& r) {
    if (r.at("user").str() == ":") return fake::reply::error(1, "need login");
    return fake::reply().i32("os_type", 1);
}

// ---- login
// ----------------------------------------------------------------------------------------

TEST_F(CliConn, ServerThatAdmitsTheProbeNeverSeesTheCredentials) {
    ASSERT_NE(connect(), nullptr) << err_info_str(&err_);
    const auto logins = srv_.requests(SD_REQ_LOGIN);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].at("user").str(), ":");
    EXPECT_EQ(logins[0].at("passwd").str(), "");
    // Login, packer choice, server information: in that order and nothing else.
    EXPECT_EQ(srv_.codes(), (std::vector<uint8_t>{SD_REQ_LOGIN, SD_REQ_FILE_IOCTL, SD_REQ_INFO}));
    EXPECT_EQ(err_.code, 0);
}

TEST_F(CliConn, RefusedProbeOnProtocolOneLogsInWithTheHashedPassword) {
    srv_.on(SD_REQ_LOGIN, refuse_probe);
    ASSERT_NE(connect(), nullptr) << err_info_str(&err_);
    const auto logins = srv_.requests(SD_REQ_LOGIN);
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[1].at("user").str(), "u");
    EXPECT_EQ(logins[1].at("passwd").str(), libpwd_sha_pwd("pw"));
    int32_t os_type = 0;
    dvsd_cli_get_os_type(ctx_, &os_type);
    EXPECT_EQ(os_type, 1);
    EXPECT_TRUE(srv_.requests(SD_REQ_KEY_LOGIN1).empty());
}

TEST_F(CliConn, RefusedProbeOnAnotherProtocolUsesTheKeyLogin) {
    srv_.set_protocol(2);
    srv_.on(SD_REQ_LOGIN, refuse_probe);
    srv_.on(SD_REQ_KEY_LOGIN1,
            [](const fake::request&) { return fake::reply().i32("ver", 3).str("cert", "c0ffee"); });
    ASSERT_NE(connect(), nullptr) << err_info_str(&err_);
    EXPECT_EQ(srv_.requests(SD_REQ_LOGIN).size(), 1u);
    const auto step1 = srv_.requests(SD_REQ_KEY_LOGIN1);
    ASSERT_EQ(step1.size(), 1u);
    EXPECT_EQ(step1[0].at("user").str(), "u");
    EXPECT_EQ(step1[0].at("ver").u32(), 1u);
    char key[LIBPWD_KEY_SIZE];
    ASSERT_EQ(libpwd_build_key("u", "pw", 3, "c0ffee", key, sizeof key), 0);
    const auto step2 = srv_.requests(SD_REQ_KEY_LOGIN2);
    ASSERT_EQ(step2.size(), 1u);
    EXPECT_EQ(step2[0].at("lkey").str(), key);
}

TEST_F(CliConn, RefusalsReachTheCallersRecordUnchanged) {
    struct {
        const char* name;
        fake::handler login;
    } cases[] = {
        {"probe refused for another reason",
         [](const fake::request&) { return fake::reply::error(-38, "ip locked"); }},
        {"password refused",
         [](const fake::request& r) {
             return r.at("user").str() == ":" ? fake::reply::error(1, "need login")
                                              : fake::reply::error(-38, "ip locked");
         }},
    };
    for (const auto& c : cases) {
        srv_.on(SD_REQ_LOGIN, c.login);
        err_info err{};
        EXPECT_EQ(dvsd_cli_connect(srv_.url().c_str(), &err), nullptr) << c.name;
        EXPECT_EQ(err.code, -38) << c.name;
        EXPECT_STREQ(err.msg, "ip locked") << c.name;
    }
}

TEST_F(CliConn, NologinSkipsTheLogin) {
    ctx_ = dvsd_cli_connect_nologin(srv_.url().c_str(), &err_);
    ASSERT_NE(ctx_, nullptr);
    EXPECT_TRUE(srv_.requests(SD_REQ_LOGIN).empty());
}

TEST_F(CliConn, CredentialsNeverReachTheLog) {
    srv_.on(SD_REQ_LOGIN, refuse_probe);
    log_capture log;
    const std::string url =
        "dvp://joe:s3cr%40t@127.0.0.1:" + std::to_string(srv_.port()) + "/?pack=none";
    ctx_ = dvsd_cli_connect(url.c_str(), &err_);
    ASSERT_NE(ctx_, nullptr);
    EXPECT_EQ(srv_.requests(SD_REQ_LOGIN)[1].at("passwd").str(), libpwd_sha_pwd("s3cr@t"));
    EXPECT_TRUE(log.has("user=[joe] passwd=[***]"));
    EXPECT_FALSE(log.has("s3cr"));
}

// ---- URLs and options
// -----------------------------------------------------------------------------

TEST_F(CliConn, UnusableUrlsAreRefusedBeforeAnyTraffic) {
    const std::string port = std::to_string(srv_.port());
    struct {
        std::string url;
        verr code;
    } cases[] = {
        {"dvp://127.0.0.1:70000/", VERR_INVALID_PARAMETER},
        {"/local/path", VERR_INVALID_PARAMETER},
        {"http://127.0.0.1:" + port + "/", VERR_INVALID_PARAMETER},
        {"dvp:///x", VERR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        err_info err{};
        EXPECT_EQ(dvsd_cli_connect(c.url.c_str(), &err), nullptr) << c.url;
        EXPECT_EQ(err.code, c.code) << c.url;
    }
    EXPECT_EQ(srv_.connections(), 0);
}

TEST_F(CliConn, ProxiesThatCannotBeUsedRefuseTheConnectBeforeAnyTraffic) {
    unsetenv("DV_PROXY_FILE");
    struct {
        const char* query;
        const char* env;  // http_proxy
        const char* text;
    } cases[] = {
        {"proxy_url=not*base64", nullptr, "proxy url [***] invalid"},
        // "ftp://h:1" in base64: decoded, then refused for its protocol.
        {"proxy_url=ZnRwOi8vaDox", nullptr, "proxy protocol [ftp] Unsupported"},
        {"proxy=corp", nullptr, "%DV_ENV_PROXY_FILE% Is NULL"},
        {"", "proxy.example:3128", "env url [proxy.example:3128] invalid"},
    };
    for (const auto& c : cases) {
        if (c.env != nullptr) setenv("http_proxy", c.env, 1);
        err_info err{};
        EXPECT_EQ(dvsd_cli_connect(srv_.url(c.query).c_str(), &err), nullptr) << c.query;
        unsetenv("http_proxy");
        EXPECT_EQ(err.code, VERR_INVALID_PARAMETER) << c.query;
        EXPECT_STREQ(err_info_str(&err), c.text) << c.query;
    }
    EXPECT_EQ(srv_.connections(), 0);
}

TEST_F(CliConn, AnAtInThePathDoesNotChangeTheHost) {
    // Were the "@" taken as the end of credentials, the host would be "evil".
    const std::string url = "dvp://127.0.0.1:" + std::to_string(srv_.port()) + "/a@evil/x";
    ctx_ = dvsd_cli_connect(url.c_str(), &err_);
    ASSERT_NE(ctx_, nullptr) << err_info_str(&err_);
    EXPECT_EQ(ctx_->host, "127.0.0.1");
}

TEST_F(CliConn, OptionDefaultsAndClamps) {
    struct {
        const char* query;
        int32_t connect_ms, read_ms, write_ms;
        uint32_t block, rdir, bufsize;
        const char* pack;
    } cases[] = {
        {"pack=", 4000, 10000, 8000, 10u << 20, 1u << 20, 0u, "lz4"},
        {"read_timeout=3&write_timeout=8", 4000, 3000, 2000, 10u << 20, 1u << 20, 0u,
         "none"},
        {"connect_timeout=0&sock-bufsize=0&mblock-size=0&read_timeout=-5", 4000, 10000, 8000,
         10u << 20, 1u << 20, 0u, "none"},
        {"connect_timeout=2&mblock-size=64M&rdir-size=1G&sock-bufsize=1M", 2000, 10000, 8000,
         DVSD_CLI_MAX_BLOCK, DVSD_CLI_MAX_BLOCK, 1u << 20, "none"},
        {"mblock-size=64k&rdir-size=4k&pack=lz4", 4000, 10000, 8000, 64u << 10, 4u << 10,
         0u, "lz4"},
        {"pack=averyveryverylongname", 4000, 10000, 8000, 10u << 20, 1u << 20, 0u, "lz4"},
    };
    for (const auto& c : cases) {
        srv_.clear();
        dvsd_cli_ctx* ctx = dvsd_cli_connect(srv_.url(c.query).c_str(), &err_);
        ASSERT_NE(ctx, nullptr) << c.query << ": " << err_info_str(&err_);
        EXPECT_EQ(ctx->connect_timeout_ms, c.connect_ms) << c.query;
        EXPECT_EQ(ctx->read_timeout_ms, c.read_ms) << c.query;
        EXPECT_EQ(ctx->net.timeout_ms, c.read_ms) << c.query;
        EXPECT_EQ(ctx->write_timeout_ms, c.write_ms) << c.query;
        EXPECT_EQ(ctx->block_size, c.block) << c.query;
        EXPECT_EQ(ctx->rdir_size, c.rdir) << c.query;
        EXPECT_EQ(ctx->sock_bufsize, c.bufsize) << c.query;
        const auto packs = srv_.controls(DVSD_IOCTL_PACK);
        ASSERT_EQ(packs.size(), 1u) << c.query;
        EXPECT_EQ(packs[0].text(), c.pack) << c.query;
        EXPECT_EQ(packs[0].at("len").u32(), strlen(c.pack) + 1) << c.query;
        EXPECT_STREQ(ctx->pack_name, c.pack) << c.query;
        EXPECT_EQ(dvsd_cli_get_pack_id(ctx), strcmp(c.pack, "lz4") == 0 ? 1 : 0) << c.query;
        dvsd_cli_exit(ctx);
    }
}

TEST_F(CliConn, RefusedPackerFailsTheConnect) {
    srv_.on_ctl(DVSD_IOCTL_PACK,
                [](const fake::request&) { return fake::reply::error(-37, "unknown packer"); });
    EXPECT_EQ(connect("pack=zstd"), nullptr);
    EXPECT_EQ(err_.code, -37);
}

// ---- server information and version gates -------------------------------------------------------

TEST(CliVersion, ComparesNumbersNotText) {
    EXPECT_GT(cli_version_number("1.6.10"), cli_version_number("1.6.4"));
    EXPECT_GT(cli_version_number("1.10"), cli_version_number("1.9.9.9"));
    EXPECT_EQ(cli_version_number("1.7.8"), (uint64_t{1} << 48) | (uint64_t{7} << 32) | (8u << 16));
    for (const char* bad :
         {"", "0.9", "1..2", "1.2.3.4.5", "1.x", "v1.2", "1.2.", "65536.1", " 1.2"}) {
        EXPECT_EQ(cli_version_number(bad), 0u) << bad;
    }
}

TEST_F(CliConn, InformationSetsTheFeatureMarks) {
    struct {
        const char* info;
        const char* ver;
        bool ext_stat, pos_io, windows;
    } cases[] = {
        {"ver=[1.6.10]\nplat=[windows]\n", "1.6.10", true, true, true},
        {" ver = [1.5.3] \n", "1.5.3", true, false, false},
        {"ver=[1.5.2]\nplat=[linux]\n", "1.5.2", false, false, false},
        {"plat=[windows\n", "", false, false, false},
        {"ver=1.7.8\n", "", false, false, false},
        {"ver=[1.7.8.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0]\n", "", false, false, false},
        {"", "", false, false, false},
    };
    for (const auto& c : cases) {
        srv_.set_info(c.info);
        dvsd_cli_ctx* ctx = dvsd_cli_connect(srv_.url().c_str(), &err_);
        ASSERT_NE(ctx, nullptr) << c.info;
        EXPECT_STREQ(dvsd_cli_get_version(ctx), c.ver) << c.info;
        EXPECT_EQ(ctx->ext_stat, c.ext_stat) << c.info;
        EXPECT_EQ(ctx->pos_io, c.pos_io) << c.info;
        EXPECT_EQ(ctx->windows, c.windows) << c.info;
        dvsd_cli_exit(ctx);
    }
}

TEST_F(CliConn, GatedOperationsStoreNotSupportedWithoutARequest) {
    srv_.set_info("ver=[1.5.1]\n");
    ASSERT_NE(connect(), nullptr);
    dvsd_cli_file* file = dvsd_cli_open(ctx_, "/f", 0);
    ASSERT_NE(file, nullptr);
    srv_.clear();
    char out[64];
    struct {
        const char* name;
        std::function<int64_t()> call;
    } cases[] = {
        {"rdir_open", [&] { return dvsd_cli_rdir_open(ctx_, "/d", 0, 1000); }},
        {"mfile_open", [&] { return dvsd_cli_mfile_open(ctx_, 1 << 20, 1000); }},
        {"remove2", [&] { return dvsd_cli_remove2(ctx_, "/x", 0); }},
        {"rmdir2", [&] { return dvsd_cli_rmdir2(ctx_, "/x", 0); }},
        {"pwritex", [&] { return dvsd_cli_pwritex(file, 0, 10, 0); }},
        {"hash_init", [&] { return dvsd_cli_hash_init(file, 1, 0, 0, "", out, sizeof out); }},
        {"bcount_init", [&] { return dvsd_cli_bcount_init(file, 1, 0, 0, "", out, sizeof out); }},
        {"vss_mount", [&] { return dvsd_cli_vss_mount(ctx_, "x", out, sizeof out); }},
        {"hash_get2", [&] { return dvsd_cli_hash_get2(ctx_, out, sizeof out); }},
        {"open 0x10000", [&] { return dvsd_cli_open(ctx_, "/f", 0x10000) == nullptr ? -1 : 0; }},
    };
    for (const auto& c : cases) {
        ERR_INFO_SET(&err_, 0, nullptr);
        EXPECT_EQ(c.call(), -1) << c.name;
        EXPECT_EQ(dvsd_cli_get_error(ctx_), VERR_NOT_IMPLEMENTED) << c.name;
        EXPECT_STREQ(dvsd_cli_get_error_str(ctx_), DVSD_CLI_NOT_SUPPORTED) << c.name;
    }
    // Older servers: a fixed answer, no request and no failure.
    EXPECT_EQ(dvsd_cli_hash_max(ctx_), 1023);
    EXPECT_EQ(dvsd_cli_ioctl_10109(file, 1, 2, out, sizeof out), 0);
    int deny = 7;
    EXPECT_EQ(dvsd_cli_deny_set_readonly(ctx_, &deny), 0);
    EXPECT_EQ(deny, 0);
    EXPECT_TRUE(srv_.requests().empty());
}

// ---- stop, reconnect, outcome
// ----------------------------------------------------------------------

TEST_F(CliConn, StopIsAUserStopThatSurvivesAReconnect) {
    ASSERT_NE(connect(), nullptr);
    srv_.clear();
    EXPECT_EQ(dvsd_cli_stop(ctx_), 0);
    dvsd_stat st;
    EXPECT_EQ(dvsd_cli_stat(ctx_, "/x", &st), -1);
    EXPECT_EQ(dvsd_cli_get_error(ctx_), VERR_NET_USER_STOP);
    EXPECT_EQ(dvsd_cli_reconnect(ctx_), -1);
    EXPECT_EQ(dvsd_cli_get_error(ctx_), VERR_NET_USER_STOP);
    EXPECT_NE(ctx_->net.stop.load(), 0u);
    EXPECT_EQ(dvsd_cli_stat(ctx_, "/x", &st), -1);
    EXPECT_EQ(dvsd_cli_get_error(ctx_), VERR_NET_USER_STOP);
    EXPECT_TRUE(srv_.requests().empty());
    EXPECT_EQ(srv_.connections(), 1);
}

TEST_F(CliConn, ReconnectLogsInAgainAndKeepsPackerAndMarks) {
    srv_.on(SD_REQ_LOGIN, refuse_probe);
    ASSERT_NE(connect("pack=lz4"), nullptr);
    srv_.clear();
    ASSERT_EQ(dvsd_cli_reconnect(ctx_), 0) << dvsd_cli_get_error_str(ctx_);
    EXPECT_EQ(srv_.connections(), 2);
    const auto logins = srv_.requests(SD_REQ_LOGIN);
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[1].connection, 2);
    EXPECT_EQ(logins[1].at("user").str(), "u");
    EXPECT_EQ(srv_.codes(), (std::vector<uint8_t>{SD_REQ_LOGIN, SD_REQ_LOGIN}));
    EXPECT_EQ(dvsd_cli_get_pack_id(ctx_), 1);
    EXPECT_TRUE(ctx_->ext_stat);
}

TEST_F(CliConn, ReconnectToAServerThatIsGoneIsATimeout) {
    ASSERT_NE(connect(), nullptr);
    ctx_->port = 1;  // nothing listens there
    EXPECT_EQ(dvsd_cli_reconnect(ctx_), -1);
    EXPECT_EQ(dvsd_cli_get_error(ctx_), VERR_TIMEOUT);
    EXPECT_STREQ(dvsd_cli_get_error_str(ctx_), "connect timeout error");
}

TEST_F(CliConn, RequestThatLostAFieldIsNotSent) {
    ASSERT_NE(connect(), nullptr);
    srv_.clear();
    // A path longer than a frame can carry cannot be added to the message.
    const std::string path(17u << 20, 'p');
    dvsd_stat st;
    EXPECT_EQ(dvsd_cli_stat(ctx_, path.c_str(), &st), -1);
    EXPECT_EQ(dvsd_cli_get_error(ctx_), VERR_NO_MEMORY);
    EXPECT_EQ(ctx_->frame.send_count, 3u);  // login, packer, information: nothing more
    // The connection is still in step: the next request gets its own answer.
    EXPECT_EQ(dvsd_cli_ioctl(ctx_, 10014, const_cast<char*>("/x"), DVSD_CLI_TEXT), 0);
    ASSERT_EQ(srv_.requests().size(), 1u);
    EXPECT_EQ(srv_.requests()[0].text(), "/x");
}

TEST_F(CliConn, ExitClosesOpenHandlesThenQuits) {
    ASSERT_NE(connect(), nullptr);
    ASSERT_NE(dvsd_cli_open(ctx_, "/f", 0), nullptr);
    ASSERT_NE(dvsd_cli_opendir(ctx_, "/d", nullptr), nullptr);
    srv_.clear();
    EXPECT_EQ(dvsd_cli_exit(ctx_), 0);
    ctx_ = nullptr;
    for (int i = 0; i < 100 && srv_.requests().size() < 3; ++i) usleep(10000);
    EXPECT_EQ(srv_.codes(), (std::vector<uint8_t>{SD_REQ_CLOSE, SD_REQ_CLOSEDIR, SD_REQ_QUIT}));
}

TEST_F(CliConn, DropSendsNothing) {
    dvsd_cli_ctx* ctx = dvsd_cli_connect(srv_.url().c_str(), &err_);
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(dvsd_cli_open(ctx, "/f", 0), nullptr);
    srv_.clear();
    EXPECT_EQ(dvsd_cli_drop(ctx), 0);
    usleep(100000);
    EXPECT_TRUE(srv_.requests().empty());
}

TEST_F(CliConn, HandlesResolveToTheirConnection) {
    ASSERT_NE(connect(), nullptr);
    srv_.on(SD_REQ_OPEN, [](const fake::request&) { return fake::reply().i64("fd", 41); });
    srv_.on(SD_REQ_OPENDIR, [](const fake::request&) { return fake::reply().i64("fd", 42); });
    dvsd_cli_file* file = dvsd_cli_open(ctx_, "/f", 0);
    dvsd_cli_dir* dir = dvsd_cli_opendir(ctx_, "/d", "*.c");
    uint64_t object = 5;
    EXPECT_EQ(cli_get_ctx(ctx_, &object), ctx_);
    EXPECT_EQ(object, 5u);
    EXPECT_EQ(cli_get_ctx(file, &object), ctx_);
    EXPECT_EQ(object, 41u);
    EXPECT_EQ(cli_get_ctx(dir, &object), ctx_);
    EXPECT_EQ(object, 42u);
    EXPECT_EQ(srv_.requests(SD_REQ_OPENDIR)[0].at("pattern").str(), "*.c");

    uint32_t bogus[64] = {9};
    EXPECT_EQ(cli_get_ctx(bogus, nullptr), nullptr);
    EXPECT_EQ(cli_get_ctx(nullptr, nullptr), nullptr);
    EXPECT_STREQ(dvsd_cli_get_error_str(bogus), "invalid handle");
    EXPECT_EQ(dvsd_cli_get_error(bogus), -1);

    dvsd_cli_set_last_errno(file, -105);
    EXPECT_EQ(dvsd_cli_get_error(dir), -105);
    err_info copy{};
    dvsd_cli_copy_error(dir, &copy);
    EXPECT_EQ(copy.code, -105);
    EXPECT_STREQ(err_info_str(&copy), "The object in question already exists.");
}

// ---- TLS
// ------------------------------------------------------------------------------------------

// The fake server speaks TLS with a self-signed certificate. Its configuration lives as long as
// the suite, beyond every fake server thread that uses it.
class CliConnTls : public CliConn {
  protected:
    static void SetUpTestSuite() {
        const auto& id = dvtest::tls_certs().server;
        if (!id.ok() || !dvtest::tls_certs().other.ok()) return;
        conf_ = ssl_srv_conf_new(id.cert.c_str(), id.key.c_str());
    }
    static void TearDownTestSuite() {
        ssl_srv_conf_free(conf_);
        conf_ = nullptr;
    }
    void SetUp() override {
        CliConn::SetUp();
        ASSERT_NE(conf_, nullptr) << "no certificates (openssl) or they did not load";
        srv_.set_tls(conf_);
    }
    static std::string pin() { return "ssl-pin=" + dvtest::tls_certs().server.fingerprint; }

    static ssl_srv_conf* conf_;
};

ssl_srv_conf* CliConnTls::conf_ = nullptr;

TEST_F(CliConnTls, DvpsLogsInOverTlsWithThePinnedCertificate) {
    srv_.on(SD_REQ_LOGIN, refuse_probe);
    ASSERT_NE(connect(pin()), nullptr) << err_info_str(&err_);
    EXPECT_NE(ctx_->net.ssl, nullptr);
    EXPECT_TRUE(ctx_->tls);
    EXPECT_EQ(srv_.codes(),
              (std::vector<uint8_t>{SD_REQ_LOGIN, SD_REQ_LOGIN, SD_REQ_FILE_IOCTL, SD_REQ_INFO}));
    EXPECT_EQ(srv_.requests(SD_REQ_LOGIN)[1].at("passwd").str(), libpwd_sha_pwd("pw"));
    // Requests after the login travel the same channel.
    EXPECT_EQ(dvsd_cli_ioctl(ctx_, 10014, const_cast<char*>("/x"), DVSD_CLI_TEXT), 0);
}

TEST_F(CliConnTls, SchemeInCapitalsIsTlsToo) {
    std::string url = srv_.url();
    ASSERT_EQ(url.rfind("dvps://", 0), 0u);
    url.replace(0, 4, "DVPS");
    ctx_ = dvsd_cli_connect(url.c_str(), &err_);
    ASSERT_NE(ctx_, nullptr) << err_info_str(&err_);
    EXPECT_NE(ctx_->net.ssl, nullptr);
}

TEST_F(CliConnTls, FailedCertificateCheckFailsTheConnectWithItsReason) {
    const std::string other_pin = "ssl-pin=" + dvtest::tls_certs().other.fingerprint;
    const std::string other_ca = "ssl-ca=" + dvtest::tls_certs().other.cert;
    for (const std::string& query : {other_pin, other_ca}) {
        err_info err{};
        EXPECT_EQ(dvsd_cli_connect(srv_.url(query).c_str(), &err), nullptr) << query;
        EXPECT_EQ(err.code, VERR_GENERAL_FAILURE) << query;
        const std::string text = err_info_str(&err);
        EXPECT_EQ(text.rfind("ssl_cli_connect failed: ", 0), 0u) << text;
        EXPECT_TRUE(text.find("ssl-pin") != std::string::npos ||
                    text.find("ssl-ca") != std::string::npos)
            << text;
    }
    // Nothing was said to the server: no login with the password.
    EXPECT_TRUE(srv_.requests().empty());
}

TEST_F(CliConnTls, DvpsToAPlainServerFailsTheHandshake) {
    srv_.set_tls(nullptr);
    std::string url = srv_.url();
    url.replace(0, 3, "dvps");
    ctx_ = dvsd_cli_connect(url.c_str(), &err_);
    EXPECT_EQ(ctx_, nullptr);
    EXPECT_EQ(err_.code, VERR_GENERAL_FAILURE);
    EXPECT_NE(std::string(err_info_str(&err_)).find("ssl_cli_connect failed"), std::string::npos)
        << err_info_str(&err_);
}

TEST_F(CliConnTls, ReconnectShakesHandsAgainAndChecksTheSameWay) {
    srv_.on(SD_REQ_LOGIN, refuse_probe);
    ASSERT_NE(connect(pin()), nullptr) << err_info_str(&err_);
    srv_.clear();
    ASSERT_EQ(dvsd_cli_reconnect(ctx_), 0) << dvsd_cli_get_error_str(ctx_);
    EXPECT_NE(ctx_->net.ssl, nullptr);
    EXPECT_EQ(srv_.codes(), (std::vector<uint8_t>{SD_REQ_LOGIN, SD_REQ_LOGIN}));
    EXPECT_EQ(dvsd_cli_ioctl(ctx_, 10014, const_cast<char*>("/x"), DVSD_CLI_TEXT), 0);

    // The stored pin is what the next reconnect checks: another certificate's pin refuses it.
    ctx_->ssl_pin = dvtest::tls_certs().other.fingerprint;
    srv_.clear();
    EXPECT_EQ(dvsd_cli_reconnect(ctx_), -1);
    EXPECT_EQ(dvsd_cli_get_error(ctx_), VERR_TIMEOUT);
    EXPECT_STREQ(dvsd_cli_get_error_str(ctx_), "ssl connect timeout error");
    EXPECT_EQ(ctx_->net.sock, 0);
    EXPECT_EQ(ctx_->net.ssl, nullptr);
    EXPECT_TRUE(srv_.requests().empty());
}

// An abandoned connection closes nothing it opened (a close would put an unfinished file in
// place) and says quit, so that the server throws the work away at once; also after a stop.
TEST_F(CliConn, AbandonSendsQuitButNoClose) {
    for (bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped" : "live");
        srv_.clear();
        dvsd_cli_ctx* ctx = dvsd_cli_connect(srv_.url().c_str(), &err_);
        ASSERT_NE(ctx, nullptr) << err_info_str(&err_);
        ASSERT_NE(dvsd_cli_open(ctx, "/f", 42), nullptr);
        if (stopped) dvsd_cli_stop(ctx);
        EXPECT_EQ(dvsd_cli_abandon(ctx), 0);
        for (int i = 0; i < 100 && srv_.requests(SD_REQ_QUIT).empty(); ++i) usleep(10000);
        EXPECT_EQ(srv_.requests(SD_REQ_QUIT).size(), 1u);
        EXPECT_TRUE(srv_.requests(SD_REQ_CLOSE).empty());
    }
}

}  // namespace
