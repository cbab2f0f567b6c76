// Semihosting through f4sim run --semihosting: the console calls, the clocks and the exit status,
// the same as on QEMU; host files confined below --semihosting-root; BKPT a debug event without it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "on_board.hpp"

namespace f4sim::testing {
namespace {

using Result = CommandResult;

// `program` with `args`, standard input from `input`, within 20 s.
Result run(const std::string &program, const std::string &args, const std::string &input = "") {
    return run_shell("timeout 20 " + program + " " + args, input);
}

Result f4sim(const std::string &args, const std::string &input = "") {
    return run(F4SIM_COMMAND, args, input);
}

Result qemu(const std::string &image) {
    // The console calls (SYS_WRITE0, SYS_WRITEC) go to QEMU's standard output through a character
    // device; without one QEMU writes them to its standard error.
    return run(F4KIT_QEMU, "-M netduinoplus2 -nographic -monitor none -serial null -chardev stdio,id=console "
                           "-semihosting-config enable=on,target=native,chardev=console -kernel " +
                               image);
}

const char *const kConsole = "semihost: write0\n"
                             "c\n"
                             "console handles: ok\n"
                             "to stdout\n"
                             "write to stdout: ok\n"
                             "write to stderr: ok\n"
                             "write to a closed handle fails: ok\n"
                             "features file: ok\n"
                             "clock runs forward: ok\n"
                             "elapsed runs forward: ok\n"
                             "time is after 2020: ok\n"
                             "tick frequency: ok\n"
                             "exit with 3\n";

TEST(Semihosting, ConsoleClocksAndExitStatusAsTheFirmwareSaysThem) {
    const std::string summary = temp_path("semihost.json");
    const Result r = f4sim("run " + firmware_path("tests/semihost") + " --semihosting --summary " + summary);
    EXPECT_EQ(r.status, 3) << "the firmware's own status: " << r.err;
    EXPECT_EQ(r.out, kConsole);
    EXPECT_EQ(r.err.find("to stderr\n"), 0u) << r.err;
    EXPECT_NE(r.err.find("f4sim: cpu exited at "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": the firmware exited with status 3\n"), std::string::npos) << r.err;
    const auto json = nlohmann::json::parse(slurp(summary));
    EXPECT_EQ(json["cpu"]["state"], "exited");
    EXPECT_LT(json["simulated_s"].get<double>(), 0.5) << "the run ends at the exit call, not after --for's 1 s";
}

TEST(Semihosting, WithoutTheOptionBkptStaysADebugEvent) {
    const Result r = f4sim("run " + firmware_path("tests/semihost") + " --for 1ms");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("breakpoint instruction without a debugger"), std::string::npos) << r.err;
}

TEST(Semihosting, TheSameImagesRunTheSameOnQemu) {
    if (std::string(F4KIT_QEMU).empty())
        GTEST_SKIP() << "qemu-system-arm is not installed";
    for (const char *image : {"tests/semihost", "tests/semihost_rdimon"}) {
        SCOPED_TRACE(image);
        const Result ours = f4sim("run " + firmware_path(image) + " --semihosting --quiet");
        const Result theirs = qemu(firmware_path(image));
        EXPECT_EQ(ours.status, theirs.status);
        EXPECT_EQ(ours.out, theirs.out);
        EXPECT_EQ(ours.err, theirs.err);
        EXPECT_NE(ours.status, 0);
        EXPECT_FALSE(ours.out.empty());
    }
}

class SemihostingFiles : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        base = temp_path(::testing::UnitTest::GetInstance()->current_test_info()->name());
        root = base + "/root";
        fs::create_directories(root + "/sub");
        fs::create_directories(base + "/outside");
        std::ofstream(root + "/in.txt") << "hello";
        std::ofstream(root + "/gone.txt") << "x";
        std::ofstream(base + "/outside/secret.txt") << "secret";
        fs::create_directory_symlink("../outside", root + "/out_link");
        fs::create_symlink("in.txt", root + "/in_link");
    }
    std::string base, root;
};

TEST_F(SemihostingFiles, OnlyPlainNamesBelowTheRootAreReached) {
    const Result r = f4sim("run " + firmware_path("tests/semihost_files") + " --semihosting --quiet "
                           "--semihosting-root " + root,
                           "Q");
    EXPECT_EQ(r.status, 0) << "SYS_EXIT for an application exit: " << r.err;
    EXPECT_EQ(r.out, "open in.txt: handle\n"
                     "flen 5, read 0 left: hello, after seek 1 read 3 left: ello\n"
                     "open sub/../in.txt: -1 errno 13\n"
                     "open ../outside/secret.txt: -1 errno 13\n"
                     "open /etc/hostname: -1 errno 13\n"
                     "open out_link/secret.txt: -1 errno 13\n"
                     "open in_link: -1 errno 13\n"
                     "open missing.txt: -1 errno 2\n"
                     "open sub: -1 errno 21\n"
                     "open sub/made.txt: handle\n"
                     "write 0\n"
                     "remove gone.txt: 0\n"
                     "remove ../outside/secret.txt: 13\n"
                     "remove out_link/secret.txt: 13\n"
                     "readc Q\n");
    EXPECT_EQ(slurp(root + "/sub/made.txt"), "written\n");
    EXPECT_FALSE(std::filesystem::exists(root + "/gone.txt"));
    EXPECT_EQ(slurp(base + "/outside/secret.txt"), "secret");
}

TEST_F(SemihostingFiles, WithoutARootEveryFileCallIsRefused) {
    const Result r = f4sim("run " + firmware_path("tests/semihost_files") + " --semihosting --quiet", "Q");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "open in.txt: -1 errno 13\n"
                     "open sub/../in.txt: -1 errno 13\n"
                     "open ../outside/secret.txt: -1 errno 13\n"
                     "open /etc/hostname: -1 errno 13\n"
                     "open out_link/secret.txt: -1 errno 13\n"
                     "open in_link: -1 errno 13\n"
                     "open missing.txt: -1 errno 13\n"
                     "open sub: -1 errno 13\n"
                     "open sub/made.txt: -1 errno 13\n"
                     "remove gone.txt: 13\n"
                     "remove ../outside/secret.txt: 13\n"
                     "remove out_link/secret.txt: 13\n"
                     "readc Q\n");
    EXPECT_TRUE(std::filesystem::exists(root + "/gone.txt"));
}

TEST(Semihosting, ABadRootIsAOneLineError) {
    const std::string image = firmware_path("tests/semihost");
    const struct {
        std::string args, error;
    } cases[] = {
        {"--semihosting --semihosting-root /nonexistent/folder",
         "f4sim: --semihosting-root /nonexistent/folder: No such file or directory (a folder is needed)\n"},
        {"--semihosting-root /tmp", "f4sim: --semihosting-root needs --semihosting"},
    };
    for (const auto &c : cases) {
        const Result r = f4sim("run " + image + " " + c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.err.find(c.error), 0u) << r.err;
    }
}

} // namespace
} // namespace f4sim::testing
