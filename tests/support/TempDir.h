/*
 * Creates a uniquely named directory under the system's temporary directory and removes it
 * recursively on destruction. file builds paths inside it, write creates or overwrites a file
 * there, and readFile reads any file back whole.
 */
#pragma once
// A scratch directory for one test, removed with everything in it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace zuvt::test
{
class TempDir
{
 public:
   TempDir()
   {
      std::string pattern = (std::filesystem::temp_directory_path() / "vidaro-test-XXXXXX").string();
      // mkdtemp fills in the trailing XXXXXX in place, so the pattern must be a writable string,
      // and it becomes path_ afterwards.
      if (!::mkdtemp(pattern.data()))
         throw std::runtime_error("mkdtemp failed");
      path_ = pattern;
   }
   ~TempDir()
   {
      std::error_code ec;
      // The error_code overload keeps a failed removal from throwing out of the destructor.
      std::filesystem::remove_all(path_, ec);
   }
   TempDir(const TempDir&) = delete;
   TempDir& operator=(const TempDir&) = delete;

   const std::filesystem::path& path() const { return path_; }
   std::string file(const std::string& name) const { return (path_ / name).string(); }

   std::string write(const std::string& name, const std::string& content) const
   {
      std::string p = file(name);
      std::ofstream(p, std::ios::binary) << content;
      return p;
   }

 private:
   std::filesystem::path path_;
};

inline std::string readFile(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream out;
   out << in.rdbuf();
   return out.str();
}
}
