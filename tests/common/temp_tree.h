// A directory tree in the temporary directory, for tests that point a reader
// at fixture files: it exists for the lifetime of the object.
#ifndef ROOFLINE_TESTS_TEMP_TREE_H
#define ROOFLINE_TESTS_TEMP_TREE_H

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Makes a uniquely named directory on construction, fills it through path-relative helpers and
// removes it with its contents on destruction. Failures to create the root or write a file are
// reported as test failures and do not stop the test. Copying is disabled because two objects with
// one root would both delete it.
class temp_tree
{
  public:
    temp_tree()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "roofline_test.XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy of the
        // pattern.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        root_ = name.data();
    }
    ~temp_tree()
    {
        // With an error code remove_all reports failure without a filesystem exception, which must
        // not leave a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    temp_tree(const temp_tree &) = delete;
    temp_tree &operator=(const temp_tree &) = delete;

    std::string path(const std::string &relative) const { return (std::filesystem::path(root_) / relative).string(); }

    void make_dir(const std::string &relative) const { std::filesystem::create_directories(path(relative)); }

    void write(const std::string &relative, const std::string &content) const
    {
        std::filesystem::path file = path(relative);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        out << content;
        if (!out)
            ADD_FAILURE() << "cannot write " << file;
    }

  private:
    std::string root_;
};

#endif
