// A fresh directory under /tmp for one test, removed with everything in it
// when the test is done.
#ifndef DRAVIK_TESTS_SUPPORT_TEMP_DIR_H
#define DRAVIK_TESTS_SUPPORT_TEMP_DIR_H

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace test_support {

class TempDir {
   public:
    TempDir() {
        char pattern[] = "/tmp/dravik-test-XXXXXX";
        const char *made = mkdtemp(pattern);
        path_ = made ? made : "";
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    // Empty when the directory could not be made.
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

   private:
    std::string path_;
};

}  // namespace test_support

#endif
