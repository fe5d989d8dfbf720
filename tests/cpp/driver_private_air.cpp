// Every process of the driver tests gets an air of its own: ctest runs them
// side by side, and radios on one air would hear each other's packets.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "vostel_board.h"

namespace {

void remove_dir(const std::string &dir) {
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
    closedir(d);
  }
  rmdir(dir.c_str());
}

class PrivateAir : public ::testing::Environment {
 public:
  void SetUp() override {
    char dir[] = "/tmp/vostel-air-driver-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    setenv("VOSTEL_AIR", dir, 1);
    vboard_reset();
  }
  void TearDown() override { remove_dir(dir_); }

 private:
  std::string dir_;
};

const auto *const kPrivateAir = ::testing::AddGlobalTestEnvironment(new PrivateAir);

}  // namespace
