// The real dvsd under load and faults, and what its operator sees: many jobs at once, a crowd of
// connections that never speak, the connection and context caps, a served disk that fills up, two
// clients writing one file, the per-connection log line, log rotation and the check mode.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libdvsd/sd_frame.h"
#include "libdvsd/sd_wire.h"
#include "system/support/dvcp_test.h"
#include "system/support/dvsd_process.h"
#include "system/support/tree.h"

namespace systest {
namespace {

constexpr char kPassword[] = "s3cret-Pw";

bool is_root() {
    return geteuid() == 0;
}

class Mount final {
  public:
    Mount(const std::string& source, const std::string& target, const char* type, const char* data)
        : target_(target) {
        if (::mount(source.c_str(), target.c_str(), type, 0, data) != 0) {
            throw std::runtime_error("mount " + target + ": " + std::strerror(errno));
        }
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    ~Mount() { ::umount2(target_.c_str(), MNT_DETACH); }

  private:
    std::string target_;
};

// A socket connected to the server, closed with the object.
class Conn final {
  public:
    explicit Conn(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Conn() {
        if (fd_ >= 0) close(fd_);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // The anonymous login a client starts with; true when some answer came back.
    bool probe() {
        sd_frame_msg msg;
        msg.reset();
        msg.add_string(SDF_USER, ":");
        msg.add_string(SDF_PASSWD, "");
        std::vector<uint8_t> bytes = {SD_FRAME_MAGIC0, SD_FRAME_MAGIC1, SD_FRAME_PROTOCOL,
                                      SD_REQ_LOGIN};
        bytes.insert(bytes.end(), msg.root().begin(), msg.root().end());
        if (send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        uint8_t reply[512];
        return poll(&p, 1, 5000) == 1 && recv(fd_, reply, sizeof(reply), 0) > 0;
    }

    // Whether the server has closed the connection (end of stream or reset) by `until`.
    bool closed_by(std::chrono::steady_clock::time_point until) const {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  until - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, int(left)) != 1) continue;
            char c;
            return recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
        }
    }

  private:
    int fd_ = -1;
};

// Peak resident memory of a process in KiB, from /proc.
long peak_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Lets this process hold as many sockets as a test opens.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

class DvsdLoad : public DvcpProcessTest {
  protected:
    void SetUp() override {
        DvcpProcessTest::SetUp();
        if (IsSkipped()) return;
        if (!kHaveDvsd) GTEST_SKIP() << "dvsd is not part of this build";
        make_tree(root_, {});
    }

    // Starts dvsd on `root_` as user joe with the extra arguments; its log goes to log_path_.
    void start(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"root=" + root_, "listen=127.0.0.1", "port=0", "user=joe",
                                         std::string("passwd=") + kPassword};
        args.insert(args.end(), extra.begin(), extra.end());
        server_ = std::make_unique<DvsdProcess>(args, std::nullopt, std::nullopt, log_path_);
        port_ = port_of(server_->first_line());
        ASSERT_GT(port_, 0) << "dvsd did not start:\n" << read_log();
    }
    std::string url(const std::string& path) const {
        return std::string("dvp://joe:") + kPassword + "@127.0.0.1:" + std::to_string(port_) + path;
    }
    std::string read_log() const { return exists(log_path_) ? read_file(log_path_) : ""; }

    // A sync leaves directory attributes alone; a copy carries them too.
    void expect_same(const std::string& expected, const std::string& actual,
                     bool sync = false) const {
        const auto diffs = compare(snapshot(expected), snapshot(actual), {.dir_attributes = !sync});
        EXPECT_TRUE(diffs.empty()) << expected << " vs " << actual << ":\n"
                                   << format_differences(diffs);
    }

