// The driver's threads on the virtual board: the listener's cooperative
// stop, the bus lock, the bounded transmit, fork, waits that a shutdown
// ends, and the callback's signal mask.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "driver_fixture.h"
#include "gpio_faces.h"
#include "lora.h"
#include "sx127x.h"
#include "vostel_board.h"

namespace {

using Clock = std::chrono::steady_clock;

int thread_count() {
  int n = 0;
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

// The thread count once it has settled at `want` (within 5 s): a thread that
// finishes_within ran on, or one just joined, may still be leaving the
// process's task list for a moment after its work is done.
int thread_count_settling_at(int want) {
  auto deadline = Clock::now() + std::chrono::seconds(5);
  int n;
  while ((n = thread_count()) != want && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return n;
}

// Runs `fn` on a thread of its own and ends the run if it does not return
// within `seconds`: a deadlock would otherwise hang every later test.
template <typename Fn>
void finishes_within(double seconds, Fn fn) {
  std::promise<void> returned;
  std::future<void> done = returned.get_future();
  std::thread t([&fn, &returned] {
    fn();
    returned.set_value();
  });
  if (done.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) {
    fprintf(stderr, "the driver hung for %.0f s\n", seconds);
    fflush(stderr);
    _exit(3);
  }
  t.join();  // gone from the thread count (nearly: see thread_count_settling_at)
}

class DriverThreads : public DriverOnBoard {
 protected:
  void SetUp() override {
    DriverOnBoard::SetUp();
    if (HasFatalFailure()) return;
    // The board starts threads of its own the first time the chip listens
    // and transmits; start them now so thread counts below see only ours.
    lora_wait_for_packet(0);
    ASSERT_EQ(lora_send_packet((const uint8_t *)"x", 1), LORA_OK);
    lora_idle();
  }
};

std::atomic<int> calls{0};
void count_call() { calls++; }

// A callback that reads the packet, as a Python callable would.
void read_packet() {
  uint8_t buf[255];
  lora_receive_packet(buf, sizeof buf);
  calls++;
}

void stop_from_inside() {
  calls++;
  lora_on_receive(nullptr);
}

TEST_F(DriverThreads, ListenerStopsPromptlyWhileWaitingAndLeavesNoThread) {
  int before = thread_count();
  calls = 0;
  ASSERT_EQ(lora_on_receive(count_call), LORA_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(thread_count(), before + 1);
  auto t0 = Clock::now();
  finishes_within(5, [] { lora_on_receive(nullptr); });
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  EXPECT_LT(ms, 1000.0) << "a stop must not wait for a poll time-out";
  EXPECT_EQ(thread_count_settling_at(before), before);
  EXPECT_EQ(calls.load(), 0) << "nothing arrived, so nothing was called";
}

TEST_F(DriverThreads, ManyStartStopCyclesNeverLeaveTheLockHeld) {
  int before = thread_count();
  for (int i = 0; i < 100; i++) {
    ASSERT_EQ(lora_on_receive(read_packet), LORA_OK);
    if (i % 3 == 0) vboard_inject_packet((const uint8_t *)"abc", 3, 1, -50, 8);
    if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    finishes_within(5, [] { lora_on_receive(nullptr); });
  }
  // Every locked operation still goes through.
  finishes_within(5, [] {
    lora_idle();
    lora_set_tx_power(10);
  });
  EXPECT_EQ(vboard_peek(REG_PA_CONFIG), 0x88);
  EXPECT_EQ(thread_count_settling_at(before), before);
}

TEST_F(DriverThreads, CallbackRunsForEachPacketAndListenerRearms) {
  calls = 0;
  ASSERT_EQ(lora_on_receive(read_packet), LORA_OK);
  for (int i = 0; i < 5; i++) {
    // Wait until the listener has armed the chip again (continuous RX).
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (vboard_peek(REG_OP_MODE) != MODE_RX_CONTINUOUS && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(vboard_inject_packet((const uint8_t *)"hello", 5, 1, -60, 7), 1);
    deadline = Clock::now() + std::chrono::seconds(5);
    while (calls.load() < i + 1 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(calls.load(), i + 1);
  }
  finishes_within(5, [] { lora_on_receive(nullptr); });
}

TEST_F(DriverThreads, StopFromInsideTheCallbackEndsTheThreadWithoutJoiningItself) {
  int before = thread_count();
  calls = 0;
  ASSERT_EQ(lora_on_receive(stop_from_inside), LORA_OK);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (vboard_peek(REG_OP_MODE) != MODE_RX_CONTINUOUS && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(vboard_inject_packet((const uint8_t *)"x", 1, 1, -60, 7), 1);
  EXPECT_EQ(thread_count_settling_at(before), before);
  EXPECT_EQ(calls.load(), 1);
  // A fresh registration starts a fresh thread.
  ASSERT_EQ(lora_on_receive(count_call), LORA_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(thread_count(), before + 1);
  finishes_within(5, [] { lora_close(); });
  EXPECT_EQ(thread_count_settling_at(before), before);
}

TEST_F(DriverThreads, AFailingWaitDoesNotSpin) {
  vboard_fault(VBOARD_FAULT_NO_EDGE_FILE, 1, -1);
  calls = 0;
  ASSERT_EQ(lora_on_receive(count_call), LORA_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  finishes_within(5, [] { lora_on_receive(nullptr); });
  // Without a pause this is many thousands.
  EXPECT_LT(calls.load(), 50);
}

// The dump prints to standard output; this keeps it out of the test log.
struct QuietStdout {
  QuietStdout() {
    fflush(stdout);
    saved = dup(1);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      close(devnull);
    }
  }
  ~QuietStdout() {
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
  int saved;
};

TEST_F(DriverThreads, UnlockedReadsNeverInterleaveWithLockedSequencesOnTheBus) {
  QuietStdout quiet;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop) lora_dump_registers();
  });
  threads.emplace_back([&] {
    while (!stop) {
      lora_get_frequency();
      lora_is_transmitting();
      lora_is_receiving();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop; i++) lora_set_frequency(868000000 + i);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  for (auto &t : threads) t.join();
  EXPECT_EQ(vboard_count(VBOARD_CNT_BUS_OVERLAPS), 0u);
  EXPECT_EQ(vboard_count(VBOARD_CNT_CS_HIGH_TRANSFERS), 0u);
}

// The dump reads RegFifo, which moves the FIFO pointer: it must never come
// between the accesses of a load (the image on air would be shifted, under a
// CRC the chip computes over the shifted bytes) or of an unload.
TEST_F(DriverThreads, ADumpNeverShiftsAPacketBeingLoadedOrUnloaded) {
  vboard_set_time_scale(0.05);
  lora_enable_crc();
  int sent_shifted = 0, received_shifted = 0, failed = 0;
  {
    QuietStdout quiet;  // gtest reports on stdout too: nothing is checked in here
    std::atomic<bool> stop{false};
    std::thread dumper([&] {
      while (!stop) lora_dump_registers();
    });
    for (int i = 0; i < 40; i++) {
      uint8_t payload[140], buf[255];
      int n = 100 + i;
      for (int k = 0; k < n; k++) payload[k] = (uint8_t)(i * 31 + k * 7 + 3);
      if (lora_send_packet(payload, n) != LORA_OK) failed++;
      for (int k = 0; k < n; k++)
        if (vboard_fifo_peek(k) != payload[k]) {
          sent_shifted++;
          break;
        }
      lora_receive();
      if (vboard_inject_packet(payload, n, 1, -70, 6) != 1) failed++;
      if (lora_receive_packet(buf, sizeof buf) != n || memcmp(buf, payload, (size_t)n) != 0)
        received_shifted++;
    }
    stop = true;
    dumper.join();
  }
  EXPECT_EQ(failed, 0) << "sends that timed out and packets the chip missed";
  EXPECT_EQ(sent_shifted, 0) << "of 40 packets loaded";
  EXPECT_EQ(received_shifted, 0) << "of 40 packets unloaded";
}

TEST_F(DriverThreads, TransmitAfterAReceptionWaitUnmasksTxDoneOnly) {
  lora_wait_for_packet(0);
  EXPECT_EQ(vboard_peek(REG_IRQ_FLAGS_MASK), IRQ_MASK_RX_ONLY);
  finishes_within(10, [] { EXPECT_EQ(lora_send_packet((const uint8_t *)"ping", 4), LORA_OK); });
  EXPECT_EQ(vboard_peek(REG_IRQ_FLAGS_MASK), IRQ_MASK_RX_ONLY & ~IRQ_TX_DONE);
}

TEST_F(DriverThreads, TransmitWithoutTxDoneGivesUpReleasesTheLockAndLeavesStandby) {
  vboard_fault(VBOARD_FAULT_NO_TXDONE, 1, 0);
  int res = 0;
  finishes_within(30, [&] { res = lora_send_packet((const uint8_t *)"ping", 4); });
  EXPECT_EQ(res, LORA_ERR_TIMEOUT);
  EXPECT_EQ(vboard_peek(REG_OP_MODE), MODE_STDBY);
  finishes_within(5, [] { lora_idle(); });
}


// ---- fork, waits that a shutdown ends, the callback's signal mask ------------------

void wait_until_armed() {
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (vboard_peek(REG_OP_MODE) != MODE_RX_CONTINUOUS && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool wait_for_calls(int n) {
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (calls.load() < n && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return calls.load() >= n;
}

// The exit status of a forked child, or -1 when it had to be killed after
// `seconds` (or ended by a signal).
int child_status(pid_t pid, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ThreadSanitizer cannot start a thread in the forked child of a process
// with threads (it ends the child instead).
#if defined(__SANITIZE_THREAD__)
const bool kThreadsInAForkChild = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
const bool kThreadsInAForkChild = false;
#else
const bool kThreadsInAForkChild = true;
#endif
#else
const bool kThreadsInAForkChild = true;
#endif

// In a forked child: the parent's radio is gone, stopping its listener and
// shutting it down (as a program's exit handlers would) touch nothing of the
// parent's, and a radio of the child's own comes up even though the fork came
// while another thread held the driver lock.
int forked_child_checks() {
  lora_on_receive(nullptr);
  if (lora_initialized()) return 10;
  if (lora_on_receive(count_call) != LORA_ERR_CLOSED) return 11;
  lora_close();
  if (vboard_line_exported(25) != 1 || vboard_line_exported(4) != 1) return 12;
  if (lora_init() != LORA_OK) return 13;
  if (kThreadsInAForkChild && lora_on_receive(count_call) != LORA_OK) return 14;
  lora_close();
  return 0;
}

TEST_F(DriverThreads, AForkChildForgetsTheRadioAndTheParentsListenerGoesOn) {
  calls = 0;
  ASSERT_EQ(lora_on_receive(read_packet), LORA_OK);
  wait_until_armed();
  std::thread sender([] {
    uint8_t buf[255] = {0};
    lora_send_packet(buf, sizeof buf);  // about 400 ms with the driver lock held
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pid_t pid = fork();
  if (pid == 0) _exit(forked_child_checks());
  ASSERT_GT(pid, 0);
  sender.join();
  EXPECT_EQ(child_status(pid, 20), 0);
  lora_receive();  // the transmission left the chip in standby
  // The child's shutdown did not wake the parent's listener: it neither
  // calls with nothing on air nor re-arms over a packet on its way in.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(calls.load(), 0);
  for (int i = 1; i <= 3; i++) {
    wait_until_armed();
    ASSERT_EQ(vboard_inject_packet((const uint8_t *)"parent", 6, 1, -60, 7), 1);
    EXPECT_TRUE(wait_for_calls(i)) << "packet " << i;
  }
  finishes_within(5, [] { lora_on_receive(nullptr); });
}

TEST_F(DriverThreads, CloseAndInitEndAWaitWithoutTimeOut) {
  for (bool reinit : {false, true}) {
    std::atomic<bool> ended{false};
    std::thread waiter([&] {
      lora_wait_for_packet(-1);
      ended = true;
    });
    wait_until_armed();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ended.load()) << "the wait ended with nothing on air";
    auto t0 = Clock::now();
    if (reinit) {
      ASSERT_EQ(lora_init(), LORA_OK);
    } else {
      lora_close();
    }
    finishes_within(5, [&] { waiter.join(); });
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    EXPECT_LT(ms, 1000.0) << (reinit ? "init" : "close");
    if (!reinit) {
      ASSERT_EQ(lora_init(), LORA_OK);
    }
  }
}

// A wake-up that nobody asked for (the listener takes it back and goes on)
// must not cost the packet whose edge came at the same moment: DIO0 stays
// high until the packet is read, so no second edge would ever come.
TEST_F(DriverThreads, AnEdgeThatComesWithAWakeUpIsReportedNotDropped) {
  const int pin = 22;
  int fd = gpio_open(pin, 0);
  ASSERT_GE(fd, 0);
  int wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(wakefd, 0);
  ASSERT_EQ(gpio_arm_edge(pin, fd, 1), 0);
  vboard_line_drive(pin, 1);
  uint64_t one = 1;
  ASSERT_EQ(write(wakefd, &one, sizeof one), (ssize_t)sizeof one);
  EXPECT_EQ(gpio_poll_edge(fd, 1000, wakefd), 1);
  EXPECT_EQ(gpio_poll_edge(fd, 1000, wakefd), GPIO_WOKEN);  // still there for the caller
  vboard_line_drive(pin, -1);
  close(wakefd);
  gpio_close(pin, fd);
}

void read_then_wait() {
  uint8_t buf[255];
  lora_receive_packet(buf, sizeof buf);
  calls++;
  lora_wait_for_packet(-1);
}

TEST_F(DriverThreads, AStopEndsAWaitWithoutTimeOutInsideTheCallback) {
  for (bool closing : {false, true}) {
    calls = 0;
    lora_idle();  // so that the chip receives again only once the listener arms it
    ASSERT_EQ(lora_on_receive(read_then_wait), LORA_OK);
    wait_until_armed();
    ASSERT_EQ(vboard_inject_packet((const uint8_t *)"in", 2, 1, -60, 7), 1);
    ASSERT_TRUE(wait_for_calls(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finishes_within(5, [closing] {
      if (closing) {
        lora_close();
      } else {
        lora_on_receive(nullptr);
      }
    });
    if (closing) {
      ASSERT_EQ(lora_init(), LORA_OK);
    }
  }
}

sigset_t callback_mask;

void record_mask() {
  uint8_t buf[255];
  lora_receive_packet(buf, sizeof buf);
  pthread_sigmask(SIG_BLOCK, nullptr, &callback_mask);
  calls++;
}

TEST_F(DriverThreads, TheCallbackRunsWithTheSignalMaskOfTheRegisteringThread) {
  sigset_t program, old;
  sigemptyset(&program);
  sigaddset(&program, SIGUSR1);
  pthread_sigmask(SIG_SETMASK, &program, &old);
  calls = 0;
  ASSERT_EQ(lora_on_receive(record_mask), LORA_OK);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  wait_until_armed();
  ASSERT_EQ(vboard_inject_packet((const uint8_t *)"mask", 4, 1, -60, 7), 1);
  ASSERT_TRUE(wait_for_calls(1));
  finishes_within(5, [] { lora_on_receive(nullptr); });
  EXPECT_EQ(sigismember(&callback_mask, SIGUSR1), 1);
  for (int sig : {SIGINT, SIGTERM, SIGCHLD, SIGALRM})
    EXPECT_EQ(sigismember(&callback_mask, sig), 0) << "signal " << sig << " blocked";
}

}  // namespace
