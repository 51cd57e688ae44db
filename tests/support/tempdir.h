// Test support: a fresh temporary directory, removed with everything in it at the end.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

class TEMPDIR {
 public:
  TEMPDIR() {
    std::string templ = (std::filesystem::temp_directory_path() / "wdtest.XXXXXX").string();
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
