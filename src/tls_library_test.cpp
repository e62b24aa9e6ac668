// Tests of the trusted authorities' file as it is read for the TLS library.
#include "tls_library.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

class TrustedAuthoritiesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path() / "klevarin-tls.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write_file(const std::string& name, const std::string& contents) {
    std::string path = dir_ / name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  fs::path dir_;
};

TEST_F(TrustedAuthoritiesTest, ReadsARegularFileWhole) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  // Past one read's buffer, and exactly at the bound.
  const std::string cases[] = {"", pem, std::string(100000, 'a') + pem, std::string(4 << 20, 'b')};
  for (const std::string& contents : cases) {
    SCOPED_TRACE(contents.size());
    EXPECT_EQ(read_trusted_authorities(write_file("ca.pem", contents).c_str()), contents);
  }
}

TEST_F(TrustedAuthoritiesTest, LeavesToTheLibraryWhatItCannotRead) {
  std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string paths[] = {
      dir_ / "missing.pem",
      dir_.string(),  // a folder
      fifo,           // opened without waiting for a writer
      write_file("large.pem", std::string((4 << 20) + 1, 'c')),
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(read_trusted_authorities(path.c_str()), std::nullopt);
  }
}

}  // namespace
