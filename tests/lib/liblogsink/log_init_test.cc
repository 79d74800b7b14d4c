#include "liblogsink/log_init.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/liblog/stderr_capture.h"
#include "lib/liblogsink/loopback.h"
#include "lib/test_support/temp_dir.h"
#include "liblog/log2.h"
#include "liblog/log2_sink.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = std::filesystem;

using dvtest::read_file;

int level_of(log2_ctx* ctx) {
    int level = -100;
    EXPECT_EQ(0, log2_ioctl(ctx, 7, &level, sizeof(level)));
    return level;
}

// Each test starts from a fresh global context, so that the first log2_init_imp configures it.
class LogInit : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("DVDBGLOG");
        log2_exit(nullptr);
    }
    void TearDown() override {
        log2_exit(nullptr);
        log2_diag_enable(false);
    }

    dvtest::TempDir tmp_{"logsink_init"};
    std::string dir_ = tmp_.path();
};

TEST_F(LogInit, EveryKeyAppliedInTableOrderWhateverTheTextOrder) {
    loopback::udp_receiver receiver;
    ASSERT_TRUE(receiver.ok());
    const std::string logs = dir_ + "/logs/sub";
    // The file exists already: mode "a" must be in place before it is opened, and the directory
    // before the relative name is resolved.
    fs::create_directories(logs);
    std::ofstream(logs + "/app.log") << "kept line\n";
    const std::string text =
        "[log]\n"
        "file_size = 4k\n"
        "file = app.log\n"
        "file_mode = a\n"
        "file_dir = " +
        logs +
        "\n"
        "syslog = udp://127.0.0.1:" +
        std::to_string(receiver.port()) +
        "\n"
        "flags = no_colour|func\n"
        "level = info\n"
        "debug = 1\n";

    StderrCapture capture;
    log2_ctx* ctx = log2_init_str(text.c_str(), nullptr);
    ASSERT_EQ(log2_global(), ctx);
    EXPECT_EQ(LOG_INFO, level_of(ctx));
    DV_LOG("cdir", LOG_DBG, "filtered\n");
    DV_LOG("cdir", LOG_WARN, "configured %d\n", 1);
    const std::string err = capture.text();

    for (const char* echo : {"log.debug=1\n", "log.level=info\n", "log.flags=no_colour|func\n",
                             "log.file_mode=a\n", "log.file=app.log\n", "log.file_size=4k\n"}) {
        EXPECT_THAT(err, HasSubstr(echo));
    }
    // Flags: no colour, no time, the function.
    EXPECT_THAT(err, HasSubstr("\nTestBody(): configured 1\n"));
    EXPECT_THAT(err, Not(HasSubstr("filtered")));

    const std::string file = read_file(logs + "/app.log");
    EXPECT_EQ(0u, file.find("kept line\n"));
    EXPECT_THAT(file, HasSubstr(" WARN  "));
    EXPECT_THAT(file, HasSubstr("TestBody(): configured 1\n"));

    auto message = receiver.receive();
    ASSERT_TRUE(message.has_value());
    EXPECT_THAT(*message, HasSubstr("TestBody(): configured 1\n"));

    // The 4k cap is in force.
    for (int i = 0; i < 200; ++i) DV_LOG("cdir", LOG_INFO, "filler line number %d\n", i);
    EXPECT_LE(fs::file_size(logs + "/app.log"), 4096u + 200u);
}

TEST_F(LogInit, MissingFileDirectoryIsCreated) {
    const std::string logs = dir_ + "/new/deeper";
    const std::string text = "[log]\nfile_dir=" + logs + "\nfile=x.log\n";
    ASSERT_NE(nullptr, log2_init_str(text.c_str(), nullptr));
    DV_LOG("cdir", LOG_INFO, "into the new directory\n");
    EXPECT_THAT(read_file(logs + "/x.log"), HasSubstr("into the new directory\n"));
}

