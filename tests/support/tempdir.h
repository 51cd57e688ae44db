// Test support: a fresh temporary directory, removed with everything in it at the end.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

class TEMPDIR {
 public:
  // IN_MEMORY puts the directory in the machine's memory file system when it has
  // one (/dev/shm): for tests that create many thousands of files, whose time on a
  // busy shared disk says nothing about the code.
  enum PLACE { ON_DISK, IN_MEMORY };
  TEMPDIR() : TEMPDIR(ON_DISK) {}
  explicit TEMPDIR(PLACE place) {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    if (place == IN_MEMORY && access("/dev/shm", W_OK | X_OK) == 0) base = "/dev/shm";
    std::string templ = (base / "wdtest.XXXXXX").string();
    if (!mkdtemp(templ.data())) ADD_FAILURE() << "cannot make a temporary directory";
    m_path = templ;
  }
  ~TEMPDIR() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  TEMPDIR(const TEMPDIR&) = delete;
  TEMPDIR& operator=(const TEMPDIR&) = delete;

  const std::string& Path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

  // Writes a file under the directory with exactly these bytes.
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(*this / name, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(*this / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(*this / name); }
  unsigned Mode(const std::string& name) const {
    struct stat st {};
    return stat((*this / name).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

 private:
  std::string m_path;
};
