/*
 * Reads the files of a page from one folder and refuses paths that lead out of it.
 * folderPathOfRequest turns a URL path into a relative file path; readFileInFolder opens that
 * beneath the folder and reads it whole, up to a size limit. The openat2 system call does the
 * confining where the kernel has it, and otherwise the names are opened one after another without
 * following links.
 */
#include "webview_gui/FolderFiles.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace webview_gui::helpers {
namespace {

// Closes its descriptor on every way out. Copying is off because two owners would close the same
// number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Splits a relative path into its names, applying "." and ".." lexically. False when ".." would
// climb above the folder.
bool lexicalNames(std::string_view path, std::vector<std::string>& names) {
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view name = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            if (names.empty())
                return false;
            names.pop_back();
            continue;
        }
        names.emplace_back(name);
    }
    return true;
}

// Kernels without openat2: walk the names one by one and follow no symbolic link at all.
int openWithoutLinks(int folderFd, std::string_view relativePath) {
    std::vector<std::string> names;
    // Resolved as text first, so no ".." reaches openat: a/../b.js becomes b.js, while ../b.js
    // fails.
    if (!lexicalNames(relativePath, names) || names.empty()) {
        errno = ENOENT;
        return -1;
    }
    // A duplicate, since dir closes what it holds and folderFd stays with the caller. If this
    // fails, dir holds -1 and the next openat fails as well.
    FileDescriptor dir(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
    // O_NOFOLLOW acts only on the last name of a path, which is why each folder is opened on its
    // own.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        const int next = ::openat(dir.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return -1;
        dir.reset(next);
    }
    return ::openat(dir.get(), names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

int openBeneath(int folderFd, std::string_view relativePath) {
    const std::string path(relativePath);
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;
    // The kernel checks every step, so relative links that stay inside the folder work here,
    // unlike in the fallback.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, folderFd, path.c_str(), &how, sizeof how);
    // Only a missing system call leads to the fallback; any other error, such as a path that
    // leaves the folder, is final.
    if (fd >= 0 || errno != ENOSYS)
        return static_cast<int>(fd);
    return openWithoutLinks(folderFd, relativePath);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

FolderReadResult readFileInFolder(const std::string& folder, std::string_view relativePath,
                                  std::vector<unsigned char>& out, std::uint64_t maxBytes) {
    out.clear();
    while (!relativePath.empty() && relativePath.front() == '/')
        relativePath.remove_prefix(1);
    // An embedded null would end c_str() early and open another name than the one asked for.
    if (folder.empty() || relativePath.empty() || relativePath.find('\0') != std::string_view::npos)
        return FolderReadResult::notFound;

    const FileDescriptor folderFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.get() < 0)
        return FolderReadResult::notFound;
    const FileDescriptor file(openBeneath(folderFd.get(), relativePath));
    if (file.get() < 0)
        return FolderReadResult::notFound;

    // Asked of the open descriptor, so the checks hold for the very file that is read, even if its
    // path is replaced meanwhile. A directory can be opened read-only and is turned away here.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return FolderReadResult::readError;
    if (!S_ISREG(info.st_mode))
        return FolderReadResult::notFound;
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > maxBytes)
        return FolderReadResult::tooLarge;

    out.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    // One read may return less than asked for. A file that grows meanwhile is read only up to the
    // size checked above.
    while (done < out.size()) {
        const ssize_t n = ::read(file.get(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            out.clear();
            return FolderReadResult::readError;
        }
        if (n == 0)
            break; // the file shrank while being read: serve what it holds now
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return FolderReadResult::ok;
}

// /a%20b.html?x=1 becomes "a b.html". The query is cut before decoding, so %3F stays part of a
// name, and escapes are decoded once: %2541 gives %41. Incomplete or non-hex escapes are kept as
// they are. %00 makes the result empty, which readFileInFolder answers with notFound; ".." is left
// for it to handle.
std::string folderPathOfRequest(std::string_view requestPath) {
    requestPath = requestPath.substr(0, requestPath.find_first_of("?#"));
    std::string path;
    path.reserve(requestPath.size());
    for (std::size_t i = 0; i < requestPath.size(); ++i) {
        const char c = requestPath[i];
        if (c == '%' && i + 2 < requestPath.size() && hexValue(requestPath[i + 1]) >= 0
            && hexValue(requestPath[i + 2]) >= 0) {
            const char decoded = static_cast<char>(hexValue(requestPath[i + 1]) * 16 + hexValue(requestPath[i + 2]));
            if (decoded == '\0')
                return {};
            path += decoded;
            i += 2;
        } else {
            path += c;
        }
    }
    const auto first = path.find_first_not_of('/');
    return first == std::string::npos ? std::string() : path.substr(first);
}

} // namespace webview_gui::helpers