TEST_F(LogInit, SmallFileSizeWarnsAndKeepsTheMaximum) {
    const std::string path = dir_ + "/small.log";
    int64_t previous = 4096;
    ASSERT_EQ(0, log2_ioctl(nullptr, 22, &previous, sizeof(previous)));
    const std::string text = "[log]\nfile=" + path + "\nfile_size=1000\n";
    StderrCapture capture;
    ASSERT_EQ(log2_global(), log2_init_str(text.c_str(), nullptr));
    const std::string warning = "log2_ioctl log.file_size=1000 (must>=2048 error)\n";
    // The warning is a log line: the file, opened before, has it too.
    EXPECT_THAT(read_file(path), HasSubstr(" WARN  "));
    EXPECT_THAT(read_file(path), HasSubstr(warning));
    EXPECT_THAT(capture.text(), HasSubstr(warning));
    for (int i = 0; i < 200; ++i) DV_LOG("cdir", LOG_INFO, "some forty bytes of text per line\n");
    EXPECT_GT(fs::file_size(path), 1100u);
    EXPECT_LE(fs::file_size(path), 4096u + 200u);
}

TEST_F(LogInit, BadValuesWarnAndTheOtherKeysStillApply) {
    const std::string path = dir_ + "/still.log";
    std::ofstream(path) << "truncated\n";
    const std::string text =
        "[log]\n"
        "level = loud\n"
        "file_mode = x\n"
        "file_size = lots\n"
        "bsvlog = nowhere\n"
        "file = " +
        path + "\n";
    log2_diag_enable(true);
    StderrCapture capture;
    log2_ctx* ctx = log2_init_str(text.c_str(), nullptr);
    ASSERT_NE(nullptr, ctx);
    const std::string err = capture.text();
    EXPECT_THAT(err, HasSubstr("error: invalid level [loud]\n"));
    EXPECT_EQ(LOG_DBG, level_of(ctx));  // unchanged
    EXPECT_THAT(err, HasSubstr("mode x err\n"));
    EXPECT_THAT(err, HasSubstr("log2_ioctl log.file_mode=x failed\n"));
    EXPECT_THAT(err, HasSubstr("log2_ioctl log.file_size=lots (not a size)\n"));
    EXPECT_THAT(err, HasSubstr("log2_ioctl log.bsvlog=nowhere failed\n"));
    // A bad mode leaves "w": the old content is gone.
    const std::string file = read_file(path);
    EXPECT_THAT(file, Not(HasSubstr("truncated")));
    EXPECT_THAT(file, HasSubstr("file_size=lots"));
}

TEST_F(LogInit, FailedFileOpenWarnsAndLeavesTheFileSinkOff) {
    const std::string text = "[log]\nfile=" + dir_ + "/no/such/dir/x.log\n";
    StderrCapture capture;
    ASSERT_NE(nullptr, log2_init_str(text.c_str(), nullptr));
    EXPECT_THAT(capture.text(),
                HasSubstr("log2_ioctl log.file=" + dir_ + "/no/such/dir/x.log failed\n"));
    EXPECT_FALSE(fs::exists(dir_ + "/no"));
}

TEST_F(LogInit, PasswordsInUrlsAreNeverShown) {
    log2_diag_enable(true);
    const std::string text =
        "[log]\n"
        "syslog = tcp://user:s3cret@127.0.0.1:1\n"
        "bsvlog = udps://user:s3cret@127.0.0.1:9\n";
    StderrCapture capture;
    ASSERT_NE(nullptr, log2_init_str(text.c_str(), nullptr));
    DV_LOG("cdir", LOG_INFO, "a line for the unreachable server\n");
    const std::string err = capture.text();
    EXPECT_THAT(err, HasSubstr("log.syslog=tcp://user:***@127.0.0.1:1\n"));
    EXPECT_THAT(err, HasSubstr("udps://user:***@127.0.0.1:9"));
    EXPECT_THAT(err, HasSubstr("failed to connect to 127.0.0.1 port 1\n"));
    EXPECT_THAT(err, Not(HasSubstr("s3cret")));
}

