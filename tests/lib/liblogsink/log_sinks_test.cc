#include "liblogsink/log_sinks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lib/test_support/temp_dir.h"
#include "liblog/log2.h"
#include "liblog/log2_sink.h"

namespace {

// The first test of this process: no sink is plugged in before it installs them.
TEST(LogSinks, InstallPlugsTheSinksInOnce) {
    dvtest::TempDir tmp("logsink_install");
    const std::string path = tmp.at("app.log");
    log2_ctx* ctx = log2_ctx_new();
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(-1, log2_ioctl(ctx, 20, const_cast<char*>(path.c_str()), -1));
    EXPECT_FALSE(std::filesystem::exists(path));

    EXPECT_EQ(0, log_sinks_install());
    EXPECT_EQ(0, log_sinks_install());
    int off = 0;
    ASSERT_EQ(0, log2_ioctl(ctx, 40, &off, -1));  // standard error off
    ASSERT_EQ(0, log2_ioctl(ctx, 20, const_cast<char*>(path.c_str()), -1));
    int on = 1;
    ASSERT_EQ(0, log2_ioctl(ctx, 42, &on, -1));
    log2_printf(ctx, LOG_INFO, "cdir", "f.cc", 3, "fn", "%s", "written once\n");
    log2_exit(ctx);
    const std::string text = dvtest::read_file(path);
    EXPECT_NE(std::string::npos, text.find("written once\n")) << text;
    EXPECT_EQ(text.find("written once"), text.rfind("written once")) << text;
}

TEST(LogSinks, MaskUrlPassword) {
    struct Case {
        const char* text;
        const char* masked;
    };
    const Case cases[] = {
        {"tcp://user:secret@host:601", "tcp://user:***@host:601"},
        {"udp://user:p@ss@host", "udp://user:***@host"},  // the whole password, "@" included
        {"udp://:secret@host", "udp://:***@host"},
        {"udp://user@host:514", "udp://user@host:514"},  // no password
        {"udp://host:514/x", "udp://host:514/x"},
        {"/var/log/dvcp.log", "/var/log/dvcp.log"},
        {"user:pw@host", "user:pw@host"},  // not a URL
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.masked, log_mask_url_password(c.text)) << c.text;
}

}  // namespace