    TempDir tmp_{"dvsd-load"};
    const std::string root_ = tmp_ / "served";
    const std::string log_path_ = tmp_ / "dvsd.log";
    std::unique_ptr<DvsdProcess> server_;
    int port_ = -1;
};

// ---------------------------------------------------------------------------------------
// Load

// A hundred jobs at once, copies and syncs in both directions, each on a small tree of its own:
// every one completes and leaves its tree exact.
TEST_F(DvsdLoad, HundredConcurrentJobsAllCompleteExactly) {
    constexpr int kJobs = 100;
    start();
    struct Job {
        std::vector<std::string> args;
        std::string expected, actual;
        RunResult run;
        bool sync = false;
    };
    std::vector<Job> jobs(kJobs);
    for (int i = 0; i < kJobs; ++i) {
        const std::string name = "t" + std::to_string(i);
        const bool up = i % 2 == 0;
        const char* mode = (i / 2) % 2 == 0 ? "mode=cp" : "mode=sync";
        GenSpec gen;
        gen.seed = uint64_t(i) + 1;
        gen.levels = 2;
        gen.dirs = 2;
        gen.files = 3;
        gen.max_size = 40000;
        const std::string local_src = tmp_ / ("src_" + name);
        const std::string served_src = root_ + "/src_" + name;
        make_tree(up ? local_src : served_src, generated_nodes(gen));
        if (up) {
            jobs[i] = {{mode, "if=" + local_src, "of=" + url("/dst_" + name)},
                       local_src,
                       root_ + "/dst_" + name,
                       {},
                       (i / 2) % 2 != 0};
        } else {
            const std::string local_dst = tmp_ / ("dst_" + name);
            jobs[i] = {{mode, "if=" + url("/src_" + name), "of=" + local_dst},
                       served_src,
                       local_dst,
                       {},
                       (i / 2) % 2 != 0};
        }
    }
    std::vector<std::thread> threads;
    for (Job& job : jobs) {
        threads.emplace_back([this, &job] { job.run = dvcp(job.args); });
    }
    for (auto& t : threads) t.join();
    for (const Job& job : jobs) {
        SCOPED_TRACE(job.args[0] + " " + job.args[1] + " " + job.args[2]);
        EXPECT_EXIT_STATUS(job.run, 0);
        expect_same(job.expected, job.actual, job.sync);
    }
    const long peak = peak_kib(server_->pid());
    std::printf("dvsd peak memory after %d concurrent jobs: %ld KiB\n", kJobs, peak);
    EXPECT_EQ(server_->stop(SIGTERM), 0);
}

// A thousand connections that never send anything hold no thread: a job runs meanwhile, and the
// silent ones are closed once the login time-out has passed.
TEST_F(DvsdLoad, SilentConnectionsAreClosedAfterTheLoginTimeoutWhileOthersWork) {
    constexpr int kSilent = 1000;
    constexpr int kLoginTimeout = 3;
    raise_descriptor_limit();
    start({"login_timeout=" + std::to_string(kLoginTimeout)});
    make_tree(tmp_ / "src", generated_nodes(GenSpec{}));

    std::vector<std::unique_ptr<Conn>> silent;
    const auto opened = std::chrono::steady_clock::now();
    for (int i = 0; i < kSilent; ++i) {
        silent.push_back(std::make_unique<Conn>(port_));
        ASSERT_TRUE(silent.back()->ok()) << "connection " << i << ": " << std::strerror(errno);
    }
    const auto all_open = std::chrono::steady_clock::now();
    const RunResult up = dvcp({"if=" + std::string(tmp_ / "src"), "of=" + url("/copy")});
    EXPECT_EXIT_STATUS(up, 0);
    const RunResult down = dvcp({"if=" + url("/copy"), "of=" + std::string(tmp_ / "back")});
    EXPECT_EXIT_STATUS(down, 0);
    expect_same(tmp_ / "src", tmp_ / "back");

    // Counted from the last connect: the server may take them from its backlog late on a busy
    // machine, and each one's time starts when it is taken.
    const auto until = all_open + std::chrono::seconds(kLoginTimeout + 20);
    int closed = 0;
    for (const auto& c : silent) closed += c->closed_by(until) ? 1 : 0;
    EXPECT_EQ(closed, kSilent);
    EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::seconds(kLoginTimeout));

