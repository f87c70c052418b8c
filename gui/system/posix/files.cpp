// POSIX stand-in for the Windows file calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "system/files.h"
#include <filesystem>
#include <system_error>
#include "system/process.h"
#include "system/secure_random.h"

namespace sys {

bool is_absolute_path(std::string_view path) { return path.starts_with('/'); }

// Only the separators change: "a\b" becomes "a/b", while a drive prefix such as "C:" stays as it
// is.
std::string local_path(std::string_view windows_path) {
    std::string path(windows_path);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// A separator goes in only between a non-empty base that lacks one and the name: an empty base
// gives the name alone. A name that is itself absolute is still appended, not taken instead of the
// base.
std::string join_path(std::string_view base, std::string_view name) {
    std::string joined(base);
    if (!joined.empty() && joined.back() != path_separator) joined += path_separator;
    joined += name;
    return joined;
}

std::string temp_directory() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return dir && *dir ? dir : "/tmp";
}

// stat follows symbolic links, so a link whose target is gone answers false.
bool has_metadata(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

os_result<std::string> canonical_path(const std::string& path) {
    // With a null buffer realpath allocates the result with malloc, hence the free as deleter. It
    // resolves links and fails when the path does not exist.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return os_error{errno};
    return std::string(resolved.get());
}

os_result<std::string> current_directory() {
    const std::unique_ptr<char, decltype(&std::free)> dir(::getcwd(nullptr, 0), &std::free);
    if (!dir) return os_error{errno};
    return std::string(dir.get());
}

os_result<output_file> output_file::create(const std::string& path) {
    // An existing file is emptied at once. The umask narrows the 0666 mode of a new one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return os_error{errno};
    return output_file(fd);
}

// The source is left with -1, so just one of the two objects closes the descriptor.
output_file::output_file(output_file&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

output_file::~output_file() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// write may accept fewer bytes than asked, so the view shrinks by what was taken until nothing is
// left. After an error the bytes already written stay in the file.
std::optional<os_error> output_file::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error{errno};
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return std::nullopt;
}

os_result<std::string> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error{errno};
    std::string content;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may overwrite errno.
            const int code = errno;
            ::close(fd);
            return os_error{code};
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool is_not_found(const os_error& error) { return error.code == ENOENT; }

// Writes a temporary file beside the target, then renames it over the target, so a reader finds
// either the old content or the complete new one. It has to be in the same folder because rename
// cannot cross file systems.
std::optional<os_error> write_file_atomically(const std::string& path, std::string_view bytes) {
    const auto temp_path = temporary_path_beside(path);
    if (!temp_path) return temp_path.error();
    const std::string& temp = *temp_path;

    // O_EXCL refuses a name that already exists, so no other file is overwritten. The 0600 mode
    // stays with the file through the rename.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return os_error{errno};
    auto fail = [&](int code) {
        ::close(fd);
        ::unlink(temp.c_str());
        return os_error{code};
    };
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (::fsync(fd) != 0) return fail(errno);
    // A failed close does not go through `fail`, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        return os_error{code};
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        return os_error{code};
    }
    // The rename itself lasts once the folder's entry is on the disk.
    const std::string folder = folder_of(path);
    // A bare file name has no folder part, so the current directory is synced. Failures here are
    // not reported, as the new file is already in place.
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
}

// Relative values are ignored. With XDG_DATA_HOME unset and HOME=/home/u the result is
// /home/u/.local/share/ followed by the identifier; without a usable HOME there is none.
std::optional<std::string> app_data_folder(std::string_view identifier) {
    if (const auto data = environment_variable("XDG_DATA_HOME"); data && data->starts_with("/")) {
        return join_path(*data, identifier);
    }
    const auto home = environment_variable("HOME");
    if (!home || !home->starts_with("/")) return std::nullopt;
    return join_path(join_path(*home, ".local/share"), identifier);
}

}  // namespace sys