TEST_F(LogInit, SecondCallReturnsASeparateContextWithItsOwnSection) {
    const std::string text = "[log]\nlevel = warn\n[log_second]\nlevel = verb\n";
    log2_ctx* first = log2_init_str(text.c_str(), nullptr);
    log2_ctx* second = log2_init_str(text.c_str(), "second");
    ASSERT_EQ(log2_global(), first);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first, second);
    EXPECT_EQ(LOG_WARN, level_of(first));
    EXPECT_EQ(LOG_VERB, level_of(second));

    log2_ctx* third = log2_init_str("[log_other]\nlevel=err\n", "none_here");
    ASSERT_NE(nullptr, third);
    EXPECT_NE(second, third);
    EXPECT_EQ(LOG_DBG, level_of(third));  // no section of its name: defaults
    EXPECT_EQ(LOG_WARN, level_of(first));
    log2_exit(third);
    log2_exit(second);
}

TEST_F(LogInit, GlobalExitLetsTheNextCallConfigureTheFreshGlobal) {
    ASSERT_EQ(log2_global(), log2_init_str("[log]\nlevel=err\n", nullptr));
    log2_exit(nullptr);
    log2_ctx* again = log2_init_str("[log]\nlevel=noti\n", nullptr);
    EXPECT_EQ(log2_global(), again);
    EXPECT_EQ(LOG_NOTI, level_of(nullptr));
}

TEST_F(LogInit, MissingIniFileIsSilentAndAPresentOneConfiguresTheGlobal) {
    {
        StderrCapture capture;
        EXPECT_EQ(log2_global(), log2_init_file((dir_ + "/dvcp.ini").c_str(), nullptr));
        EXPECT_EQ("", capture.text());
        EXPECT_EQ(LOG_DBG, level_of(nullptr));
    }
    log2_exit(nullptr);

    const std::string ini = dir_ + "/dvcp.ini";
    // As saved by the INI writer: byte-order mark first.
    std::ofstream(ini) << "\xEF\xBB\xBF; logging\n[log]\nlevel = err\nfile = " << dir_
                       << "/dvcp.log\n";
    ASSERT_EQ(log2_global(), log2_init_file(ini.c_str(), nullptr));
    EXPECT_EQ(LOG_ERR, level_of(nullptr));
    DV_LOG("cdir", LOG_ERR, "written\n");
    EXPECT_THAT(read_file(dir_ + "/dvcp.log"), HasSubstr(" ERROR "));
}

TEST_F(LogInit, BadTypeOrUnreadableSourceConfiguresNothing) {
    log2_diag_enable(true);
    {
        StderrCapture capture;
        EXPECT_EQ(nullptr, log2_init_imp("xml", "[log]\nlevel=err\n", nullptr));
        EXPECT_THAT(capture.text(), HasSubstr("type [xml] error\n"));
    }
    EXPECT_EQ(nullptr, log2_init_imp("ini_str", nullptr, nullptr));
    {
        StderrCapture capture;
        EXPECT_EQ(nullptr, log2_init_file(dir_.c_str(), nullptr));  // a directory
        EXPECT_THAT(capture.text(), HasSubstr(dir_));
    }
    {
        StderrCapture capture;
        const std::string long_line = "[log]\nlevel=" + std::string(2000, 'e') + "\n";
        EXPECT_EQ(nullptr, log2_init_str(long_line.c_str(), nullptr));
        EXPECT_THAT(capture.text(), HasSubstr("cannot parse"));
    }
    // None of them took the global context: the next call still configures it.
    EXPECT_EQ(log2_global(), log2_init_str("[log]\nlevel=crit\n", nullptr));
    EXPECT_EQ(LOG_CRIT, level_of(nullptr));
}

TEST_F(LogInit, EchoesOnlyWithDebugOn) {
    StderrCapture capture;
    ASSERT_NE(nullptr, log2_init_str("[log]\nlevel=info\ndebug=0\n", nullptr));
    EXPECT_EQ("", capture.text());
}

}  // namespace
