// TempFolder: a fresh folder for one test's files, made below the test
// program's temporary folder (::testing::TempDir(): $TEST_TMPDIR when it
// is set, as the build's test runs set it to a folder of that build, else
// the system's), and removed with everything in it when the object goes.
// The name is the given prefix and a random part, so that runs sharing the
// folder (two checkouts, two CI jobs) keep out of each other's files.
#ifndef TASKHISTORY_TESTS_SUPPORT_TEMP_FOLDER_H
#define TASKHISTORY_TESTS_SUPPORT_TEMP_FOLDER_H

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace th_test {

class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix) {
    std::random_device rd;
    const std::filesystem::path base(::testing::TempDir());
    do {
      dir_ = base / (prefix + std::to_string(rd()) + "_" + std::to_string(rd()));
    } while (!std::filesystem::create_directories(dir_));
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return dir_; }
  // The path of the file `name` in the folder.
  std::string file(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

}  // namespace th_test

#endif  // TASKHISTORY_TESTS_SUPPORT_TEMP_FOLDER_H
