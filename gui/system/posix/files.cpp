// POSIX files: read, crash-safe replace, the data folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "system/files.h"
#include "system/process.h"
#include "system/secure_random.h"

namespace sys {

os_result<std::string> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error{errno};
    std::string bytes;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n > 0) {
            bytes.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            const int code = errno;
            ::close(fd);
            return os_error{code};
        }
    }
    ::close(fd);
    return bytes;
}

bool is_not_found(const os_error& error) { return error.code == ENOENT; }

std::optional<os_error> write_file_atomically(const std::string& path, std::string_view bytes) {
    const auto temp_path = temporary_path_beside(path);
    if (!temp_path) return temp_path.error();
    const std::string& temp = *temp_path;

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
    if (::fsync(fd) != 0) return fail(errno);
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
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
}

std::optional<std::string> app_data_folder(std::string_view identifier) {
    if (const auto data = environment_variable("XDG_DATA_HOME"); data && data->starts_with("/")) {
        return join_path(*data, identifier);
    }
    const auto home = environment_variable("HOME");
    if (!home || !home->starts_with("/")) return std::nullopt;
    return join_path(join_path(*home, ".local/share"), identifier);
}

}  // namespace sys