    const long peak = peak_kib(server_->pid());
    std::printf("dvsd peak memory holding %d silent connections: %ld KiB\n", kSilent, peak);
    EXPECT_LT(peak, 64 * 1024);
    EXPECT_EQ(server_->stop(SIGTERM), 0);
}

// At a cap a job is told so at once and fails with the server's reason, rather than waiting:
// every connection slot taken by clients that logged in, or no room left for the contexts that
// let a connection be repaired. Once the slots are free again the same job runs.
TEST_F(DvsdLoad, CapsAnswerWithAClearRefusal) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int held;  // logged-in connections kept open during the refused job
        const char* says;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"connections",
         {"max_connections=4", "anonymous=1"},
         4,
         "Too many connections",
         "refused: 4 connections"},
        {"contexts", {"max_contexts=1"}, 0, "too many server contexts", ""},
    };
    make_tree(tmp_ / "src", generated_nodes(GenSpec{}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove_all(log_path_);
        start(c.args);
        {
            std::vector<std::unique_ptr<Conn>> held;
            for (int i = 0; i < c.held; ++i) {
                held.push_back(std::make_unique<Conn>(port_));
                ASSERT_TRUE(held.back()->probe()) << "connection " << i;
            }
            RunOptions options;
            options.timeout = std::chrono::seconds(30);
            const auto before = std::chrono::steady_clock::now();
            const RunResult refused =
                dvcp({"if=" + std::string(tmp_ / "src"), "of=" + url("/copy")}, options);
            EXPECT_TRUE(refused.exited && refused.exit_code != 0) << refused.describe();
            EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.describe();
            EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
            EXPECT_NE(read_log().find(c.logged), std::string::npos) << read_log();
        }
        if (c.held > 0) {
            // The held connections are gone; their threads end as soon as they see it.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const RunResult run = dvcp({"if=" + std::string(tmp_ / "src"), "of=" + url("/copy")});
            EXPECT_EXIT_STATUS(run, 0);
            expect_same(tmp_ / "src", root_ + "/copy");
        }
        EXPECT_EQ(server_->stop(SIGTERM), 0);
    }
}

// ---------------------------------------------------------------------------------------
// Faults

// The served disk fills up in the middle of an upload: the job fails with status 4, the file
// that was being replaced is still whole, and nothing partial sits under a final name.
TEST_F(DvsdLoad, AFullServedDiskFailsTheJobAndKeepsTheOldFile) {
    if (!is_root()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    Mount small("tmpfs", root_, "tmpfs", "size=2m");
    const std::string old(512 * 1024, 'o');
    ASSERT_EQ(::mkdir((root_ + "/dst").c_str(), 0755), 0);
    write_file(root_ + "/dst/a_big", old);
    start();
    make_tree(tmp_ / "src", {Node::sized("a_big", 3 << 20), Node::sized("b_new", 3 << 20),
                             Node::file("c_small", "small")});
    const RunResult run = dvcp({"if=" + std::string(tmp_ / "src"), "of=" + url("/dst")});
    EXPECT_EXIT_STATUS(run, 4);
    EXPECT_EQ(read_file(root_ + "/dst/a_big"), old);
    if (exists(root_ + "/dst/b_new")) {
        EXPECT_EQ(read_file(root_ + "/dst/b_new"), read_file(tmp_ / "src/b_new"))
            << "a partial file under its final name";
    }
    for (const auto& [path, entry] : snapshot(root_)) {
        EXPECT_FALSE(is_writer_temporary_name(std::filesystem::path(path).filename().string()))
            << path << " left behind";
    }
}

// Two clients upload different contents to one file at the same moment: what stays is one of
// them, whole, never a mix.
TEST_F(DvsdLoad, TwoClientsWritingOneFileLeaveOneWholeVersion) {
    start();
    constexpr size_t kSize = 8 << 20;
    make_tree(tmp_ / "a", {Node::sized("f", kSize, 1)});
    make_tree(tmp_ / "b", {Node::sized("f", kSize, 2)});
    const std::string a = read_file(tmp_ / "a/f");
    const std::string b = read_file(tmp_ / "b/f");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RunResult ra, rb;
        std::thread ta([&] { ra = dvcp({"if=" + std::string(tmp_ / "a"), "of=" + url("/d")}); });
        std::thread tb([&] { rb = dvcp({"if=" + std::string(tmp_ / "b"), "of=" + url("/d")}); });
        ta.join();
        tb.join();
        EXPECT_EXIT_STATUS(ra, 0);
        EXPECT_EXIT_STATUS(rb, 0);
        const std::string got = read_file(root_ + "/d/f");
        EXPECT_TRUE(got == a || got == b) << "the file is a mix of both uploads";
        for (const auto& [path, entry] : snapshot(root_)) {
            EXPECT_FALSE(is_writer_temporary_name(std::filesystem::path(path).filename().string()))
                << path << " left behind";
        }
        remove_all(root_ + "/d");
    }
}

// ---------------------------------------------------------------------------------------
// Operations

