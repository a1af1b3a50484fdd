// Helpers shared by the test binaries: shell commands and scratch folders.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace kp_test
{

// Standard output of a shell command, as it came.
inline std::string sh_raw(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Standard output of a shell command, trailing newlines and blanks removed.
inline std::string sh_out(const std::string &cmd)
{
    std::string out = sh_raw(cmd);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// Output lines of a shell command, each split at every blank into words (two
// blanks in a row give an empty word). A last line without its newline is
// not counted.
inline std::vector<std::vector<std::string>> sh_word_rows(const std::string &cmd)
{
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string word;
    for (char ch : sh_raw(cmd)) {
        if (ch != ' ' && ch != '\n') {
            word += ch;
            continue;
        }
        row.push_back(word);
        word.clear();
        if (ch == '\n') {
            rows.push_back(row);
            row.clear();
        }
    }
    return rows;
}

// Whole content of a file as bytes; empty when it cannot be read.
inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lines of a file, without their newlines.
inline std::vector<std::string> read_lines(const std::string &path)
{
    std::istringstream in(read_file(path));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The lines of a file that hold part.
inline std::vector<std::string> lines_with(const std::string &path, const std::string &part)
{
    std::vector<std::string> out;
    for (const std::string &l : read_lines(path))
        if (l.find(part) != std::string::npos)
            out.push_back(l);
    return out;
}

// Replaces a file's content with the bytes; false when that failed.
inline bool write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    return !out.fail();
}

// Folders of the TempDirs alive in this process. A process that ends by
// _exit, as a death test's does, removes them through remove_temp_dirs: their
// destructors never run there.
struct temp_dirs_t {
    std::mutex mu;
    std::vector<std::string> paths;
};

inline temp_dirs_t &live_temp_dirs()
{
    static temp_dirs_t dirs;
    return dirs;
}

// Whether path is where a file system (a bind mount too) is mounted.
inline bool mount_root(const std::string &path)
{
    struct statx sx;
    return statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) == 0 &&
           (sx.stx_attributes_mask & sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Removes a tree in this process, after giving its owner back the rights
// that a test may have taken from its folders. It never enters another file
// system: a mount a failed test left in the tree (a bind mount of "/"
// included) is let go first, or kept with the folders above it.
inline void remove_tree(const std::string &root)
{
    struct stat st;
    if (lstat(root.c_str(), &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(root.c_str());
        return;
    }
    while (mount_root(root))
        if (umount2(root.c_str(), MNT_DETACH) != 0)
            return;
    chmod(root.c_str(), (st.st_mode & 07777) | S_IRWXU);
    std::vector<std::string> names;
    if (DIR *d = opendir(root.c_str())) {
        while (const dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    for (const std::string &n : names)
        remove_tree(root + "/" + n);
    rmdir(root.c_str());
}

inline void remove_temp_dirs()
{
    temp_dirs_t &dirs = live_temp_dirs();
    std::lock_guard<std::mutex> g(dirs.mu);
    for (const std::string &d : dirs.paths)
        remove_tree(d);
    dirs.paths.clear();
}

// A fresh folder below `under`, else $KP_TEST_TMP, else /tmp; removed with
// its contents. Searchable by all, so tests that drop to another user reach
// their files.
class TempDir
{
  public:
    explicit TempDir(const std::string &prefix = "kp", const std::string &under = "")
    {
        const char *t = getenv("KP_TEST_TMP");
        std::string base = !under.empty() ? under : t && *t ? t : "/tmp";
        std::error_code ec;
        std::filesystem::create_directories(base, ec);
        path_ = base + "/" + prefix + "_XXXXXX";
        if (!mkdtemp(path_.data())) {
            path_.clear();
            return;
        }
        chmod(path_.c_str(), 0755);
        temp_dirs_t &dirs = live_temp_dirs();
        std::lock_guard<std::mutex> g(dirs.mu);
        dirs.paths.push_back(path_);
    }
    ~TempDir()
    {
        if (path_.empty())
            return;
        {
            temp_dirs_t &dirs = live_temp_dirs();
            std::lock_guard<std::mutex> g(dirs.mu);
            std::erase(dirs.paths, path_);
        }
        // Tests may leave folders they made unreadable or unwritable.
        remove_tree(path_);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

} // namespace kp_test
