// Forked children: their device calls counted where the parent can read
// them, and the program's own fork handlers reaching a whole board. (A
// child's exit and the parent's place on the air: board_air.cpp.)
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board_util.h"

namespace {

using namespace boardtest;

const uint64_t kUnknown = UINT64_MAX;

// The exit code of `pid`, or -1 when it has not ended within `ms` (it is
// killed then: a child that hangs fails the test instead of hanging it).
int join_within(pid_t pid, int ms) {
  for (int waited = 0;; waited++) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    if (waited >= ms) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    struct timespec ts = {0, 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

const int kCounted[] = {VBOARD_CNT_DEVICE_CALLS, VBOARD_CNT_LSEEK, VBOARD_CNT_WRITE,
                        VBOARD_CNT_READ,         VBOARD_CNT_IOCTL, VBOARD_CNT_OPEN,
                        VBOARD_CNT_CLOSE,        VBOARD_CNT_POLL,  VBOARD_CNT_UNEXPORTS};

class ForkCounts : public ChipTest {};

TEST_F(ForkCounts, AParentReadsWhatItsChildAndGrandchildDid) {
  bus.write_reg(0x01, 0x80);
  std::vector<uint64_t> before;
  for (int c : kCounted) before.push_back(vboard_count(c));
  for (int c : kCounted) EXPECT_EQ(vboard_count_process(getpid(), c), vboard_count(c)) << "counter " << c;
  EXPECT_EQ(vboard_count(VBOARD_CNT_UNEXPORTS), 0u);

  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Counts start at zero here; one register access (2 lseek, 2 write,
    // 1 ioctl), one unexport; a grandchild makes one register access.
    bool fresh = vboard_count(VBOARD_CNT_DEVICE_CALLS) == 0;
    bus.read_reg(0x42);
    bool unexported = sysfs_write("/sys/class/gpio/unexport", std::to_string(kReset)) > 0;
    pid_t grandchild = fork();
    if (grandchild == 0) {
      bus.write_reg(0x01, 0x81);
      _exit(0);
    }
    ssize_t n = write(pipefd[1], &grandchild, sizeof grandchild);
    int rc = join_within(grandchild, 30000);
    _exit(fresh && unexported && n == sizeof grandchild && rc == 0 ? 0 : 1);
  }
  close(pipefd[1]);
  pid_t grandchild = -1;
  ASSERT_EQ(read(pipefd[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  close(pipefd[0]);
  ASSERT_EQ(join_within(child, 30000), 0);

  // The child: 2 lseek + 2 write + 1 ioctl, then open + write + close of unexport.
  EXPECT_EQ(vboard_count_process(child, VBOARD_CNT_LSEEK), 2u);
  EXPECT_EQ(vboard_count_process(child, VBOARD_CNT_WRITE), 3u);
  EXPECT_EQ(vboard_count_process(child, VBOARD_CNT_IOCTL), 1u);
  EXPECT_EQ(vboard_count_process(child, VBOARD_CNT_OPEN), 1u);
  EXPECT_EQ(vboard_count_process(child, VBOARD_CNT_CLOSE), 1u);
  EXPECT_EQ(vboard_count_process(child, VBOARD_CNT_UNEXPORTS), 1u);
  EXPECT_EQ(vboard_count_process(child, VBOARD_CNT_DEVICE_CALLS), 8u);
  EXPECT_EQ(vboard_count_process(grandchild, VBOARD_CNT_DEVICE_CALLS), 5u);
  EXPECT_EQ(vboard_count_process(grandchild, VBOARD_CNT_UNEXPORTS), 0u);
  // Nothing the children did counts here, nor reaches this board.
  for (size_t i = 0; i < before.size(); i++) EXPECT_EQ(vboard_count(kCounted[i]), before[i]) << "counter " << kCounted[i];
  EXPECT_EQ(vboard_line_exported(kReset), 1);
  EXPECT_EQ(vboard_peek(0x01), 0x80);
}

// A child that executes a program loads the board anew; what the program
// does on the board's files still counts in the child's slot, after what
// the child did before the exec.
TEST_F(ForkCounts, AParentReadsWhatItsChildDidAfterAnExec) {
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bus.read_reg(0x42);  // 1 ioctl before the exec
    execl("/bin/sh", "sh", "-c", ": < /dev/spidev0.0; : < /dev/spidev0.0", (char *)nullptr);
    _exit(127);
  }
  ASSERT_EQ(join_within(child, 30000), 0);
  EXPECT_EQ(vboard_count_process(child, VBOARD_CNT_OPEN), 2u);
  EXPECT_EQ(vboard_count_process(child, VBOARD_CNT_CLOSE), 2u);
  EXPECT_EQ(vboard_count_process(child, VBOARD_CNT_IOCTL), 1u);
}

TEST_F(ForkCounts, AChildThatDidNothingReadsZeroAndAStrangerUnknown) {
  bus.read_reg(0x42);
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(join_within(child, 30000), 0);
  for (int c : kCounted) EXPECT_EQ(vboard_count_process(child, c), 0u) << "counter " << c;
  // A process outside this family, and nonsense.
  EXPECT_EQ(vboard_count_process(1, VBOARD_CNT_WRITE), kUnknown);
  EXPECT_EQ(vboard_count_process(0, VBOARD_CNT_WRITE), kUnknown);
  EXPECT_EQ(vboard_count_process(-1, VBOARD_CNT_WRITE), kUnknown);
  EXPECT_EQ(vboard_count_process(getpid(), -1), 0u);
  EXPECT_EQ(vboard_count_process(getpid(), 1000), 0u);
}

TEST_F(ForkCounts, ResetClearsOnlyThisProcesssCounts) {
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bus.read_reg(0x42);
    _exit(0);
  }
  ASSERT_EQ(join_within(child, 30000), 0);
  vboard_reset();
  EXPECT_EQ(vboard_count_process(getpid(), VBOARD_CNT_DEVICE_CALLS), 0u);
  EXPECT_EQ(vboard_count_process(child, VBOARD_CNT_DEVICE_CALLS), 5u);
}

// More children than the table has slots, one after the other: slots of
// children that are gone are given again, so the latest are still counted.
TEST_F(ForkCounts, ManyChildrenKeepBeingCounted) {
  const int children = 300;  // the table has 256 slots
  pid_t last = -1;
  for (int i = 0; i < children; i++) {
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char buf[4];
      _exit(read(bus.spi, buf, 1) == 1 ? 0 : 1);
    }
    ASSERT_EQ(join_within(pid, 30000), 0);
    last = pid;
  }
  EXPECT_EQ(vboard_count_process(last, VBOARD_CNT_READ), 1u);
  EXPECT_EQ(vboard_count_process(getpid(), VBOARD_CNT_READ), 0u);
}

// ---- the program's own fork handlers -----------------------------------------

// A driver whose fork handler makes a child forget the parent's radio closes
// the inherited descriptors in the child. A program registers its handlers
// before it first uses the board; in the child they run after the board's
// (registered at load), whose lock, taken for the fork, is free by then. The
// check needs a program that registers its handler before anything touches
// the board: this test runs itself again, alone, in a fresh process that
// registers it while the program starts.
const char kInnerEnv[] = "VOSTEL_TEST_FORK_ORDER";
int g_inherited = -1;
int g_close_result = -2;
void close_in_child() { g_close_result = close(g_inherited); }
const bool kInnerHandler = getenv(kInnerEnv) && pthread_atfork(nullptr, nullptr, close_in_child) == 0;

TEST(ForkOrder, AProgramsChildHandlerClosesBoardFilesFreely) {
  if (getenv(kInnerEnv)) {
    ASSERT_TRUE(kInnerHandler);
    g_inherited = open(kSpidev, O_RDWR);
    ASSERT_GE(g_inherited, 0);
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(g_close_result == 0 && vboard_peek(0x42) == 0x12 ? 0 : 1);
    EXPECT_EQ(join_within(pid, 30000), 0) << "the child hung in its fork handler or failed";
    return;
  }
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv(kInnerEnv, "1", 1);
    execl(exe, exe, "--gtest_filter=ForkOrder.AProgramsChildHandlerClosesBoardFilesFreely", (char *)nullptr);
    _exit(127);
  }
  EXPECT_EQ(join_within(pid, 90000), 0);
}

}  // namespace