// Every connection ends with one line at info level naming the peer, the user, how it ended and
// what moved; no password ever reaches the log. After the log file is moved away, SIGHUP makes the
// server write a new one under the configured name.
TEST_F(DvsdLoad, OneLinePerConnectionAndSighupReopensTheLog) {
    const std::string file_log = tmp_ / "served.log";
    const std::string ini = tmp_ / "dvsd.ini";
    write_file(ini, "[log]\nfile=" + file_log + "\nfile_mode=a\n");
    start({"conf=" + ini});
    make_tree(tmp_ / "src", generated_nodes(GenSpec{}));
    const RunResult run = dvcp({"if=" + std::string(tmp_ / "src"), "of=" + url("/copy")});
    EXPECT_EXIT_STATUS(run, 0);
    const RunResult wrong = dvcp({"if=" + std::string(tmp_ / "src"),
                                  "of=dvp://joe:not-it@127.0.0.1:" + std::to_string(port_) + "/x"});
    EXPECT_FALSE(wrong.exited && wrong.exit_code == 0) << wrong.describe();

    const std::regex line(
        R"(ip=\[127\.0\.0\.1\] user=\[([^\]]*)\] ([a-z ]+): ([0-9]+) bytes in, ([0-9]+) bytes out, [0-9]+\.[0-9]{3} s)");
    auto connection_lines = [&](const std::string& text) {
        std::vector<std::smatch> found;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
             it != std::sregex_iterator(); ++it) {
            found.push_back(*it);
        }
        return found;
    };
    const std::string before = read_file(file_log);
    const auto lines = connection_lines(before);
    ASSERT_FALSE(lines.empty()) << before;
    int joe_quit = 0, refused = 0;
    for (const auto& m : lines) {
        EXPECT_GT(std::stoll(m[3]), 0);
        EXPECT_GT(std::stoll(m[4]), 0);
        if (m[1] == "joe" && m[2] == "quit") ++joe_quit;
        if (m[1] == "-") ++refused;
    }
    EXPECT_GE(joe_quit, 1) << before;
    EXPECT_GE(refused, 1) << "the refused login's connection has its line too\n" << before;
    EXPECT_EQ(before.find(kPassword), std::string::npos) << before;
    EXPECT_EQ(before.find("not-it"), std::string::npos) << before;

    // Rotation: the old file moves away, the signal opens a new one.
    const std::string rotated = tmp_ / "served.log.1";
    ASSERT_EQ(::rename(file_log.c_str(), rotated.c_str()), 0);
    server_->signal(SIGHUP);
    for (int i = 0; i < 100 && !exists(file_log); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(exists(file_log)) << "no new log file after SIGHUP";
    const RunResult again = dvcp({"if=" + url("/copy"), "of=" + std::string(tmp_ / "back")});
    EXPECT_EXIT_STATUS(again, 0);
    EXPECT_FALSE(connection_lines(read_file(file_log)).empty()) << read_file(file_log);
    EXPECT_EQ(read_file(rotated), before) << "lines went on into the rotated file";
    EXPECT_EQ(server_->stop(SIGTERM), 0) << "SIGHUP must not stop the server";
}

// check=1 validates what a start would, without listening, and exits.
TEST_F(DvsdLoad, CheckModeValidatesTheConfigurationAndExits) {
    start();  // holds a port: the check must not need it
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const std::string port = "port=" + std::to_string(port_);
    const std::vector<Case> cases = {
        {"good", {"root=" + root_, "user=joe", "passwd=x", port}, 0, "configuration ok"},
        {"root missing", {"root=" + std::string(tmp_ / "nope"), "anonymous=1"}, 1, "root="},
        {"no credentials", {"root=" + root_}, 1, "anonymous=1"},
        {"tls without certificate", {"root=" + root_, "anonymous=1", "ssl_port=0"}, 1, "ssl_cert"},
        {"unreadable certificate",
         {"root=" + root_, "anonymous=1", "ssl_port=0", "ssl_cert=" + std::string(tmp_ / "no.pem"),
          "ssl_key=" + std::string(tmp_ / "no.key")},
         1,
         ""},
        {"bad number", {"root=" + root_, "anonymous=1", "max_connections=0"}, 1, "max_connections"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {DVSD_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back("check=1");
        RunOptions options;
        options.timeout = std::chrono::seconds(20);
        const RunResult r = run_program(argv, options);
        EXPECT_TRUE(r.exited && r.exit_code == c.status) << r.describe();
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.describe();
        EXPECT_EQ(r.out.find("listening"), std::string::npos) << r.describe();
    }
}

}  // namespace
}  // namespace systest
