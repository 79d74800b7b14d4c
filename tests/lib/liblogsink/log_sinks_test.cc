#include "liblogsink/log_sinks.h"

#include <gtest/gtest.h>

namespace {

TEST(LogSinks, InstallIsIdempotent) {
    EXPECT_EQ(0, log_sinks_install());
    EXPECT_EQ(0, log_sinks_install());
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
